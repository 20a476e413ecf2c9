// The card image's store: the phase it keeps in memory, its statements after a failure, and one
// sync of the image's files for every committed command.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "store/store.h"

namespace vkey::test {
namespace {

using store::CardPhase;
using store::Store;

class StoreTest : public ::testing::Test {
 protected:
  // The process id and the test's name make the path, so tests run side by side do not share an
  // image. Leftover files go first, since an earlier process may have had the same id. A
  // constructor cannot use ASSERT, which returns from the function, so a failed Create is only
  // reported here and each test checks store_ before using it.
  StoreTest()
      : path_(std::filesystem::temp_directory_path() /
              ("vkey_store_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db")) {
    Remove();
    std::string error;
    store_ = Store::Create(path_.string(), &error);
    EXPECT_TRUE(store_) << error;
  }
  ~StoreTest() override {
    // The store is closed before its files are removed. Left to the member's own destructor, that
    // would happen only after this body.
    store_.reset();
    Remove();
  }
  void Remove() {
    for (const char* suffix : {"", "-wal", "-journal"}) std::filesystem::remove(path_.string() + suffix);
  }
  // Closes the old store before opening the file again, so whatever the new one knows was read
  // from the image. A failed ASSERT leaves only this function, which is why callers wrap the call
  // in ASSERT_NO_FATAL_FAILURE.
  void Reopen() {
    store_.reset();
    std::string error;
    store_ = Store::Open(path_.string(), &error);
    ASSERT_TRUE(store_) << error;
  }

  std::filesystem::path path_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, PhaseIsTheCommittedOneAfterCommitsAndRollbacks) {
  ASSERT_TRUE(store_);
  EXPECT_EQ(store_->Phase(), CardPhase::kBlank);
  {
    Store::Transaction tx(*store_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(store_->SetPhase(CardPhase::kBuilding));
    // The phase changes in memory at once, before any commit. The transaction's end without Commit
    // therefore has to take back the remembered phase as well as the rows.
    EXPECT_EQ(store_->Phase(), CardPhase::kBuilding) << "inside the transaction";
  }  // rolled back
  EXPECT_EQ(store_->Phase(), CardPhase::kBlank);
  {
    Store::Transaction tx(*store_);
    ASSERT_TRUE(store_->SetPhase(CardPhase::kReady));
    ASSERT_TRUE(tx.Commit());
  }
  EXPECT_EQ(store_->Phase(), CardPhase::kReady);
  {
    Store::Transaction tx(*store_);
    // Erasing sets the phase to blank as a side effect. The rollback must bring back kReady, the
    // last committed phase, and not the phase the store started with.
    ASSERT_TRUE(store_->EraseFileSystem());
    EXPECT_EQ(store_->Phase(), CardPhase::kBlank);
  }  // rolled back
  EXPECT_EQ(store_->Phase(), CardPhase::kReady);
  ASSERT_NO_FATAL_FAILURE(Reopen());
  EXPECT_EQ(store_->Phase(), CardPhase::kReady) << "committed to the image";
}

// Statements are kept prepared: one that failed must serve the next use as if new.
TEST_F(StoreTest, AStatementThatFailedServesTheNextUse) {
  ASSERT_TRUE(store_);
  store::ApplicationRecord app;
  app.name = {'A'};
  ASSERT_TRUE(store_->InsertApplication(app));
  EXPECT_FALSE(store_->InsertApplication(app)) << "the name is taken";
  EXPECT_TRUE(store_->failed());
  // The failure is cleared by hand, so the check of failed() further down speaks for the second
  // insert alone.
  store_->ClearFailure();
  app.name = {'B'};
  const std::optional<std::uint16_t> second = store_->InsertApplication(app);
  ASSERT_TRUE(second);
  EXPECT_FALSE(store_->failed());
  const std::optional<store::ApplicationRecord> found = store_->FindApplicationByName(app.name);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, *second);
  const auto names = store_->ListApplications();
  ASSERT_TRUE(names);
  // Two names, A and B: the refused duplicate left no row behind.
  EXPECT_EQ(names->size(), 2u);

  // Bound bytes are the caller's: a second insert with other bytes stores those.
  ASSERT_TRUE(store_->InsertFile({*second, {'F', '1'}, 4, 0xFF, 0xFF}));
  ASSERT_TRUE(store_->InsertFile({*second, {'F', '2'}, 8, 0xFF, 0xFF}));
  const std::vector<std::uint8_t> content = {1, 2, 3, 4};
  // Only F1 is written, and its 4 bytes fill it exactly. F2 was created with size 8 and never
  // written, so after the reopen it must read as 8 zero bytes. Had the second insert reused the
  // first one's bound name or size, one of the two reads would differ.
  ASSERT_TRUE(store_->WriteFileContent(*second, std::vector<std::uint8_t>{'F', '1'}, content));
  ASSERT_NO_FATAL_FAILURE(Reopen());
  EXPECT_EQ(store_->ReadFile(*second, std::vector<std::uint8_t>{'F', '1'}), content);
  EXPECT_EQ(store_->ReadFile(*second, std::vector<std::uint8_t>{'F', '2'}), std::vector<std::uint8_t>(8, 0));
}

// A VFS in front of the default one that counts the syncs of every file it opens.
class SyncCounter {
 public:
  // Starts from a full copy of the default VFS, so whatever is not replaced below keeps working as
  // the real one does.
  SyncCounter() : real_(sqlite3_vfs_find(nullptr)) {
    counting_ = *real_;
    counting_.zName = "vkey-sync-counter";
    // SQLite allocates szOsFile bytes for each file it opens. The block must hold this class's
    // File and, right behind it, the real VFS's own file structure.
    counting_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    counting_.xOpen = Open;
    counting_.pNext = nullptr;
    Methods();
    self_ = this;
    // The method table and self_ are set before this call, because an open may use them as soon as
    // the VFS is registered. The 1 makes it the default, which serves opens that name no VFS.
    sqlite3_vfs_register(&counting_, 1);
  }
  ~SyncCounter() {
    // Connections opened through this VFS must be closed by now, as their files point into
    // methods_. Registering the real VFS again with 1 makes it the default once more.
    sqlite3_vfs_unregister(&counting_);
    sqlite3_vfs_register(real_, 1);
    self_ = nullptr;
  }
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;

