// The TCP path to a virtual key on Windows: the .tcp file read, a Winsock connection made, the key
// made to prove it knows the secret (which never crosses the wire) and the host's proof sent back,
// and requests carried with bounded waits (select on a non-blocking socket).
#include <winsock2.h>
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <windows.h>
#include <ws2tcpip.h>
// aclapi.h and bcrypt.h after windows.h, which they rely on.
#include <aclapi.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/vkey_proof.h"
#include "platform/vkey_wire.h"
#include "platform/windows/devices/vkey_tcp_windows.h"

namespace qvskf::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Winsock is started once, on the first use of the TCP path, and left running for the process.
bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::mutex& OpenSocketsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<DeviceHandle>& OpenSockets() {
  static std::set<DeviceHandle> sockets;
  return sockets;
}

SOCKET ToSocket(DeviceHandle handle) { return static_cast<SOCKET>(static_cast<std::intptr_t>(handle)); }

// The rights that let someone read the secret or change the file (and so the key it names).
constexpr ACCESS_MASK kReadOrChange = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ |
                                      GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER | DELETE;

// The user this process runs as, or nullptr; the buffer holds the SID.
PSID CurrentUser(std::vector<std::uint8_t>& buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.assign(size, 0);
  const bool ok = size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  return ok ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
}

// The file belongs to this user and no one else may read or change it: every access-allowed entry
// that grants reading or changing is for this user, SYSTEM or the Administrators (a missing list
// grants everyone everything). Under Wine the Unix "others" bits show as an entry for Everyone;
// the group bits are not shown.
bool OnlyThisUserMayUse(HANDLE file) {
  std::vector<std::uint8_t> user_buffer;
  const PSID user = CurrentUser(user_buffer);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (user == nullptr || GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool only_user = owner != nullptr && EqualSid(owner, user) && dacl != nullptr;
  for (DWORD i = 0; only_user && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) {
      only_user = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & kReadOrChange) == 0 || EqualSid(sid, user) || IsWellKnownSid(sid, WinLocalSystemSid) ||
        IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      continue;
    }
    only_user = false;
  }
  LocalFree(descriptor);
  return only_user;
}

// Fills key with the key the setting names: a regular file on a disk, not a directory and not a
// link or other reparse point (opened as the point itself), that only this user may read or
// change. The secret goes from the file's text straight into the caller's key.
bool ReadTcpKey(vkey_wire::TcpKey& key) {
  const std::optional<std::string> file = GetSetting(vkey_wire::kTcpSetting);
  if (!file || file->empty()) return false;
  const HANDLE handle =
      CreateFileA(file->c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  char text[vkey_wire::kMaxTcpFileSize + 1];
  DWORD n = 0;
  const bool usable = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
                      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                      OnlyThisUserMayUse(handle);
  const bool read = usable && ReadFile(handle, text, sizeof text, &n, nullptr);
  CloseHandle(handle);
  const bool parsed =
      read && n > 0 && n <= vkey_wire::kMaxTcpFileSize && vkey_wire::ParseTcpKeyFile(std::string_view(text, n), key);
  SecureZeroMemory(text, sizeof text);
  return parsed;
}

// At most 1000 s: a long is 32 bits on Windows, and every wait here is bounded far below that.
long RemainingUs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<long>(std::min<long long>(left, 1000000LL * 1000));
}

// Waits until the socket can be written (or read); false on time-out or error.
bool WaitFor(SOCKET socket, bool write, Clock::time_point deadline) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  fd_set errors;
  FD_ZERO(&errors);
  FD_SET(socket, &errors);
  const long us = RemainingUs(deadline);
  timeval limit{us / 1000000, us % 1000000};
  const int ready = select(0, write ? nullptr : &set, write ? &set : nullptr, &errors, &limit);
  return ready > 0 && FD_ISSET(socket, &set);
}

