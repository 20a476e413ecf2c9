// device_handlers.cpp - reset, set label and get device information.
#include <algorithm>
#include <cstring>

#include "card/byte_reader.h"
#include "card/device_info.h"
#include "card/handlers.h"
#include "card/status_words.h"

namespace vkey::card {
namespace {

// Answers three commands about the card as a whole: reset, label change and the device-information
// record. Dispatch finds a handler by class and instruction byte and passes it the shared
// CardState; the handler returns a Response holding a status word and perhaps data. The label
// written by one command is read back from the store when the record is built.
constexpr std::uint8_t kClaIso = 0x00;
constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsReset = 0xE2;
constexpr std::uint8_t kInsSetLabel = 0x02;
constexpr std::uint8_t kInsGetDeviceInfo = 0x04;

// The field always takes exactly its fixed width: longer text is cut with no terminator, shorter
// text is zero-filled. "QVSKF" in a 64-byte field gives 5 characters and 59 zeros.
void PutField(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> text, std::size_t field) {
  const std::size_t n = std::min(text.size(), field);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), field - n, 0);
}

void PutText(std::vector<std::uint8_t>& out, const char* text, std::size_t field) {
  PutField(out, std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)), field);
}

Response Reset(CardState& state, const Apdu&) {
  state.Reset();
  return Response::Ok();
}

Response SetLabel(CardState& state, const Apdu& apdu) {
  if (apdu.data.empty() || apdu.data.size() > kLabelMax) return Response::Status(kSwWrongLength);
  store::Store::Transaction tx(state.store());
  // The checks short-circuit, so nothing is written without an open transaction and nothing is
  // committed after a failed write.
  if (!tx.ok() || !state.store().SetLabel(apdu.data) || !tx.Commit()) return Response::Status(kSwMemoryFailure);
  return Response::Ok();
}

Response GetDeviceInfo(CardState& state, const Apdu&) {
  const std::optional<store::DeviceRecord> device = state.store().LoadDevice();
  const std::optional<std::uint32_t> used = state.store().UsedSpace();
  if (!device || !used) return Response::Status(kSwMemoryFailure);
  std::vector<std::uint8_t> out;
  out.reserve(kDeviceInfoSize);
  out.push_back(kVersionMajor);
  out.push_back(kVersionMinor);
  out.insert(out.end(), 2, 0);
  PutText(out, kManufacturer, kTextFieldSize);
  PutText(out, kIssuer, kTextFieldSize);
  PutField(out, device->label, kLabelMax);
  PutField(out, device->serial, kSerialMax);
  out.push_back(kHardwareMajor);
  out.push_back(kHardwareMinor);
  out.push_back(kFirmwareMajor);
  out.push_back(kFirmwareMinor);
  PutU32(out, kAlgSymCap);
  PutU32(out, kAlgAsymCap);
  PutU32(out, kAlgHashCap);
  PutU32(out, kDevAuthAlgId);
  PutU32(out, kTotalSpace);
  // Usage at or above the total reports 0, because the unsigned subtraction would wrap. With 1000
  // bytes used the answer is 262144 - 1000 = 261144.
  PutU32(out, *used >= kTotalSpace ? 0 : kTotalSpace - *used);
  PutU16(out, kMaxBufferSize);
  // The fields above fill 226 bytes; the remaining 62 are zeros.
  out.resize(kDeviceInfoSize, 0);
  return Response::Ok(std::move(out));
}

}  // namespace

void RegisterDeviceHandlers(Dispatch& dispatch) {
  dispatch.Add(kClaIso, kInsReset, Reset, Availability::kAlways);
  dispatch.Add(kClaProprietary, kInsSetLabel, SetLabel);
  dispatch.Add(kClaProprietary, kInsGetDeviceInfo, GetDeviceInfo, Availability::kAlways);
}

}  // namespace vkey::card
