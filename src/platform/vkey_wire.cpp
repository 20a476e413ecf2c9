/*
 * Turns a virtual key's wire format into bytes and back, and runs the host's half of the mutual
 * proof, without touching a socket. The parsed .tcp file yields a TcpKey, whose path identifies it
 * and whose secret feeds HostHandshake. There the caller's send and receive functions carry the
 * bytes, while ProofTag and HmacSha1 compute what to expect and what to reply. Request and answer
 * headers come into use once that has succeeded. No state is kept between calls; buffers holding
 * the secret or values derived from it are wiped before return.
 */
#include "platform/vkey_wire.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "crypto/sha1.h"

namespace qvskf::platform::vkey_wire {
namespace {

constexpr std::uint8_t kWireOut = 0;
constexpr std::uint8_t kWireIn = 1;
constexpr std::size_t kHmacBlockSize = 64;
constexpr char kKeyLabel[] = "qvskf key";
constexpr char kHostLabel[] = "qvskf host";
// The host label is the longer one, 10 characters against 9, and ProofTag sizes its message buffer
// by it. A longer label added later must raise this bound, or the copy runs past the buffer.
constexpr std::size_t kMaxLabelSize = sizeof kHostLabel - 1;

// A store of zeros the compiler may not drop as dead.
void Wipe(std::uint8_t* data, std::size_t size) {
  volatile std::uint8_t* p = data;
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "name=value\n" at the start of text: the value, and text moved past the line.
std::optional<std::string_view> TakeLine(std::string_view& text, std::string_view name) {
  if (text.substr(0, name.size()) != name || text.size() <= name.size() || text[name.size()] != '=') {
    return std::nullopt;
  }
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  // For "port=40123\n" the newline is at 10, so the value is 10 - 4 - 1 = 5 characters from offset
  // 5. The '=' test above puts the newline after the name, so the subtraction cannot wrap. A
  // carriage return stays in the value and makes the number or length checks fail.
  const std::string_view value = text.substr(name.size() + 1, end - name.size() - 1);
  text.remove_prefix(end + 1);
  return value;
}

template <typename T>
bool ParseDecimal(std::string_view text, T* out) {
  // Five digits hold any port and keep the value at 99999 or less. from_chars takes no sign or
  // leading space for an unsigned type, and the end test refuses trailing characters such as
  // "80x".
  if (text.empty() || text.size() > 5) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<std::array<std::uint8_t, 4>> ParseLoopbackAddress(std::string_view text) {
  std::array<std::uint8_t, 4> address{};
  for (std::size_t i = 0; i < address.size(); ++i) {
    // The last part runs to the end of the text, so in "127.0.0.1.5" it is "1.5", which
    // ParseDecimal refuses at the dot.
    const std::size_t dot = i + 1 < address.size() ? text.find('.') : text.size();
    if (dot == std::string_view::npos || dot == 0 || dot > 3) return std::nullopt;
    unsigned value = 0;
    if (!ParseDecimal(text.substr(0, dot), &value) || value > 255) return std::nullopt;
    address[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(dot == text.size() ? dot : dot + 1);
  }
  if (!text.empty() || address[0] != 127) return std::nullopt;
  return address;
}

}  // namespace

std::size_t EncodeRequestHeader(std::span<const std::uint8_t> cdb, DataDirection direction, std::uint32_t length,
                                std::span<std::uint8_t, kMaxRequestHeaderSize> out) {
  if (cdb.empty() || cdb.size() > kMaxCdbLength) return 0;
  std::size_t size = 0;
  out[size++] = static_cast<std::uint8_t>(cdb.size());
  for (const std::uint8_t byte : cdb) out[size++] = byte;
  out[size++] = direction == DataDirection::kOut ? kWireOut : kWireIn;
  // Most significant byte first: a length of 512 goes out as 00 00 02 00. A 6-byte CDB gives a
  // header of 1 + 6 + 1 + 4 = 12 bytes.
  for (int shift = 24; shift >= 0; shift -= 8) out[size++] = static_cast<std::uint8_t>(length >> shift);
  return size;
}

bool DecodeAnswerHeader(std::span<const std::uint8_t, kAnswerHeaderSize> header, std::uint32_t length,
                        std::uint32_t* count) {
  const std::uint32_t n =
      (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) | (std::uint32_t{header[3]} << 8) | header[4];
  // *count is left untouched on refusal. With room for 512 bytes, a count of 512 passes and 513
  // does not.
  if (header[0] != kStatusGood || n > length) return false;
  *count = n;
  return true;
}

std::optional<TcpKey> ParseTcpKeyFile(std::string_view text) {
  TcpKey key;
  const std::optional<std::string_view> address = TakeLine(text, "address");
  // Each line is taken only after the one before it, which fixes the order address, port, secret.
  // The values are views into the caller's text, so the secret's digits are not copied here.
  const std::optional<std::string_view> port = address ? TakeLine(text, "port") : std::nullopt;
  const std::optional<std::string_view> secret = port ? TakeLine(text, "secret") : std::nullopt;
  if (!secret || !text.empty() || secret->size() != 2 * kSecretSize) return std::nullopt;
  const std::optional<std::array<std::uint8_t, 4>> ip = ParseLoopbackAddress(*address);
  unsigned port_value = 0;
  if (!ip || !ParseDecimal(*port, &port_value) || port_value == 0 || port_value > 65535) return std::nullopt;
  key.address = *ip;
  key.port = static_cast<std::uint16_t>(port_value);
  for (std::size_t i = 0; i < kSecretSize; ++i) {
    const int high = HexDigit((*secret)[2 * i]);
    const int low = HexDigit((*secret)[2 * i + 1]);
    if (high < 0 || low < 0) {
      // The bytes decoded before the bad digit are already in key; earlier returns happen before
      // any secret is stored.
      WipeSecret(key);
      return std::nullopt;
    }
    key.secret[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return key;
}

bool IsTcpKeyPath(const char* path) {
  return path != nullptr && std::strncmp(path, kTcpPathPrefix, std::strlen(kTcpPathPrefix)) == 0;
}

std::string TcpKeyPath(const TcpKey& key) {
  std::string path = kTcpPathPrefix;
  for (std::size_t i = 0; i < key.address.size(); ++i) {
    if (i != 0) path += '.';
    path += std::to_string(key.address[i]);
  }
  return path + ":" + std::to_string(key.port);
}

void WipeSecret(TcpKey& key) { Wipe(key.secret.data(), key.secret.size()); }

void HmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
              std::span<std::uint8_t, kTagSize> tag) {
  // A key longer than the block is replaced by its digest, a shorter one padded with zeros.
  std::array<std::uint8_t, kHmacBlockSize> block_key{};
  if (key.size() > kHmacBlockSize) {
    // The digest fills the first 20 bytes; the other 44 keep their initial zeros.
    SHA1_Digest(key, std::span<std::uint8_t, kSha1DigestSize>(block_key.data(), kSha1DigestSize));
  } else {
    std::copy(key.begin(), key.end(), block_key.begin());
  }
  std::vector<std::uint8_t> inner(kHmacBlockSize + message.size());
  std::array<std::uint8_t, kHmacBlockSize + kSha1DigestSize> outer{};
  for (std::size_t i = 0; i < kHmacBlockSize; ++i) {
    inner[i] = static_cast<std::uint8_t>(block_key[i] ^ 0x36);
    outer[i] = static_cast<std::uint8_t>(block_key[i] ^ 0x5C);
  }
  std::copy(message.begin(), message.end(), inner.begin() + kHmacBlockSize);
  // The inner digest lands directly behind the outer pad, completing the 84 bytes hashed next.
  SHA1_Digest(inner, std::span<std::uint8_t, kSha1DigestSize>(outer.data() + kHmacBlockSize, kSha1DigestSize));
  SHA1_Digest(outer, tag);
  // The padded blocks are the key XORed with a constant, so either would give the key back.
  Wipe(block_key.data(), block_key.size());
  Wipe(inner.data(), inner.size());
  Wipe(outer.data(), outer.size());
}

void ProofTag(std::span<const std::uint8_t, kSecretSize> secret, Prover prover,
              std::span<const std::uint8_t, kNonceSize> host_nonce, std::span<const std::uint8_t, kNonceSize> key_nonce,
              std::span<std::uint8_t, kTagSize> tag) {
  const std::string_view label = prover == Prover::kKey ? kKeyLabel : kHostLabel;
  std::array<std::uint8_t, kMaxLabelSize + 2 * kNonceSize> message{};
  std::size_t size = 0;
  for (const char c : label) message[size++] = static_cast<std::uint8_t>(c);
  // The host's nonce comes first whichever side is proving; both ends must join the parts in this
  // order or their tags differ. The message is 73 bytes for the key and 74 for the host.
  size = std::copy(host_nonce.begin(), host_nonce.end(), message.begin() + size) - message.begin();
  size = std::copy(key_nonce.begin(), key_nonce.end(), message.begin() + size) - message.begin();
  HmacSha1(secret, std::span<const std::uint8_t>(message.data(), size), tag);
}

bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at, whatever differs: the time does not tell where.
  volatile std::uint8_t difference = 0;
  // Differing bits are ORed in and never cleared, so a mismatch in the first byte survives equal
  // bytes after it.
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
    // The 52-byte answer splits into the nonce at 0..31 and the tag at 32..51.
    const std::span<const std::uint8_t, kNonceSize> key_nonce(answer.data(), kNonceSize);
    ProofTag(key.secret, Prover::kKey, host_nonce, key_nonce, expected);
    // A listener that cannot prove it knows the secret is not the key: it gets nothing more.
    ok = SameBytes(expected, std::span<const std::uint8_t>(answer.data() + kNonceSize, kTagSize));
    if (ok) ProofTag(key.secret, Prover::kHost, host_nonce, key_nonce, host_tag);
  }
  std::uint8_t greeting = 0;
  // Testing ok first keeps the host's tag from being sent after a failed proof. The greeting
  // starts at 0, which is not kAccepted, and failures fall through to the wipes below instead of
  // returning early.
  ok = ok && stream.send(host_tag) && stream.receive(std::span<std::uint8_t>(&greeting, 1)) && greeting == kAccepted;
  Wipe(answer.data(), answer.size());
  Wipe(expected.data(), expected.size());
  Wipe(host_tag.data(), host_tag.size());
  return ok;
}

}  // namespace qvskf::platform::vkey_wire
