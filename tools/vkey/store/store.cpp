// store.cpp - the card image in SQLite.
#include "store/store.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <utility>

namespace vkey::store {
namespace {

// "QVKY": marks a file as a virtual-key card image, so a foreign SQLite database is refused.
constexpr int kApplicationId = 0x51564B59;

constexpr const char* kSchema = R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
CREATE TABLE device (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  phase INTEGER NOT NULL,
  label BLOB NOT NULL,
  serial BLOB NOT NULL,
  dev_auth_key BLOB,
  wrap_key BLOB
);
CREATE TABLE system_records (id INTEGER PRIMARY KEY, record BLOB NOT NULL);
CREATE TABLE applications (
  id INTEGER PRIMARY KEY CHECK (id BETWEEN 1 AND 65535),
  name BLOB NOT NULL UNIQUE,
  admin_key BLOB NOT NULL, admin_max INTEGER NOT NULL, admin_remaining INTEGER NOT NULL,
  admin_default INTEGER NOT NULL,
  user_key BLOB NOT NULL, user_max INTEGER NOT NULL, user_remaining INTEGER NOT NULL,
  user_default INTEGER NOT NULL,
  create_rights INTEGER NOT NULL
);
CREATE TABLE files (
  app_id INTEGER NOT NULL REFERENCES applications(id) ON DELETE CASCADE,
  name BLOB NOT NULL,
  read_rights INTEGER NOT NULL,
  write_rights INTEGER NOT NULL,
  content BLOB NOT NULL,
  PRIMARY KEY (app_id, name)
);
CREATE TABLE containers (
  id INTEGER PRIMARY KEY CHECK (id BETWEEN 1 AND 65535),
  app_id INTEGER NOT NULL REFERENCES applications(id) ON DELETE CASCADE,
  name BLOB NOT NULL,
  UNIQUE (app_id, name)
);
CREATE TABLE certificates (
  container_id INTEGER NOT NULL REFERENCES containers(id) ON DELETE CASCADE,
  sign INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (container_id, sign)
);
CREATE TABLE key_pairs (
  container_id INTEGER NOT NULL REFERENCES containers(id) ON DELETE CASCADE,
  usage INTEGER NOT NULL,
  private_key BLOB NOT NULL,
  public_x BLOB NOT NULL,
  public_y BLOB NOT NULL,
  PRIMARY KEY (container_id, usage)
);
CREATE TABLE fingers (number INTEGER PRIMARY KEY, identity INTEGER NOT NULL);
)sql";

// Bytes a key pair takes in the card's memory (private scalar and both coordinates).
constexpr std::uint32_t kKeyPairSpace = 96;

// A key kept in the image is exactly 16 bytes; a record of any other length is damaged and is
// never taken for a key (least of all the all-zero one).
std::optional<Key16> ToKey16(const Bytes& bytes) {
  Key16 key{};
  if (bytes.size() != key.size()) return std::nullopt;
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

// Counts the key records (device key, wrap key, PIN keys) that are not 16-byte blobs.
constexpr const char* kDamagedKeyRecords =
    "SELECT (SELECT COUNT(*) FROM device WHERE "
    "(dev_auth_key IS NOT NULL AND (typeof(dev_auth_key) != 'blob' OR length(dev_auth_key) != 16)) OR "
    "(wrap_key IS NOT NULL AND (typeof(wrap_key) != 'blob' OR length(wrap_key) != 16))) + "
    "(SELECT COUNT(*) FROM applications WHERE typeof(admin_key) != 'blob' OR length(admin_key) != 16 OR "
    "typeof(user_key) != 'blob' OR length(user_key) != 16);";

}  // namespace

// A statement from the store's cache (prepared once, reset after each use); every failure is
// recorded on the store.
class Store::Statement {
 public:
  Statement(Store& store, const char* sql) : store_(store), held_(store.Acquire(sql, entry_)), stmt_(held_) {
    if (stmt_ == nullptr) store_.Fail();
  }
  ~Statement() { store_.Release(held_, entry_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Int(std::int64_t value) {
    if (stmt_ != nullptr && sqlite3_bind_int64(stmt_, ++index_, value) != SQLITE_OK) Broken();
    return *this;
  }
  Statement& Blob(std::span<const std::uint8_t> value) {
    // A zero-length blob still binds as a blob, not as NULL.
    static const std::uint8_t kEmpty = 0;
    const void* data = value.empty() ? &kEmpty : value.data();
    // The bytes outlive the statement's use (they are the caller's, and the statement is reset
    // before this object goes), so SQLite need not copy them.
    if (stmt_ != nullptr &&
        sqlite3_bind_blob(stmt_, ++index_, data, static_cast<int>(value.size()), SQLITE_STATIC) != SQLITE_OK) {
      Broken();
    }
    return *this;
  }
  Statement& Null() {
    if (stmt_ != nullptr && sqlite3_bind_null(stmt_, ++index_) != SQLITE_OK) Broken();
    return *this;
  }

  // True when a row is ready; false at the end or on failure (the store records the failure).
  bool Row() {
    if (stmt_ == nullptr) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) Broken();
    return false;
  }
  // Runs a statement without rows; true on success.
  bool Run() {
    if (stmt_ == nullptr) return false;
    if (sqlite3_step(stmt_) != SQLITE_DONE) {
      Broken();
      return false;
    }
    return true;
  }

  std::int64_t ColumnInt(int column) { return sqlite3_column_int64(stmt_, column); }
  bool ColumnIsNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  Bytes ColumnBlob(int column) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    if (data == nullptr || size <= 0) return {};
    return Bytes(data, data + size);
  }
  bool ok() const { return stmt_ != nullptr; }

