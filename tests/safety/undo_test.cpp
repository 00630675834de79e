/*
 * Exercises undoing a sync batch against real files in a temporary folder and a test database. A
 * test leaves the files as a finished run would, stores matching operations under one batch id and
 * calls undo_batch, which works from those stored rows and the trash folder. The outcome is then
 * checked through the counts, the error texts, the files on disk and the stored status. The status
 * links one undo to the next, because a rolled back operation is skipped while a failed one stays
 * as it was.
 */
#include "safety/undo.h"

#include <gtest/gtest.h>

#include "common/time.h"
#include "common/uuid.h"
#include "db/sync_operations.h"
#include "safety/trash.h"
#include "test_support/db_fixture.h"
#include "test_support/temp_dir.h"

namespace tolvaren::safety {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The pair's local path is local_, so operation paths are relative to that folder. Its parent dir_
// also holds the trash, which keeps trashed files outside the synced folder.
class UndoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = dir_ / "local";
    fs::create_directories(local_);
    pair_ = db_.add_pair(db_.add_account().id, local_.string(), "alias:");
  }

  // Stores one operation of the batch, as a run left it.
  db::SyncOperation add(std::string type, std::string direction, std::string source, std::string target,
                        std::string status = "completed", std::optional<std::string> trash_path = std::nullopt) {
    db::SyncOperation op = testing::sample_operation(batch_, pair_.id, std::move(type), std::move(direction),
                                                     std::move(source), std::move(target));
    op.status = std::move(status);
    op.trash_path = std::move(trash_path);
    // An insert failure is recorded but does not stop the helper. The returned copy carries the id
    // that status_of needs later.
    EXPECT_TRUE(db::insert_sync_operations(db_.db(), {op}));
    return op;
  }

  // Rereads the batch from the database, because undo_batch changes the stored row and not the
  // copy that add returned. An id not in the current batch gives an empty string, which matches no
  // expected status.
  std::string status_of(const std::string& id) {
    auto ops = db::list_batch_operations(db_.db(), batch_);
    for (const auto& op : *ops) {
      if (op.id == id) return op.status.text();
    }
    return "";
  }

  // A failing undo_batch is reported here and replaced by a default result, so callers can compare
  // fields without checking for an error. Single operations that fail are not errors at this
  // level; they are counted inside the result.
  UndoResult undo(const LocalRootResolver& resolver = nullptr) {
    auto r = undo_batch(db_.db(), trash_, platform::free_space_for_path, batch_, resolver);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : UndoResult{};
  }

  testing::TestDb db_;
  testing::TempDir dir_;
  fs::path local_;
  // Built from dir_, so it must stay declared after it. The folder is not created here, which lets
  // the upload test prove that undo did not create it either.
  fs::path trash_ = dir_ / "trash";
  db::SyncPair pair_;
  std::string batch_ = new_uuid_v4();
};

// The file is really moved to the trash first, and the path returned by that move is stored with
// the operation. That stored path is what lets undo find the content again.
TEST_F(UndoTest, RestoresALocalDelete) {
  write_file(local_ / "docs" / "a.txt", "kept");
  auto trashed = move_to_trash(trash_, platform::free_space_for_path, local_ / "docs" / "a.txt");
  ASSERT_TRUE(trashed);
  auto op = add("delete", "to_local", "docs/a.txt", "docs/a.txt", "completed", trashed->string());
  ASSERT_TRUE(can_undo_batch(db_.db(), batch_));

  const UndoResult result = undo();
  EXPECT_EQ(result, (UndoResult{batch_, 1, 0, {}}));
  EXPECT_EQ(read_file(local_ / "docs" / "a.txt"), "kept");
  EXPECT_EQ(status_of(op.id), "rolled_back");
  // Compares the whole text, so the field names and their order in the JSON are fixed by this
  // test.
  EXPECT_EQ(result.to_json().dump(),
            R"({"batch_id":")" + batch_ + R"(","operations_reversed":1,"operations_failed":0,"errors":[]})");
  // A second undo skips what was rolled back.
  EXPECT_EQ(undo(), (UndoResult{batch_, 0, 0, {}}));
}

// An update without a trash path has nothing to restore. The batch is not offered for undo, yet a
// direct undo still succeeds as a call and reports 0 reversed and 1 failed. The operation stays
// completed and the current file keeps its content.
TEST_F(UndoTest, AnUpdateWithoutASavedVersionFails) {
  write_file(local_ / "a.txt", "new");
  auto op = add("update", "to_local", "a.txt", "a.txt");
  EXPECT_FALSE(can_undo_batch(db_.db(), batch_));
  EXPECT_EQ(undo(), (UndoResult{batch_, 0, 1, {"a.txt: No previous version available"}}));
  EXPECT_EQ(status_of(op.id), "completed");
  EXPECT_EQ(read_file(local_ / "a.txt"), "new");
}

