// loopback_peer.cpp - one exact-match inet_diag query for the peer socket of a loopback
// connection.
#include "server/loopback_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vkey::server {
namespace {

// The kernel answers a diagnostic query at once; the bound only keeps a broken one from hanging
// the key.
constexpr int kAnswerTimeoutMs = 1000;

struct Query {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (fd_ < 0) return;
    timeval limit{0, kAnswerTimeoutMs * 1000};
    (void)setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~NetlinkSocket() {
    if (fd_ >= 0) close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<uid_t> LoopbackPeerOwner(const sockaddr_in& local, const sockaddr_in& peer) {
  const NetlinkSocket netlink;
  if (netlink.fd() < 0) return std::nullopt;
  Query query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its four-tuple, not a dump
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  // The peer's socket: its own end is the connection's remote end, and the other way round.
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink.fd(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof query)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) unsigned char answer[8192];
  ssize_t n = -1;
  do {
    n = recv(netlink.fd(), answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  auto size = static_cast<unsigned>(n);
  for (const auto* h = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(h, size); h = NLMSG_NEXT(h, size)) {
    if (h->nlmsg_seq != query.header.nlmsg_seq) continue;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return std::nullopt;  // NLMSG_ERROR: no such socket, or no TCP diagnostics
    }
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel falls back to a listener when no connected socket has the four-tuple, and a
    // socket in TIME_WAIT has no owner left (it reads as uid 0): only the live peer socket counts.
    const inet_diag_sockid& id = msg->id;
    if (msg->idiag_family != AF_INET || msg->idiag_state == TCP_LISTEN || msg->idiag_state == TCP_TIME_WAIT ||
        id.idiag_sport != peer.sin_port || id.idiag_dport != local.sin_port ||
        id.idiag_src[0] != peer.sin_addr.s_addr || id.idiag_dst[0] != local.sin_addr.s_addr) {
      return std::nullopt;
    }
    return static_cast<uid_t>(msg->idiag_uid);
  }
  return std::nullopt;
}

}  // namespace vkey::server
