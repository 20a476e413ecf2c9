// tcp_bridge.h - a running key served over TCP on the loopback interface as well, for hosts that
// cannot reach a Unix socket (a Windows host under Wine).
//
// `serve --tcp ADDRESS:PORT` binds a listener to ADDRESS (a loopback address, 127.0.0.0/8; any
// other is refused) and PORT (0: any free port), and writes NAME.tcp in the key directory:
//   address=ADDRESS
//   port=PORT
//   secret=<64 hex digits>
// created exclusively with mode 0600, never through a link, and removed when the key stops. The
// 32 secret bytes are new for every run and never cross the wire: a connecting host sends a
// 32-byte nonce Nh; the bridge answers with its own nonce Nk and HMAC-SHA1(secret, "qvskf key" ||
// Nh || Nk), by which the host knows it reached the key; the host answers with
// HMAC-SHA1(secret, "qvskf host" || Nh || Nk), which the bridge compares in constant time. A
// connection of another user (its owner from the kernel's socket diagnostics) is closed at once;
// one that has not proved the secret within 500 ms, or sends a wrong tag, is closed, and when 32
// wait the one that has waited longest gives way to a new one. A
// connection that is let in is joined to the key's own Unix socket, so the key serves it exactly
// as a local host: the greeting, one host at a time, the same wire. The secret keeps other local
// users away, as the directory's 0700 mode does for the socket, and keeps a listener that took a
// dead key's port from passing for the key.
#ifndef VKEY_SERVER_TCP_BRIDGE_H
#define VKEY_SERVER_TCP_BRIDGE_H

#include <cstdint>
#include <memory>
#include <string>

namespace vkey::server {

inline constexpr char kTcpSuffix[] = ".tcp";

// Whether text is ADDRESS:PORT with a loopback ADDRESS and a PORT of 0 to 65535; *error says why not.
[[nodiscard]] bool CheckTcpAddress(const std::string& text, std::string* error);

class TcpBridge {
 public:
  // Starts serving; nullptr with *error when the address is not a loopback address, the port
  // cannot be bound or the file cannot be written. socket_path is the key's Unix socket.
  static std::unique_ptr<TcpBridge> Open(const std::string& address_and_port, const std::string& directory,
                                         const std::string& name, const std::string& socket_path, std::string* error);
  ~TcpBridge();  // stops, closes every connection and removes NAME.tcp
  TcpBridge(const TcpBridge&) = delete;
  TcpBridge& operator=(const TcpBridge&) = delete;

  std::uint16_t port() const;
  const std::string& address() const;
  const std::string& file_path() const;

  struct State;

 private:
  explicit TcpBridge(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vkey::server

#endif  // VKEY_SERVER_TCP_BRIDGE_H
