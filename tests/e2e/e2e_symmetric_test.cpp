// SM4 and SM3 on a real virtual key through the shipped library, against OpenSSL: one-shot and
// streamed encryption and decryption over uneven pieces, ECB and CBC, padded and not, for every
// length from 1 to 4,096 and for 32,768; CBC-MAC one-shot and streamed; digests with and without Z.
#include "e2e_ecc_fixture.h"

namespace e2e {
namespace {

constexpr std::array<std::uint8_t, 16> kKey = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                               0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
constexpr std::array<std::uint8_t, 16> kIv = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                              0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
// The most input one encryption or decryption call takes.
constexpr std::size_t kMaxOneCall = 32768;
// Uneven pieces for the streamed calls, used in turn.
constexpr std::size_t kPieces[] = {1, 15, 16, 17, 33, 5, 100, 7, 64, 250, 999, 2048, 3001};

// The fixture holds one device connection and at most one symmetric key handle per test. A test
// calls LoadKey once, before any cipher or MAC call, because the helpers all work through key_; a
// second LoadKey would overwrite the handle that TearDown closes.
class SymmetricTest : public VkeyTest {
 protected:
  void SetUp() override {
    VkeyTest::SetUp();
    REQUIRE_EXPORTS("SKF_SetSymmKey", "SKF_EncryptInit", "SKF_Encrypt", "SKF_EncryptUpdate", "SKF_EncryptFinal",
                    "SKF_DecryptInit", "SKF_Decrypt", "SKF_DecryptUpdate", "SKF_DecryptFinal", "SKF_CloseHandle");
    device_ = Connect(AddKey("symmetric"));
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a null device.
    // TearDown still runs.
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    // key_ is still null when the test ended before LoadKey succeeded. The key is closed before
    // the base class tears down what it was loaded on.
    if (key_ != nullptr) {
      EXPECT_EQ(CALL(SKF_CloseHandle)(key_), SAR_OK);
    }
    VkeyTest::TearDown();
  }

  // Loads kKey with no container open: a key of the device, no PIN needed.
  void LoadKey(ULONG alg) {
    // kKey is constant, so the call gets a writable copy.
    std::array<std::uint8_t, 16> key = kKey;
    ASSERT_EQ(CALL(SKF_SetSymmKey)(device_, key.data(), alg, &key_), SAR_OK);
  }
  // The struct starts zeroed, so ECB passes an IV length of 0 and only CBC and the MAC carry kIv.
  static BLOCKCIPHERPARAM Param(bool cbc, bool padded) {
    BLOCKCIPHERPARAM param{};
    if (cbc) {
      std::copy(kIv.begin(), kIv.end(), param.IV);
      param.IVLen = 16;
    }
    param.PaddingType = padded ? 1 : 0;
    return param;
  }

  // Runs init and then a single call. The input is taken by value to give the library a writable
  // buffer while the caller's vector stays intact for later comparisons.
  std::vector<std::uint8_t> OneShot(bool encrypt, const BLOCKCIPHERPARAM& param, std::vector<std::uint8_t> in) {
    EXPECT_EQ((encrypt ? CALL(SKF_EncryptInit) : CALL(SKF_DecryptInit))(key_, param), SAR_OK);
    // Padding can add up to a whole block: 16 bytes of plaintext become 32 of ciphertext.
    std::vector<std::uint8_t> out(in.size() + 16);
    // Goes in as the room in out and comes back as the number of bytes written.
    ULONG size = static_cast<ULONG>(out.size());
    const ULONG rv = (encrypt ? CALL(SKF_Encrypt) : CALL(SKF_Decrypt))(key_, in.data(), static_cast<ULONG>(in.size()),
                                                                       out.data(), &size);
    EXPECT_EQ(rv, SAR_OK);
    // A failed call yields an empty vector, which can't equal the caller's expected data, as no
    // tested length is 0.
    out.resize(rv == SAR_OK ? size : 0);
    return out;
  }

