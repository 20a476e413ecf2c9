// key_server.h - one virtual key plugged in: its socket, one host at a time, until told to stop.
#ifndef VKEY_SERVER_KEY_SERVER_H
#define VKEY_SERVER_KEY_SERVER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card/card_state.h"
#include "card/fingerprint_module.h"
#include "card/handlers.h"
#include "server/answer_fault.h"
#include "server/wire_session.h"

namespace vkey::server {

// True when the process at the other end of the connected socket fd runs as this process's user.
[[nodiscard]] bool PeerIsOwnUser(int fd);

class KeyServer {
 public:
  KeyServer(card::CardState& state, const card::Dispatch& dispatch, card::FingerprintModule& finger)
      : state_(state), finger_(finger), session_(state, dispatch, finger) {}
  ~KeyServer();
  KeyServer(const KeyServer&) = delete;
  KeyServer& operator=(const KeyServer&) = delete;

  // Claims the name in the directory (its lock), and creates its socket. False with *error when the
  // name is taken by a running key or the socket cannot be made.
  [[nodiscard]] bool Plug(const std::string& directory, const std::string& name, std::string* error);

  // Serves hosts until stop_fd becomes readable; then removes the socket. Returns 0, or 1 after a
  // failure of the listening socket.
  int Run(int stop_fd);

  const std::string& socket_path() const { return socket_path_; }

  // For fault tests only (answer_fault.h): the answers to one card command are lost or kept back.
  void set_answer_fault(const AnswerFault& fault) { fault_ = fault; }

 private:
  void Accept();
  // Serves one request of the connected host; false when the connection must end.
  bool ServeRequest();
  // True when the request asks for the answer the fault names (and the fault is then spent until
  // that command comes again).
  bool ApplyAnswerFault(const WireRequest& request);
  void Disconnect();

  card::CardState& state_;
  card::FingerprintModule& finger_;
  WireSession session_;  // the requests of the connected host
  std::string socket_path_;
  int listen_fd_ = -1;
  int lock_fd_ = -1;
  int client_fd_ = -1;
  std::optional<AnswerFault> fault_;
  bool fault_armed_ = false;  // the host's last card command is the one the fault names
  bool holding_ = false;      // an answer is kept back: nothing more is answered on this connection
};

}  // namespace vkey::server

#endif  // VKEY_SERVER_KEY_SERVER_H
