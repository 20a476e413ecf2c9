// The virtual key's fingerprint module, fuzzed: request packets (the data of FC 80) in sequence on
// a factory-new card, each with the finger the input puts on the sensor, so that enrolment,
// deletion and verification reach the states their earlier packets made. Input: packets, each a
// byte naming the finger (0: none), a 16-bit big-endian length and that many bytes. Every answer
// must be a well-formed answer packet: lead 3B, the header check and the sum check right, and
// exactly as long as its data length says.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vkey_fuzz_card.h"

namespace {

using qvskf::fuzz::Finding;

void CheckAnswerPacket(const std::vector<std::uint8_t>& packet) {
  constexpr std::size_t kHeader = 7;
  if (packet.size() < kHeader + 1) Finding("an answer packet shorter than its header and sum");
  if (packet[0] != 0x3B) Finding("an answer packet without the lead 3B");
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < kHeader - 1; ++i) x ^= packet[i];
  if (x != packet[6]) Finding("an answer packet with a wrong header check");
  const std::size_t n = (std::size_t{packet[4]} << 8) | packet[5];
  if (packet.size() != kHeader + n + 1) Finding("an answer packet whose data length is not its length");
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < kHeader + n; ++i) sum = static_cast<std::uint8_t>(sum + packet[i]);
  if (static_cast<std::uint8_t>(~sum) != packet[kHeader + n]) Finding("an answer packet with a wrong sum check");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qvskf::fuzz::ExactCopy input(data, size);
  qvskf::fuzz::FuzzCard& card = qvskf::fuzz::FuzzCard::Get();
  card.Fresh();
  std::size_t pos = 0;
  while (pos + 3 <= input.size) {
    const std::uint8_t finger = input.bytes[pos];
    const std::size_t length = std::size_t{input.bytes[pos + 1]} << 8 | input.bytes[pos + 2];
    pos += 3;
    const std::size_t take = length < input.size - pos ? length : input.size - pos;
    const qvskf::fuzz::ExactCopy packet(input.bytes.get() + pos, take);
    pos += take;
    if (finger == 0) {
      card.Present(std::nullopt);
    } else {
      card.Present(finger);
    }
    CheckAnswerPacket(card.finger().Process(std::span<const std::uint8_t>(packet.bytes.get(), take)));
  }
  return 0;
}
