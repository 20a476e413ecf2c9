#include "platform/vkey_proof.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace qvskf::platform::vkey_wire {
namespace {

constexpr std::size_t kBlockSize = 64;
constexpr std::size_t kDigestSize = 20;
constexpr char kKeyLabel[] = "qvskf key";
constexpr char kHostLabel[] = "qvskf host";
constexpr std::size_t kMaxLabelSize = sizeof kHostLabel - 1;

template <typename T>
void WipeArray(T* data, std::size_t count) {
  volatile T* p = data;
  for (std::size_t i = 0; i < count; ++i) p[i] = 0;
}

std::uint32_t RotateLeft(std::uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// SHA-1 (FIPS 180-4) over whole bytes, fed in pieces; its state is wiped when it goes.
class Sha1 {
 public:
  Sha1() = default;
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  ~Sha1() {
    WipeArray(state_.data(), state_.size());
    WipeArray(block_.data(), block_.size());
  }

  void Add(std::span<const std::uint8_t> data) {
    total_ += data.size();
    for (const std::uint8_t byte : data) {
      block_[used_++] = byte;
      if (used_ == kBlockSize) Compress();
    }
  }

  void Finish(std::span<std::uint8_t, kDigestSize> digest) {
    const std::uint64_t bits = total_ * 8;
    block_[used_++] = 0x80;
    if (used_ > kBlockSize - 8) {
      std::fill(block_.begin() + static_cast<std::ptrdiff_t>(used_), block_.end(), 0);
      Compress();
    }
    std::fill(block_.begin() + static_cast<std::ptrdiff_t>(used_), block_.end() - 8, 0);
    for (int i = 0; i < 8; ++i) block_[kBlockSize - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    Compress();
    for (std::size_t i = 0; i < kDigestSize; ++i) {
      digest[i] = static_cast<std::uint8_t>(state_[i / 4] >> (24 - 8 * (i % 4)));
    }
  }

 private:
  void Compress() {
    std::array<std::uint32_t, 16> w{};
    for (std::size_t i = 0; i < 16; ++i) {
      w[i] = std::uint32_t{block_[4 * i]} << 24 | std::uint32_t{block_[4 * i + 1]} << 16 |
             std::uint32_t{block_[4 * i + 2]} << 8 | block_[4 * i + 3];
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    for (unsigned t = 0; t < 80; ++t) {
      // The schedule kept as a ring of its last 16 words.
      if (t >= 16) w[t % 16] = RotateLeft(w[(t + 13) % 16] ^ w[(t + 8) % 16] ^ w[(t + 2) % 16] ^ w[t % 16], 1);
      std::uint32_t mix = 0;
      std::uint32_t constant = 0;
      switch (t / 20) {
        case 0:
          mix = d ^ (b & (c ^ d));
          constant = 0x5A827999;
          break;
        case 1:
          mix = b ^ c ^ d;
          constant = 0x6ED9EBA1;
          break;
        case 2:
          mix = (b & c) | (d & (b | c));
          constant = 0x8F1BBCDC;
          break;
        default:
          mix = b ^ c ^ d;
          constant = 0xCA62C1D6;
          break;
      }
      const std::uint32_t next = RotateLeft(a, 5) + mix + e + constant + w[t % 16];
      e = d;
      d = c;
      c = RotateLeft(b, 30);
      b = a;
      a = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    used_ = 0;
    WipeArray(w.data(), w.size());
  }

  std::array<std::uint32_t, 5> state_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::array<std::uint8_t, kBlockSize> block_{};
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

void HmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
              std::span<std::uint8_t, kTagSize> tag) {
  // A key longer than the block is replaced by its digest, a shorter one padded with zeros.
  std::array<std::uint8_t, kBlockSize> pad{};
  if (key.size() > kBlockSize) {
    Sha1 long_key;
    long_key.Add(key);
    long_key.Finish(std::span<std::uint8_t, kDigestSize>(pad.data(), kDigestSize));
  } else {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  std::array<std::uint8_t, kDigestSize> inner_digest{};
  {
    for (std::uint8_t& byte : pad) byte ^= 0x36;
    Sha1 inner;
    inner.Add(pad);
    inner.Add(message);
    inner.Finish(inner_digest);
  }
  for (std::uint8_t& byte : pad) byte ^= 0x36 ^ 0x5C;
  Sha1 outer;
  outer.Add(pad);
  outer.Add(inner_digest);
  outer.Finish(tag);
  WipeArray(pad.data(), pad.size());
  WipeArray(inner_digest.data(), inner_digest.size());
}

void ProofTag(std::span<const std::uint8_t, kSecretSize> secret, Prover prover,
              std::span<const std::uint8_t, kNonceSize> host_nonce, std::span<const std::uint8_t, kNonceSize> key_nonce,
              std::span<std::uint8_t, kTagSize> tag) {
  const std::string_view label = prover == Prover::kKey ? kKeyLabel : kHostLabel;
  std::array<std::uint8_t, kMaxLabelSize + 2 * kNonceSize> message{};
  std::size_t size = 0;
  for (const char c : label) message[size++] = static_cast<std::uint8_t>(c);
  size = std::copy(host_nonce.begin(), host_nonce.end(), message.begin() + size) - message.begin();
  size = std::copy(key_nonce.begin(), key_nonce.end(), message.begin() + size) - message.begin();
  HmacSha1(secret, std::span<const std::uint8_t>(message.data(), size), tag);
}

bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at, whatever differs: the time does not tell where.
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
  return difference == 0;
}

bool HostHandshake(const TcpKey& key, std::span<const std::uint8_t, kNonceSize> host_nonce,
                   const HandshakeStream& stream) {
  std::array<std::uint8_t, kKeyProofSize> answer{};
  std::array<std::uint8_t, kTagSize> expected{};
  std::array<std::uint8_t, kTagSize> host_tag{};
  bool ok = stream.send(host_nonce) && stream.receive(answer);
  if (ok) {
    const std::span<const std::uint8_t, kNonceSize> key_nonce(answer.data(), kNonceSize);
    ProofTag(key.secret, Prover::kKey, host_nonce, key_nonce, expected);
    // A listener that cannot prove it knows the secret is not the key: it gets nothing more.
    ok = SameBytes(expected, std::span<const std::uint8_t>(answer.data() + kNonceSize, kTagSize));
    if (ok) ProofTag(key.secret, Prover::kHost, host_nonce, key_nonce, host_tag);
  }
  std::uint8_t greeting = 0;
  ok = ok && stream.send(host_tag) && stream.receive(std::span<std::uint8_t>(&greeting, 1)) && greeting == kAccepted;
  WipeArray(answer.data(), answer.size());
  WipeArray(expected.data(), expected.size());
  WipeArray(host_tag.data(), host_tag.size());
  return ok;
}

}  // namespace qvskf::platform::vkey_wire
