// A key killed with SIGKILL in the middle of a run of file writes keeps every write it
// acknowledged, and its image passes SQLite's integrity check.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using CrashTest = VkeyTest;

constexpr ULONG kFileSize = 1024;
constexpr ULONG kChunk = 16;

// Opened read-write, as the key opens it, so that a transaction cut short is rolled back first.
std::string IntegrityCheck(const std::string& image) {
  sqlite3* db = nullptr;
  std::string verdict = "cannot open";
  if (sqlite3_open_v2(image.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return verdict;
}

TEST_F(CrashTest, EveryAcknowledgedWriteSurvivesAKill) {
  KeyProcess& key = AddKey("crash");
  DEVHANDLE device = Connect(key);
  HAPPLICATION app = OpenApplication(device);
  std::string file = "journal";
  ASSERT_EQ(CALL(SKF_CreateFile)(app, file.data(), kFileSize, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);

  // Writes go round the file, write k putting its own tag in every byte of chunk k mod N, until
  // the key dies under them; the killer waits for some acknowledged writes, not for a time.
  constexpr ULONG kChunks = kFileSize / kChunk;
  std::atomic<ULONG> acknowledged{0};
  std::thread killer([&] {
    while (acknowledged < 2 * kChunks) std::this_thread::yield();
    key.Kill();
  });
  auto tag = [](ULONG k) { return static_cast<BYTE>(k % 251 + 1); };
  ULONG in_flight = 0;
  for (ULONG k = 0;; ++k) {
    std::vector<BYTE> data(kChunk, tag(k));
    in_flight = k;
    if (CALL(SKF_WriteFile)(app, file.data(), (k % kChunks) * kChunk, data.data(), kChunk) != SAR_OK) break;
    acknowledged = k + 1;
  }
  killer.join();

  EXPECT_EQ(IntegrityCheck(key.image()), "ok");
  Disconnect(device);
  ASSERT_TRUE(key.Start());
  device = Connect(key);
  app = OpenApplication(device);
  std::vector<BYTE> back(kFileSize);
  ULONG size = kFileSize;
  ASSERT_EQ(CALL(SKF_ReadFile)(app, file.data(), 0, kFileSize, back.data(), &size), SAR_OK);
  for (ULONG chunk = 0; chunk < kChunks; ++chunk) {
    SCOPED_TRACE(chunk);
    // The last acknowledged write to this chunk (every chunk has had one: at least two rounds).
    const ULONG last = acknowledged - 1 - ((acknowledged - 1 - chunk) % kChunks);
    const BYTE first = back[chunk * kChunk];
    for (ULONG i = 1; i < kChunk; ++i) ASSERT_EQ(back[chunk * kChunk + i], first) << "a torn write";
    if (chunk == in_flight % kChunks) {
      // The write in flight at the kill is either whole or absent.
      EXPECT_TRUE(first == tag(last) || first == tag(in_flight));
    } else {
      EXPECT_EQ(first, tag(last));
    }
  }
}

}  // namespace
}  // namespace e2e