  // Runs init, one update per piece, then final, and joins all their output. piece_index belongs
  // to the caller and carries on from call to call, so the cuts fall differently from one length
  // to the next. Starting at 0, encrypting 1 byte uses the piece of 1; decrypting the 16 bytes
  // that result then takes 15 and, from the piece of 16, the 1 byte left.
  std::vector<std::uint8_t> Streamed(bool encrypt, const BLOCKCIPHERPARAM& param, std::vector<std::uint8_t> in,
                                     std::size_t& piece_index) {
    EXPECT_EQ((encrypt ? CALL(SKF_EncryptInit) : CALL(SKF_DecryptInit))(key_, param), SAR_OK);
    std::vector<std::uint8_t> out;
    // Reused for every update and for final. An update's output need not match its piece in size,
    // since input that doesn't fill a block has to wait for more; the 32 spare bytes leave room
    // for that and for padding.
    std::vector<std::uint8_t> chunk(in.size() + 32);
    for (std::size_t offset = 0; offset < in.size();) {
      const std::size_t piece = std::min(kPieces[piece_index++ % std::size(kPieces)], in.size() - offset);
      ULONG size = static_cast<ULONG>(chunk.size());
      const ULONG rv = (encrypt ? CALL(SKF_EncryptUpdate) : CALL(SKF_DecryptUpdate))(
          key_, in.data() + offset, static_cast<ULONG>(piece), chunk.data(), &size);
      if (rv != SAR_OK) {
        ADD_FAILURE() << "update of " << piece << " bytes at " << offset << ": " << std::hex << rv;
        return {};
      }
      // Only the size bytes reported by this update are kept; the rest of chunk may be left from
      // an earlier one.
      out.insert(out.end(), chunk.begin(), chunk.begin() + size);
      offset += piece;
    }
    ULONG size = static_cast<ULONG>(chunk.size());
    EXPECT_EQ((encrypt ? CALL(SKF_EncryptFinal) : CALL(SKF_DecryptFinal))(key_, chunk.data(), &size), SAR_OK);
    out.insert(out.end(), chunk.begin(), chunk.begin() + size);
    return out;
  }

