// pin.h - the user PIN: read from a pin-source file, QVSKF_PIN or OpenSSL's passphrase callback,
// kept in OpenSSL's secure heap and wiped when it is dropped. Never logged.
#ifndef QVSKF_PROVIDER_PIN_H
#define QVSKF_PROVIDER_PIN_H

#include <openssl/core.h>

#include <cstddef>
#include <string>

namespace qvskf_provider {

class Pin {
 public:
  static constexpr std::size_t kMaxLength = 64;

  Pin();
  ~Pin();
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  Pin(Pin&& other) noexcept;
  Pin& operator=(Pin&& other) noexcept;

  bool empty() const { return length_ == 0; }
  // NUL-terminated, as SKF_VerifyPIN takes it.
  char* c_str() { return data_; }
  bool Assign(const char* text, std::size_t length);
  void Clear();

 private:
  char* data_ = nullptr;  // kMaxLength + 1 bytes
  std::size_t length_ = 0;
};

// The PIN for a key, looked for in this order: the URI's pin-source file, QVSKF_PIN, the
// passphrase callback (which prompts, or answers -passin). False with `error` when none gave one.
bool ReadPin(const std::string& pin_file, const std::string& prompt_info, OSSL_PASSPHRASE_CALLBACK* callback,
             void* callback_arg, Pin& pin, std::string& error);

}  // namespace qvskf_provider

#endif  // QVSKF_PROVIDER_PIN_H
