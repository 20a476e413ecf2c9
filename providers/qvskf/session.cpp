// session.cpp - connections to keys, logins and the retry after a lost connection.
#include "session.h"

#include <algorithm>
#include <cstring>

#include "result_codes.h"

namespace qvskf_provider {
namespace {

// What the library answers a connect to a listed key that another program holds.
constexpr ULONG kKeyBusy = SAR_MEMORYERR;
constexpr std::size_t kValueLength = 32;
constexpr std::size_t kHighHalf = 32;  // 32-byte values sit in the last half of 64-byte fields
constexpr std::size_t kMaxCertificateLength = 4096;

// A fixed-size text field of DEVINFO, without its padding (NULs and spaces).
std::string FieldText(const char* field, std::size_t size) {
  std::size_t end = 0;
  while (end < size && field[end] != '\0') ++end;
  while (end > 0 && field[end - 1] == ' ') --end;
  return std::string(field, end);
}

std::string KeyName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  constexpr std::string_view kSocket = ".sock";
  if (name.size() > kSocket.size() && name.compare(name.size() - kSocket.size(), kSocket.size(), kSocket) == 0) {
    name.resize(name.size() - kSocket.size());
  }
  return name;
}

ULONG ListKeyPaths(std::vector<std::string>& paths) {
  // A key plugged in between the size query and the listing makes the list longer: ask again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ULONG size = 0;
    if (ULONG rv = SKF_EnumDev(TRUE, nullptr, &size); rv != SAR_OK) return rv;
    std::vector<char> list(size + 2, '\0');
    ULONG room = size;
    const ULONG rv = SKF_EnumDev(TRUE, list.data(), &room);
    if (rv == SAR_BUFFER_TOO_SMALL) continue;
    if (rv != SAR_OK) return rv;
    paths = SplitNameList(list.data(), std::min<std::size_t>(room, size));
    return SAR_OK;
  }
  return SAR_BUFFER_TOO_SMALL;
}

}  // namespace

std::vector<std::string> SplitNameList(const char* list, std::size_t size) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < size && list[i] != '\0') {
    std::size_t end = i;
    while (end < size && list[end] != '\0') ++end;
    names.emplace_back(list + i, end - i);
    i = end + 1;
  }
  return names;
}

KeySession::~KeySession() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
  pins_.clear();  // each Pin wipes itself
}

ULONG KeySession::Connect() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ConnectLocked();
}

ULONG KeySession::ConnectLocked() {
  CloseLocked();
  std::string path = path_;
  DEVHANDLE device = nullptr;
  if (ULONG rv = SKF_ConnectDev(path.data(), &device); rv != SAR_OK) return rv;
  DEVINFO info{};
  const ULONG info_rv = SKF_GetDevInfo(device, &info);
  const std::string serial = info_rv == SAR_OK ? FieldText(info.SerialNumber, sizeof info.SerialNumber) : "";
  // A session belongs to the key it first connected to, known by its serial number. Another key
  // plugged in at the same path since (a device node given to the next key, a virtual key of the
  // same name) is not that key: it gets neither the kept PIN nor the key objects' operations.
  if (!serial_.empty() && serial != serial_) {
    (void)SKF_DisConnectDev(device);
    return info_rv != SAR_OK ? info_rv : SAR_DEVICE_REMOVED;
  }
  device_ = device;
  if (info_rv == SAR_OK) {
    label_ = FieldText(info.Label, sizeof info.Label);
    serial_ = serial;
  }
  return SAR_OK;
}

void KeySession::CloseLocked() {
  if (container_ != nullptr) (void)SKF_CloseContainer(container_);
  if (application_ != nullptr) (void)SKF_CloseApplication(application_);
  if (device_ != nullptr) (void)SKF_DisConnectDev(device_);
  container_ = nullptr;
  container_name_.clear();
  application_ = nullptr;
  application_name_.clear();
  device_ = nullptr;
  logged_in_.clear();  // a new connection finds the card with no PIN verified
}

ULONG KeySession::OpenApplicationLocked(const std::string& app) {
  if (device_ == nullptr) {
    if (ULONG rv = ConnectLocked(); rv != SAR_OK) return rv;
  }
  if (application_ != nullptr && application_name_ == app) return SAR_OK;
  if (container_ != nullptr) (void)SKF_CloseContainer(container_);
  container_ = nullptr;
  container_name_.clear();
  std::string name = app;
  HAPPLICATION handle = nullptr;
  if (ULONG rv = SKF_OpenApplication(device_, name.data(), &handle); rv != SAR_OK) return rv;
  application_ = handle;
  application_name_ = app;
  return SAR_OK;
}

