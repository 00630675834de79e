// The sync pair commands through the dispatcher, and the file watcher they
// drive, over real folders, real inotify and the real debounce times.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "command_test_support.h"
#include "db/file_metadata.h"
#include "db/settings.h"
#include "test_support/db_fixture.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace tolvaren::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CommandApp;

// The platform holds a change 5 s and looks every 5 s: an entry comes 5-10 s
// after the change. Waiting this long shows both the entry and any extra.
constexpr auto kSeenWithin = 12s;

// A record with 11 fields that sync_pair_create accepts, provided `local` is an existing folder.
// The conflict resolution, interval, transfer and versioning fields are left out on purpose of the
// tests that look at their defaults, and `maxDeletionGuard` is negative so that a clamped value
// would show.
Json pair_record(const CommandApp& app, const std::string& id, const fs::path& local, const std::string& remote,
                 bool active = true) {
  return Json{{"id", id},
              {"accountId", app.account().id},
              {"localPath", local.string()},
              {"remotePath", remote},
              {"syncMode", "bidirectional"},
              {"deletionPolicy", "trash"},
              {"changeDetection", "fast"},
              {"isActive", active},
              {"maxDeletionGuard", -3},
              {"createdAt", "2026-01-01T00:00:00+00:00"},
              {"updatedAt", "2026-01-01T00:00:00+00:00"}};
}

// Turns the activity entries of one category into lines such as "p-new Sync mapping added | Cloud
// path: ...", so that pair, title and detail are compared at once. Entries of the category must
// have a pair id and a detail, as both are dereferenced. Callers take back() as the newest entry,
// which relies on activity() listing the oldest first.
std::vector<std::string> entries_of(CommandApp& app, const std::string& category) {
  std::vector<std::string> out;
  for (const auto& entry : activity(app)) {
    if (entry.category == category) out.push_back(*entry.sync_pair_id + " " + entry.title + " | " + *entry.detail);
  }
  return out;
}

// Waits until `count` entries of the category are there, then the rest of
// `kSeenWithin` from `since`, so that a late or doubled entry would show too.
std::vector<std::string> settle(CommandApp& app, std::size_t count, std::chrono::steady_clock::time_point since) {
  // `count` is measured against the category's whole history, not just what came after `since`. A
  // second round in the same test therefore has to add the entries it already had.
  while (entries_of(app, "file_change").size() < count && std::chrono::steady_clock::now() < since + kSeenWithin) {
    std::this_thread::sleep_for(100ms);
  }
  // Reaching `count` early doesn't shorten the call: it still lasts until `since` + 12 s. If that
  // time has passed, the sleep returns at once.
  std::this_thread::sleep_until(since + kSeenWithin);
  return entries_of(app, "file_change");
}

