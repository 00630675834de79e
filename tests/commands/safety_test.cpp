// The safety commands through the command path: undo, the trash and the
// version history, over a real rclone and a real store.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "command_test_support.h"
#include "commands/sync.h"
#include "common/time.h"
#include "db/sync_pairs.h"
#include "test_support/db_fixture.h"
#include "test_support/fake_opener.h"
#include "test_support/log_capture.h"

namespace tolvaren::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CommandApp;
using testing::write_file;

// Every entry below `root`, links not followed: a file as its content, a link
// as "-> target", a folder as "/".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A root that does not exist gives an empty map instead of the exception the iterator would
  // throw, so trees can be compared before and after even when one of them is absent.
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    // Links are tested first because is_directory() follows them: a link to a folder would
    // otherwise be recorded as "/" and its target would be lost from the comparison.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = testing::read_file(it->path());
    }
  }
  return out;
}

// The list and the trash size cover files exactly one folder below the trash root, while the
// version history is summed all the way down. The files are laid out so that the two rules give
// different answers: 12 + 3 bytes for the trash, 3 + 5 for the history, and the 7-byte nested file
// in neither.
TEST(SafetyTrash, ListAndInfoAgreeWithTheDiskAfterASyncTrashedAFile) {
  CommandApp app;
  app.write_local("gone.txt", "twelve bytes");
  // This sync puts the file on both sides. Without it the second sync would see a new local file
  // to upload, not a deletion in the cloud that moves the local copy to the trash.
  ASSERT_TRUE(app.sync());
  app.remove_remote("gone.txt");
  ASSERT_TRUE(app.sync());
  ASSERT_FALSE(fs::exists(app.local_file("gone.txt")));
  // Besides the trashed file: a version directly in the version history and
  // files one level deeper, which the trash list does not descend into.
  const fs::path versions = app.trash_root() / ".tolvaren-versions";
  write_file(versions / "top.txt.20240101000000", "123");
  write_file(versions / app.pair_id() / "deep.txt.20240101000000", "12345");
  write_file(app.trash_root() / "2024-01-01" / "kept" / "nested.txt", "1234567");

  auto listed = app.client().invoke("safety_trash_list");
  ASSERT_TRUE(listed) << listed.error();
  std::uint64_t total = 0;
  std::set<std::string> places;
  for (const auto& item : *listed) {
    EXPECT_EQ(keys_of(item), (std::vector<std::string>{"original_path", "trash_path", "trashed_at", "size"}));
    EXPECT_EQ(item["original_path"], "");
    const fs::path on_disk = item["trash_path"].get<std::string>();
    // trashed_at is the name of the folder that holds the file. That is a date for a trashed file,
    // but ".tolvaren-versions" for a version lying directly in the history folder.
    EXPECT_EQ(on_disk.parent_path(), app.trash_root() / item["trashed_at"].get<std::string>());
    EXPECT_EQ(item["size"], fs::file_size(on_disk));
    total += item["size"].get<std::uint64_t>();
    places.insert(item["trashed_at"].get<std::string>() + "/" + on_disk.filename().string());
  }
  // ASSERT rather than EXPECT, since the checks below presume these two entries. The failure
  // prints the whole list, which shows what was listed wrongly.
  ASSERT_EQ(listed->size(), 2u) << listed->dump();
  EXPECT_TRUE(places.contains(".tolvaren-versions/top.txt.20240101000000"));
  EXPECT_EQ(total, 12u + 3u);

  // Comparing the dumps checks the order of the keys as well as their values. The 15 is the same
  // 12 + 3 that the list adds up to.
  EXPECT_EQ(app.client().invoke("safety_trash_info")->dump(),
            OrderedJson({{"path", app.trash_root().string()}, {"sizeBytes", 15}}).dump());
  // Here the file inside the pair's own subfolder counts too, giving 3 + 5 = 8, although neither
  // the trash list nor the trash size includes it.
  auto history = app.client().invoke("safety_version_history_info");
  ASSERT_TRUE(history);
  EXPECT_EQ(keys_of(*history), (std::vector<std::string>{"path", "sizeBytes"}));
  EXPECT_EQ((*history)["path"], versions.string());
  EXPECT_EQ((*history)["sizeBytes"], 3 + 5);
}

TEST(SafetyTrash, WithoutATrashFolderEverythingIsEmpty) {
  CommandApp app;
  // The rest of the test depends on this: a new CommandApp has no trash folder until something is
  // moved into it.
  ASSERT_FALSE(fs::exists(app.trash_root()));
  EXPECT_EQ(app.client().invoke("safety_trash_list"), OrderedJson::array());
  EXPECT_EQ((*app.client().invoke("safety_trash_info"))["sizeBytes"], 0);
  EXPECT_EQ((*app.client().invoke("safety_version_history_info"))["sizeBytes"], 0);
  EXPECT_FALSE(fs::exists(app.trash_root())) << "looking creates nothing";
}

