// sm_crypto_sm3.cpp - SM3 digests, one-shot and running, the Z value of a signer and the SM3
// key derivation function.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <optional>

#include "card/sm_crypto.h"
#include "card/sm_crypto_openssl.h"

namespace vkey::card::sm {

namespace {

// a, b, xG, yG of the curve, each 32 bytes, in the order the Z value takes them.
bool CurveConstants(std::array<std::uint8_t, 4 * kSm2ScalarSize>& out) {
  const EC_GROUP* group = detail::Sm2Group();
  detail::BnCtx ctx(BN_CTX_new());
  detail::Bn p(BN_new());
  detail::Bn a(BN_new());
  detail::Bn b(BN_new());
  detail::Bn gx(BN_new());
  detail::Bn gy(BN_new());
  if (group == nullptr || !ctx || !p || !a || !b || !gx || !gy) return false;
  // The field prime p is fetched only because the call returns it along with a and b; it is not
  // part of the output.
  if (EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx.get(), gy.get(), ctx.get()) != 1) {
    return false;
  }
  const BIGNUM* values[] = {a.get(), b.get(), gx.get(), gy.get()};
  for (std::size_t i = 0; i < 4; ++i) {
    // Padding to a fixed 32 bytes matters, as a dropped leading zero would shift every later byte
    // and change Z.
    if (BN_bn2binpad(values[i], out.data() + i * kSm2ScalarSize, kSm2ScalarSize) != kSm2ScalarSize) return false;
  }
  return true;
}

}  // namespace

struct Sm3Stream::Context {
  detail::MdCtx md{EVP_MD_CTX_new()};
};

Sm3Stream::Sm3Stream() = default;
Sm3Stream::~Sm3Stream() = default;
Sm3Stream::Sm3Stream(Sm3Stream&&) noexcept = default;
Sm3Stream& Sm3Stream::operator=(Sm3Stream&&) noexcept = default;

bool Sm3Stream::Init() {
  // Cleared first and set only at the end, so a failed Init leaves a stream that refuses Update
  // and Final. The context is kept and reused across runs.
  running_ = false;
  if (!context_) context_ = std::make_unique<Context>();
  const EVP_MD* md = detail::Sm3Md();
  if (md == nullptr || !context_->md || EVP_DigestInit_ex2(context_->md.get(), md, nullptr) != 1) return false;
  running_ = true;
  return true;
}

bool Sm3Stream::InitWithZ(const Sm2PublicKey& key, std::span<const std::uint8_t> id) {
  running_ = false;
  Digest z;
  // Z is computed on a separate stream inside Sm2ComputeZ, so this one begins with Z as its first
  // input and the message follows through Update.
  if (!Sm2ComputeZ(key, id, z) || !Init()) return false;
  if (!Update(z)) {
    running_ = false;
    return false;
  }
  return true;
}

bool Sm3Stream::Update(std::span<const std::uint8_t> data) {
  if (!running_) return false;
  // An empty span may carry a null pointer, so it is accepted without reaching OpenSSL.
  if (data.empty()) return true;
  return EVP_DigestUpdate(context_->md.get(), data.data(), data.size()) == 1;
}

bool Sm3Stream::Final(Digest& out) {
  if (!running_) return false;
  // The digest context is spent after this, so Init has to come before any further Update or
  // Final, even if finalizing fails.
  running_ = false;
  unsigned int size = 0;
  return EVP_DigestFinal_ex(context_->md.get(), out.data(), &size) == 1 && size == out.size();
}

bool Sm3Compute(std::span<const std::uint8_t> data, Digest& out) {
  Sm3Stream stream;
  return stream.Init() && stream.Update(data) && stream.Final(out);
}

bool Sm2ComputeZ(const Sm2PublicKey& key, std::span<const std::uint8_t> id, Digest& out) {
  if (id.size() > kSm2MaxIdSize) return false;
  // Computed once and shared by all calls. A failure is remembered too, and Z then stays
  // unavailable for the life of the process.
  static const std::optional<std::array<std::uint8_t, 4 * kSm2ScalarSize>> constants = [] {
    std::array<std::uint8_t, 4 * kSm2ScalarSize> values{};
    return CurveConstants(values) ? std::optional(values) : std::nullopt;
  }();
  if (!constants) return false;
  // The length is hashed in bits as two big-endian bytes: a 16-byte id gives 128, hence 00 80. Two
  // bytes can express ids of up to 8191 bytes.
  const std::size_t id_bits = id.size() * 8;
  const std::array<std::uint8_t, 2> entl = {static_cast<std::uint8_t>(id_bits >> 8),
                                            static_cast<std::uint8_t>(id_bits)};
  Sm3Stream stream;
  // Hashes length, id, a, b, xG, yG, x and y in this order; any change would give a Z that other
  // SM2 implementations do not share.
  return stream.Init() && stream.Update(entl) && stream.Update(id) && stream.Update(*constants) &&
         stream.Update(key.x) && stream.Update(key.y) && stream.Final(out);
}

bool Sm3Kdf(std::span<const std::uint8_t> z, std::span<std::uint8_t> out) {
  constexpr std::size_t kMaxBlocks = 0xFF;  // far beyond any use; keeps the counter small
  if (out.size() > kMaxBlocks * kSm3DigestSize) return false;
  std::size_t written = 0;
  Sm3Stream stream;
  // Block i is SM3(z || i) with a 4-byte big-endian counter starting at 1. For 48 bytes, counter 1
  // supplies 32 and counter 2 the remaining 16. An empty output succeeds without hashing.
  for (std::uint32_t counter = 1; written < out.size(); ++counter) {
    const std::array<std::uint8_t, 4> ct = {static_cast<std::uint8_t>(counter >> 24),
                                            static_cast<std::uint8_t>(counter >> 16),
                                            static_cast<std::uint8_t>(counter >> 8),
                                            static_cast<std::uint8_t>(counter)};
    Digest block;
    if (!stream.Init() || !stream.Update(z) || !stream.Update(ct) || !stream.Final(block)) return false;
    const std::size_t take = std::min(block.size(), out.size() - written);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(written));
    // The last block may hold key stream bytes that were not handed out, so the local copy is
    // cleared each time.
    Wipe(block);
    written += take;
  }
  return true;
}

}  // namespace vkey::card::sm
