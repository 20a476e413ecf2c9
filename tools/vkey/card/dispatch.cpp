// dispatch.cpp - from a command frame to the handler of its (CLA, INS), and back to a response frame.
#include <cstdio>
#include <cstdlib>

#include "card/byte_reader.h"
#include "card/handlers.h"
#include "card/status_words.h"

namespace vkey::card {
namespace {

constexpr std::uint8_t kFrameTag = 0x12;
constexpr std::size_t kFrameHeaderSize = 3;  // tag and 16-bit length
constexpr std::size_t kApduHeaderSize = 4;   // CLA INS P1 P2
constexpr std::size_t kLcSize = 3;
constexpr std::size_t kShortLeSize = 2;
// The largest response data one frame can carry: the host's 0xFE00-byte buffer less the frame
// header and the status word.
constexpr std::size_t kMaxResponseData = 0xFE00 - kFrameHeaderSize - 2;

std::vector<std::uint8_t> BuildResponseFrame(const Response& response) {
  const std::size_t data_size = response.data.size() <= kMaxResponseData ? response.data.size() : 0;
  const std::uint16_t sw = response.data.size() <= kMaxResponseData ? response.sw : kSwMemoryFailure;
  std::vector<std::uint8_t> frame;
  frame.reserve(kFrameHeaderSize + data_size + 2);
  frame.push_back(kFrameTag);
  PutU16(frame, static_cast<std::uint32_t>(data_size + 2));
  frame.insert(frame.end(), response.data.begin(), response.data.begin() + static_cast<std::ptrdiff_t>(data_size));
  PutU16(frame, sw);
  return frame;
}

// Splits the APDU body after the header into data and Le. Forms in use: nothing; three bytes that
// announce the expected length (no data); Lc (3 bytes) and data; Lc, data and a 2-byte Le.
bool ParseApdu(std::span<const std::uint8_t> apdu, Apdu& out) {
  if (apdu.size() < kApduHeaderSize) return false;
  out.cla = apdu[0];
  out.ins = apdu[1];
  out.p1 = apdu[2];
  out.p2 = apdu[3];
  out.raw = apdu;
  std::span<const std::uint8_t> body = apdu.subspan(kApduHeaderSize);
  if (body.empty()) return true;
  const std::uint32_t three = body.size() >= kLcSize
                                  ? (std::uint32_t{body[0]} << 16) | (std::uint32_t{body[1]} << 8) | body[2]
                                  : 0;
  if (body.size() == kLcSize) {
    out.le = three;
    return true;
  }
  if (body.size() < kLcSize) return false;
  const std::size_t lc = three;
  if (body.size() == kLcSize + lc) {
    out.data = body.subspan(kLcSize, lc);
    return true;
  }
  if (body.size() == kLcSize + lc + kShortLeSize) {
    out.data = body.subspan(kLcSize, lc);
    out.le = (std::uint32_t{body[kLcSize + lc]} << 8) | body[kLcSize + lc + 1];
    return true;
  }
  return false;
}

}  // namespace

void Dispatch::Add(std::uint8_t cla, std::uint8_t ins, Handler handler, Availability availability) {
  const auto key = std::make_pair(cla, ins);
  if (entries_.count(key) != 0) {
    std::fprintf(stderr, "skf-vkey: two handlers for command %02X %02X\n", cla, ins);
    std::abort();
  }
  entries_.emplace(key, Entry{std::move(handler), availability});
}

Response Dispatch::Run(CardState& state, const Apdu& apdu) const {
  const auto it = entries_.find(std::make_pair(apdu.cla, apdu.ins));
  if (it == entries_.end()) {
    for (const auto& entry : entries_) {
      if (entry.first.first == apdu.cla) return Response::Status(kSwInsNotSupported);
    }
    return Response::Status(kSwClaNotSupported);
  }
  state.store().ClearFailure();  // each command starts with a clean record of SQLite failures
  if (it->second.availability == Availability::kReadyOnly) {
    const std::optional<store::CardPhase> phase = state.store().Phase();
    if (!phase) return Response::Status(kSwMemoryFailure);
    if (*phase != store::CardPhase::kReady) return Response::Status(kSwInsNotSupported);
  }
  return it->second.handler(state, apdu);
}

std::vector<std::uint8_t> Dispatch::RunFrame(CardState& state, std::span<const std::uint8_t> frame) const {
  if (frame.size() < kFrameHeaderSize || frame[0] != kFrameTag) {
    return BuildResponseFrame(Response::Status(kSwWrongLength));
  }
  const std::size_t length = (std::size_t{frame[1]} << 8) | frame[2];
  if (frame.size() < kFrameHeaderSize + length) {
    return BuildResponseFrame(Response::Status(kSwWrongLength));
  }
  Apdu apdu;
  if (!ParseApdu(frame.subspan(kFrameHeaderSize, length), apdu)) {
    return BuildResponseFrame(Response::Status(kSwWrongLength));
  }
  return BuildResponseFrame(Run(state, apdu));
}

}  // namespace vkey::card