// A pair that downloaded `new.txt`, planned and applied by the engine.
std::string downloaded_batch(CommandApp& app) {
  app.write_remote("new.txt", "from the cloud");
  auto plan = app.sync();
  // EXPECT instead of ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a string. A failed sync gives an empty id and the caller goes on with
  // it.
  EXPECT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(app.read_local("new.txt"), "from the cloud");
  // Undo asks the application's rclone whether the pair's remote is a file.
  EXPECT_TRUE(ensure_rclone_running(app.sidecar()));
  return plan ? plan->batch_id : "";
}

// Follows one download through its undo: the answer, the local file, the status of the operations,
// the log line, the pause of the watcher and the release of the pair's guard. At the end the same
// batch can no longer be undone.
TEST(SafetyUndo, UndoesADownloadAndMarksItRolledBack) {
  CommandApp app;
  const std::string batch_id = downloaded_batch(app);
  auto& client = app.client();
  EXPECT_EQ(client.invoke("safety_can_undo", {{"batchId", batch_id}}), OrderedJson(true));

  testing::LogCapture logs;
  auto undone = client.invoke("safety_undo_batch", {{"batchId", batch_id}});
  ASSERT_TRUE(undone) << undone.error();
  // The batch holds a single download, hence one operation reversed. Undoing it means that the
  // local file is gone again.
  EXPECT_EQ(undone->dump(), OrderedJson({{"batch_id", batch_id},
                                         {"operations_reversed", 1},
                                         {"operations_failed", 0},
                                         {"errors", OrderedJson::array()}})
                                .dump());
  EXPECT_FALSE(fs::exists(app.local_file("new.txt")));
  for (const auto& op : app.batch(batch_id)) EXPECT_EQ(op.status, "rolled_back");
  EXPECT_TRUE(logs.contains(R"(success action=safety_undo_batch context={"batchId":")" + batch_id +
                            R"(","operationsFailed":0,"operationsReversed":1})"));

  // The watcher does not react to the undo's own moves, and sees the pair
  // again a moment later.
  EXPECT_TRUE(app.watcher().is_suppressed(app.pair_id()));
  // Suppression ends by itself after a while, so the test polls every 20 ms. The 10 s bound turns
  // a suppression that never ends into a failed check below instead of a hanging test.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (app.watcher().is_suppressed(app.pair_id()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(app.watcher().is_suppressed(app.pair_id()));
  EXPECT_EQ(client.invoke("safety_can_undo", {{"batchId", batch_id}}), OrderedJson(false));
  // Undo takes the same per-pair guard as a sync, as the next test shows. If it stayed held, later
  // syncs and undos of this pair would be refused.
  EXPECT_TRUE(app.shared_orchestrator().read()->active_pair_ids().empty()) << "the guard is released";
}

TEST(SafetyUndo, IsRefusedWhileThePairIsSyncing) {
  CommandApp app;
  const std::string batch_id = downloaded_batch(app);
  // Holds the pair as a running sync would. The guard has to live until the end of the test,
  // because destroying it would free the pair and let the undo through.
  auto guard = app.shared_orchestrator().read()->try_begin_pair_sync(app.pair_id());
  ASSERT_TRUE(guard);

  auto undone = app.client().invoke("safety_undo_batch", {{"batchId", batch_id}});
  ASSERT_FALSE(undone);
  EXPECT_EQ(undone.error(), "Sync pair " + app.pair_id() + " is already syncing");
  // The refusal has to come before any effect: the file is still there, the operations keep their
  // status and the watcher was not told to look away.
  EXPECT_EQ(app.read_local("new.txt"), "from the cloud");
  for (const auto& op : app.batch(batch_id)) EXPECT_EQ(op.status, "completed");
  EXPECT_FALSE(app.watcher().is_suppressed(app.pair_id()));
}

// Asking about an unknown id is not an error, just a "no". Undoing it is an error, because no
// operations are found under that id.
TEST(SafetyUndo, AnUnknownBatchCannotBeUndone) {
  CommandApp app;
  EXPECT_EQ(app.client().invoke("safety_can_undo", {{"batchId", "no-such-batch"}}), OrderedJson(false));
  EXPECT_EQ(app.client().invoke("safety_undo_batch", {{"batchId", "no-such-batch"}}).error(), "Empty batch");
}