TEST(SyncPairCommands, CreateListAndDeleteAnswerWriteAndAnnounceExactly) {
  CommandApp app;
  auto& client = app.client();
  testing::LogCapture log;
  const fs::path folder = app.work_dir() / "photos";
  // The folder must exist before the command runs, since a missing local folder is refused.
  fs::create_directories(folder);

  auto created = client.invoke("sync_pair_create", {{"pair", pair_record(app, "p-new", folder, "work:Docs/Reports")}});
  ASSERT_TRUE(created) << created.error();
  // The answer is the complete stored record, 21 fields in this order, although 11 were sent. The
  // other ten are filled in by the command.
  EXPECT_EQ(keys_of(*created), (std::vector<std::string>{"id",
                                                         "accountId",
                                                         "localPath",
                                                         "remotePath",
                                                         "syncMode",
                                                         "deletionPolicy",
                                                         "changeDetection",
                                                         "isActive",
                                                         "maxDeletionGuard",
                                                         "conflictResolution",
                                                         "syncIntervalSeconds",
                                                         "performanceProfile",
                                                         "customTransfers",
                                                         "customCheckers",
                                                         "customTpsLimit",
                                                         "customBwLimit",
                                                         "customBufferSize",
                                                         "versioningEnabled",
                                                         "versioningMaxVersions",
                                                         "createdAt",
                                                         "updatedAt"}));
  EXPECT_EQ((*created)["conflictResolution"], "newest");
  EXPECT_EQ((*created)["syncIntervalSeconds"], 0);
  EXPECT_EQ((*created)["versioningMaxVersions"], 5);
  // Comes back as sent: a negative guard is neither clamped nor refused.
  EXPECT_EQ((*created)["maxDeletionGuard"], -3);
  EXPECT_TRUE((*created)["customTransfers"].is_null());
  EXPECT_TRUE(log.contains("Started watching: " + folder.string()));
  // The entry leaves out the remote's name: "work:Docs/Reports" is shown as "Docs/Reports".
  EXPECT_EQ(entries_of(app, "sync"), (std::vector<std::string>{"p-new Sync mapping added | Cloud path: "
                                                               "Docs/Reports\nLocal path: " +
                                                               folder.string()}));
  EXPECT_EQ(client.events_named("activity:changed"), (std::vector<Json>{Json{{"source", "sync_pair_create"}}}));

  // The same local and remote path again: the store's constraint, nothing else.
  auto twice = client.invoke("sync_pair_create", {{"pair", pair_record(app, "p-other", folder, "work:Docs/Reports")}});
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("UNIQUE constraint failed"), std::string::npos) << twice.error();
  // The refused create must leave no trace, so the entry and event counts stay where the first
  // create put them.
  EXPECT_EQ(entries_of(app, "sync").size(), 1u);
  EXPECT_EQ(client.events_named("activity:changed").size(), 1u);

  // Inactive: stored and announced, not watched.
  const fs::path idle = app.work_dir() / "idle";
  fs::create_directories(idle);
  ASSERT_TRUE(client.invoke("sync_pair_create", {{"pair", pair_record(app, "p-idle", idle, "work:plain", false)}}));
  EXPECT_FALSE(log.contains("Started watching: " + idle.string()));
  EXPECT_EQ(entries_of(app, "sync").back(),
            "p-idle Sync mapping added | Cloud path: plain\nLocal path: " + idle.string());

  auto listed = client.invoke("sync_pair_list", {{"accountId", app.account().id}});
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const auto& pair : *listed) ids.push_back(pair["id"]);
  EXPECT_EQ(ids.size(), 3u);  // the fixture's pair and the two new ones
  // An unknown account is an empty list, not an error.
  EXPECT_EQ(client.invoke("sync_pair_list", {{"accountId", "nobody"}}), OrderedJson::array());

  // An unknown id: null, no entry, no event, and still the success line.
  EXPECT_EQ(client.invoke("sync_pair_delete", {{"id", "missing"}}), OrderedJson(nullptr));
  // Two entries by now, from creating p-new and p-idle; the refused and the unknown pair added
  // none.
  EXPECT_EQ(entries_of(app, "sync").size(), 2u);
  EXPECT_EQ(client.events_named("activity:changed").size(), 2u);
  EXPECT_TRUE(log.contains(R"(success action=sync_pair_delete context={"pairId":"missing"})"));

  EXPECT_EQ(client.invoke("sync_pair_delete", {{"id", "p-new"}}), OrderedJson(nullptr));
  EXPECT_TRUE(log.contains("Stopped watching: " + folder.string()));
  // The caller passes just the id, yet the entry names both folders, so they have to be read
  // before the row is deleted.
  EXPECT_EQ(entries_of(app, "sync").back(),
            "p-new Sync mapping removed | Cloud path: Docs/Reports\nLocal path: " + folder.string());
  EXPECT_EQ(client.events_named("activity:changed").back(), (Json{{"source", "sync_pair_delete"}}));
  // p-new was the one watched folder here: p-idle is inactive, and the fixture's own pair isn't
  // watched until a test asks for it.
  EXPECT_EQ(app.watcher().watched_folder_count(), 0u);
}

