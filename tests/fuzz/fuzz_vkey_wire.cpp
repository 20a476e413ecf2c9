// The virtual key's socket protocol, fuzzed: the bytes a host sends on one connection (requests
// of CDB length, CDB, direction, length and data-out, wire.h), read with the key's own request
// reader and answered by its session over a factory-new card, until the input ends or a request
// is malformed (where the key drops the connection). Input: one byte naming the finger on the
// sensor (0: none), then the connection's bytes. Every answer must hold the status, the count it
// declares and, for data-in, exactly that many bytes within the host's room.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "server/wire.h"
#include "server/wire_session.h"
#include "vkey_fuzz_card.h"

namespace {

using qvskf::fuzz::ExactCopy;
using qvskf::fuzz::Finding;

void CheckAnswer(const vkey::server::WireRequest& request, const std::vector<std::uint8_t>& answer) {
  if (answer.size() < 5) Finding("an answer shorter than status and count");
  const std::uint32_t count =
      (std::uint32_t{answer[1]} << 24) | (std::uint32_t{answer[2]} << 16) | (std::uint32_t{answer[3]} << 8) | answer[4];
  if (answer[0] != vkey::server::kStatusGood && answer[0] != vkey::server::kStatusCheckCondition) {
    Finding("an answer with an unknown status");
  }
  if (request.direction == vkey::server::kDirectionIn) {
    if (count > request.length) Finding("more data-in than the host's room");
    if (answer.size() != 5 + std::size_t{count}) Finding("data-in of another length than declared");
  } else if (answer.size() != 5) {
    Finding("data-in bytes in the answer to a data-out request");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ExactCopy input(data, size);
  qvskf::fuzz::FuzzCard& card = qvskf::fuzz::FuzzCard::Get();
  card.Fresh();
  if (input.bytes[0] != 0) card.Present(input.bytes[0]);
  vkey::server::WireSession session(card.state(), card.dispatch(), card.finger());
  std::size_t pos = 1;
  const vkey::server::ReadExact read = [&](std::uint8_t* out, std::size_t n) {
    if (n > input.size - pos) return false;
    if (n > 0) std::memcpy(out, input.bytes.get() + pos, n);
    pos += n;
    return true;
  };
  while (pos < input.size) {
    const std::uint8_t cdb_length = input.bytes[pos++];
    vkey::server::WireRequest request;
    if (!vkey::server::ReadWireRequest(cdb_length, read, request)) break;  // the key hangs up
    CheckAnswer(request, session.Answer(request));
  }
  return 0;
}