OrderedJson last_batch(CommandApp& app) {
  auto answer = app.client().invoke("safety_last_batch");
  EXPECT_TRUE(answer) << answer.error();
  // The string "failed" keeps a failed call apart from null, which is the valid answer for
  // "nothing to undo" and which several tests expect.
  return answer ? *answer : OrderedJson("failed");
}

TEST(SafetyLastBatch, IsNoneUntilASyncChangedLocalFiles) {
  CommandApp app;
  EXPECT_EQ(last_batch(app), OrderedJson(nullptr)) << "before any sync";
  app.write_local("mine.txt", "only uploaded");
  ASSERT_TRUE(app.sync());
  EXPECT_EQ(app.read_remote("mine.txt"), "only uploaded");
  EXPECT_EQ(last_batch(app), OrderedJson(nullptr)) << "an upload leaves undo nothing to reverse";
}

TEST(SafetyLastBatch, CountsWhatUndoReversesAndSaysWhenItWasApplied) {
  CommandApp app;
  // Without a saved previous version an update, and so its batch, cannot be undone.
  db::SyncPairUpdate versioned;
  versioned.versioning_enabled = true;
  app.update_pair(versioned);
  app.write_remote("kept.txt", "first");
  app.write_remote("gone.txt", "to be deleted in the cloud");
  app.write_remote("moved.txt", "to be renamed in the cloud");
  // The first sync only sets the scene: it downloads three files, and the local tree taken right
  // after it is the state that the later undo has to bring back.
  auto first = app.sync();
  ASSERT_TRUE(first) << first.error().message();
  const auto before_local = app.local_tree();
  // Two new files give addedCount 2, the removal gives deletedCount 1, and the longer content plus
  // the rename give modifiedCount 2. The upload appears in none of them, so the undo reverses 5
  // operations.
  app.write_remote("new-a.txt", "a");
  app.write_remote("sub/new-b.txt", "b");
  // The new text also differs in length, 14 bytes against 5, so noticing the change need not rest
  // on modification times that lie close together.
  app.write_remote("kept.txt", "second, longer");
  app.remove_remote("gone.txt");
  app.rename_remote("moved.txt", "renamed.txt");
  app.write_local("upload.txt", "counted nowhere: undo leaves the cloud alone");
  // Taken before the sync, so that the batch's time must lie between this moment and now. The
  // timestamp needs fractions of a second for this: cut to whole seconds, it could fall before
  // `started`.
  const auto started = std::chrono::system_clock::now();
  auto plan = app.sync();
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_TRUE(ensure_rclone_running(app.sidecar()));

  const OrderedJson batch = last_batch(app);
  ASSERT_TRUE(batch.is_object()) << batch.dump();
  EXPECT_EQ(keys_of(batch),
            (std::vector<std::string>{"batchId", "timestamp", "addedCount", "deletedCount", "modifiedCount"}));
  EXPECT_EQ(batch["batchId"], plan->batch_id);
  EXPECT_EQ(batch["addedCount"], 2);
  EXPECT_EQ(batch["deletedCount"], 1);
  EXPECT_EQ(batch["modifiedCount"], 2) << "the update and the rename";
  const auto applied = parse_rfc3339(batch["timestamp"].get<std::string>());
  ASSERT_TRUE(applied) << batch.dump();
  EXPECT_GE(*applied, started);
  EXPECT_LE(*applied, std::chrono::system_clock::now());

  // The counts are the undo's own: it reverses exactly that many.
  auto undone = app.client().invoke("safety_undo_batch", {{"batchId", plan->batch_id}});
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ((*undone)["operations_reversed"], 2 + 1 + 2) << undone->dump();
  EXPECT_EQ((*undone)["operations_failed"], 0) << undone->dump();
  auto after_local = app.local_tree();
  // This file was created after `before_local` was taken and the undo leaves it in place, so it is
  // removed from the copy before the trees are compared.
  after_local.erase("upload.txt");
  EXPECT_EQ(after_local, before_local);
  EXPECT_EQ(last_batch(app)["batchId"], first->batch_id) << "the sync before it, which downloaded three files";
}