ULONG KeySession::OpenContainerLocked(const std::string& container) {
  if (container_ != nullptr && container_name_ == container) return SAR_OK;
  std::string name = container;
  HCONTAINER handle = nullptr;
  if (ULONG rv = SKF_OpenContainer(application_, name.data(), &handle); rv != SAR_OK) return rv;
  container_ = handle;
  container_name_ = container;
  return SAR_OK;
}

ULONG KeySession::ListApplications(std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (device_ == nullptr) {
      if (ULONG rv = ConnectLocked(); rv != SAR_OK) return rv;
    }
    ULONG size = 0;
    ULONG rv = SKF_EnumApplication(device_, nullptr, &size);
    if (rv == SAR_OK) {
      std::vector<char> list(size + 2, '\0');
      rv = SKF_EnumApplication(device_, list.data(), &size);
      if (rv == SAR_OK) names = SplitNameList(list.data(), std::min<std::size_t>(size, list.size() - 2));
    }
    if (!IsConnectionLost(rv) || attempt == 1) return rv;
    CloseLocked();
  }
  return SAR_OK;
}

ULONG KeySession::ListContainers(const std::string& app, std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ULONG rv = OpenApplicationLocked(app);
    ULONG size = 0;
    if (rv == SAR_OK) rv = SKF_EnumContainer(application_, nullptr, &size);
    if (rv == SAR_OK) {
      std::vector<char> list(size + 2, '\0');
      rv = SKF_EnumContainer(application_, list.data(), &size);
      if (rv == SAR_OK) names = SplitNameList(list.data(), std::min<std::size_t>(size, list.size() - 2));
    }
    if (!IsConnectionLost(rv) || attempt == 1) return rv;
    CloseLocked();
  }
  return SAR_OK;
}

ULONG KeySession::ReadKey(const std::string& app, const std::string& container, bool sign, KeyMaterial& out) {
  ULONG unused = 0;
  return Run(
      app, container, false,
      [&](HCONTAINER handle) {
        ECCPUBLICKEYBLOB blob{};
        ULONG length = sizeof blob;
        if (ULONG rv = SKF_ExportPublicKey(handle, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&blob), &length);
            rv != SAR_OK) {
          return rv;
        }
        if (blob.BitLen != 256) return SAR_INVALIDPARAMERR;
        out.point[0] = 0x04;
        std::memcpy(out.point + 1, blob.XCoordinate + kHighHalf, kValueLength);
        std::memcpy(out.point + 1 + kValueLength, blob.YCoordinate + kHighHalf, kValueLength);
        out.certificate.clear();
        ULONG cert_length = 0;
        if (SKF_ExportCertificate(handle, sign ? TRUE : FALSE, nullptr, &cert_length) == SAR_OK && cert_length > 0 &&
            cert_length <= kMaxCertificateLength) {
          std::vector<std::uint8_t> cert(cert_length);
          if (SKF_ExportCertificate(handle, sign ? TRUE : FALSE, cert.data(), &cert_length) == SAR_OK &&
              cert_length <= cert.size()) {
            cert.resize(cert_length);
            out.certificate = std::move(cert);
          }
        }
        return SAR_OK;
      },
      unused);
}

bool KeySession::HasPin(const std::string& app) {
  std::lock_guard<std::mutex> lock(mutex_);
  return pins_.count(app) != 0;
}

ULONG KeySession::Login(const std::string& app, Pin pin, ULONG& tries_left) {
  std::lock_guard<std::mutex> lock(mutex_);
  ULONG rv = OpenApplicationLocked(app);
  if (IsConnectionLost(rv)) {
    CloseLocked();
    rv = OpenApplicationLocked(app);
  }
  if (rv != SAR_OK) return rv;
  ULONG tries = 0;
  rv = SKF_VerifyPIN(application_, USER_TYPE, pin.c_str(), &tries);
  if (rv != SAR_OK) {
    tries_left = tries;
    return rv;  // `pin` is wiped on the way out
  }
  logged_in_.insert(app);
  pins_[app] = std::move(pin);
  return SAR_OK;
}

ULONG KeySession::VerifyKeptPinLocked(const std::string& app, ULONG& tries_left) {
  const auto it = pins_.find(app);
  if (it == pins_.end()) return kCardNotLoggedIn;
  ULONG tries = 0;
  const ULONG rv = SKF_VerifyPIN(application_, USER_TYPE, it->second.c_str(), &tries);
  if (rv == SAR_OK) {
    logged_in_.insert(app);
    return SAR_OK;
  }
  if (rv == SAR_PIN_INCORRECT || rv == SAR_PIN_LOCKED) {
    pins_.erase(it);  // changed meanwhile: never presented again
    tries_left = tries;
  }
  return rv;
}

ULONG KeySession::AttemptLocked(const std::string& app, const std::string& container, bool login,
                                const Operation& operation, ULONG& tries_left) {
  if (ULONG rv = OpenApplicationLocked(app); rv != SAR_OK) return rv;
  if (login && logged_in_.count(app) == 0) {
    if (ULONG rv = VerifyKeptPinLocked(app, tries_left); rv != SAR_OK) return rv;
  }
  if (ULONG rv = OpenContainerLocked(container); rv != SAR_OK) return rv;
  return operation(container_);
}

