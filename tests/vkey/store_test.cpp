// The card image's store: the phase it keeps in memory, and its statements after a failure.
#include <gtest/gtest.h>
#include <unistd.h>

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
    store_.reset();
    Remove();
  }
  void Remove() {
    for (const char* suffix : {"", "-wal", "-journal"}) std::filesystem::remove(path_.string() + suffix);
  }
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
  EXPECT_EQ(names->size(), 2u);

  // Bound bytes are the caller's: a second insert with other bytes stores those.
  ASSERT_TRUE(store_->InsertFile({*second, {'F', '1'}, 4, 0xFF, 0xFF}));
  ASSERT_TRUE(store_->InsertFile({*second, {'F', '2'}, 8, 0xFF, 0xFF}));
  const std::vector<std::uint8_t> content = {1, 2, 3, 4};
  ASSERT_TRUE(store_->WriteFileContent(*second, std::vector<std::uint8_t>{'F', '1'}, content));
  ASSERT_NO_FATAL_FAILURE(Reopen());
  EXPECT_EQ(store_->ReadFile(*second, std::vector<std::uint8_t>{'F', '1'}), content);
  EXPECT_EQ(store_->ReadFile(*second, std::vector<std::uint8_t>{'F', '2'}), std::vector<std::uint8_t>(8, 0));
}

}  // namespace
}  // namespace vkey::test
