// session.cpp - connecting, opening and logging in through the library.
#include "session.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "bytes_io.h"
#include "keys.h"
#include "result_codes.h"
#include "secrets.h"
#include "text.h"

namespace skftool {
namespace {

// The challenge fills bytes 0 to 7 of the 16-byte block in DeviceAuthenticate; bytes 8 to 15 keep
// the zeros the array starts with.
constexpr ULONG kChallengeLength = 8;
constexpr ULONG kPublicKeyBlobLength = sizeof(ECCPUBLICKEYBLOB);

}  // namespace

// A blocked PIN and a failed query both give 0, so a caller cannot tell them apart by the number
// alone.
ULONG RemainingTries(HAPPLICATION app, ULONG type) {
  ULONG max = 0, remaining = 0;
  BOOL is_default = FALSE;
  if (SKF_GetPINInfo(app, type, &max, &remaining, &is_default) != SAR_OK) return 0;
  return remaining;
}

const char* PinRoleName(PinRole role) { return role == PinRole::kAdmin ? "administrator PIN" : "user PIN"; }

// `tries_left` counts only for SAR_PIN_INCORRECT: 1 gives "1 try left", 0 gives "0 tries left" and
// the note that the PIN is blocked. Any other code ignores it and gets the hint for that code, if
// there is one.
void PinFailure(const std::string& what, ULONG code, ULONG tries_left, PinRole whose) {
  std::string message = what + ": " + DescribeCode(code);
  if (code == SAR_PIN_INCORRECT) {
    message += ", " + std::to_string(tries_left) + (tries_left == 1 ? " try left" : " tries left");
    if (whose == PinRole::kAdmin) message += " of the administrator PIN";
    if (tries_left == 0) message += "; the PIN is now blocked";
  } else if (const std::string hint = HintFor(code); !hint.empty()) {
    message += "; " + hint;
  }
  Failure(message);
}

Session::Session(GlobalOptions& options, Use use) : options_(options) {
  const ChosenKey chosen = ChooseKey(options.key, use == Use::kChange);
  path_ = chosen.path;
  // Kept for Login, which refuses to spend a PIN try on a guessed key.
  guessed_ = chosen.guessed;
  device_ = ConnectKey(path_);
}

Session::~Session() {
  // Handles close in the reverse order of opening: the container lies in the application, and the
  // application on the device. The results are dropped, as a destructor has no caller to report
  // to.
  if (container_ != nullptr) (void)SKF_CloseContainer(container_);
  if (application_ != nullptr) (void)SKF_CloseApplication(application_);
  if (device_ != nullptr) (void)SKF_DisConnectDev(device_);
}

HAPPLICATION Session::Application() {
  if (application_ == nullptr) {
    Check("open application " + options_.application,
          SKF_OpenApplication(device_, options_.application.data(), &application_));
  }
  return application_;
}

void Session::Login(PinRole role) {
  if (role == PinRole::kNone) return;
  if (guessed_) UsageError("several keys attached: choose one with --key before a PIN is tried");
  // Opened before the PIN is read, as the verification needs the application's handle.
  HAPPLICATION app = Application();
  const ULONG type = role == PinRole::kAdmin ? ADMIN_TYPE : USER_TYPE;
  // ReadPin wipes the --pin value as it takes it, so a second Login in the same run falls back to
  // QVSKF_PIN or the prompt.
  Secret pin = ReadPin(options_, role == PinRole::kAdmin ? "Administrator PIN" : "User PIN");
  ULONG tries = 0;
  const ULONG rv = SKF_VerifyPIN(app, type, pin.data(), &tries);
  // The role is already in the text ("verify administrator PIN"); kUser keeps PinFailure from
  // adding it again after the count.
  if (rv != SAR_OK) PinFailure(std::string("verify ") + PinRoleName(role), rv, tries, PinRole::kUser);
}

void Session::DeviceAuthenticate(DeviceKeyOptions& device_key) {
  const bool factory = device_key.factory;
  Secret text = ReadDeviceKey(device_key, "Device authentication key");
  DeviceKey key = ParseDeviceKey(text, "device authentication key");
  // The card's challenge, padded with zeros to one block, encrypted under the device key.
  std::array<std::uint8_t, 16> block{};
  std::array<std::uint8_t, 16> cryptogram{};
  // The challenge comes from the same device handle that SKF_DevAuth gets below, since the device
  // checks the answer against the random bytes it gave out.
  ULONG rv = SKF_GenRandom(device_, block.data(), kChallengeLength);
  if (rv != SAR_OK) {
    // DeviceKey is a plain array that does not wipe itself as Secret does, so it is cleared before
    // Check handles the error.
    WipeDeviceKey(key);
    Check("device authentication: challenge", rv);
  }
  // Goes in as the room in `cryptogram`, 16 bytes: one ECB block, which needs no IV.
  ULONG length = static_cast<ULONG>(cryptogram.size());
  rv = SoftSM4_Crypto(SGD_SM4_ECB, 1, block.data(), static_cast<ULONG>(block.size()), key.data(), nullptr,
                      cryptogram.data(), &length);
  // Wiped before `rv` is looked at, so success and failure both leave no key behind.
  WipeDeviceKey(key);
  Check("device authentication: SM4", rv);
  Check("device authentication", SKF_DevAuth(device_, cryptogram.data(), static_cast<ULONG>(cryptogram.size())),
        factory ? "this key's device key is not the factory one: give it with --devauth-key" : "");
}

HCONTAINER Session::Container(const std::string& name, bool create) {
  HAPPLICATION app = Application();
  std::string text = name;
  const ULONG rv = SKF_OpenContainer(app, text.data(), &container_);
  // Only a missing container leads to creation; any other error goes on to Check.
  if (rv == SAR_CONTAINER_NOT_EXISTS && create) return CreateContainer(name);
  // After a failed call the handle is not to be relied on; null keeps the destructor from closing
  // it.
  if (rv != SAR_OK) container_ = nullptr;
  Check("open container " + name, rv);
  return container_;
}

HCONTAINER Session::CreateContainer(const std::string& name) {
  HAPPLICATION app = Application();
  std::string text = name;
  const ULONG rv = SKF_CreateContainer(app, text.data(), &container_);
  if (rv != SAR_OK) container_ = nullptr;
  Check("create container " + name, rv);
  return container_;
}

// Container or CreateContainer must have succeeded first, as the export works on `container_`.
ECCPUBLICKEYBLOB Session::PublicKey(bool sign) {
  ECCPUBLICKEYBLOB blob{};
  ULONG length = kPublicKeyBlobLength;
  Check(sign ? "export signing public key" : "export exchange public key",
        SKF_ExportPublicKey(container_, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&blob), &length));
  return blob;
}

// Any result but SAR_OK counts as no key, and unlike PublicKey no error is reported.
bool Session::HasPublicKey(bool sign) {
  ECCPUBLICKEYBLOB blob{};
  ULONG length = kPublicKeyBlobLength;
  return SKF_ExportPublicKey(container_, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&blob), &length) == SAR_OK;
}

}  // namespace skftool