TEST(SyncPairCommands, DeletingAPairThatIsSyncingIsRefusedAndKeepsIt) {
  CommandApp app;
  {
    // Takes the same reservation a running sync holds, without running one. It lasts until `guard`
    // goes out of scope at the end of this block, so the refusal has to be checked inside it.
    auto guard = app.shared_orchestrator().read()->try_begin_pair_sync(app.pair_id());
    ASSERT_TRUE(guard);
    auto answer = app.client().invoke("sync_pair_delete", {{"id", app.pair_id()}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Sync pair " + app.pair_id() + " is already syncing");
    // The `*` unwraps the call's result; what is left is an optional that is empty when the pair
    // has no row.
    EXPECT_TRUE(*db::get_sync_pair(app.db(), app.pair_id()));
    EXPECT_TRUE(app.client().events().empty());
  }
  // The same request succeeds once the guard is gone, so the reservation was the reason for the
  // refusal.
  ASSERT_EQ(app.client().invoke("sync_pair_delete", {{"id", app.pair_id()}}), OrderedJson(nullptr));
  EXPECT_FALSE(*db::get_sync_pair(app.db(), app.pair_id()));
  // Deleting reserves the pair as well. A reservation left behind would keep an id in the active
  // list after its pair is gone.
  EXPECT_TRUE(app.shared_orchestrator().read()->active_pair_ids().empty()) << "the removal's reservation is released";
}

// A run that goes on after the pair's folders changed writes baseline rows of
// the old folders, and the next plan then deletes those files from the new
// ones: a folder change waits until the run has ended.
TEST(SyncPairCommands, FoldersCannotChangeWhileThePairSyncs) {
  CommandApp app;
  auto& client = app.client();
  // Keeps the run going while the updates below are tried; a fast transfer could end first and let
  // them through.
  slow_transfers(app);
  app.write_local("big.bin", std::string(256 * 1024, 'x'));
  // A second file, so that the plan after the move has two files to fetch.
  app.write_local("small.txt", "s");
  const fs::path moved = app.work_dir() / "moved";
  fs::create_directories(moved);
  // Reads the row anew on each call. The first `*` unwraps the result and the second the optional,
  // so the pair must exist.
  const auto stored = [&] { return **db::get_sync_pair(app.db(), app.pair_id()); };
  const db::SyncPair before = stored();
  auto plan = client.invoke("sync_start", {{"pairId", app.pair_id()}});
  ASSERT_TRUE(plan) << plan.error();

  ASSERT_EQ(client.invoke("sync_execute", {{"batchId", (*plan)["batchId"]}}), OrderedJson(nullptr));
  // sync_execute answers before its task holds the pair. Without this wait the first folder change
  // could arrive early and be accepted.
  ASSERT_TRUE(wait_for_active_pairs(client, OrderedJson::array({app.pair_id()}))) << "the run never took the pair";
  // The local folder alone, the remote folder alone, and a folder together with a harmless option.
  // The third shows that an update is refused as a whole and not applied in part.
  for (const Json& change : {Json{{"localPath", moved.string()}}, Json{{"remotePath", before.remote_path + "/moved"}},
                             Json{{"syncMode", "one_way"}, {"localPath", moved.string()}}}) {
    SCOPED_TRACE(change.dump());
    auto answer = client.invoke("sync_pair_update", {{"id", app.pair_id()}, {"updates", change}});
    ASSERT_FALSE(answer) << "accepted while the pair syncs";
    EXPECT_EQ(answer.error(),
              "Sync pair " + app.pair_id() + " is syncing: its folders can be changed once the sync has finished");
  }
  // Options that leave the folders alone still change meanwhile.
  EXPECT_EQ(client.invoke("sync_pair_update", {{"id", app.pair_id()}, {"updates", {{"syncIntervalSeconds", 300}}}}),
            OrderedJson(nullptr));
  const db::SyncPair during = stored();
  EXPECT_EQ(during.local_path, before.local_path);
  EXPECT_EQ(during.remote_path, before.remote_path);
  // The mode sent along with a refused folder must not have been stored either.
  EXPECT_EQ(during.sync_mode, before.sync_mode);
  EXPECT_EQ(during.sync_interval_seconds, 300);
  // The event and the release of the pair are waited for separately, so the test doesn't depend on
  // which of them comes first.
  ASSERT_TRUE(client.wait_for_event("sync:complete"));

  // Once the run is over the change goes through, and the new folder's first
  // plan fetches both files rather than deleting them.
  ASSERT_TRUE(wait_for_active_pairs(client, OrderedJson::array())) << "the run never released the pair";
  ASSERT_EQ(client.invoke("sync_pair_update", {{"id", app.pair_id()}, {"updates", {{"localPath", moved.string()}}}}),
            OrderedJson(nullptr));
  auto next = client.invoke("sync_start", {{"pairId", app.pair_id()}});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["totalDeletes"], 0);
  // big.bin and small.txt are in the cloud and the new folder is empty, so both are creates. Read
  // against the old baseline they would look like two local deletions.
  EXPECT_EQ((*next)["totalCreates"], 2);
  EXPECT_TRUE(app.shared_orchestrator().read()->active_pair_ids().empty()) << "the change's reservation is released";
}

TEST(SyncPairCommands, RecordsAreReadStrictlyBeforeTheCommandRuns) {
  CommandApp app;
  auto& client = app.client();
  // This folder is never created. If a record got past the reading step, the folder check would
  // answer with another text and the prefix check below would notice.
  const fs::path folder = app.work_dir() / "strict";
  // `change` spoils an otherwise valid record. An empty `error` means that just the prefix of the
  // answer is checked, not its full wording.
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string error;
  };
  const std::string prefix = "invalid args `pair` for command `sync_pair_create`: ";
  // With both id and accountId gone, the answer names id alone: reading stops at the first missing
  // field. A fraction in a whole-number field and an explicit null are refused rather than rounded
  // or replaced by a default.
  const std::vector<Case> cases{
      {"no createdAt", [](Json& r) { r.erase("createdAt"); }, prefix + "missing field `createdAt`"},
      {"no id nor account", [](Json& r) { r.erase("id"), r.erase("accountId"); }, prefix + "missing field `id`"},
      {"fraction", [](Json& r) { r["maxDeletionGuard"] = 1.5; }, ""},
      {"null policy", [](Json& r) { r["conflictResolution"] = nullptr; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = pair_record(app, "p-strict", folder, "r:");
    c.change(record);
    auto answer = client.invoke("sync_pair_create", {{"pair", record}});
    ASSERT_FALSE(answer);
    if (!c.error.empty()) {
      EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_TRUE(answer.error().starts_with(prefix)) << answer.error();
  }
  Json record = pair_record(app, "p-strict", folder, "r:");
  std::string text = Json{{"pair", record}}.dump();
  // A JSON object can't hold the same key twice, so the second id is put into the text itself. The
  // search includes the opening quote and so doesn't stop at "accountId". The result reads
  // "id":"first","id":"p-strict".
  text.insert(text.find("\"id\""), R"("id":"first",)");
  EXPECT_EQ(client.invoke_text("sync_pair_create", text).error(), prefix + "duplicate field `id`");
  // An argument missing from the call gets a different text from a field missing inside the
  // record.
  EXPECT_EQ(client.invoke("sync_pair_delete", Json::object()).error(),
            "command sync_pair_delete missing required key id");
  EXPECT_TRUE(entries_of(app, "sync").empty());
}

// Folders and choices a pair must not be stored with, each refused by both
// create and update with a text that says what to change; nothing is stored.
TEST(SyncPairCommands, FoldersAndChoicesTheEngineCannotActOnAreRefused) {
  CommandApp app;
  auto& client = app.client();
  const fs::path work = app.work_dir();
  fs::create_directories(work / "docs");
  // Made for real, so that the refusal of this path comes from lying inside the data folder and
  // not from being missing.
  fs::create_directories(app.store().folder() / ".tolvaren-trash" / "2026-01-01");
  std::ofstream(work / "file.txt") << "x";
  // A link whose own path looks harmless but leads to the root: the check has to follow links and
  // not just compare the text.
  fs::create_directory_symlink("/", work / "to-root");
  const std::string w = work.string();
  const std::string data = app.store().folder().string();
  // One field replaced in a valid record, and the exact text that both create and update must
  // answer with.
  struct Case {
    std::string key;
    Json value;
    std::string error;
  };
  // The three spellings of docs (trailing slash, doubled slash, dot segment) name a folder that
  // exists, and are refused with the normal form in the text instead of being rewritten silently.
  // On the remote side a name must come before the colon, and dot segments and stray slashes are
  // refused. The choices are matched by exact case: "Safe" fails although "safe" is on the list.
  const std::vector<Case> cases{
      {"localPath", "", "Local folder must be an absolute path: ''"},
      {"localPath", "docs", "Local folder must be an absolute path: 'docs'"},
      {"localPath", "/", "Local folder must not be the root folder '/'"},
      {"localPath", w + "/to-root", "Local folder must not be the root folder '/'"},
      {"localPath", w + "/docs/",
       "Local folder must be written in normal form, '" + w + "/docs' instead of '" + w + "/docs/'"},
      {"localPath", w + "//docs",
       "Local folder must be written in normal form, '" + w + "/docs' instead of '" + w + "//docs'"},
      {"localPath", w + "/./docs",
       "Local folder must be written in normal form, '" + w + "/docs' instead of '" + w + "/./docs'"},
      {"localPath", w + "/missing", "Local folder does not exist or is not a folder: '" + w + "/missing'"},
      {"localPath", w + "/file.txt", "Local folder does not exist or is not a folder: '" + w + "/file.txt'"},
      {"localPath", data, "Local folder must not be the application's data folder or inside it: '" + data + "'"},
      {"localPath", data + "/.tolvaren-trash/2026-01-01",
       "Local folder must not be the application's data folder or inside it: '" + data +
           "/.tolvaren-trash/2026-01-01'"},
      {"remotePath", "Docs", "Remote path must start with the remote's name and a colon, as in 'remote:folder'"},
      {"remotePath", ":Docs", "Remote path must start with the remote's name and a colon, as in 'remote:folder'"},
      {"remotePath", "work:Docs/../../etc", "Remote path must not contain a '..' segment"},
      {"remotePath", "work:..", "Remote path must not contain a '..' segment"},
      {"remotePath", "work:./Docs", "Remote path must not contain a '.' segment"},
      {"remotePath", "work:/Docs", "Remote path must not have a leading, trailing or doubled '/' in its folder"},
      {"remotePath", "work:Docs//x", "Remote path must not have a leading, trailing or doubled '/' in its folder"},
      {"syncMode", "mirror",
       "Unknown sync mode 'mirror': use one of bidirectional, push, push-only, pull, pull-only, one_way"},
      {"changeDetection", "Safe", "Unknown change detection 'Safe': use one of safe, fast, mtime"},
      {"conflictResolution", "ask",
       "Unknown conflict resolution 'ask': use one of newest, local, keep_local, local-priority, remote, keep_remote, "
       "remote-priority, manual, newer"},
  };
  // The whole row is kept for comparison, so a field written by a refused update would show at the
  // end, whichever it is.
  const auto stored_before = *db::get_sync_pair(app.db(), app.pair_id());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value.dump());
    // The rest of the record is valid, with an existing local folder, so a refusal can be put down
    // to the one field that is replaced.
    Json record = pair_record(app, "p-bad", work / "docs", "work:Docs");
    record[c.key] = c.value;
    auto created = client.invoke("sync_pair_create", {{"pair", record}});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), c.error);
    // The same value sent to the fixture's existing pair: update must not be a way around the
    // checks of create.
    auto updated = client.invoke("sync_pair_update", {{"id", app.pair_id()}, {"updates", {{c.key, c.value}}}});
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), c.error);
  }
  EXPECT_FALSE(*db::get_sync_pair(app.db(), "p-bad"));
  EXPECT_EQ(*db::get_sync_pair(app.db(), app.pair_id()), stored_before);
  EXPECT_TRUE(entries_of(app, "sync").empty());
  EXPECT_TRUE(client.events().empty());

  // What the page and the command line write is taken.
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"syncMode", "one_way"},
                                                        {"syncMode", "pull-only"},
                                                        {"changeDetection", "mtime"},
                                                        {"conflictResolution", "newer"},
                                                        {"remotePath", "work:"},
                                                        {"remotePath", "work:Docs/Sub folder"}}) {
    // The updates pile up on one pair, so a value must be accepted whatever the earlier ones left
    // behind. "work:" with no folder after it is allowed, and so is a space in a folder name.
    SCOPED_TRACE(key + " " + value);
    EXPECT_EQ(client.invoke("sync_pair_update", {{"id", app.pair_id()}, {"updates", {{key, value}}}}),
              OrderedJson(nullptr));
  }
}