TEST_F(UndoTest, AnUpdateBringsBackTheVersionAndTrashesTheNewFile) {
  write_file(local_ / "a.txt", "old");
  // The version must be saved before the next write replaces "old". Its path goes into the
  // operation's trash_path, the same field a delete uses.
  auto version = version_file(trash_, platform::free_space_for_path, local_ / "a.txt", pair_.id, "a.txt", 5);
  ASSERT_TRUE(version);
  write_file(local_ / "a.txt", "new");
  add("update", "to_local", "a.txt", "a.txt", "completed", version->string());
  EXPECT_EQ(undo(), (UndoResult{batch_, 1, 0, {}}));
  EXPECT_EQ(read_file(local_ / "a.txt"), "old");
  auto trashed = list_trash(trash_);
  ASSERT_TRUE(trashed);
  // Just one entry is listed, the replaced "new" content, so the saved version does not show up as
  // a trashed file. Undoing an update therefore loses neither content.
  ASSERT_EQ(trashed->size(), 1u);
  EXPECT_EQ(read_file((*trashed)[0].trash_path), "new");
}

// A to_remote operation counts neither as reversed nor as failed, so a batch made only of uploads
// gives 0 and 0 without an error.
TEST_F(UndoTest, UploadsAreNotTouched) {
  write_file(local_ / "up.txt", "x");
  add("create", "to_remote", "up.txt", "up.txt");
  EXPECT_FALSE(can_undo_batch(db_.db(), batch_));
  EXPECT_EQ(undo(), (UndoResult{batch_, 0, 0, {}}));
  EXPECT_TRUE(fs::exists(local_ / "up.txt"));
  EXPECT_FALSE(fs::exists(trash_));
}

// Only down.txt exists on disk. Both operations count as reversed, because the wanted end state is
// that the file is absent, but just one entry reaches the trash.
TEST_F(UndoTest, ADownloadGoesToTheTrashAndOneAlreadyGoneCountsAsReversed) {
  write_file(local_ / "down.txt", "x");
  add("create", "to_local", "down.txt", "down.txt");
  add("create", "to_local", "gone.txt", "gone.txt");
  EXPECT_TRUE(can_undo_batch(db_.db(), batch_));
  EXPECT_EQ(undo(), (UndoResult{batch_, 2, 0, {}}));
  EXPECT_FALSE(fs::exists(local_ / "down.txt"));
  EXPECT_EQ(list_trash(trash_)->size(), 1u);
}

TEST_F(UndoTest, ARenameMovesBackButNeverOverAFileAtTheOldPath) {
  write_file(local_ / "new" / "b.txt", "moved");
  // The source is the old path and the target the new one, so undo moves from target to source.
  // The folder "old" does not exist yet and has to be created on the way.
  add("rename", "to_local", "old/a.txt", "new/b.txt");
  EXPECT_EQ(undo(), (UndoResult{batch_, 1, 0, {}}));
  EXPECT_EQ(read_file(local_ / "old" / "a.txt"), "moved");
  EXPECT_FALSE(fs::exists(local_ / "new" / "b.txt"));

  // A fresh batch id keeps the first rename, already rolled back, out of the second undo's counts.
  batch_ = new_uuid_v4();
  write_file(local_ / "c.txt", "renamed");
  write_file(local_ / "d.txt", "occupant");
  add("rename", "to_local", "d.txt", "c.txt");
  const UndoResult result = undo();
  // Stops the test before errors[0] is read if no error was recorded.
  ASSERT_EQ(result.operations_failed, 1u);
  EXPECT_EQ(result.errors[0], "c.txt: Cannot undo rename: " + (local_ / "d.txt").string() + " already exists");
  EXPECT_EQ(read_file(local_ / "c.txt"), "renamed");
  EXPECT_EQ(read_file(local_ / "d.txt"), "occupant");
}

TEST_F(UndoTest, PathsOutsideThePairFolderAreRefused) {
  // Seen from local_, "../outside.txt" is exactly this file. It really exists, so an undo that
  // followed the path would visibly remove it.
  write_file(dir_ / "outside.txt", "precious");
  add("create", "to_local", "../outside.txt", "../outside.txt");
  EXPECT_EQ(undo(),
            (UndoResult{batch_, 0, 1, {"../outside.txt: Refusing path outside the sync folder: ../outside.txt"}}));
  EXPECT_EQ(read_file(dir_ / "outside.txt"), "precious");
}

TEST_F(UndoTest, TheResolverGivesTheFolderOfASingleFilePair) {
  // A single-file pair's local path names the file; its operations are
  // relative to the folder that holds it.
  write_file(local_ / "only.txt", "x");
  add("create", "to_local", "only.txt", "only.txt");
  const UndoResult result = undo([&](const db::SyncPair&) { return local_; });
  EXPECT_EQ(result, (UndoResult{batch_, 1, 0, {}}));
  EXPECT_FALSE(fs::exists(local_ / "only.txt"));
}

// An id without operations is an error of the whole call. This differs from a batch whose
// operations are all rolled back, which succeeds with zero counts.
TEST_F(UndoTest, AnEmptyBatchFails) {
  auto r = undo_batch(db_.db(), trash_, platform::free_space_for_path, new_uuid_v4(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Empty batch");
  EXPECT_FALSE(can_undo_batch(db_.db(), new_uuid_v4()));
}

}  // namespace
}  // namespace tolvaren::safety
