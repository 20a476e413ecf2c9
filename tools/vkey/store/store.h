// store.h - the card image: everything the key keeps across power cycles, in one SQLite file.
//
// The image holds the device record (phase, label, serial number, device authentication key,
// wrap key), the applications with their PINs and retry counters, files with their rights and
// contents, containers with their key pairs and certificates, and the enrolled fingers. Security
// state, challenges and session keys are not here: they live in the card's RAM (card_state.h).
//
// Durability: the file is written through a write-ahead log (IMAGE-wal beside it, with the same
// mode) with synchronous=FULL, and every state-changing command runs in one Transaction that is
// committed (one sync of the log) before the key answers, so a key killed at any moment keeps
// every change it acknowledged and nothing half-done; the next open replays the log. Statements
// are prepared once and kept for the store's life. Opening refuses an image that is damaged,
// not ours, or of another format version, whole, with a message saying why.
#ifndef VKEY_STORE_STORE_H
#define VKEY_STORE_STORE_H

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vkey::store {

using Bytes = std::vector<std::uint8_t>;
using Key16 = std::array<std::uint8_t, 16>;

// Format version of the image. Raise it with every schema change; older images are refused.
inline constexpr int kSchemaVersion = 1;

// Where the card stands in its life: a blank card (no master file) knows only the initialisation
// commands; "building" is between the creation of the master file and the end of creation.
enum class CardPhase : int { kBlank = 0, kBuilding = 1, kReady = 2 };

struct DeviceRecord {
  CardPhase phase = CardPhase::kBlank;
  Bytes label;                       // 0..32 bytes, no terminator
  Bytes serial;                      // the serial-number text, up to 32 bytes
  std::optional<Key16> dev_auth_key;  // the device authentication key (first key record)
  std::optional<Key16> wrap_key;      // the key the device key is read out under (second record)
};

// A PIN as the card keeps it: never the PIN itself, only the 16-byte key derived from it (the first
// 16 bytes of its SHA-1), which is all the secure-messaging commands need.
struct PinRecord {
  Key16 key{};
  std::uint8_t max_retries = 0;
  std::uint8_t remaining = 0;
  bool is_default = true;  // still the PIN the application was created with
};

struct ApplicationRecord {
  std::uint16_t id = 0;
  Bytes name;
  PinRecord admin;
  PinRecord user;
  std::uint32_t create_rights = 0;
};

struct FileRecord {
  std::uint16_t app_id = 0;
  Bytes name;
  std::uint32_t size = 0;
  std::uint32_t read_rights = 0;
  std::uint32_t write_rights = 0;
};

struct ContainerRecord {
  std::uint16_t id = 0;
  std::uint16_t app_id = 0;
  Bytes name;
};

enum class KeyUsage : int { kExchange = 0, kSign = 1 };

// An SM2 key pair of a container: 32-byte private scalar and affine coordinates, big-endian.
struct KeyPairRecord {
  Bytes private_key;
  Bytes public_x;
  Bytes public_y;
};

struct FingerRecord {
  std::uint8_t number = 0;     // the module's number for the finger, 1..kMaxFingers
  std::uint32_t identity = 0;  // which finger it is (what `skf-vkey finger present N` presents)
};

class Store {
 public:
  // Creates a new, empty image (schema only, phase blank). Fails when the file already exists.
  static std::unique_ptr<Store> Create(const std::string& path, std::string* error);
  // Opens an existing image for exclusive use. Refuses a missing, damaged, foreign, older or newer
  // image with a message in *error.
  static std::unique_ptr<Store> Open(const std::string& path, std::string* error);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // One state-changing command: BEGIN IMMEDIATE now, COMMIT in Commit(), ROLLBACK when destroyed
  // uncommitted. Commit() returns false when the change could not be made durable.
  class Transaction {
   public:
    explicit Transaction(Store& store);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    [[nodiscard]] bool ok() const { return began_; }
    [[nodiscard]] bool Commit();

   private:
    Store& store_;
    bool began_ = false;
    bool done_ = false;
  };

  // Every method below returns false / nullopt on an SQLite failure; lookups return nullopt also
  // when nothing matches (callers that must tell the two apart check failed()).
  [[nodiscard]] bool failed() const { return failed_; }
  void ClearFailure() { failed_ = false; }

  // Device record.
  [[nodiscard]] std::optional<DeviceRecord> LoadDevice();
  // The card's phase, read from the image once and then kept (every command asks for it).
  [[nodiscard]] std::optional<CardPhase> Phase();
  [[nodiscard]] bool SetPhase(CardPhase phase);
  [[nodiscard]] bool SetLabel(std::span<const std::uint8_t> label);
  [[nodiscard]] bool SetSerial(std::span<const std::uint8_t> serial);
  [[nodiscard]] bool SetDevAuthKey(const Key16& key);
  [[nodiscard]] bool SetWrapKey(const Key16& key);
  // Removes the whole file system: applications (with files, containers, keys, certificates), the
  // master-file records and both key records. The label, serial number and fingers stay.
  [[nodiscard]] bool EraseFileSystem();
  // The records written while the card is built (master file, its files), kept as the card got them.
  [[nodiscard]] bool AddSystemRecord(std::span<const std::uint8_t> record);

  // Applications.
  [[nodiscard]] std::optional<ApplicationRecord> FindApplication(std::uint16_t id);
  [[nodiscard]] std::optional<ApplicationRecord> FindApplicationByName(std::span<const std::uint8_t> name);
  [[nodiscard]] std::optional<std::vector<Bytes>> ListApplications();
  [[nodiscard]] std::optional<std::uint16_t> InsertApplication(const ApplicationRecord& record);
  [[nodiscard]] bool DeleteApplication(std::uint16_t id);
  [[nodiscard]] bool UpdatePin(std::uint16_t app_id, bool admin, const PinRecord& pin);

  // Files.
  [[nodiscard]] std::optional<FileRecord> FindFile(std::uint16_t app_id, std::span<const std::uint8_t> name);
  [[nodiscard]] std::optional<std::vector<Bytes>> ListFiles(std::uint16_t app_id);
  [[nodiscard]] bool InsertFile(const FileRecord& record);
  [[nodiscard]] bool DeleteFile(std::uint16_t app_id, std::span<const std::uint8_t> name);
  [[nodiscard]] std::optional<Bytes> ReadFile(std::uint16_t app_id, std::span<const std::uint8_t> name);
  [[nodiscard]] bool WriteFileContent(std::uint16_t app_id, std::span<const std::uint8_t> name,
                                      std::span<const std::uint8_t> content);

  // Containers, their key pairs and certificates.
  [[nodiscard]] std::optional<ContainerRecord> FindContainer(std::uint16_t app_id,
                                                             std::span<const std::uint8_t> name);
  [[nodiscard]] std::optional<ContainerRecord> FindContainerById(std::uint16_t id);
  [[nodiscard]] std::optional<std::vector<Bytes>> ListContainers(std::uint16_t app_id);
  [[nodiscard]] std::optional<std::uint16_t> InsertContainer(std::uint16_t app_id,
                                                             std::span<const std::uint8_t> name);
  [[nodiscard]] bool DeleteContainer(std::uint16_t id);
  [[nodiscard]] std::optional<Bytes> LoadCertificate(std::uint16_t container_id, bool sign);
  [[nodiscard]] bool SaveCertificate(std::uint16_t container_id, bool sign, std::span<const std::uint8_t> cert);
  [[nodiscard]] std::optional<KeyPairRecord> LoadKeyPair(std::uint16_t container_id, KeyUsage usage);
  [[nodiscard]] bool SaveKeyPair(std::uint16_t container_id, KeyUsage usage, const KeyPairRecord& pair);

  // Bytes in use: file sizes, certificates and key pairs.
  [[nodiscard]] std::optional<std::uint32_t> UsedSpace();

  // Fingers enrolled in the fingerprint module.
  [[nodiscard]] std::optional<std::vector<FingerRecord>> ListFingers();
  [[nodiscard]] bool InsertFinger(const FingerRecord& finger);
  [[nodiscard]] bool DeleteFinger(std::uint8_t number);
  [[nodiscard]] bool DeleteAllFingers();

  // For handler groups that keep tables of their own in the image.
  sqlite3* db() { return db_; }
  // Runs SQL without results; false (and failed()) on error.
  [[nodiscard]] bool Execute(const char* sql);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  class Statement;
  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  bool Fail();
  // A prepared statement for sql: the cached one, or (when that one is in use) one prepared for
  // this use only (*entry null). Release resets or finalises it.
  sqlite3_stmt* Acquire(const char* sql, CachedStatement*& entry);
  void Release(sqlite3_stmt* stmt, CachedStatement* entry);
  // Runs a statement without rows through the cache; no failure is recorded.
  bool Step(const char* sql);

  sqlite3* db_ = nullptr;
  bool failed_ = false;
  std::unordered_map<std::string, CachedStatement> statements_;
  // The phase as committed, once read; dropped by every write of it and by a rollback.
  std::optional<CardPhase> phase_;
};

}  // namespace vkey::store

#endif  // VKEY_STORE_STORE_H