// A pair stored with its password in the remote path (as earlier versions
// took it) keeps the password out of every activity entry and of logs.db.
TEST(SyncPairCommands, APasswordInAStoredRemotePathIsNotWrittenToTheActivityLog) {
  CommandApp app;
  auto& client = app.client();
  testing::LogCapture log;
  const fs::path folder = app.work_dir() / "backup";
  fs::create_directories(folder);
  // Inserted straight into the database, because create refuses a remote path that has no name
  // before its first colon.
  auto pair = testing::sample_pair(app.account().id, folder.string(), ":sftp,host=h,user=me,pass=hunter2:Docs");
  pair.id = "p-secret";
  ASSERT_TRUE(db::insert_sync_pair(app.db(), pair));

  // Changes the mode alone, so the stored remote path stays in place and is what both entries have
  // to show.
  ASSERT_EQ(client.invoke("sync_pair_update", {{"id", "p-secret"}, {"updates", {{"syncMode", "push"}}}}),
            OrderedJson(nullptr));
  ASSERT_EQ(client.invoke("sync_pair_delete", {{"id", "p-secret"}}), OrderedJson(nullptr));

  // The leading colon is dropped and just the password's value is replaced; host, user and folder
  // stay readable.
  const std::string shown = "sftp,host=h,user=me,pass=<redacted>:Docs";
  EXPECT_EQ(entries_of(app, "sync"),
            (std::vector<std::string>{
                "p-secret Sync options updated | Path: " + shown +
                    "\nChanged 1 option(s)\nMode: " + std::string(pair.sync_mode.text()) + " \u2192 push",
                "p-secret Sync mapping removed | Cloud path: " + shown + "\nLocal path: " + folder.string()}));
  // With write-ahead logging, SQLite keeps recent writes in the "-wal" file until a checkpoint
  // moves them. Searching logs.db alone could miss them, and the side file may not exist, hence
  // the check for it.
  for (const fs::path& file : {app.db().logs_db_path(), fs::path(app.db().logs_db_path().string() + "-wal")}) {
    if (fs::exists(file)) {
      EXPECT_EQ(testing::read_file(file).find("hunter2"), std::string::npos) << file;
    }
  }
  EXPECT_FALSE(log.contains("hunter2"));
}

