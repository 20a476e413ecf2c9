/*
 * Turns requests, answers and key files into bytes or fields and back, without touching a socket
 * or a file itself. A caller sends the encoded request header with any data-out behind it, then
 * has the answer's header decoded to learn how many bytes were transferred. A key file is taken
 * apart line by line into a TcpKey, and the path text is rebuilt from the parsed fields. Nothing
 * is kept between calls.
 */
#include "platform/vkey_wire.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "platform/secure_wipe.h"

namespace qvskf::platform::vkey_wire {
namespace {

constexpr std::uint8_t kWireOut = 0;
constexpr std::uint8_t kWireIn = 1;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "name=value\n" at the start of text: the value, and text moved past the line.
std::optional<std::string_view> TakeLine(std::string_view& text, std::string_view name) {
  // The '=' must follow the name at once, so "ports=1" is not taken for "port". On failure text
  // stays where it was.
  if (text.substr(0, name.size()) != name || text.size() <= name.size() || text[name.size()] != '=') {
    return std::nullopt;
  }
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view value = text.substr(name.size() + 1, end - name.size() - 1);
  text.remove_prefix(end + 1);
  return value;
}

template <typename T>
bool ParseDecimal(std::string_view text, T* out) {
  // Five digits reach 99999 at most, which fits an unsigned; the callers check the real range.
  if (text.empty() || text.size() > 5) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The digits must fill the whole text: "80x" stops at the x and fails.
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<std::array<std::uint8_t, 4>> ParseLoopbackAddress(std::string_view text) {
  std::array<std::uint8_t, 4> address{};
  for (std::size_t i = 0; i < address.size(); ++i) {
    // The last part takes all that is left, so "127.0.0.1.5" ends with "1.5", which ParseDecimal
    // refuses.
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
  // Highest byte first: a length of 512 goes out as 00 00 02 00.
  for (int shift = 24; shift >= 0; shift -= 8) out[size++] = static_cast<std::uint8_t>(length >> shift);
  return size;
}

bool DecodeAnswerHeader(std::span<const std::uint8_t, kAnswerHeaderSize> header, std::uint32_t length,
                        std::uint32_t* count) {
  const std::uint32_t n =
      (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) | (std::uint32_t{header[3]} << 8) | header[4];
  // Refused before count is set, since the caller goes on to read that many bytes into a buffer of
  // length bytes.
  if (header[0] != kStatusGood || n > length) return false;
  *count = n;
  return true;
}

TcpKey::~TcpKey() { WipeSecret(*this); }

bool ParseTcpKeyFile(std::string_view text, TcpKey& key) {
  const std::optional<std::string_view> address = TakeLine(text, "address");
  // Each line is tried only once the one before it was found, so the order is fixed.
  const std::optional<std::string_view> port = address ? TakeLine(text, "port") : std::nullopt;
  const std::optional<std::string_view> secret = port ? TakeLine(text, "secret") : std::nullopt;
  // The exact length also keeps the digit indexes below within the text.
  if (!secret || !text.empty() || secret->size() != 2 * kSecretSize) return false;
  const std::optional<std::array<std::uint8_t, 4>> ip = ParseLoopbackAddress(*address);
  unsigned port_value = 0;
  if (!ip || !ParseDecimal(*port, &port_value) || port_value == 0 || port_value > 65535) return false;
  key.address = *ip;
  key.port = static_cast<std::uint16_t>(port_value);
  for (std::size_t i = 0; i < kSecretSize; ++i) {
    const int high = HexDigit((*secret)[2 * i]);
    const int low = HexDigit((*secret)[2 * i + 1]);
    if (high < 0 || low < 0) {
      // The bytes decoded before the bad digit are already in key.
      WipeSecret(key);
      return false;
    }
    key.secret[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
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

void WipeSecret(TcpKey& key) { SecureWipeObject(key.secret); }

}  // namespace qvskf::platform::vkey_wire
