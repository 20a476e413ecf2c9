// A connected scripted key whose card answers session-key commands like a card that echoes:
// a loaded key gets the ID 4B 31, every cipher command answers with the very bytes it carried
// (so the output of each call shows exactly what was sent), and every MAC command answers with
// a fixed 16-byte MAC.
#ifndef QVSKF_TESTS_UNIT_SYMMETRIC_SYMMETRIC_FIXTURE_H
#define QVSKF_TESTS_UNIT_SYMMETRIC_SYMMETRIC_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/device_fixture.h"

namespace qvskf::testing {

inline constexpr std::uint8_t kEchoKeyId[2] = {0x4B, 0x31};

inline Bytes EchoMac() { return Hex("C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF"); }

// n bytes counting up from `first`.
inline Bytes Pattern(std::uint8_t first, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The same bytes with the last one replaced.
inline Bytes WithLast(Bytes bytes, std::uint8_t last) {
  bytes.back() = last;
  return bytes;
}

// What the echoing card answers to one request frame.
inline ScriptedAnswer EchoCard(const Bytes& request) {
  ScriptedAnswer answer;
  answer.frame = ResponseFrame(0x9000);
  if (request.size() < 10) return answer;
  const std::uint8_t ins = request[4];
  const std::size_t lc = (std::size_t{request[7]} << 16) | (std::size_t{request[8]} << 8) | request[9];
  const std::size_t key_data_at = 10 + 6;  // after the scope and the key ID
  switch (ins) {
    case 0xA2:  // set symmetric key
    case 0xA0:  // import session key
      answer.frame = ResponseFrame(0x9000, Bytes(std::begin(kEchoKeyId), std::end(kEchoKeyId)));
      break;
    case 0xA6: case 0xA8: case 0xAA: case 0xAE: case 0xB0: case 0xB2:
      if (lc >= 6 && request.size() >= 10 + lc) {
        answer.frame = ResponseFrame(0x9000, Bytes(request.begin() + key_data_at, request.begin() + 10 + lc));
      }
      break;
    case 0xBE: case 0xC2:
      answer.frame = ResponseFrame(0x9000, EchoMac());
      break;
    default:
      break;
  }
  return answer;
}

// A request frame of the key data commands: header, Lc, the scope, the key ID, the data, and
// Le 00 00 where the command expects an answer.
inline Bytes KeyDataFrame(std::uint8_t ins, const Bytes& scope, const Bytes& key_id, const Bytes& data,
                          bool with_le) {
  const std::size_t lc = 6 + data.size();
  const std::size_t length = 4 + 3 + lc + (with_le ? 2 : 0);
  Bytes frame = {0x12, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                 0x80, ins, 0x00, 0x00,
                 static_cast<std::uint8_t>(lc >> 16), static_cast<std::uint8_t>(lc >> 8), static_cast<std::uint8_t>(lc)};
  frame.insert(frame.end(), scope.begin(), scope.end());
  frame.insert(frame.end(), key_id.begin(), key_id.end());
  frame.insert(frame.end(), data.begin(), data.end());
  if (with_le) frame.insert(frame.end(), {0x00, 0x00});
  return frame;
}

class SymmetricTest : public ConnectedDeviceTest {
 protected:
  void SetUp() override {
    ConnectedDeviceTest::SetUp();
    device().SetResponder(EchoCard);
  }

  // Loads a plain key through the echoing card (its ID is 4B 31) and forgets the frames sent.
  HANDLE LoadKey(ULONG alg_id) {
    std::uint8_t key[16] = {};
    HANDLE key_handle = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(hdev_, key, alg_id, &key_handle), SAR_OK);
    device().ClearRecord();
    return key_handle;
  }

  static BLOCKCIPHERPARAM Param(ULONG padding_type, ULONG iv_length = 16) {
    BLOCKCIPHERPARAM param{};
    for (std::size_t i = 0; i < sizeof param.IV; ++i) param.IV[i] = static_cast<std::uint8_t>(0xE0 + i);
    param.IVLen = iv_length;
    param.PaddingType = padding_type;
    param.FeedBitLen = 0;
    return param;
  }

  std::vector<Bytes> Sent() const { return ScriptedDevice::Get().SentFrames(); }
};

}  // namespace qvskf::testing

#endif  // QVSKF_TESTS_UNIT_SYMMETRIC_SYMMETRIC_FIXTURE_H