  int syncs() const { return syncs_; }

 private:
  struct File {
    // Must stay the first member: SQLite hands over a sqlite3_file pointer, which Real and Open
    // cast to File.
    sqlite3_file base;
    sqlite3_file* real;
  };
  static sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    File* counted = reinterpret_cast<File*>(file);
    counted->real = reinterpret_cast<sqlite3_file*>(counted + 1);
    const int rc = self_->real_->xOpen(self_->real_, name, counted->real, flags, out_flags);
    // SQLite calls xClose on a file whose pMethods is set, even when the open failed. Copying the
    // real file's null keeps it from closing something that was never opened.
    counted->base.pMethods = counted->real->pMethods != nullptr ? &self_->methods_ : nullptr;
    return rc;
  }

  void Methods() {
    methods_ = sqlite3_io_methods{};
    // Version 3 tells SQLite that the shared-memory and fetch methods are present, so they are all
    // filled in below. Each one only passes the call on to the real file.
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); };
    methods_.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
      return Real(f)->pMethods->xRead(Real(f), p, n, o);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
      return Real(f)->pMethods->xWrite(Real(f), p, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return Real(f)->pMethods->xTruncate(Real(f), n); };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      // Counted before the call is passed on, so a sync that fails counts too. Database, WAL and
      // journal files all add to the same total.
      ++self_->syncs_;
      return Real(f)->pMethods->xSync(Real(f), flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return Real(f)->pMethods->xFileSize(Real(f), n); };
    methods_.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) {
      return Real(f)->pMethods->xCheckReservedLock(Real(f), r);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* a) {
      return Real(f)->pMethods->xFileControl(Real(f), op, a);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
    };
    methods_.xShmMap = [](sqlite3_file* f, int i, int n, int w, void volatile** p) {
      return Real(f)->pMethods->xShmMap(Real(f), i, n, w, p);
    };
    methods_.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
      return Real(f)->pMethods->xShmLock(Real(f), o, n, fl);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int d) { return Real(f)->pMethods->xShmUnmap(Real(f), d); };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return Real(f)->pMethods->xFetch(Real(f), o, n, p);
    };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return Real(f)->pMethods->xUnfetch(Real(f), o, p);
    };
  }

  // SQLite's callbacks are plain function pointers that cannot capture an object, so they reach
  // the counter through this static. Only one counter can be in use at a time.
  static inline SyncCounter* self_ = nullptr;
  sqlite3_vfs* real_;
  sqlite3_vfs counting_{};
  sqlite3_io_methods methods_{};
  std::atomic<int> syncs_{0};
};

// Every committed command is durable by itself (at least one sync each: a commit acknowledged
// before its sync could be lost in a crash), and costs no more than that (a checkpoint aside).
TEST_F(StoreTest, EachCommitSyncsOnce) {
  ASSERT_TRUE(store_);
  store::ApplicationRecord app;
  app.name = {'A'};
  const std::optional<std::uint16_t> app_id = store_->InsertApplication(app);
  ASSERT_TRUE(app_id);
  const std::vector<std::uint8_t> name = {'F'};
  ASSERT_TRUE(store_->InsertFile({*app_id, name, 4096, 0xFF, 0xFF}));
  // A file keeps the VFS it was opened with, so the store is closed here and reopened once the
  // counter is the default.
  store_.reset();
  SyncCounter counter;
  ASSERT_NO_FATAL_FAILURE(Reopen());
  constexpr int kCommits = 20;
  // Leaves out the syncs that opening the store caused.
  const int before = counter.syncs();
  for (int i = 0; i < kCommits; ++i) {
    Store::Transaction tx(*store_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(store_->WriteFileContent(*app_id, name, std::vector<std::uint8_t>(4096, static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(tx.Commit());
  }
  const int syncs = counter.syncs() - before;
  EXPECT_GE(syncs, kCommits);
  // For 20 commits, 20 to 23 syncs pass. The 3 spare ones leave room for a checkpoint, while two
  // syncs per commit would give 40 and fail.
  EXPECT_LE(syncs, kCommits + 3);
  store_.reset();  // closed through the counting VFS, before it goes
}

}  // namespace
}  // namespace vkey::test
