// pin.cpp - reading and wiping PINs.
#include "pin.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>

#include "platform/posix/system/private_file_posix.h"

namespace qvskf_provider {

// Keeps a PIN in one fixed secure-heap buffer and fills it from a file, the environment or a
// callback. ReadPin picks the source, and Pin::Assign wipes the old value and accepts 1 to
// kMaxLength characters without a NUL. Stack buffers used on the way are cleansed after use. If
// the allocation here fails, data_ stays null and Assign returns false.
Pin::Pin() { data_ = static_cast<char*>(OPENSSL_secure_zalloc(kMaxLength + 1)); }

Pin::~Pin() { OPENSSL_secure_clear_free(data_, kMaxLength + 1); }

// The moved-from Pin has no buffer left: it can be destroyed, but Assign on it fails.
Pin::Pin(Pin&& other) noexcept : data_(other.data_), length_(other.length_) {
  other.data_ = nullptr;
  other.length_ = 0;
}

Pin& Pin::operator=(Pin&& other) noexcept {
  if (this != &other) {
    OPENSSL_secure_clear_free(data_, kMaxLength + 1);
    data_ = other.data_;
    length_ = other.length_;
    other.data_ = nullptr;
    other.length_ = 0;
  }
  return *this;
}

// Clears first, so a refused text leaves the Pin empty. The cleared buffer also supplies the
// terminating NUL.
bool Pin::Assign(const char* text, std::size_t length) {
  Clear();
  if (data_ == nullptr || length == 0 || length > kMaxLength || std::memchr(text, '\0', length) != nullptr) {
    return false;
  }
  std::memcpy(data_, text, length);
  length_ = length;
  return true;
}

void Pin::Clear() {
  if (data_ != nullptr) OPENSSL_cleanse(data_, kMaxLength + 1);
  length_ = 0;
}

namespace {

// A PIN file holds the PIN on its first line; the line end is not part of it. It is believed only
// when it is private to this user, checked as the library checks its own secret files: a PIN
// planted by someone else costs a try, and a FIFO would hold the key busy for every program.
bool ReadPinFile(const std::string& path, Pin& pin, std::string& error) {
  char buffer[Pin::kMaxLength + 3];
  std::size_t length = 0;
  const qvskf::platform::PrivateFileResult read =
      qvskf::platform::ReadPrivateFile(path.c_str(), buffer, sizeof buffer, length);
  if (read.check != qvskf::platform::PrivateFileCheck::kOk) {
    OPENSSL_cleanse(buffer, sizeof buffer);  // a read that failed part-way may have left some of it
    error = "the pin-source file " + path + " " + qvskf::platform::DescribePrivateFileCheck(read);
    return false;
  }
  std::size_t end = 0;
  while (end < length && buffer[end] != '\n' && buffer[end] != '\r') ++end;
  const bool ok = end > 0 && end <= Pin::kMaxLength && pin.Assign(buffer, end);
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (!ok) error = "the pin-source file " + path + " holds no PIN of 1 to 64 characters on its first line";
  return ok;
}

}  // namespace

bool ReadPin(const std::string& pin_file, const std::string& prompt_info, OSSL_PASSPHRASE_CALLBACK* callback,
             void* callback_arg, Pin& pin, std::string& error) {
  // A named file is final: if it fails, no other source is tried.
  if (!pin_file.empty()) return ReadPinFile(pin_file, pin, error);
  // An empty variable counts as unset.
  if (const char* env = secure_getenv("QVSKF_PIN"); env != nullptr && env[0] != '\0') {
    if (pin.Assign(env, std::strlen(env))) return true;
    error = "QVSKF_PIN is longer than 64 characters";
    return false;
  }
  if (callback == nullptr) {
    error = "no PIN: give pin-source=file:PATH, QVSKF_PIN or a passphrase (-passin)";
    return false;
  }
  char buffer[Pin::kMaxLength + 1];
  std::size_t length = 0;
  std::string info = prompt_info;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PASSPHRASE_PARAM_INFO, info.data(), 0),
      OSSL_PARAM_construct_end(),
  };
  const int ok = callback(buffer, sizeof buffer, &length, params, callback_arg);
  // The reported length is checked before Assign reads that many bytes.
  const bool assigned = ok != 0 && length <= sizeof buffer && pin.Assign(buffer, length);
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (!assigned) error = "no PIN from the passphrase callback";
  return assigned;
}

}  // namespace qvskf_provider
