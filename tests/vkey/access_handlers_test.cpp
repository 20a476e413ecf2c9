// The card's access commands against a damaged or failing image: a PIN try answered 6581 leaves
// the PIN unverified, and a key record of the wrong length is never taken for a key.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "card/block_cipher.h"
#include "card/pin_rules.h"
#include "card/status_words.h"
#include "card_fixture.h"

namespace vkey::test {
namespace {

using card::Block;
using card::Response;

constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kExternalAuth = 0x10;
constexpr std::uint8_t kVerifyPin = 0x18;
constexpr std::uint8_t kGetRandom = 0x50;
constexpr std::uint8_t kUserPin = 1;
const std::string kPin = "12345678";

// Makes the next commit that restores the user PIN's counter fail: the restore writes a row that
// breaks a deferred foreign key, which SQLite reports only at COMMIT (as it would a full disk).
void FailTheCommitThatRestoresTheUserPin(store::Store& image) {
  ASSERT_TRUE(image.Execute(
      "CREATE TABLE commit_breaker (parent INTEGER REFERENCES applications(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER break_commit AFTER UPDATE OF user_remaining ON applications "
      "WHEN NEW.user_remaining = NEW.user_max BEGIN INSERT INTO commit_breaker VALUES (65535); END;"));
}

class AccessCard : public ::testing::Test, public CardFixture {
 protected:
  void SetUp() override {
    card::RegisterAccessHandlers(access_);
    // The user PIN 12345678 with 5 tries.
    store::PinRecord pin;
    Block key{};
    ASSERT_TRUE(card::PinKey(std::vector<std::uint8_t>(kPin.begin(), kPin.end()), key));
    pin.key = key;
    pin.max_retries = 5;
    pin.remaining = 5;
    ASSERT_TRUE(image().UpdatePin(app_id(), false, pin));
    state().OpenApplicationById(app_id());
  }

  Response Run(std::uint8_t ins, std::span<const std::uint8_t> data, std::uint8_t p2 = 0,
               std::optional<std::uint32_t> le = std::nullopt) {
    card::Apdu apdu;
    apdu.cla = kClaProprietary;
    apdu.ins = ins;
    apdu.p2 = p2;
    apdu.data = data;
    apdu.le = le;
    return access_.Run(state(), apdu);
  }

  std::vector<std::uint8_t> Challenge() {
    const Response r = Run(kGetRandom, {}, 0, 8);
    EXPECT_EQ(Sw(r.sw), "9000");
    return r.data;
  }

  // A PIN verification whose PIN block is encrypted under key (the PIN's key, or any other).
  Response Verify(std::span<const std::uint8_t, 16> key) {
    const Block block = card::MakePinBlock(Challenge());
    Block encrypted{};
    EXPECT_TRUE(card::Sm4EncryptBlock(key, block, encrypted));
    const Data data = Data().U16(app_id()).Raw(encrypted);
    return Run(kVerifyPin, data, kUserPin);
  }

  // An external authentication with the challenge encrypted under key.
  Response ExternalAuthWith(std::span<const std::uint8_t, 16> key) {
    Block padded{};
    const std::vector<std::uint8_t> challenge = Challenge();
    std::copy(challenge.begin(), challenge.end(), padded.begin());
    Block cryptogram{};
    EXPECT_TRUE(card::Sm4EncryptBlock(key, padded, cryptogram));
    return Run(kExternalAuth, cryptogram, 0x02);
  }

  bool UserVerified() {
    const card::OpenApplication* app = state().FindOpenApplication(app_id());
    return app != nullptr && app->user_verified;
  }

  card::Dispatch access_;
};

TEST_F(AccessCard, AVerificationWhoseCommitFailsLeavesThePinUnverified) {
  Block key{};
  ASSERT_TRUE(card::PinKey(std::vector<std::uint8_t>(kPin.begin(), kPin.end()), key));
  FailTheCommitThatRestoresTheUserPin(image());
  EXPECT_EQ(Sw(Verify(key).sw), "6581");
  EXPECT_FALSE(UserVerified()) << "the card reported the verification failed";
  // The commands that need the user PIN are still refused.
  OpenContainer(false);
  EXPECT_EQ(state().CheckContainerAccess(app_id(), container_id(), card::ContainerNeed::kUserPin),
            card::kSwSecurityNotSatisfied);

  // Once the image can be written again, the same PIN verifies.
  ASSERT_TRUE(image().Execute("DROP TRIGGER break_commit;"));
  image().ClearFailure();
  EXPECT_EQ(Sw(Verify(key).sw), "9000");
  EXPECT_TRUE(UserVerified());
}

TEST_F(AccessCard, AKeyRecordOfTheWrongLengthIsRefusedNotTakenAsZeros) {
  const Block zeros{};
  struct Case {
    const char* name;
    const char* damage;
    bool device_key;  // the attempt is an external authentication (else a PIN verification)
  };
  const Case cases[] = {
      {"device key of 2 bytes", "UPDATE device SET dev_auth_key = x'0102' WHERE id = 1;", true},
      {"device key of 17 bytes", "UPDATE device SET dev_auth_key = zeroblob(17) WHERE id = 1;", true},
      {"user PIN key of 1 byte", "UPDATE applications SET user_key = x'00';", false},
      {"user PIN key empty", "UPDATE applications SET user_key = x'';", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(image().SetDevAuthKey(Block{1, 2, 3}));
    ASSERT_TRUE(image().Execute(c.damage));
    // Each attempt proves knowledge of the all-zero key, which a damaged record must never become.
    const Response r = c.device_key ? ExternalAuthWith(zeros) : Verify(zeros);
    EXPECT_EQ(Sw(r.sw), "6581");
    EXPECT_FALSE(state().device_authenticated());
    EXPECT_FALSE(UserVerified());
    image().ClearFailure();
  }
}

// An image with a damaged key record is refused when it is opened, with a message saying so.
TEST(DamagedImage, AKeyRecordOfTheWrongLengthIsReportedWhenTheImageIsOpened) {
  struct Case {
    const char* name;
    const char* damage;
  };
  const Case cases[] = {
      {"device key", "UPDATE device SET dev_auth_key = x'01020304' WHERE id = 1;"},
      {"wrap key", "UPDATE device SET wrap_key = zeroblob(32) WHERE id = 1;"},
      {"administrator PIN key", "UPDATE applications SET admin_key = x'';"},
      {"user PIN key as text", "UPDATE applications SET user_key = '0123456789ABCDEF';"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("vkey_damaged_" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(path);
    std::string error;
    {
      std::unique_ptr<store::Store> image = store::Store::Create(path.string(), &error);
      ASSERT_NE(image, nullptr) << error;
      ASSERT_TRUE(image->SetDevAuthKey(Block{1}));
      ASSERT_TRUE(image->SetWrapKey(Block{2}));
      store::ApplicationRecord app;
      app.name = {'A'};
      ASSERT_TRUE(image->InsertApplication(app).has_value());
    }
    {
      // Sound, the image opens.
      std::unique_ptr<store::Store> image = store::Store::Open(path.string(), &error);
      ASSERT_NE(image, nullptr) << error;
      ASSERT_TRUE(image->Execute(c.damage));
    }
    error.clear();
    EXPECT_EQ(store::Store::Open(path.string(), &error), nullptr);
    EXPECT_NE(error.find("damaged key record"), std::string::npos) << error;
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace vkey::test
