// loopback_peer.h - who owns the other end of a loopback TCP connection.
//
// A TCP connection carries no peer credentials, but on loopback both ends are sockets of this
// machine, and the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) answer for the
// socket with a given four-tuple: the peer's socket is the one whose own address and port are the
// connection's remote ones and whose remote address and port are the connection's local ones. Its
// owner is the user that created it (idiag_uid).
#ifndef VKEY_SERVER_LOOPBACK_PEER_H
#define VKEY_SERVER_LOOPBACK_PEER_H

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace vkey::server {

// The owner of the socket at the other end of the loopback connection local <- peer (as accept
// and getsockname give them), or nullopt when the kernel does not tell (no such socket any more,
// a socket that is closing, or no socket diagnostics for TCP in this kernel).
std::optional<uid_t> LoopbackPeerOwner(const sockaddr_in& local, const sockaddr_in& peer);

}  // namespace vkey::server

#endif  // VKEY_SERVER_LOOPBACK_PEER_H
