// sm_crypto_sm4.cpp - SM4 in ECB and CBC over whole blocks, running or one-shot, and CBC-MAC.
//
// OpenSSL's padding is always off: the card's clients pad (or not) themselves, and the card
// sees whole blocks only.
#include <algorithm>
#include <array>
#include <climits>

#include "card/sm_crypto.h"
#include "card/sm_crypto_openssl.h"

namespace vkey::card::sm {

namespace {

const EVP_CIPHER* CipherOf(Sm4Mode mode) {
  return mode == Sm4Mode::kEcb ? detail::Sm4EcbCipher() : detail::Sm4CbcCipher();
}

// The cipher blocks CBC-MAC encrypts at a time (its output is only scratch).
constexpr std::size_t kMacChunk = 4096;

bool WholeBlocks(std::size_t size) {
  return size % kSm4BlockSize == 0 && size <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

struct Sm4Stream::Context {
  detail::CipherCtx cipher{EVP_CIPHER_CTX_new()};
};

Sm4Stream::Sm4Stream() = default;
Sm4Stream::~Sm4Stream() = default;  // EVP_CIPHER_CTX_free wipes the key schedule
Sm4Stream::Sm4Stream(Sm4Stream&&) noexcept = default;
Sm4Stream& Sm4Stream::operator=(Sm4Stream&&) noexcept = default;

bool Sm4Stream::Init(const Sm4Key& key, Sm4Mode mode, Sm4Direction direction, const Sm4Block& iv) {
  running_ = false;
  keyed_ = false;
  if (!context_) context_ = std::make_unique<Context>();
  EVP_CIPHER_CTX* ctx = context_->cipher.get();
  const EVP_CIPHER* cipher = CipherOf(mode);
  const int encrypt = direction == Sm4Direction::kEncrypt ? 1 : 0;
  if (ctx == nullptr || cipher == nullptr ||
      EVP_CipherInit_ex2(ctx, cipher, key.bytes.data(), mode == Sm4Mode::kCbc ? iv.data() : nullptr, encrypt,
                         nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    return false;
  }
  mode_ = mode;
  keyed_ = true;
  running_ = true;
  return true;
}

bool Sm4Stream::Restart(const Sm4Block& iv) {
  running_ = false;
  if (!keyed_) return false;
  // No cipher and no key: the context keeps both and takes the new IV (-1 keeps the direction).
  if (EVP_CipherInit_ex2(context_->cipher.get(), nullptr, nullptr, mode_ == Sm4Mode::kCbc ? iv.data() : nullptr, -1,
                         nullptr) != 1) {
    keyed_ = false;
    return false;
  }
  running_ = true;
  return true;
}

bool Sm4Stream::Update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (!running_ || !WholeBlocks(in.size()) || out.size() != in.size()) return false;
  if (in.empty()) return true;
  int written = 0;
  if (EVP_CipherUpdate(context_->cipher.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1 ||
      static_cast<std::size_t>(written) != in.size()) {
    running_ = false;
    return false;
  }
  return true;
}

bool Sm4Crypt(const Sm4Key& key, Sm4Mode mode, Sm4Direction direction, const Sm4Block& iv,
              std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  Sm4Stream stream;
  return stream.Init(key, mode, direction, iv) && stream.Update(in, out);
}

Sm4CbcMac::Sm4CbcMac() = default;
Sm4CbcMac::~Sm4CbcMac() { Wipe(chain_); }
Sm4CbcMac::Sm4CbcMac(Sm4CbcMac&&) noexcept = default;
Sm4CbcMac& Sm4CbcMac::operator=(Sm4CbcMac&&) noexcept = default;

bool Sm4CbcMac::Init(const Sm4Key& key, const Sm4Block& iv) {
  blocks_ = 0;
  chain_ = iv;
  return cbc_.Init(key, Sm4Mode::kCbc, Sm4Direction::kEncrypt, iv);
}

bool Sm4CbcMac::Update(std::span<const std::uint8_t> data) {
  if (!cbc_.Running() || !WholeBlocks(data.size())) return false;
  std::array<std::uint8_t, kMacChunk> scratch;
  for (std::size_t offset = 0; offset < data.size(); offset += kMacChunk) {
    const std::size_t size = std::min(kMacChunk, data.size() - offset);
    const std::span<std::uint8_t> out(scratch.data(), size);
    if (!cbc_.Update(data.subspan(offset, size), out)) {
      Wipe(scratch);
      return false;
    }
    std::copy(out.end() - kSm4BlockSize, out.end(), chain_.begin());
    blocks_ += size / kSm4BlockSize;
  }
  // The chaining values are the MACs of the data's prefixes: none is left behind on the stack.
  Wipe(scratch);
  return true;
}

bool Sm4CbcMacCompute(const Sm4Key& key, const Sm4Block& iv, std::span<const std::uint8_t> data, Sm4Block& mac) {
  Sm4CbcMac computation;
  if (!computation.Init(key, iv) || !computation.Update(data)) return false;
  mac = computation.Value();
  return true;
}

}  // namespace vkey::card::sm
