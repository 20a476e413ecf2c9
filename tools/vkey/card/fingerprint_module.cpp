// fingerprint_module.cpp - packets, three-step enrolment, deletion and verification.
#include "card/fingerprint_module.h"

#include <algorithm>

namespace vkey::card {
namespace {

constexpr std::uint8_t kRequestLead = 0x3A;
constexpr std::uint8_t kAnswerLead = 0x3B;
constexpr std::uint8_t kCmdEnrol = 0x31;
constexpr std::uint8_t kCmdDelete = 0x32;
constexpr std::uint8_t kCmdDeleteAll = 0x33;
constexpr std::uint8_t kCmdVerify = 0x34;
constexpr std::size_t kHeaderSize = 7;  // lead, command, parameter, length, header check
constexpr std::uint16_t kEnrolSteps = 3;

// The header check is the XOR of the first six bytes. The final byte is the complement of the sum
// of everything before it, header check included. For command 33 with status 0 and no data the
// header is 3B 33 00 00 00 00, the XOR is 08, the sum 76 and the last byte 89.
std::vector<std::uint8_t> Packet(std::uint8_t command, std::uint16_t status, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out = {kAnswerLead,
                                   command,
                                   static_cast<std::uint8_t>(status >> 8),
                                   static_cast<std::uint8_t>(status),
                                   static_cast<std::uint8_t>(data.size() >> 8),
                                   static_cast<std::uint8_t>(data.size())};
  std::uint8_t x = 0;
  for (std::uint8_t b : out) x ^= b;
  out.push_back(x);
  out.insert(out.end(), data.begin(), data.end());
  std::uint8_t sum = 0;
  for (std::uint8_t b : out) sum = static_cast<std::uint8_t>(sum + b);
  out.push_back(static_cast<std::uint8_t>(~sum));
  return out;
}

// Data length each command answers with.
std::size_t AnswerDataSize(std::uint8_t command) {
  switch (command) {
    case kCmdEnrol: return 2;
    case kCmdVerify: return 1;
    default: return 0;
  }
}

// A refusal has the same data length as a success, filled with zeros, so the answer's size depends
// on the command alone.
std::vector<std::uint8_t> Refusal(std::uint8_t command, std::uint16_t status) {
  const std::vector<std::uint8_t> zeros(AnswerDataSize(command), 0);
  return Packet(command, status, zeros);
}

}  // namespace

std::vector<std::uint8_t> FingerprintModule::Process(std::span<const std::uint8_t> request) {
  // The command is taken before the packet is checked, so that a refusal can echo it; it is 0 when
  // the request has fewer than two bytes.
  const std::uint8_t command = request.size() > 1 ? request[1] : 0;
  // The shortest request is 8 bytes: the header and the final check, with no data. The fixed
  // indexes below depend on this.
  if (request.size() < kHeaderSize + 1 || request[0] != kRequestLead) return Refusal(command, kFingerBadPacket);
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < kHeaderSize - 1; ++i) x ^= request[i];
  const std::size_t n = (std::size_t{request[4]} << 8) | request[5];
  // The total size must match the length field exactly. This has to precede the sum, which reads
  // up to the last byte that the length field promises.
  if (x != request[6] || request.size() != kHeaderSize + n + 1) return Refusal(command, kFingerBadPacket);
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < kHeaderSize + n; ++i) sum = static_cast<std::uint8_t>(sum + request[i]);
  // The cast is needed because ~ works on int: for a sum of 76 hex it gives a negative number,
  // which no byte equals, while the cast gives 89.
  if (static_cast<std::uint8_t>(~sum) != request[kHeaderSize + n]) return Refusal(command, kFingerBadPacket);
  const std::uint16_t parameter = static_cast<std::uint16_t>((request[2] << 8) | request[3]);
  const std::span<const std::uint8_t> data = request.subspan(kHeaderSize, n);
  switch (command) {
    case kCmdEnrol:
      return Enrol(parameter);
    case kCmdDelete:
      return Packet(command, Delete(data), {});
    case kCmdDeleteAll:
      // Deleting all fingers also ends an enrolment in progress; deleting one finger or verifying
      // leaves it as it is.
      enrolment_.reset();
      return Packet(command, store_.DeleteAllFingers() ? kFingerOk : kFingerStoreFailure, {});
    case kCmdVerify:
      return Verify();
    default:
      return Refusal(command, kFingerBadPacket);
  }
}