// Batches already undone are passed over, so repeated undo walks back through the syncs: first the
// second batch, then the first, then null.
TEST(SafetyLastBatch, IsTheNewerOfTwoAndAfterItsUndoTheOneBefore) {
  CommandApp app;
  const std::string first = downloaded_batch(app);
  app.write_remote("second.txt", "later");
  auto second = app.sync();
  ASSERT_TRUE(second) << second.error().message();
  // The checks below tell the batches apart by id and would prove nothing if the two were equal.
  ASSERT_NE(second->batch_id, first);
  EXPECT_EQ(last_batch(app)["batchId"], second->batch_id);

  ASSERT_TRUE(app.client().invoke("safety_undo_batch", {{"batchId", second->batch_id}}));
  EXPECT_FALSE(fs::exists(app.local_file("second.txt")));
  EXPECT_EQ(last_batch(app)["batchId"], first);
  ASSERT_TRUE(app.client().invoke("safety_undo_batch", {{"batchId", first}}));
  EXPECT_EQ(last_batch(app), OrderedJson(nullptr));
}

// A batch that was undone gives way to the one before it, but a newest batch that can no longer be
// undone does not. The answer is then null, even though an older download exists.
TEST(SafetyLastBatch, IsNoneWhenTheLastSyncCanNoLongerBeUndone) {
  CommandApp app;
  downloaded_batch(app);
  app.remove_remote("new.txt");
  auto deleting = app.sync();
  ASSERT_TRUE(deleting) << deleting.error().message();
  ASSERT_FALSE(fs::exists(app.local_file("new.txt")));
  EXPECT_EQ(last_batch(app)["batchId"], deleting->batch_id);
  // The user emptied the trash: the delete can no longer be taken back, and
  // undoing the download before it would only look like undoing the last sync.
  fs::remove_all(app.trash_root());
  EXPECT_EQ(app.client().invoke("safety_can_undo", {{"batchId", deleting->batch_id}}), OrderedJson(false));
  EXPECT_EQ(last_batch(app), OrderedJson(nullptr));
}

// Sets up a trash with one real file and one link to a file outside, and a pair folder with one
// occupied name and one link to a folder outside. The tests restore from the first into the second
// and compare the trees.
class SafetyTrashRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written first because it brings the dated folder into being. create_symlink() does not
    // create missing parents and would throw two lines further on.
    write_file(trashed_, "trashed");
    write_file(outside_ / "secret.txt", "secret");
    fs::create_symlink(outside_ / "secret.txt", app_.trash_root() / "2024-01-01" / "link.txt");
    fs::create_symlink(outside_.path(), app_.local_root() / "escape");
    write_file(app_.local_file("taken.txt"), "mine");
  }
  // The trees a restore may touch, to show that a refusal moved nothing.
  std::vector<std::map<std::string, std::string>> trees() const {
    // Links are recorded by their target and not entered, so the outside folder needs a snapshot
    // of its own. Otherwise a file written through `escape` would go unnoticed.
    return {snapshot(app_.trash_root()), snapshot(app_.local_root()), snapshot(outside_.path())};
  }
  commands::CommandResult restore(const fs::path& from, const fs::path& to) {
    return app_.client().invoke("safety_trash_restore", {{"trashPath", from.string()}, {"originalPath", to.string()}});
  }

  CommandApp app_;
  testing::TempDir outside_{"tolvaren-outside"};
  // Initialised from app_, so it must stay declared below it: members are initialised in the order
  // of their declaration.
  fs::path trashed_ = app_.trash_root() / "2024-01-01" / "report.txt";
};

// The folder "sub" does not exist beforehand, so a restore also creates the missing parents of its
// target.
TEST_F(SafetyTrashRestore, MovesATrashedFileBackIntoThePair) {
  ASSERT_EQ(restore(trashed_, app_.local_file("sub/report.txt")), OrderedJson(nullptr));
  EXPECT_EQ(app_.read_local("sub/report.txt"), "trashed");
  EXPECT_FALSE(fs::exists(trashed_));
}