  DEVHANDLE device_ = nullptr;
  HANDLE key_ = nullptr;
};

// One test per mode, each over every length: the two halves run side by side.
class SymmetricModeTest : public SymmetricTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SymmetricModeTest, EncryptAndDecryptEqualOpenSslForEveryLength) {
  const bool cbc = GetParam();
  LoadKey(cbc ? SGD_SM4_CBC : SGD_SM4_ECB);
  // Declared outside the loops so that the piece sequence runs on through all lengths.
  std::size_t piece_index = 0;
  std::vector<std::size_t> lengths;
  for (std::size_t n = 1; n <= 4096; ++n) lengths.push_back(n);
  lengths.push_back(32768);
  for (std::size_t n : lengths) {
    const std::vector<std::uint8_t> plain = ref::RandomBytes(n);
    for (bool padded : {true, false}) {
      // Without padding the input must be whole blocks: 17 is tested padded only, 32 both ways.
      if (!padded && n % 16 != 0) continue;
      SCOPED_TRACE(::testing::Message() << n << (padded ? " padded" : " unpadded"));
      const std::vector<std::uint8_t> expected = ref::Sm4(true, cbc, padded, kKey, kIv, plain);
      const BLOCKCIPHERPARAM param = Param(cbc, padded);
      // The assertions are fatal, so the first mismatch ends the test instead of repeating over
      // thousands of lengths.
      ASSERT_EQ(OneShot(true, param, plain), expected);
      // One call takes at most 32,768 bytes: the padded ciphertext of 32,768 bytes is
      // decrypted streamed only.
      if (expected.size() <= kMaxOneCall) {
        // 4,096 bytes pad to 4,112 and pass through here; 32,768 pad to 32,784 and don't.
        ASSERT_EQ(OneShot(false, param, expected), plain);
      }
      ASSERT_EQ(Streamed(true, param, plain, piece_index), expected);
      ASSERT_EQ(Streamed(false, param, expected, piece_index), plain);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SymmetricModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Cbc" : "Ecb"; });

TEST_F(SymmetricTest, MacEqualsTheLastBlockOfOpenSslCbc) {
  REQUIRE_EXPORTS("SKF_MacInit", "SKF_Mac", "SKF_MacUpdate", "SKF_MacFinal");
  LoadKey(SGD_SM4_MAC);
  std::size_t piece_index = 0;
  for (std::size_t n : {std::size_t{1}, std::size_t{16}, std::size_t{31}, std::size_t{32}, std::size_t{1000},
                        std::size_t{4096}, std::size_t{32768}}) {
    const std::vector<std::uint8_t> data = ref::RandomBytes(n);
    for (bool padded : {true, false}) {
      // Lengths 1, 31 and 1,000 run padded only; the other four run both ways.
      if (!padded && n % 16 != 0) continue;
      SCOPED_TRACE(::testing::Message() << n << (padded ? " padded" : " unpadded"));
      const std::array<std::uint8_t, 16> expected = ref::Sm4CbcMac(kKey, kIv, data, padded);
      BLOCKCIPHERPARAM param = Param(true, padded);

      HANDLE mac = nullptr;
      ASSERT_EQ(CALL(SKF_MacInit)(key_, &param, &mac), SAR_OK);
      std::vector<std::uint8_t> in = data;
      std::array<std::uint8_t, 16> got{};
      ULONG size = static_cast<ULONG>(got.size());
      ASSERT_EQ(CALL(SKF_Mac)(mac, in.data(), static_cast<ULONG>(in.size()), got.data(), &size), SAR_OK);
      EXPECT_EQ(got, expected);

      ASSERT_EQ(CALL(SKF_MacInit)(key_, &param, &mac), SAR_OK);
      for (std::size_t offset = 0; offset < in.size();) {
        const std::size_t piece = std::min(kPieces[piece_index++ % std::size(kPieces)], in.size() - offset);
        ASSERT_EQ(CALL(SKF_MacUpdate)(mac, in.data() + offset, static_cast<ULONG>(piece)), SAR_OK);
        offset += piece;
      }
      // Cleared so that the one-shot result can't make the streamed check pass. size is set again
      // because the earlier call may have changed it.
      got.fill(0);
      size = static_cast<ULONG>(got.size());
      ASSERT_EQ(CALL(SKF_MacFinal)(mac, got.data(), &size), SAR_OK);
      EXPECT_EQ(size, 16u);
      EXPECT_EQ(got, expected);
    }
  }
}

TEST_F(SymmetricTest, DigestEqualsOpenSslWithAndWithoutZ) {
  REQUIRE_EXPORTS("SKF_DigestInit", "SKF_Digest", "SKF_DigestUpdate", "SKF_DigestFinal");
  const ref::KeyPair signer = ref::GenerateKeyPair();
  std::string id = "1234567812345678";
  std::vector<std::uint8_t> message = ref::RandomBytes(5000);
  for (bool with_z : {false, true}) {
    SCOPED_TRACE(with_z ? "with Z" : "plain");
    const Bytes32 expected = with_z ? ref::Sm3WithZ(signer.x, signer.y, ref::AsBytes(id), message) : ref::Sm3(message);
    ECCPUBLICKEYBLOB key = PublicBlob(signer.x, signer.y);
    HANDLE hash = nullptr;
    // The plain digest passes no key, no id and a length of 0; with Z, the signer's public key and
    // id go in at init, before any message data.
    ASSERT_EQ(CALL(SKF_DigestInit)(device_, SGD_SM3, with_z ? &key : nullptr,
                                   with_z ? reinterpret_cast<BYTE*>(id.data()) : nullptr,
                                   with_z ? static_cast<ULONG>(id.size()) : 0, &hash),
              SAR_OK);
    Bytes32 digest{};
    ULONG size = static_cast<ULONG>(digest.size());
    ASSERT_EQ(CALL(SKF_Digest)(hash, message.data(), static_cast<ULONG>(message.size()), digest.data(), &size), SAR_OK);
    EXPECT_EQ(digest, expected);

    ASSERT_EQ(CALL(SKF_DigestInit)(device_, SGD_SM3, with_z ? &key : nullptr,
                                   with_z ? reinterpret_cast<BYTE*>(id.data()) : nullptr,
                                   with_z ? static_cast<ULONG>(id.size()) : 0, &hash),
              SAR_OK);
    std::size_t piece_index = 0;
    for (std::size_t offset = 0; offset < message.size();) {
      // The index restarts at 0 for each digest, so 5,000 bytes go in as 13 updates: the first
      // twelve pieces add up to 3,555 and the last is cut from 3,001 to 1,445.
      const std::size_t piece = std::min(kPieces[piece_index++ % std::size(kPieces)], message.size() - offset);
      ASSERT_EQ(CALL(SKF_DigestUpdate)(hash, message.data() + offset, static_cast<ULONG>(piece)), SAR_OK);
      offset += piece;
    }
    // Cleared for the same reason as the MAC: a stale one-shot digest would equal expected.
    digest.fill(0);
    size = static_cast<ULONG>(digest.size());
    ASSERT_EQ(CALL(SKF_DigestFinal)(hash, digest.data(), &size), SAR_OK);
    EXPECT_EQ(digest, expected);
    EXPECT_EQ(CALL(SKF_CloseHandle)(hash), SAR_OK);
  }
}

}  // namespace
}  // namespace e2e