bool SendAll(SOCKET socket, const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  for (std::size_t done = 0; done < size;) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size - done, 1 << 20));
    const int n = send(socket, reinterpret_cast<const char*>(data + done), chunk, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
      if (!WaitFor(socket, true, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool ReceiveAll(SOCKET socket, std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
  for (std::size_t done = 0; done < size;) {
    if (!WaitFor(socket, false, deadline)) return false;
    const int chunk = static_cast<int>(std::min<std::size_t>(size - done, 1 << 20));
    const int n = recv(socket, reinterpret_cast<char*>(out + done), chunk, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (!(n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK)) {
      return false;  // 0: the key stopped
    }
  }
  return true;
}

// Fresh random bytes from the system's generator (bcrypt.dll).
bool RandomBytes(std::uint8_t* out, std::size_t size) {
  return BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

bool Connect(SOCKET socket, const vkey_wire::TcpKey& key, Clock::time_point deadline) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(key.port);
  std::memcpy(&address.sin_addr, key.address.data(), key.address.size());
  if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (WSAGetLastError() != WSAEWOULDBLOCK || !WaitFor(socket, true, deadline)) return false;
  int error = 0;
  int size = sizeof error;
  return getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 && error == 0;
}

}  // namespace

std::optional<std::string> TcpKeyListing() {
  vkey_wire::TcpKey key;  // wiped when it goes
  if (!ReadTcpKey(key)) return std::nullopt;
  return vkey_wire::TcpKeyPath(key);
}

DeviceHandle OpenTcpKey(const char* path) {
  const DWORD saved = GetLastError();
  vkey_wire::TcpKey key;  // the secret's one copy, wiped when it goes
  // The nonce first: once connected, the key gives the host little time for its proof.
  std::array<std::uint8_t, vkey_wire::kNonceSize> nonce{};
  if (!ReadTcpKey(key) || vkey_wire::TcpKeyPath(key) != path || !WinsockReady() ||
      !RandomBytes(nonce.data(), nonce.size())) {
    SetLastError(saved);
    return kNoDevice;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(vkey_wire::kGreetingTimeoutMs);
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  u_long non_blocking = 1;
  bool ok =
      socket != INVALID_SOCKET && ioctlsocket(socket, FIONBIO, &non_blocking) == 0 && Connect(socket, key, deadline);
  if (ok) {
    // Each request is a short write answered by a short read: no waiting to fill a segment.
    const BOOL one = TRUE;
    (void)setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    const vkey_wire::HandshakeStream stream{
        [&](std::span<const std::uint8_t> bytes) { return SendAll(socket, bytes.data(), bytes.size(), deadline); },
        [&](std::span<std::uint8_t> bytes) { return ReceiveAll(socket, bytes.data(), bytes.size(), deadline); }};
    ok = vkey_wire::HostHandshake(key, nonce, stream);
  }
  // Kept in 32 bits like a file handle; a socket that does not survive the trip is not kept.
  const DeviceHandle handle = static_cast<DeviceHandle>(static_cast<std::intptr_t>(socket));
  if (ok && (handle == kNoDevice || ToSocket(handle) != socket)) ok = false;
  if (!ok) {
    if (socket != INVALID_SOCKET) closesocket(socket);
    SetLastError(saved);
    return kNoDevice;
  }
  const std::lock_guard<std::mutex> lock(OpenSocketsMutex());
  OpenSockets().insert(handle);
  SetLastError(saved);
  return handle;
}

bool IsTcpKeyHandle(DeviceHandle handle) {
  const std::lock_guard<std::mutex> lock(OpenSocketsMutex());
  return OpenSockets().count(handle) != 0;
}

bool CloseTcpKey(DeviceHandle handle) {
  {
    const std::lock_guard<std::mutex> lock(OpenSocketsMutex());
    if (OpenSockets().erase(handle) == 0) return false;
  }
  closesocket(ToSocket(handle));
  return true;
}

bool TcpKeyPassThrough(DeviceHandle handle, std::span<const std::uint8_t> cdb, DataDirection direction,
                       std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeout_s,
                       std::uint32_t* transferred) {
  const SOCKET socket = ToSocket(handle);
  const auto deadline = Clock::now() + std::chrono::seconds(std::min(timeout_s, vkey_wire::kMaxRequestSeconds));
  std::uint8_t header[vkey_wire::kMaxRequestHeaderSize];
  const std::size_t header_size = vkey_wire::EncodeRequestHeader(cdb, direction, length, header);
  if (header_size == 0) return false;
  // One send for the header and the data: the key reads the request in one piece.
  std::vector<std::uint8_t> request(header, header + header_size);
  if (direction == DataDirection::kOut && length != 0) request.insert(request.end(), buffer, buffer + length);
  std::uint8_t answer[vkey_wire::kAnswerHeaderSize];
  std::uint32_t count = 0;
  bool ok = SendAll(socket, request.data(), request.size(), deadline) &&
            ReceiveAll(socket, answer, sizeof answer, deadline) &&
            vkey_wire::DecodeAnswerHeader(answer, length, &count);
  if (ok && direction == DataDirection::kIn) ok = ReceiveAll(socket, buffer, count, deadline);
  if (direction == DataDirection::kOut) SecureZeroMemory(request.data(), request.size());
  if (!ok) {
    // The stream may stand mid-answer: end it, so that no later request reads a stale reply.
    shutdown(socket, SD_BOTH);
    return false;
  }
  *transferred = count;
  return true;
}

}  // namespace qvskf::platform
