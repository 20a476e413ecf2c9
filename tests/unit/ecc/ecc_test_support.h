// Shared pieces of the SM2 tests: a connected key with an open container, blob builders whose
// unused halves hold filler (so a test shows they are neither read nor sent), and the expected
// frame of a command.
#ifndef QVSKF_TESTS_UNIT_ECC_ECC_TEST_SUPPORT_H
#define QVSKF_TESTS_UNIT_ECC_ECC_TEST_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "support/device_fixture.h"

namespace qvskf::testing {

inline constexpr std::uint16_t kTestApplicationId = 0x0102;
inline constexpr std::uint16_t kTestContainerId = 0x0304;
// What the first 32 bytes of each 64-byte field hold in blobs built here: never sent.
inline constexpr std::uint8_t kFiller = 0xEE;

// n bytes counting up from first (wrapping).
inline Bytes Seq(std::uint8_t first, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Puts a 32-byte value in the last 32 bytes of a field and filler in the first 32.
inline void SetField(std::uint8_t (&field)[64], const Bytes& value) {
  std::memset(field, kFiller, 32);
  std::memcpy(field + 32, value.data(), 32);
}

inline ECCPUBLICKEYBLOB PublicKey(std::uint8_t x_first, std::uint8_t y_first, ULONG bit_len = 256) {
  ECCPUBLICKEYBLOB key{};
  key.BitLen = bit_len;
  SetField(key.XCoordinate, Seq(x_first, 32));
  SetField(key.YCoordinate, Seq(y_first, 32));
  return key;
}

// A public key as the card takes it: 00 00 01 00, X, Y.
inline Bytes PublicKeyWire(std::uint8_t x_first, std::uint8_t y_first) {
  return Concat({Hex("00 00 01 00"), Seq(x_first, 32), Seq(y_first, 32)});
}

// A public key blob as the library writes it: BitLen 256, zero first halves.
inline Bytes PublicKeyBlobBytes(std::uint8_t x_first, std::uint8_t y_first) {
  return Concat({Hex("00 01 00 00"), Bytes(32, 0), Seq(x_first, 32), Bytes(32, 0), Seq(y_first, 32)});
}

inline ECCPRIVATEKEYBLOB PrivateKey(std::uint8_t first, ULONG bit_len = 256) {
  ECCPRIVATEKEYBLOB key{};
  key.BitLen = bit_len;
  SetField(key.PrivateKey, Seq(first, 32));
  return key;
}

inline ECCSIGNATUREBLOB Signature(std::uint8_t r_first, std::uint8_t s_first) {
  ECCSIGNATUREBLOB sig{};
  SetField(sig.r, Seq(r_first, 32));
  SetField(sig.s, Seq(s_first, 32));
  return sig;
}

// Storage for an ECCCIPHERBLOB with room for `room` cipher bytes.
class CipherBlobStorage {
 public:
  explicit CipherBlobStorage(std::size_t room, std::uint8_t fill = 0) : bytes_(164 + room, fill) {}
  ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes_.data()); }
  ECCCIPHERBLOB* operator->() { return get(); }
  std::uint8_t* cipher() { return bytes_.data() + 164; }
  const Bytes& bytes() const { return bytes_; }

  // C1 = (x_first.., y_first..), HASH = hash_first.., CipherLen = cipher.size(), then the cipher.
  void Fill(std::uint8_t x_first, std::uint8_t y_first, std::uint8_t hash_first, const Bytes& cipher_bytes) {
    SetField(get()->XCoordinate, Seq(x_first, 32));
    SetField(get()->YCoordinate, Seq(y_first, 32));
    const Bytes hash = Seq(hash_first, 32);
    std::memcpy(get()->HASH, hash.data(), 32);
    get()->CipherLen = static_cast<ULONG>(cipher_bytes.size());
    std::memcpy(cipher(), cipher_bytes.data(), cipher_bytes.size());
  }

 private:
  Bytes bytes_;
};

// The expected request frame: 12, length, the four header bytes, three Lc bytes and the data,
// then Le when the command has one.
inline Bytes Frame(std::string_view header_hex, const Bytes& data, std::optional<std::uint16_t> le) {
  const Bytes header = Hex(header_hex);
  const std::size_t length = header.size() + 3 + data.size() + (le ? 2 : 0);
  Bytes frame{0x12, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  frame.insert(frame.end(), header.begin(), header.end());
  frame.push_back(static_cast<std::uint8_t>(data.size() >> 16));
  frame.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(data.size()));
  frame.insert(frame.end(), data.begin(), data.end());
  if (le) {
    frame.push_back(static_cast<std::uint8_t>(*le >> 8));
    frame.push_back(static_cast<std::uint8_t>(*le));
  }
  return frame;
}

inline Bytes BytesOf(const void* object, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(object);
  return Bytes(p, p + size);
}

// The application and container IDs that container commands carry.
inline Bytes ScopeBytes() { return Hex("01 02 03 04"); }

// A connected key with application 0102 and container 0304 open.
class EccTest : public ConnectedDeviceTest {
 protected:
  void SetUp() override {
    ConnectedDeviceTest::SetUp();
    container_ = OpenContainerSlot(kTestContainerId);
  }

  // The one frame sent since the record was last cleared (empty when none or several).
  Bytes OnlyFrame() {
    const std::vector<Bytes> frames = device().SentFrames();
    EXPECT_EQ(frames.size(), 1u);
    return frames.size() == 1 ? frames[0] : Bytes{};
  }

  HCONTAINER container_ = nullptr;
};

}  // namespace qvskf::testing

#endif  // QVSKF_TESTS_UNIT_ECC_ECC_TEST_SUPPORT_H