 private:
  // The statement stays held (it is reset when this object goes) but is not stepped again.
  void Broken() {
    stmt_ = nullptr;
    store_.Fail();
  }

  Store& store_;
  CachedStatement* entry_ = nullptr;  // null for a statement prepared for this use only
  sqlite3_stmt* held_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int index_ = 0;
};

sqlite3_stmt* Store::Acquire(const char* sql, CachedStatement*& entry) {
  entry = nullptr;
  const auto found = statements_.find(sql);
  if (found != statements_.end() && !found->second.in_use) {
    entry = &found->second;
    entry->in_use = true;
    return entry->stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  if (found != statements_.end()) {
    // The same statement twice at once (a lookup inside a loop over its own rows): a fresh one.
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return nullptr;
    }
    return stmt;
  }
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK || stmt == nullptr) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  entry = &statements_.emplace(sql, CachedStatement{stmt, true}).first->second;
  return stmt;
}

void Store::Release(sqlite3_stmt* stmt, CachedStatement* entry) {
  if (stmt == nullptr) return;
  if (entry == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  // Reset ends the statement's read (or write) and drops the bound pointers into caller memory.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  entry->in_use = false;
}

bool Store::Step(const char* sql) {
  CachedStatement* entry = nullptr;
  sqlite3_stmt* stmt = Acquire(sql, entry);
  if (stmt == nullptr) return false;
  const int rc = sqlite3_step(stmt);
  Release(stmt, entry);
  return rc == SQLITE_DONE;
}

namespace {

bool ExecRaw(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Settings every connection to an image runs with: one process at a time (a second key serving
// the same image is refused instead of corrupting it), foreign keys, and durable commits with one
// sync each: a write-ahead log with synchronous=FULL syncs the log at every commit, and a commit
// found in the log after a crash is replayed when the image is next opened. The exclusive locking
// mode comes first, so that the log's index lives in the process's memory (no shared-memory file
// beside the image).
bool Configure(sqlite3* db) {
  return ExecRaw(db, "PRAGMA locking_mode=EXCLUSIVE;") && ExecRaw(db, "PRAGMA journal_mode=WAL;") &&
         ExecRaw(db, "PRAGMA synchronous=FULL;") && ExecRaw(db, "PRAGMA foreign_keys=ON;");
}

void RemoveImageFiles(const std::string& path) {
  unlink(path.c_str());
  unlink((path + "-wal").c_str());
  unlink((path + "-journal").c_str());
}

std::string Message(const std::string& path, const std::string& why) {
  return "card image " + path + ": " + why;
}

}  // namespace

bool Store::Fail() {
  failed_ = true;
  return false;
}

std::unique_ptr<Store> Store::Create(const std::string& path, std::string* error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    *error = Message(path, "already exists; refusing to overwrite it");
    return nullptr;
  }
  // The image holds what a card keeps in its secure memory (keys, PIN keys), so it is the user's
  // alone: created 0600 here, whatever the umask (SQLite gives its journal the same mode).
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Message(path, std::string("cannot be created: ") + std::strerror(errno));
    return nullptr;
  }
  fchmod(fd, 0600);
  close(fd);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    *error = Message(path, std::string("cannot be created: ") + (db ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_close(db);
    unlink(path.c_str());
    return nullptr;
  }
  std::unique_ptr<Store> store(new Store(db));
  const std::string version_sql = "INSERT INTO schema_version(version) VALUES (" +
                                  std::to_string(kSchemaVersion) + ");";
  const std::string app_id_sql = "PRAGMA application_id=" + std::to_string(kApplicationId) + ";";
  if (!Configure(db) || !ExecRaw(db, "BEGIN IMMEDIATE;") || !ExecRaw(db, kSchema) ||
      !ExecRaw(db, version_sql.c_str()) || !ExecRaw(db, app_id_sql.c_str()) ||
      !ExecRaw(db, "INSERT INTO device(id, phase, label, serial) VALUES (1, 0, x'', x'');") ||
      !ExecRaw(db, "COMMIT;")) {
    *error = Message(path, std::string("cannot be written: ") + sqlite3_errmsg(db));
    store.reset();
    RemoveImageFiles(path);
    return nullptr;
  }
  return store;
}

std::unique_ptr<Store> Store::Open(const std::string& path, std::string* error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    *error = Message(path, "does not exist (create one with `skf-vkey init --image FILE`)");
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = Message(path, "is not a regular file");
    return nullptr;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    *error = Message(path, std::string("cannot be opened: ") + (db ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<Store> store(new Store(db));
  // Take the exclusive lock now: with locking_mode=EXCLUSIVE it is kept until the key stops.
  if (!Configure(db) || !ExecRaw(db, "BEGIN EXCLUSIVE;") || !ExecRaw(db, "COMMIT;")) {
    const int code = sqlite3_errcode(db);
    *error = Message(path, code == SQLITE_BUSY || code == SQLITE_LOCKED
                               ? "is in use by another running key"
                               : std::string("is not a card image: ") + sqlite3_errmsg(db));
    return nullptr;
  }
  {
    Statement check(*store, "PRAGMA quick_check;");
    const bool row = check.Row();
    const Bytes verdict = row ? check.ColumnBlob(0) : Bytes{};
    if (!row || std::string(verdict.begin(), verdict.end()) != "ok") {
      *error = Message(path, "is damaged (integrity check failed); it is not used");
      return nullptr;
    }
  }
  {
    Statement app_id(*store, "PRAGMA application_id;");
    if (!app_id.Row() || app_id.ColumnInt(0) != kApplicationId) {
      *error = Message(path, "is not a virtual-key card image");
      return nullptr;
    }
  }
  {
    Statement version(*store, "SELECT version FROM schema_version;");
    if (!version.Row()) {
      *error = Message(path, "has no format version; it is damaged");
      return nullptr;
    }
    const std::int64_t found = version.ColumnInt(0);
    if (found != kSchemaVersion) {
      *error = Message(path, "has format version " + std::to_string(found) + ", this skf-vkey reads version " +
                                 std::to_string(kSchemaVersion) +
                                 (found < kSchemaVersion ? "; it is older: create a new image with `skf-vkey init`"
                                                         : "; it was written by a newer skf-vkey"));
      return nullptr;
    }
  }
  {
    Statement device(*store, "SELECT phase FROM device WHERE id = 1;");
    if (!device.Row() || device.ColumnInt(0) < 0 || device.ColumnInt(0) > 2) {
      *error = Message(path, "has no valid device record; it is damaged");
      return nullptr;
    }
  }
  {
    Statement keys(*store, kDamagedKeyRecords);
    if (!keys.Row() || keys.ColumnInt(0) != 0) {
      *error = Message(path, "has a damaged key record (a device, wrap or PIN key that is not 16 bytes); it is not used");
      return nullptr;
    }
  }
  return store;
}

Store::~Store() {
  // Every statement is finalised first: a connection with statements left does not close.
  for (auto& [sql, entry] : statements_) sqlite3_finalize(entry.stmt);
  statements_.clear();
  sqlite3_close(db_);
}

Store::Transaction::Transaction(Store& store) : store_(store) {
  began_ = store_.Step("BEGIN IMMEDIATE;");
  if (!began_) store_.Fail();
}

Store::Transaction::~Transaction() {
  if (began_ && !done_) {
    (void)store_.Step("ROLLBACK;");
    store_.phase_.reset();  // it may have been read inside the transaction that is undone
  }
}

bool Store::Transaction::Commit() {
  if (!began_ || done_) return false;
  if (store_.failed_) return false;  // something inside failed: the destructor rolls back
  if (!store_.Step("COMMIT;")) {
    store_.Fail();
    return false;
  }
  done_ = true;
  return true;
}

bool Store::Execute(const char* sql) { return ExecRaw(db_, sql) || Fail(); }

std::optional<DeviceRecord> Store::LoadDevice() {
  Statement s(*this, "SELECT phase, label, serial, dev_auth_key, wrap_key FROM device WHERE id = 1;");
  if (!s.Row()) return std::nullopt;
  DeviceRecord device;
  device.phase = static_cast<CardPhase>(s.ColumnInt(0));
  device.label = s.ColumnBlob(1);
  device.serial = s.ColumnBlob(2);
  if (!s.ColumnIsNull(3)) device.dev_auth_key = ToKey16(s.ColumnBlob(3));
  if (!s.ColumnIsNull(4)) device.wrap_key = ToKey16(s.ColumnBlob(4));
  if ((!s.ColumnIsNull(3) && !device.dev_auth_key) || (!s.ColumnIsNull(4) && !device.wrap_key)) {
    (void)Fail();  // a damaged key record: the command fails (6581), it never runs with a made-up key
    return std::nullopt;
  }
  return device;
}

std::optional<CardPhase> Store::Phase() {
  if (phase_) return phase_;
  Statement s(*this, "SELECT phase FROM device WHERE id = 1;");
  if (!s.Row()) return std::nullopt;
  const std::int64_t value = s.ColumnInt(0);
  if (value < static_cast<int>(CardPhase::kBlank) || value > static_cast<int>(CardPhase::kReady)) {
    Fail();
    return std::nullopt;
  }
  phase_ = static_cast<CardPhase>(value);
  return phase_;
}

bool Store::SetPhase(CardPhase phase) {
  phase_.reset();
  return Statement(*this, "UPDATE device SET phase = ? WHERE id = 1;").Int(static_cast<int>(phase)).Run();
}

bool Store::SetLabel(std::span<const std::uint8_t> label) {
  return Statement(*this, "UPDATE device SET label = ? WHERE id = 1;").Blob(label).Run();
}

bool Store::SetSerial(std::span<const std::uint8_t> serial) {
  return Statement(*this, "UPDATE device SET serial = ? WHERE id = 1;").Blob(serial).Run();
}

bool Store::SetDevAuthKey(const Key16& key) {
  return Statement(*this, "UPDATE device SET dev_auth_key = ? WHERE id = 1;").Blob(key).Run();
}

bool Store::SetWrapKey(const Key16& key) {
  return Statement(*this, "UPDATE device SET wrap_key = ? WHERE id = 1;").Blob(key).Run();
}

bool Store::EraseFileSystem() {
  phase_.reset();
  return Statement(*this, "DELETE FROM applications;").Run() &&
         Statement(*this, "DELETE FROM system_records;").Run() &&
         Statement(*this, "UPDATE device SET dev_auth_key = NULL, wrap_key = NULL, phase = 0 WHERE id = 1;").Run();
}

bool Store::AddSystemRecord(std::span<const std::uint8_t> record) {
  return Statement(*this, "INSERT INTO system_records(record) VALUES (?);").Blob(record).Run();
}

namespace {
constexpr const char* kApplicationColumns =
    "SELECT id, name, admin_key, admin_max, admin_remaining, admin_default, user_key, user_max, "
    "user_remaining, user_default, create_rights FROM applications ";
}  // namespace

std::optional<ApplicationRecord> Store::FindApplication(std::uint16_t id) {
  Statement s(*this, (std::string(kApplicationColumns) + "WHERE id = ?;").c_str());
  s.Int(id);
  if (!s.Row()) return std::nullopt;
  ApplicationRecord app;
  app.id = static_cast<std::uint16_t>(s.ColumnInt(0));
  app.name = s.ColumnBlob(1);
  const std::optional<Key16> admin_key = ToKey16(s.ColumnBlob(2));
  const std::optional<Key16> user_key = ToKey16(s.ColumnBlob(6));
  if (!admin_key || !user_key) {
    (void)Fail();  // a damaged PIN record: the command fails (6581)
    return std::nullopt;
  }
  app.admin = {*admin_key, static_cast<std::uint8_t>(s.ColumnInt(3)), static_cast<std::uint8_t>(s.ColumnInt(4)),
               s.ColumnInt(5) != 0};
  app.user = {*user_key, static_cast<std::uint8_t>(s.ColumnInt(7)), static_cast<std::uint8_t>(s.ColumnInt(8)),
              s.ColumnInt(9) != 0};
  app.create_rights = static_cast<std::uint32_t>(s.ColumnInt(10));
  return app;
}

std::optional<ApplicationRecord> Store::FindApplicationByName(std::span<const std::uint8_t> name) {
  Statement s(*this, "SELECT id FROM applications WHERE name = ?;");
  s.Blob(name);
  if (!s.Row()) return std::nullopt;
  return FindApplication(static_cast<std::uint16_t>(s.ColumnInt(0)));
}

std::optional<std::vector<Bytes>> Store::ListApplications() {
  Statement s(*this, "SELECT name FROM applications ORDER BY id;");
  std::vector<Bytes> names;
  while (s.Row()) names.push_back(s.ColumnBlob(0));
  if (!s.ok()) return std::nullopt;
  return names;
}

std::optional<std::uint16_t> Store::InsertApplication(const ApplicationRecord& app) {
  // The lowest free number, so IDs stay within 16 bits however often applications come and go.
  Statement free_id(*this,
                    "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM applications WHERE id = 1) THEN 1 ELSE "
                    "(SELECT MIN(a.id) + 1 FROM applications a WHERE NOT EXISTS "
                    "(SELECT 1 FROM applications b WHERE b.id = a.id + 1)) END;");
  if (!free_id.Row()) return std::nullopt;
  const std::int64_t id = free_id.ColumnInt(0);
  if (id < 1 || id > 0xFFFF) return std::nullopt;
  Statement s(*this,
              "INSERT INTO applications(id, name, admin_key, admin_max, admin_remaining, admin_default, "
              "user_key, user_max, user_remaining, user_default, create_rights) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
  s.Int(id).Blob(app.name).Blob(app.admin.key).Int(app.admin.max_retries).Int(app.admin.remaining)
      .Int(app.admin.is_default ? 1 : 0).Blob(app.user.key).Int(app.user.max_retries).Int(app.user.remaining)
      .Int(app.user.is_default ? 1 : 0).Int(app.create_rights);
  if (!s.Run()) return std::nullopt;
  return static_cast<std::uint16_t>(id);
}

bool Store::DeleteApplication(std::uint16_t id) {
  return Statement(*this, "DELETE FROM applications WHERE id = ?;").Int(id).Run();
}

bool Store::UpdatePin(std::uint16_t app_id, bool admin, const PinRecord& pin) {
  const char* sql = admin ? "UPDATE applications SET admin_key = ?, admin_max = ?, admin_remaining = ?, "
                            "admin_default = ? WHERE id = ?;"
                          : "UPDATE applications SET user_key = ?, user_max = ?, user_remaining = ?, "
                            "user_default = ? WHERE id = ?;";
  return Statement(*this, sql)
      .Blob(pin.key).Int(pin.max_retries).Int(pin.remaining).Int(pin.is_default ? 1 : 0).Int(app_id)
      .Run();
}

std::optional<FileRecord> Store::FindFile(std::uint16_t app_id, std::span<const std::uint8_t> name) {
  Statement s(*this,
              "SELECT length(content), read_rights, write_rights FROM files WHERE app_id = ? AND name = ?;");
  s.Int(app_id).Blob(name);
  if (!s.Row()) return std::nullopt;
  FileRecord file;
  file.app_id = app_id;
  file.name.assign(name.begin(), name.end());
  file.size = static_cast<std::uint32_t>(s.ColumnInt(0));
  file.read_rights = static_cast<std::uint32_t>(s.ColumnInt(1));
  file.write_rights = static_cast<std::uint32_t>(s.ColumnInt(2));
  return file;
}

std::optional<std::vector<Bytes>> Store::ListFiles(std::uint16_t app_id) {
  Statement s(*this, "SELECT name FROM files WHERE app_id = ? ORDER BY rowid;");
  s.Int(app_id);
  std::vector<Bytes> names;
  while (s.Row()) names.push_back(s.ColumnBlob(0));
  if (!s.ok()) return std::nullopt;
  return names;
}

bool Store::InsertFile(const FileRecord& file) {
  const Bytes zeros(file.size, 0);
  return Statement(*this,
                   "INSERT INTO files(app_id, name, read_rights, write_rights, content) VALUES (?, ?, ?, ?, ?);")
      .Int(file.app_id).Blob(file.name).Int(file.read_rights).Int(file.write_rights).Blob(zeros)
      .Run();
}

bool Store::DeleteFile(std::uint16_t app_id, std::span<const std::uint8_t> name) {
  return Statement(*this, "DELETE FROM files WHERE app_id = ? AND name = ?;").Int(app_id).Blob(name).Run();
}

std::optional<Bytes> Store::ReadFile(std::uint16_t app_id, std::span<const std::uint8_t> name) {
  Statement s(*this, "SELECT content FROM files WHERE app_id = ? AND name = ?;");
  s.Int(app_id).Blob(name);
  if (!s.Row()) return std::nullopt;
  return s.ColumnBlob(0);
}

bool Store::WriteFileContent(std::uint16_t app_id, std::span<const std::uint8_t> name,
                             std::span<const std::uint8_t> content) {
  return Statement(*this, "UPDATE files SET content = ? WHERE app_id = ? AND name = ?;")
      .Blob(content).Int(app_id).Blob(name)
      .Run();
}

std::optional<ContainerRecord> Store::FindContainer(std::uint16_t app_id, std::span<const std::uint8_t> name) {
  Statement s(*this, "SELECT id FROM containers WHERE app_id = ? AND name = ?;");
  s.Int(app_id).Blob(name);
  if (!s.Row()) return std::nullopt;
  return ContainerRecord{static_cast<std::uint16_t>(s.ColumnInt(0)), app_id, Bytes(name.begin(), name.end())};
}

std::optional<ContainerRecord> Store::FindContainerById(std::uint16_t id) {
  Statement s(*this, "SELECT app_id, name FROM containers WHERE id = ?;");
  s.Int(id);
  if (!s.Row()) return std::nullopt;
  return ContainerRecord{id, static_cast<std::uint16_t>(s.ColumnInt(0)), s.ColumnBlob(1)};
}

std::optional<std::vector<Bytes>> Store::ListContainers(std::uint16_t app_id) {
  Statement s(*this, "SELECT name FROM containers WHERE app_id = ? ORDER BY id;");
  s.Int(app_id);
  std::vector<Bytes> names;
  while (s.Row()) names.push_back(s.ColumnBlob(0));
  if (!s.ok()) return std::nullopt;
  return names;
}

std::optional<std::uint16_t> Store::InsertContainer(std::uint16_t app_id, std::span<const std::uint8_t> name) {
  Statement free_id(*this,
                    "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM containers WHERE id = 1) THEN 1 ELSE "
                    "(SELECT MIN(a.id) + 1 FROM containers a WHERE NOT EXISTS "
                    "(SELECT 1 FROM containers b WHERE b.id = a.id + 1)) END;");
  if (!free_id.Row()) return std::nullopt;
  const std::int64_t id = free_id.ColumnInt(0);
  if (id < 1 || id > 0xFFFF) return std::nullopt;
  if (!Statement(*this, "INSERT INTO containers(id, app_id, name) VALUES (?, ?, ?);").Int(id).Int(app_id).Blob(name).Run()) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(id);
}

bool Store::DeleteContainer(std::uint16_t id) {
  return Statement(*this, "DELETE FROM containers WHERE id = ?;").Int(id).Run();
}

std::optional<Bytes> Store::LoadCertificate(std::uint16_t container_id, bool sign) {
  Statement s(*this, "SELECT data FROM certificates WHERE container_id = ? AND sign = ?;");
  s.Int(container_id).Int(sign ? 1 : 0);
  if (!s.Row()) return std::nullopt;
  return s.ColumnBlob(0);
}

bool Store::SaveCertificate(std::uint16_t container_id, bool sign, std::span<const std::uint8_t> cert) {
  return Statement(*this, "INSERT OR REPLACE INTO certificates(container_id, sign, data) VALUES (?, ?, ?);")
      .Int(container_id).Int(sign ? 1 : 0).Blob(cert)
      .Run();
}

std::optional<KeyPairRecord> Store::LoadKeyPair(std::uint16_t container_id, KeyUsage usage) {
  Statement s(*this,
              "SELECT private_key, public_x, public_y FROM key_pairs WHERE container_id = ? AND usage = ?;");
  s.Int(container_id).Int(static_cast<int>(usage));
  if (!s.Row()) return std::nullopt;
  return KeyPairRecord{s.ColumnBlob(0), s.ColumnBlob(1), s.ColumnBlob(2)};
}

bool Store::SaveKeyPair(std::uint16_t container_id, KeyUsage usage, const KeyPairRecord& pair) {
  return Statement(*this,
                   "INSERT OR REPLACE INTO key_pairs(container_id, usage, private_key, public_x, public_y) "
                   "VALUES (?, ?, ?, ?, ?);")
      .Int(container_id).Int(static_cast<int>(usage)).Blob(pair.private_key).Blob(pair.public_x).Blob(pair.public_y)
      .Run();
}

std::optional<std::uint32_t> Store::UsedSpace() {
  Statement s(*this,
              "SELECT (SELECT COALESCE(SUM(length(content)), 0) FROM files) + "
              "(SELECT COALESCE(SUM(length(data)), 0) FROM certificates) + "
              "(SELECT COUNT(*) FROM key_pairs) * ?;");
  s.Int(kKeyPairSpace);
  if (!s.Row()) return std::nullopt;
  return static_cast<std::uint32_t>(s.ColumnInt(0));
}

std::optional<std::vector<FingerRecord>> Store::ListFingers() {
  Statement s(*this, "SELECT number, identity FROM fingers ORDER BY number;");
  std::vector<FingerRecord> fingers;
  while (s.Row()) {
    fingers.push_back({static_cast<std::uint8_t>(s.ColumnInt(0)), static_cast<std::uint32_t>(s.ColumnInt(1))});
  }
  if (!s.ok()) return std::nullopt;
  return fingers;
}

bool Store::InsertFinger(const FingerRecord& finger) {
  return Statement(*this, "INSERT INTO fingers(number, identity) VALUES (?, ?);")
      .Int(finger.number).Int(finger.identity)
      .Run();
}

bool Store::DeleteFinger(std::uint8_t number) {
  return Statement(*this, "DELETE FROM fingers WHERE number = ?;").Int(number).Run();
}

bool Store::DeleteAllFingers() { return Statement(*this, "DELETE FROM fingers;").Run(); }

}  // namespace vkey::store