// Each step is a request of its own, and enrolment_ carries the expected step and the finger
// between them. A step number out of range or an absent finger leaves that state alone, so the
// same step can be tried again.
std::vector<std::uint8_t> FingerprintModule::Enrol(std::uint16_t step) {
  if (step < 1 || step > kEnrolSteps) return Refusal(kCmdEnrol, kFingerOutOfOrder);
  const std::optional<std::uint32_t> finger = sensor_();
  if (!finger) return Refusal(kCmdEnrol, kFingerNoFinger);
  if (step == 1) {
    const std::optional<std::vector<store::FingerRecord>> enrolled = store_.ListFingers();
    if (!enrolled) return Refusal(kCmdEnrol, kFingerStoreFailure);
    if (std::any_of(enrolled->begin(), enrolled->end(),
                    [&](const store::FingerRecord& f) { return f.identity == *finger; })) {
      enrolment_.reset();
      return Refusal(kCmdEnrol, kFingerAlreadyEnrolled);
    }
    // Step 1 may come at any time and replaces an unfinished enrolment.
    enrolment_ = Enrolment{2, *finger};
    // The answer holds the steps still to do and the finger's number, which stays 0 until the
    // finger is stored: 2 after step 1, 1 after step 2.
    const std::uint8_t answer[2] = {static_cast<std::uint8_t>(kEnrolSteps - 1), 0};
    return Packet(kCmdEnrol, kFingerOk, answer);
  }
  // A repeated or skipped step drops the enrolment, and the host must begin again at step 1. So
  // does a different finger, below.
  if (!enrolment_ || enrolment_->next_step != step) {
    enrolment_.reset();
    return Refusal(kCmdEnrol, kFingerOutOfOrder);
  }
  if (enrolment_->identity != *finger) {
    enrolment_.reset();
    return Refusal(kCmdEnrol, kFingerChanged);
  }
  if (step < kEnrolSteps) {
    enrolment_->next_step = static_cast<std::uint16_t>(step + 1);
    const std::uint8_t answer[2] = {static_cast<std::uint8_t>(kEnrolSteps - step), 0};
    return Packet(kCmdEnrol, kFingerOk, answer);
  }
  // The state is cleared before the store is used, so a failure from here on also means starting
  // over at step 1.
  enrolment_.reset();
  // The list is read again because fingers may have been deleted since step 1.
  const std::optional<std::vector<store::FingerRecord>> enrolled = store_.ListFingers();
  if (!enrolled) return Refusal(kCmdEnrol, kFingerStoreFailure);
  std::uint8_t number = 0;
  // Takes the lowest free number: with 1, 2 and 4 in use the new finger becomes 3. Number 0 stands
  // for none found.
  for (std::uint8_t candidate = 1; candidate <= kMaxFingers && number == 0; ++candidate) {
    if (std::none_of(enrolled->begin(), enrolled->end(),
                     [&](const store::FingerRecord& f) { return f.number == candidate; })) {
      number = candidate;
    }
  }
  if (number == 0) return Refusal(kCmdEnrol, kFingerStoreFull);
  if (!store_.InsertFinger({number, *finger})) return Refusal(kCmdEnrol, kFingerStoreFailure);
  const std::uint8_t answer[2] = {0, number};
  return Packet(kCmdEnrol, kFingerOk, answer);
}

// Returns only a status, which Process wraps in a packet. The data must be exactly one byte, the
// finger's number, and looking it up first separates an unknown number from a store failure.
std::uint16_t FingerprintModule::Delete(std::span<const std::uint8_t> data) {
  if (data.size() != 1) return kFingerBadPacket;
  const std::optional<std::vector<store::FingerRecord>> enrolled = store_.ListFingers();
  if (!enrolled) return kFingerStoreFailure;
  if (std::none_of(enrolled->begin(), enrolled->end(),
                   [&](const store::FingerRecord& f) { return f.number == data[0]; })) {
    return kFingerUnknownNumber;
  }
  return store_.DeleteFinger(data[0]) ? kFingerOk : kFingerStoreFailure;
}

std::vector<std::uint8_t> FingerprintModule::Verify() {
  const std::optional<std::uint32_t> finger = sensor_();
  if (!finger) return Refusal(kCmdVerify, kFingerNoFinger);
  const std::optional<std::vector<store::FingerRecord>> enrolled = store_.ListFingers();
  if (!enrolled) return Refusal(kCmdVerify, kFingerStoreFailure);
  // The first record with the sensed identity decides, and its number is the answer's single data
  // byte.
  for (const store::FingerRecord& f : *enrolled) {
    if (f.identity == *finger) {
      const std::uint8_t answer[1] = {f.number};
      return Packet(kCmdVerify, kFingerOk, answer);
    }
  }
  return Refusal(kCmdVerify, kFingerNoMatch);
}

}  // namespace vkey::card
