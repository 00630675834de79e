/*
 * Covers what happens once a sync run has something to report: choosing the verb and example names
 * for a batch, building the summary line, and recording or showing the result. The text helpers
 * are checked with plain tables. The notification tests use a real test database and a FakeApp, so
 * one call can be followed into the activity log, the emitted events and the desktop
 * notifications.
 */
#include "sync_engine/core/outcome.h"

#include <gtest/gtest.h>

#include "db/activity_log.h"
#include "db/settings.h"
#include "test_support/db_fixture.h"
#include "test_support/fake_app.h"
#include "test_support/log_capture.h"

namespace tolvaren::sync_engine {
namespace {

DiffEntry conflict_at(std::string path) {
  DiffEntry entry;
  entry.relative_path = std::move(path);
  entry.direction = Direction::Conflict;
  return entry;
}

// Source and target get the same path, so tests built on this helper cannot tell which of the two
// the code under test reads.
db::SyncOperation op(std::string type, std::string direction, std::string path = "a.txt") {
  db::SyncOperation o;
  o.operation_type = std::move(type);
  o.direction = std::move(direction);
  o.source_path = path;
  o.target_path = path;
  return o;
}

// Creates and updates in the same direction count as one kind, and so do renames and moves in
// either direction. Two different kinds fall back to "synced". An operation with an unknown
// direction adds no kind at all: "sideways" alone gives "synced", but "sideways" next to a delete
// still gives "deleted".
TEST(BatchActivityVerb, OneKindNamesItElseSynced) {
  struct Case {
    std::vector<db::SyncOperation> ops;
    std::string_view verb;
  };
  const Case cases[] = {
      {{}, "synced"},
      {{op("create", "to_remote"), op("update", "to_remote")}, "uploaded"},
      {{op("create", "to_local")}, "downloaded"},
      {{op("create", "to_remote"), op("create", "to_local")}, "synced"},
      {{op("rename", "to_local"), op("move", "to_remote")}, "renamed"},
      {{op("delete", "to_local"), op("delete", "to_remote")}, "deleted"},
      {{op("create", "sideways")}, "synced"},
      {{op("create", "sideways"), op("delete", "to_remote")}, "deleted"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(batch_activity_verb(cases[i].ops), cases[i].verb);
  }
}

// The limit counts names taken, not operations looked at. With a limit of 2 the leading rename is
// skipped, a.txt and b.txt are taken, and c.txt is left out although it would qualify. Only the
// last path component is kept, so "d/a.txt" becomes "a.txt".
TEST(CollectExamplePaths, NamesOfTransfersAndDeletesOnly) {
  const std::vector<db::SyncOperation> ops{op("rename", "to_local", "x/r.txt"), op("create", "to_remote", "d/a.txt"),
                                           op("delete", "to_local", "b.txt"), op("update", "to_local", "c.txt")};
  EXPECT_EQ(collect_example_paths(ops, 2), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(collect_example_paths(ops, 0), std::vector<std::string>{});
}

// The "+N more" part is the file count minus the examples shown: 5 files with 2 examples give "+3
// more", while 2 with 2 drop it. Without examples the count is spelled out, with a singular for 1.
// An empty name is replaced by the second argument, except when nothing was synced, where the line
// goes without a name.
TEST(FormatSyncSummary, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> examples;
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      {"Work", {"a.txt", "b.txt"}, 5, "Work \u00b7 a.txt, b.txt +3 more \u2014 uploaded"},
      {"Work", {"a.txt", "b.txt"}, 2, "Work \u00b7 a.txt, b.txt \u2014 uploaded"},
      {"Work", {}, 3, "Work \u2014 3 files uploaded"},
      {"Work", {}, 1, "Work \u2014 1 file uploaded"},
      {"", {}, 2, "Photos \u2014 2 files uploaded"},
      {"Work", {}, 0, "Work \u2014 already up to date"},
      {"", {}, 0, "Already up to date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_sync_summary(c.name, "Photos", c.examples, c.n, "uploaded"), c.expected);
  }
}

// An id without a known name comes back as it is, and an empty id gives the application's own
// name.
TEST(ProviderDisplayName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"onedrive", "OneDrive"},
      {"OneDrive", "OneDrive"},
      {"", "Tolvaren"},
      {"drive", "Google Drive"},
      {"cloudflare-r2", "Cloudflare R2"},
      {"s3", "Amazon S3"},
      {"custom", "custom"},
      {"azureblob", "Microsoft Azure Blob"},
  };
  for (const auto& [id, name] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(provider_display_name(id), name);
  }
}

// A trailing slash is ignored. The root and the empty path have no last component and give
// nullopt, so callers need a fallback of their own.
TEST(PathFileName, LastComponentOrNone) {
  EXPECT_EQ(path_file_name("/home/u/Photos"), "Photos");
  EXPECT_EQ(path_file_name("/home/u/Photos/"), "Photos");
  EXPECT_EQ(path_file_name("Photos"), "Photos");
  EXPECT_EQ(path_file_name("/"), std::nullopt);
  EXPECT_EQ(path_file_name(""), std::nullopt);
}

class NotificationTest : public ::testing::Test {
 protected:
  testing::TestDb db_;
  std::shared_ptr<testing::FakeApp> app_ = std::make_shared<testing::FakeApp>();
};

// The stored text is matched exactly: "Both" and " both" show nothing, since neither case nor
// blanks are forgiven. The fallback counts only when no value is stored, so a stored "off" wins
// over a fallback of "both".
TEST_F(NotificationTest, TheStoredModeDecidesExactly) {
  struct Case {
    std::optional<std::string> stored;
    std::string_view fallback;
    bool shown;
  };
  const Case cases[] = {
      {std::nullopt, "inapp", false}, {std::nullopt, "both", true}, {"system", "inapp", true}, {"both", "inapp", true},
      {"Both", "inapp", false},       {"off", "both", false},       {" both", "inapp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<missing>") + "/" + std::string(c.fallback));
    // A new app for each row keeps the notification count from adding up across rows.
    auto app = std::make_shared<testing::FakeApp>();
    if (c.stored) {
      ASSERT_TRUE(db::set_setting(db_.db(), "notifyOnSyncComplete", *c.stored));
    } else {
      // The database is shared by the rows, so a missing value has to be produced by clearing
      // whatever an earlier row stored.
      ASSERT_TRUE(db::reset_settings(db_.db()));
    }
    send_notification(app.get(), db_.db(), kNotifyOnSyncComplete, c.fallback, "Title", "Body");
    EXPECT_EQ(app->notifications().size(), c.shown ? 1u : 0u);
  }
  send_notification(nullptr, db_.db(), kNotifyOnSyncComplete, "both", "T", "B");  // the command line: nothing
}

// One call must leave three traces: an activity entry, an "activity:changed" event and a
// notification. Seven conflicts are counted in full, but the entry names just the first three,
// without their folders. The notification calls the pair "Photos", the last component of its local
// path.
TEST_F(NotificationTest, UnresolvedConflictsAreRecordedEmittedAndNotified) {
  auto account = db_.add_account();
  auto pair = db_.add_pair(account.id, "/home/u/Photos", "alias:");
  SyncPlan plan;
  for (int i = 0; i < 7; ++i) plan.conflicts.push_back(conflict_at("dir/c" + std::to_string(i) + ".txt"));
  notify_unresolved_conflicts(app_.get(), db_.db(), pair.id, plan,
                              "Auto-sync (periodic) \u00b7 conflict needs resolution", "auto_sync_conflict");

  auto events = db::query_activity_events(db_.db(), {});
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  const db::ActivityEvent& e = (*events)[0];
  EXPECT_EQ(e.level, "warning");
  EXPECT_EQ(e.category, "sync");
  EXPECT_EQ(e.account_id, account.id);
  EXPECT_EQ(e.sync_pair_id, pair.id);
  EXPECT_EQ(e.title, "Auto-sync (periodic) \u00b7 conflict needs resolution");
  EXPECT_EQ(e.detail, "Unresolved conflicts: 7\nConflicting files: c0.txt, c1.txt, c2.txt");
  EXPECT_EQ(e.related_batch_id, std::nullopt);

  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(app_->events()[0].name, "activity:changed");
  EXPECT_EQ(app_->events()[0].payload, (Json{{"source", "auto_sync_conflict"}}));
  ASSERT_EQ(app_->notifications().size(), 1u);
  EXPECT_EQ(app_->notifications()[0].title, "Sync conflict needs resolution");
  EXPECT_EQ(app_->notifications()[0].body,
            "Photos \u2014 7 file(s) changed on both sides. Open Activity \u25b8 Conflicts to resolve.");
}

// With no pair row to look up, the entry has no account and the notification uses the pair id in
// place of the folder name. The conflict itself must still be recorded.
TEST_F(NotificationTest, AConflictOfADeletedPairStillGetsItsEntry) {
  SyncPlan plan;
  plan.conflicts.push_back(conflict_at("a.txt"));
  notify_unresolved_conflicts(app_.get(), db_.db(), "gone-pair", plan, "T", "s");
  auto events = db::query_activity_events(db_.db(), {});
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].account_id, std::nullopt);
  EXPECT_EQ((*events)[0].detail, "Unresolved conflicts: 1\nConflicting files: a.txt");
  EXPECT_EQ(app_->notifications()[0].body,
            "gone-pair \u2014 1 file(s) changed on both sides. Open Activity \u25b8 Conflicts to resolve.");
}

TEST_F(NotificationTest, ActivityRecordersCarryTheBatchOrNot) {
  record_activity_event(db_.db(), "info", "sync", "acc", "pair", "Sync Started", "Syncing 0 files...", "batch-1");
  record_sync_activity(db_.db(), "error", "sync", std::nullopt, std::nullopt, "Sync failed", std::nullopt);
  auto events = db::query_activity_events(db_.db(), {});
  ASSERT_EQ(events->size(), 2u);
  // Collected into a set so that the test does not depend on the order in which the two events
  // come back.
  std::set<std::optional<std::string>> batches;
  for (const auto& e : *events) {
    batches.insert(e.related_batch_id);
    EXPECT_EQ(e.id.size(), 36u);
  }
  EXPECT_EQ(batches, (std::set<std::optional<std::string>>{std::nullopt, "batch-1"}));
}

}  // namespace
}  // namespace tolvaren::sync_engine
