// Fingerprint enrolment, deletion and verification. These operations write no banners; every
// failure but an unexpected enrolment step is written as an error tip.
#include "fingerprint/fingerprint.h"

#include "device/registry.h"
#include "device/trace.h"
#include "fingerprint/finger_exchange.h"

namespace qvskf {

namespace {

// Answer lengths the module sends for each command.
constexpr std::uint32_t kEnrolAnswerLength = 10;
constexpr std::uint32_t kDeleteAnswerLength = 8;
constexpr std::uint32_t kVerifyAnswerLength = 9;

// The parameters of the delete commands.
constexpr std::uint16_t kDeleteOneParameter = 1;
constexpr std::uint16_t kNoParameter = 0;

// Enrolment data: the steps still to come, then the finger number.
constexpr std::size_t kEnrolDataLength = 2;

ULONG Tip(const char* name, ULONG code, int line) {
  ErrorTip(name, line, code);
  return code;
}

// The handle checks every operation starts with: 0, or the code to return.
ULONG CheckDevice(DEVHANDLE hDev, DeviceRef& node) {
  if (hDev == nullptr) return SAR_INVALIDHANDLEERR;
  node = FindDevice(hDev);
  if (!node) return SAR_INVALIDHANDLEERR;
  if (!node->IsConnected()) return SAR_DEVICE_REMOVED;
  return SAR_OK;
}

// Enrolment steps 1 and 2: the module must then say how many steps are still to come.
ULONG EnrolStep(const char* name, DEVHANDLE hDev, std::uint16_t step, std::uint8_t steps_to_come) {
  DeviceRef node;
  if (ULONG rv = CheckDevice(hDev, node); rv != SAR_OK) return Tip(name, rv, __LINE__);
  FingerAnswer answer;
  if (ULONG rv = FingerExchange(*node, BuildFingerPacket(kFingerEnrolStep, step), kEnrolAnswerLength, answer);
      rv != SAR_OK) {
    return Tip(name, rv, __LINE__);
  }
  // Steps 1 and 2 read only the step byte. An answer without it says nothing about the step.
  if (answer.data.empty()) return Tip(name, SAR_FAIL, __LINE__);
  // The module tracks the sequence; a step it did not expect is no error of the transport.
  if (answer.data[0] != steps_to_come) return SAR_FAIL;
  return SAR_OK;
}

// Delete one, delete all, verify: success or the failure code.
ULONG SimpleCommand(const char* name, DEVHANDLE hDev, const FingerPacket& request, std::uint32_t answer_length) {
  DeviceRef node;
  if (ULONG rv = CheckDevice(hDev, node); rv != SAR_OK) return Tip(name, rv, __LINE__);
  FingerAnswer answer;
  if (ULONG rv = FingerExchange(*node, request, answer_length, answer); rv != SAR_OK) {
    return Tip(name, rv, __LINE__);
  }
  return SAR_OK;
}

}  // namespace

ULONG UKEY_AppendFinger_First(DEVHANDLE hDev) { return EnrolStep("UKEY_AppendFinger_First", hDev, 1, 2); }

ULONG UKEY_AppendFinger_Second(DEVHANDLE hDev) { return EnrolStep("UKEY_AppendFinger_Second", hDev, 2, 1); }

ULONG UKEY_AppendFinger_Third(DEVHANDLE hDev, BYTE* pbFingerId) {
  static constexpr const char* kName = "UKEY_AppendFinger_Third";
  if (pbFingerId == nullptr) return Tip(kName, SAR_INVALIDPARAMERR, __LINE__);
  DeviceRef node;
  if (ULONG rv = CheckDevice(hDev, node); rv != SAR_OK) return Tip(kName, rv, __LINE__);
  FingerAnswer answer;
  if (ULONG rv = FingerExchange(*node, BuildFingerPacket(kFingerEnrolStep, 3), kEnrolAnswerLength, answer);
      rv != SAR_OK) {
    // The finger number is cleared when the module answered; a transport failure leaves it.
    if (IsFingerModuleCode(rv)) *pbFingerId = 0;
    return Tip(kName, rv, __LINE__);
  }
  if (answer.data.size() < kEnrolDataLength) {
    *pbFingerId = 0;
    return Tip(kName, SAR_FAIL, __LINE__);
  }
  *pbFingerId = answer.data[1];
  if (answer.data[0] != 0) return SAR_FAIL;
  return SAR_OK;
}

ULONG UKEY_DeleteSpecialFinger(DEVHANDLE hDev, ULONG ulFingerId) {
  const std::uint8_t finger = static_cast<std::uint8_t>(ulFingerId);  // the module numbers fingers in 8 bits
  return SimpleCommand("UKEY_DeleteSpecialFinger", hDev,
                       BuildFingerPacket(kFingerDelete, kDeleteOneParameter, {&finger, 1}), kDeleteAnswerLength);
}

ULONG UKEY_DeleteAllFinger(DEVHANDLE hDev) {
  return SimpleCommand("UKEY_DeleteAllFinger", hDev, BuildFingerPacket(kFingerDeleteAll, kNoParameter),
                       kDeleteAnswerLength);
}

ULONG UKEY_VerifyFinger(DEVHANDLE hDev) {
  // The answer's one data byte is not passed on.
  return SimpleCommand("UKEY_VerifyFinger", hDev, BuildFingerPacket(kFingerVerify, kNoParameter),
                       kVerifyAnswerLength);
}

}  // namespace qvskf

extern "C" ULONG SKF_CALL FL_AppendFinger_First(DEVHANDLE hDev) { return qvskf::UKEY_AppendFinger_First(hDev); }

extern "C" ULONG SKF_CALL FL_AppendFinger_Second(DEVHANDLE hDev) { return qvskf::UKEY_AppendFinger_Second(hDev); }

extern "C" ULONG SKF_CALL FL_AppendFinger_Third(DEVHANDLE hDev, BYTE* pbFingerId) {
  return qvskf::UKEY_AppendFinger_Third(hDev, pbFingerId);
}

extern "C" ULONG SKF_CALL FL_DeleteSpecialFinger(DEVHANDLE hDev, ULONG ulFingerId) {
  return qvskf::UKEY_DeleteSpecialFinger(hDev, ulFingerId);
}

extern "C" ULONG SKF_CALL FL_DeleteAllFinger(DEVHANDLE hDev) { return qvskf::UKEY_DeleteAllFinger(hDev); }

extern "C" ULONG SKF_CALL FL_VerifyFinger(DEVHANDLE hDev) { return qvskf::UKEY_VerifyFinger(hDev); }