ULONG KeySession::Run(const std::string& app, const std::string& container, bool login, const Operation& operation,
                      ULONG& tries_left) {
  std::lock_guard<std::mutex> lock(mutex_);
  ULONG rv = AttemptLocked(app, container, login, operation, tries_left);
  if (IsConnectionLost(rv)) {
    // The key was pulled out and plugged in again, or the library shut a failed connection: a
    // new connection, on which the card knows no PIN until the kept one is verified again.
    CloseLocked();
    rv = AttemptLocked(app, container, login, operation, tries_left);
  } else if (login && rv == kCardNotLoggedIn && logged_in_.count(app) != 0) {
    logged_in_.erase(app);
    rv = AttemptLocked(app, container, login, operation, tries_left);
  }
  return rv;
}

SessionPool& Sessions() {
  static SessionPool* const pool = new SessionPool();
  return *pool;
}

std::shared_ptr<KeySession> SessionPool::GetLocked(std::unique_lock<std::mutex>& lock, const std::string& path,
                                                   ULONG& rv) {
  for (;;) {
    const auto it = sessions_.find(path);
    if (it == sessions_.end()) break;
    if (std::shared_ptr<KeySession> session = it->second.lock()) return session;
    closed_.wait(lock);  // its last user is closing it: the key takes one connection at a time
  }
  auto owned = std::make_unique<KeySession>(path);
  rv = owned->Connect();
  if (rv != SAR_OK) return nullptr;
  std::shared_ptr<KeySession> session(owned.release(), [this](KeySession* s) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = sessions_.find(s->path());
    if (it != sessions_.end() && it->second.expired()) sessions_.erase(it);
    delete s;  // disconnects
    closed_.notify_all();
  });
  sessions_[path] = session;
  return session;
}

std::shared_ptr<KeySession> SessionPool::Find(const std::string& key, std::string& error, bool& ambiguous) {
  ambiguous = false;
  std::vector<std::string> paths;
  if (ULONG rv = ListKeyPaths(paths); rv != SAR_OK) {
    error = "SKF_EnumDev: " + DescribeCode(rv);
    return nullptr;
  }
  // Sessions looked at below are let go only after the lock: letting go of the last reference
  // closes a session, which takes the lock.
  std::vector<std::shared_ptr<KeySession>> looked_at;
  std::unique_lock<std::mutex> lock(mutex_);
  std::string chosen;
  if (key.empty()) {
    if (paths.size() != 1) {
      error = paths.empty() ? "no key is attached"
                            : std::to_string(paths.size()) + " keys are attached: name one with key=";
      ambiguous = !paths.empty();
      return nullptr;
    }
    chosen = paths.front();
  }
  for (const std::string& path : paths) {
    if (chosen.empty() && (path == key || KeyName(path) == key)) chosen = path;
  }
  // By label or serial number: the keys this pool holds answer from what they read on
  // connecting; the others are asked, one short connection each. Labels need not be unique: a
  // label that several keys carry names none of them.
  std::vector<std::string> matches;
  std::string busy;  // keys that could not be asked: another program holds them
  for (const std::string& path : paths) {
    if (!chosen.empty()) break;
    if (const auto it = sessions_.find(path); it != sessions_.end()) {
      if (std::shared_ptr<KeySession> held = it->second.lock()) {
        if (held->label() == key || held->serial() == key) matches.push_back(path);
        looked_at.push_back(std::move(held));
        continue;
      }
    }
    KeySession probe(path);
    const ULONG probed = probe.Connect();
    if (probed == SAR_OK && (probe.label() == key || probe.serial() == key)) matches.push_back(path);
    if (probed == kKeyBusy) busy += (busy.empty() ? "" : ", ") + KeyName(path);
  }
  if (chosen.empty() && matches.size() > 1) {
    error = std::to_string(matches.size()) + " attached keys have the label " + key + ": name one by serial number";
    ambiguous = true;
    return nullptr;
  }
  if (chosen.empty() && matches.size() == 1) chosen = matches.front();
  if (chosen.empty()) {
    error = "no attached key has the name, label or serial number " + key;
    if (!busy.empty()) error += "; busy, so its serial number and label are unknown: " + busy;
    return nullptr;
  }
  ULONG rv = SAR_OK;
  std::shared_ptr<KeySession> session = GetLocked(lock, chosen, rv);
  if (!session) {
    error = "SKF_ConnectDev " + chosen + ": " + DescribeCode(rv);
    if (rv == kKeyBusy) error += "; another program holds this key (a key serves one program at a time)";
  }
  return session;
}

}  // namespace qvskf_provider
