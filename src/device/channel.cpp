#include "device/channel.h"

#include <array>

#include "device/frame.h"

namespace qvskf {

namespace {

// FE 01, then "GMCAPIDFS".
constexpr std::array<std::uint8_t, 11> kSendCdb = {0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'};
// Holds no length: the room in the buffer reaches the pass-through only as its own argument,
// unlike in ScsiFingerSend, whose command block carries the packet length.
constexpr std::array<std::uint8_t, 10> kReceiveCdb = {0xFE, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 10> kFingerReceiveCdb = {0xFD, 0x80, 0xFD, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

bool ScsiSendCommand(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t length) {
  std::uint32_t transferred = 0;
  // The pass-through only reads the buffer of a data-out request.
  return platform::ScsiPassThrough(handle, kSendCdb, platform::DataDirection::kOut, const_cast<std::uint8_t*>(frame),
                                   length, kSendTimeoutSeconds, &transferred);
}

bool ScsiReceiveResponse(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t* length) {
  std::uint32_t transferred = 0;
  if (!platform::ScsiPassThrough(handle, kReceiveCdb, platform::DataDirection::kIn, buffer, *length,
                                 kReceiveTimeoutSeconds, &transferred)) {
    return false;
  }
  // Only ever lowers the length, so later reads stay inside the caller's room: with room for 256
  // bytes, a count of 21 gives 21 and a count of 300 leaves 256.
  if (transferred < *length) *length = transferred;
  return true;
}

bool ScsiFingerSend(platform::DeviceHandle handle, const std::uint8_t* packet, std::uint32_t length) {
  // Bytes 7 and 8 hold the packet length, high byte first: 300 (0x012C) is written as 01 2C. The
  // length must fit in 16 bits for the two to agree.
  const std::array<std::uint8_t, 10> cdb = {0xFC, 0x80, 0xFC, 0, 0, 0, 0, static_cast<std::uint8_t>(length >> 8),
                                            static_cast<std::uint8_t>(length & 0xFF), 0};
  std::uint32_t transferred = 0;
  return platform::ScsiPassThrough(handle, cdb, platform::DataDirection::kOut, const_cast<std::uint8_t*>(packet),
                                   length, kSendTimeoutSeconds, &transferred);
}

bool ScsiFingerReceive(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t* length) {
  std::uint32_t transferred = 0;
  if (!platform::ScsiPassThrough(handle, kFingerReceiveCdb, platform::DataDirection::kIn, buffer, *length,
                                 kReceiveTimeoutSeconds, &transferred)) {
    return false;
  }
  *length = transferred;
  return true;
}

ULONG SendCommand(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t length,
                  std::span<const DumpMask> masks) {
  // Logged before the handle is tested, so a command with no device still leaves its request in
  // the trace.
  HexDumpLog("SendData:", frame, length, masks);
  if (handle == platform::kNoDevice) return TRANSPORT_ERR_SEND;
  return ScsiSendCommand(handle, frame, length) ? SAR_OK : TRANSPORT_ERR_SEND;
}

namespace {

// The "RecData:" dump of what a receive gave: ok false is nothing received, when the buffer still
// holds the request, secrets and all, so the dump is empty.
void DumpAnswer(const std::uint8_t* buffer, std::uint32_t length, bool ok, AnswerDump dump) {
  if (!ok) {
    HexDumpLog("RecData:", buffer, 0);
  } else if (dump == AnswerDump::kSecretData && length > kFrameHeaderSize + 2) {
    const DumpMask data{kFrameHeaderSize, length - kFrameHeaderSize - 2};
    HexDumpLog("RecData:", buffer, length, {&data, 1});
  } else {
    HexDumpLog("RecData:", buffer, length);
  }
}

}  // namespace

ULONG ReceiveResponse(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t* length,
                      AnswerDump dump) {
  const bool ok = handle != platform::kNoDevice && ScsiReceiveResponse(handle, buffer, length);
  DumpAnswer(buffer, *length, ok, dump);
  return ok ? SAR_OK : TRANSPORT_ERR_RECEIVE;
}

ULONG ExchangeCommand(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t request_length,
                      std::uint32_t room, std::uint32_t* received, std::span<const DumpMask> masks,
                      AnswerDump dump) {
  HexDumpLog("SendData:", buffer, request_length, masks);
  if (handle == platform::kNoDevice) return TRANSPORT_ERR_SEND;
  // The command and the fetch of its answer as one pair: on a virtual key's socket both go in one
  // send (platform.h), the buffer holding the frame going out and then the answer coming in.
  std::uint32_t length = 0;
  switch (platform::ScsiPassThroughPair(handle, {kSendCdb, buffer, request_length, kSendTimeoutSeconds},
                                        {kReceiveCdb, buffer, room, kReceiveTimeoutSeconds}, &length)) {
    case platform::PairResult::kOutFailed:
      return TRANSPORT_ERR_SEND;
    case platform::PairResult::kInFailed:
      DumpAnswer(buffer, 0, false, dump);
      return TRANSPORT_ERR_RECEIVE;
    case platform::PairResult::kDone:
      break;
  }
  DumpAnswer(buffer, length, true, dump);
  *received = length;
  return SAR_OK;
}

ULONG CheckFrame(const std::uint8_t* buffer, std::uint32_t received) {
  // Nothing received is a length fault: the buffer still holds the request, tag and all.
  if (received == 0) return TRANSPORT_ERR_LENGTH;
  // Tested before the header size because one byte is enough: a single wrong byte is a bad tag, a
  // single right one a length fault.
  if (buffer[0] != kFrameTag) return TRANSPORT_ERR_BAD_TAG;
  if (received < kFrameHeaderSize) return TRANSPORT_ERR_LENGTH;
  const std::uint32_t length = (static_cast<std::uint32_t>(buffer[1]) << 8) | buffer[2];
  // Must match exactly, so trailing bytes are refused like missing ones: a length field of 00 12
  // (18) needs 21 bytes received.
  if (received != length + kFrameHeaderSize) return TRANSPORT_ERR_LENGTH;
  return SAR_OK;
}

ULONG CheckResponse(const std::uint8_t* buffer, std::uint32_t received, Response* out) {
  if (ULONG rv = CheckFrame(buffer, received); rv != SAR_OK) return rv;
  const std::uint32_t length = received - kFrameHeaderSize;
  // A frame too short to hold its status word is as malformed as one of the wrong length.
  if (length < 2) return TRANSPORT_ERR_LENGTH;
  // The status word is the last two bytes the length field counts: for length 18 it sits at
  // offsets 19 and 20, after 16 data bytes at 3 to 18.
  const std::uint16_t status = static_cast<std::uint16_t>((buffer[length + 1] << 8) | buffer[length + 2]);
  // Filled before the status is judged, so a refusal still delivers its status word and data. A
  // malformed frame returns earlier and leaves *out as it was, so pass a fresh Response if
  // IsCardRefusal will read it. The data span points into buffer and lasts only until that is
  // reused or freed.
  if (out != nullptr) {
    out->well_formed = true;
    out->status_word = status;
    out->data = std::span<const std::uint8_t>(buffer + kFrameHeaderSize, length - 2);
  }
  if (status == kStatusSuccess) return SAR_OK;
  // Status words become result codes as they stand; 0000 would read as success, so a card that
  // answers it gets the generic failure instead.
  return status == 0x0000 ? SAR_UNKNOWNERR : status;
}

}  // namespace qvskf