TEST(SyncPairCommands, UpdateListsWhatChangedAndKeepsTheWatcherInStep) {
  CommandApp app;
  auto& client = app.client();
  testing::LogCapture log;
  const fs::path folder = app.work_dir() / "docs";
  fs::create_directories(folder);
  Json record = pair_record(app, "p-up", folder, "work:Docs");
  // Gives the pair a transfer count of its own, so that clearing it later has an old value to
  // show.
  record["customTransfers"] = 4;
  ASSERT_TRUE(client.invoke("sync_pair_create", {{"pair", record}}));
  const auto events_before = client.events_named("activity:changed").size();

  // Nothing visible: stored, no entry, no event.
  for (const Json& quiet : {Json::object(), Json{{"versioningEnabled", true}}, Json{{"syncMode", "bidirectional"}},
                            Json{{"remotePath", "home:Docs"}}, Json{{"syncIntervalSeconds", -5}}}) {
    // These updates are accepted but change nothing an entry would show. "home:Docs" differs from
    // "work:Docs" just in the remote's name, which entries leave out, and an interval of -5 is
    // treated like the 0 stored before it.
    EXPECT_EQ(client.invoke("sync_pair_update", {{"id", "p-up"}, {"updates", quiet}}), OrderedJson(nullptr));
  }
  // The one entry is from the creation above.
  EXPECT_EQ(entries_of(app, "sync").size(), 1u);
  EXPECT_EQ(client.events_named("activity:changed").size(), events_before);

  // Three changes in one call give one entry, which counts them and lists mode, status and
  // transfers. The null clears the pair's own transfer count, shown as going from 4 to "Global".
  ASSERT_EQ(client.invoke("sync_pair_update",
                          {{"id", "p-up"},
                           {"updates", {{"syncMode", "one_way"}, {"customTransfers", nullptr}, {"isActive", false}}}}),
            OrderedJson(nullptr));
  EXPECT_EQ(entries_of(app, "sync").back(),
            "p-up Sync options updated | Path: Docs\nChanged 3 option(s)\nMode: bidirectional \u2192 one_way\n"
            "Status: Enabled \u2192 Paused\nTransfers: 4 \u2192 Global");
  EXPECT_EQ(client.events_named("activity:changed").back(), (Json{{"source", "sync_pair_update"}}));
  EXPECT_TRUE(log.contains("Stopped watching: " + folder.string()));
  // Switching the pair off has to stop the watch within the same command, as nothing waits here.
  EXPECT_EQ(app.watcher().watched_folder_count(), 0u);

  // A new folder on a paused pair is not watched until the pair is switched on.
  const fs::path moved = app.work_dir() / "moved";
  fs::create_directories(moved);
  ASSERT_TRUE(client.invoke("sync_pair_update", {{"id", "p-up"}, {"updates", {{"localPath", moved.string()}}}}));
  EXPECT_EQ(app.watcher().watched_folder_count(), 0u);
  ASSERT_TRUE(client.invoke("sync_pair_update", {{"id", "p-up"}, {"updates", {{"isActive", true}}}}));
  // The watch starts on the new folder though this update carried just `isActive`, so the path
  // must come from the stored pair and not from the one watched before.
  EXPECT_TRUE(log.contains("Started watching: " + moved.string()));

  // Update reports an unknown id as an error, whereas delete answers null for one.
  EXPECT_EQ(client.invoke("sync_pair_update", {{"id", "nope"}, {"updates", {{"isActive", true}}}}).error(),
            "Not found: SyncPair nope");
}

