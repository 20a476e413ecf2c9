// The command channel: card frames carried in vendor SCSI commands, and the fingerprint
// module's packets in their own pair of SCSI commands.
#ifndef QVSKF_DEVICE_CHANNEL_H
#define QVSKF_DEVICE_CHANNEL_H

#include <cstdint>
#include <span>

#include "device/trace.h"
#include "platform/platform.h"
#include "skf.h"

namespace qvskf {

// Driver time-outs, in seconds.
inline constexpr std::uint32_t kSendTimeoutSeconds = 1500;
inline constexpr std::uint32_t kReceiveTimeoutSeconds = 15000;

inline constexpr std::uint16_t kStatusSuccess = 0x9000;

// The four SCSI requests. True when the request succeeded.
[[nodiscard]] bool ScsiSendCommand(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t length);
// In: *length is the room in buffer. Out, on success only: the smaller of the room and the count
// the device reports.
[[nodiscard]] bool ScsiReceiveResponse(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t* length);
[[nodiscard]] bool ScsiFingerSend(platform::DeviceHandle handle, const std::uint8_t* packet, std::uint32_t length);
// In: *length is the expected packet length. Out, on success only: the count the device reports.
[[nodiscard]] bool ScsiFingerReceive(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t* length);

// Dumps the frame under "SendData:" (masked runs as zeros), then sends it. 0 or TRANSPORT_ERR_SEND.
[[nodiscard]] ULONG SendCommand(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t length,
                                std::span<const DumpMask> masks = {});
// How the answer to a command is dumped: whole, or with its data (between the length field and
// the status word) written as zero bytes, for answers that carry a secret such as a decrypted
// plaintext.
enum class AnswerDump : std::uint8_t { kWhole, kSecretData };

// Receives into buffer (in: room; out: received) and dumps what was received under "RecData:".
// A failed receive leaves the length alone and writes an empty dump: the buffer still holds the
// request, whose secrets the masks of "SendData:" kept out of the log.
// 0 or TRANSPORT_ERR_RECEIVE.
[[nodiscard]] ULONG ReceiveResponse(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t* length,
                                    AnswerDump dump = AnswerDump::kWhole);
// SendCommand, then ReceiveResponse into the same buffer with `room` bytes of room.
[[nodiscard]] ULONG ExchangeCommand(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t request_length,
                                    std::uint32_t room, std::uint32_t* received,
                                    std::span<const DumpMask> masks = {}, AnswerDump dump = AnswerDump::kWhole);

// A well-formed response: its status word and its data (the bytes between length and status).
struct Response {
  bool well_formed = false;  // a frame of the right tag and length arrived
  std::uint16_t status_word = 0;
  std::span<const std::uint8_t> data;
};

// True when `rv`, the result of an exchange that filled `answer`, is the card's own refusal (a
// well-formed answer whose status word is not 9000), as opposed to success or a transport fault.
[[nodiscard]] inline bool IsCardRefusal(ULONG rv, const Response& answer) {
  return rv != 0 && answer.well_formed;
}

// Checks only the frame: TRANSPORT_ERR_BAD_TAG when it does not start with the tag,
// TRANSPORT_ERR_LENGTH when the bytes received are not the length field + 3, else 0.
[[nodiscard]] ULONG CheckFrame(const std::uint8_t* buffer, std::uint32_t received);

// Checks a received frame: TRANSPORT_ERR_BAD_TAG, TRANSPORT_ERR_LENGTH, or, for a well-formed
// frame, 0 when the status word is 9000 and the status word itself otherwise (SAR_UNKNOWNERR for
// the status word 0000, which would otherwise read as success). `out` is filled for
// every well-formed frame.
[[nodiscard]] ULONG CheckResponse(const std::uint8_t* buffer, std::uint32_t received, Response* out);

}  // namespace qvskf

#endif  // QVSKF_DEVICE_CHANNEL_H