TEST_F(SafetyTrashRestore, RefusesWhatLeavesTheTrashOrThePairAndNeverReplaces) {
  const fs::path day = app_.trash_root() / "2024-01-01";
  // From the dated folder up to "/" and down to the secret: it names a file that exists.
  fs::path climbing = day;
  // The first element of an absolute path is "/", which the loop skips, and each remaining one
  // adds a "..". For /a/b/c that makes /a/b/c/../../.., which resolves to "/".
  for (auto part = ++day.begin(); part != day.end(); ++part) climbing /= "..";
  const fs::path dotted = climbing / outside_.path().relative_path() / "secret.txt";
  // Makes sure that the refusal is due to the path itself and not to a file that cannot be found.
  ASSERT_TRUE(fs::exists(dotted));
  // Each `error` is just the start of the expected message, as the path follows it. The pair's own
  // folder counts as inside the pair and is refused for existing already, not for lying outside.
  const struct {
    const char* name;
    fs::path from;
    fs::path to;
    std::string error;
  } cases[] = {
      {"a trash path with ..", dotted, app_.local_file("a.txt"), "Refusing a path outside the trash: "},
      {"a trash path outside the trash", outside_ / "secret.txt", app_.local_file("a.txt"),
       "Refusing a path outside the trash: "},
      {"a symbolic link in the trash", day / "link.txt", app_.local_file("a.txt"),
       "Refusing a path outside the trash: "},
      {"a folder of the trash", day, app_.local_file("a.txt"), "Not a file in the trash: "},
      {"a target outside every pair", trashed_, outside_ / "new.txt",
       "Refusing to restore outside every sync folder: "},
      {"a target with ..", trashed_, app_.local_root() / ".." / "new.txt",
       "Refusing to restore outside every sync folder: "},
      {"a target through a link out of the pair", trashed_, app_.local_root() / "escape" / "new.txt",
       "Refusing to restore outside every sync folder: "},
      {"the pair's folder itself", trashed_, app_.local_root(), "A file already exists at "},
      {"a relative target", trashed_, "report.txt", "Refusing to restore outside every sync folder: "},
      {"an occupied target", trashed_, app_.local_file("taken.txt"), "A file already exists at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = trees();
    auto restored = restore(c.from, c.to);
    // Stops at the first restore wrongly accepted. Most cases share the same trashed file, and
    // once it had been moved the later ones would fail for the wrong reason.
    ASSERT_FALSE(restored);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(restored.error().rfind(c.error, 0), 0u) << restored.error();
    EXPECT_EQ(trees(), before);
  }
  EXPECT_EQ(testing::read_file(outside_ / "secret.txt"), "secret");
  EXPECT_EQ(app_.read_local("taken.txt"), "mine");
}

// The local path of this pair is a file, not a folder, so the permitted target is that very path
// and not something below it. It does not exist yet, which is why the restore is not refused as
// occupied.
TEST_F(SafetyTrashRestore, ASingleFilePairsFileGoesBackToThePairsPath) {
  const fs::path file = app_.work_dir() / "single" / "notes.txt";
  fs::create_directories(file.parent_path());
  auto pair = testing::sample_pair(app_.account().id, file.string(), app_.remote_fs() + "Sync/notes.txt");
  pair.id = "single-file-pair";
  ASSERT_TRUE(db::insert_sync_pair(app_.db(), pair));
  ASSERT_EQ(restore(trashed_, file), OrderedJson(nullptr));
  EXPECT_EQ(testing::read_file(file), "trashed");
}

// The missing source has to be noticed before the target's parents are created, or a failed
// restore would leave "new/dir" behind in the pair and in the way of the next sync.
TEST_F(SafetyTrashRestore, AMissingTrashFileIsNotFoundAndMakesNoFolders) {
  const fs::path missing = app_.trash_root() / "2024-01-01" / "missing.txt";
  EXPECT_EQ(restore(missing, app_.local_file("new/dir/missing.txt")).error(),
            "Trash path not found: " + missing.string());
  EXPECT_FALSE(fs::exists(app_.local_file("new")));
}

TEST(SafetyOpenFolder, CreatesTheFolderAndHandsItToTheOpenerAsItsOnlyArgument) {
  CommandApp app;
  testing::FakeOpener opener;
  ASSERT_FALSE(fs::exists(app.trash_root()));
  EXPECT_EQ(app.client().invoke("safety_open_trash_folder"), OrderedJson(nullptr));
  EXPECT_EQ(app.client().invoke("safety_open_version_history_folder"), OrderedJson(nullptr));
  // Checking the inner folder covers both, since it lies inside the trash root, which did not
  // exist at the start.
  EXPECT_TRUE(fs::is_directory(app.trash_root() / ".tolvaren-versions"));
  // Each inner list holds the arguments of one run, in the order of the calls. The path must
  // arrive whole, as a single argument.
  EXPECT_EQ(opener.calls(), (std::vector<std::vector<std::string>>{
                                {app.trash_root().string()}, {(app.trash_root() / ".tolvaren-versions").string()}}));
}

// A non-zero exit code of the opener becomes the command's error, with the folder and the code in
// the text, and the same message goes to the log.
TEST(SafetyOpenFolder, AFailingOpenerIsTheAnswer) {
  CommandApp app;
  testing::FakeOpener opener;
  opener.set_exit_code(4);
  testing::LogCapture logs;
  const auto opened = app.client().invoke("safety_open_trash_folder");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "xdg-open could not open " + app.trash_root().string() + ": exit code: 4");
  EXPECT_TRUE(logs.contains("error action=safety_open_trash_folder error=xdg-open could not open "));
}

}  // namespace
}  // namespace tolvaren::commands