// A pair moved to a new, empty folder must not read the old baseline as
// "every file was deleted here" and delete them in the cloud.
TEST(SyncPairCommands, ANewLocalFolderIsFirstSyncedWithoutTheOldBaseline) {
  CommandApp app;
  auto& client = app.client();
  app.write_local("keep/a.txt", "a");
  app.write_local("b.txt", "b");
  ASSERT_TRUE(app.sync());
  // Makes sure there is a baseline to lose; otherwise the check for an empty one below would prove
  // nothing.
  ASSERT_FALSE(app.baseline().empty());

  const fs::path empty = app.work_dir() / "new-empty";
  fs::create_directories(empty);
  ASSERT_EQ(client.invoke("sync_pair_update", {{"id", app.pair_id()}, {"updates", {{"localPath", empty.string()}}}}),
            OrderedJson(nullptr));
  // Checked before planning: the folder change itself clears the baseline, not the next plan.
  EXPECT_TRUE(app.baseline().empty());
  auto plan = client.invoke("sync_start", {{"pairId", app.pair_id()}});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ((*plan)["totalDeletes"], 0);
  // keep/a.txt and b.txt are in the cloud and not in the new folder, so they are fetched. With the
  // old baseline still there, the same state would have meant two deletes.
  EXPECT_EQ((*plan)["totalCreates"], 2);
}

TEST(PairWatching, LocalChangesBecomeOneEntryEachForTheRightPair) {
  CommandApp app;
  auto& client = app.client();
  testing::LogCapture log;
  const fs::path f = app.work_dir() / "F";
  // These folders and the two files below exist before the watch starts, so they produce no
  // entries of their own.
  fs::create_directories(f / "sub");
  fs::create_directories(f / ".git");
  fs::create_directories(app.work_dir() / "F2");
  testing::write_file(f / "old.txt", "x");
  testing::write_file(f / "moving.txt", "x");
  ASSERT_TRUE(client.invoke("sync_pair_create", {{"pair", pair_record(app, "pF", f, "r:F")}}));
  // sub lies inside the folder of pF, so a change there must go to the inner pair alone. F2 beside
  // F checks that folders are compared by whole path parts: "F2/y.txt" begins with the letter F
  // but isn't inside F.
  ASSERT_TRUE(client.invoke("sync_pair_create", {{"pair", pair_record(app, "pSub", f / "sub", "r:Sub")}}));
  ASSERT_TRUE(client.invoke("sync_pair_create", {{"pair", pair_record(app, "pF2", app.work_dir() / "F2", "r:F2")}}));
  // The value is stored before the event goes out, because the event carries just the key and the
  // new value has to be found in the settings.
  ASSERT_TRUE(db::set_setting(app.db(), "watcherDebounceSecs", "7"));
  (void)app.app().emit_event(app_events::AppEvent::SettingsChanged, Json{{"key", "watcherDebounceSecs"}});

  auto since = std::chrono::steady_clock::now();
  testing::write_file(f / "a.txt", "new");
  // This file, the "~$" file and the one in .git must leave no entry.
  testing::write_file(f / ".DS_Store", "x");
  testing::write_file(f / "~$x.docx", "x");
  testing::write_file(f / ".git/HEAD", "x");
  testing::write_file(f / "sub/x.txt", "x");
  testing::write_file(app.work_dir() / "F2/y.txt", "x");
  testing::write_file(f / "later/c.txt", "x");  // a folder made after the watch began
  fs::create_symlink(f / "a.txt", f / "link");
  // Five entries: a.txt, the folder later and the file in it, y.txt, and x.txt for the inner pair.
  // An ignored file or the link would show up as a sixth.
  auto seen = settle(app, 5, since);
  // Changes in different folders may be reported in varying order, so the lists are compared
  // sorted.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"pF Local file created | a.txt", "pF Local file created | later/c.txt",
                                            "pF Local folder created | later", "pF2 Local file created | y.txt",
                                            "pSub Local file created | x.txt"}));
  EXPECT_TRUE(log.contains("Ignored symlink event: " + (f / "link").string()));
  const auto left = app.watcher().debounce_countdowns();
  ASSERT_TRUE(left.contains("pF"));
  EXPECT_LE(left.at("pF"), 7u);  // the interval the settings change set

  since = std::chrono::steady_clock::now();
  // The entries so far stay in the list, so their number is both added to the count waited for and
  // used to cut them off afterwards.
  const std::size_t before = seen.size();
  // A new name in the same folder is "renamed", a new folder is "moved". Either must come as one
  // entry with both paths, not as a delete and a create.
  fs::rename(f / "old.txt", f / "new.txt");
  fs::rename(f / "moving.txt", f / "later/moving.txt");
  seen = settle(app, before + 2, since);
  // Not sorted this time: the rename was made first and has to be listed first.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
            (std::vector<std::string>{"pF Local file renamed | from: old.txt\nto: new.txt",
                                      "pF Local file moved | from: moving.txt\nto: later/moving.txt"}));
}

// The apply's own downloads reach the watcher seconds after the pair is seen
// again; they must not come back as the user's changes.
TEST(PairWatching, ASyncsOwnWritesDoNotStartAnotherSync) {
  CommandApp app;
  auto& client = app.client();
  // The fixture's pair isn't watched by itself. Without this call there would be no entries
  // whatever the sync wrote, and the test would pass for the wrong reason.
  ASSERT_TRUE(app.watcher().watch_path(app.pair_id(), app.local_root().string()));
  app.write_remote("cloud/one.txt", "from the cloud");
  app.write_remote("two.txt", "also from the cloud");
  auto plan = client.invoke("sync_start", {{"pairId", app.pair_id()}});
  ASSERT_TRUE(plan) << plan.error();
  // Taken before the apply starts, so that the window covers the downloads and what the watcher
  // reports about them later.
  const auto since = std::chrono::steady_clock::now();
  ASSERT_EQ(client.invoke("sync_execute", {{"batchId", (*plan)["batchId"]}}), OrderedJson(nullptr));
  ASSERT_TRUE(client.wait_for_event("sync:complete"));
  EXPECT_EQ(app.read_local("cloud/one.txt"), "from the cloud");
  // Asks for one entry that must not come, so the call polls for the full 12 s before it returns
  // an empty list.
  EXPECT_TRUE(settle(app, 1, since).empty());
  // A running countdown would mean that the downloads had already set another sync in motion.
  EXPECT_TRUE(app.watcher().debounce_countdowns().empty());

  // Edits a file the sync has just downloaded. Passing over the sync's own writes must not hide a
  // later change by the user to the same path, which has to give exactly one entry.
  const auto edited = std::chrono::steady_clock::now();
  app.write_local("two.txt", "edited by the user");
  EXPECT_EQ(settle(app, 1, edited), (std::vector<std::string>{app.pair_id() + " Local file updated | two.txt"}));
}

}  // namespace
}  // namespace tolvaren::commands
