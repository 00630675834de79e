// The activity-log and debug-log commands through the command path, over the
// real logs database and the debug log the test's logger writes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "command_test_support.h"
#include "telemetry/debug_log.h"
#include "test_support/log_capture.h"

namespace tolvaren::commands {
namespace {

namespace fs = std::filesystem;
using testing::CommandApp;

// `count` entries, entry i one second after entry i-1; the ids are "e{i}".
void insert_entries(CommandApp& app, int count, int first = 0) {
  // Entry 249 gets 00:04:09, from 249 / 60 = 4 and 249 % 60 = 9. Every tenth entry is an error and
  // every even one belongs to "acct", so each error entry also has that account.
  for (int i = first; i < first + count; ++i) {
    db::ActivityEvent event{
        .id = fmt::format("e{}", i),
        .timestamp = fmt::format("2024-01-01T{:02}:{:02}:{:02}+00:00", i / 3600, i / 60 % 60, i % 60),
        .level = i % 10 == 0 ? "error" : "info",
        .category = "sync",
        .account_id = i % 2 == 0 ? std::optional<std::string>("acct") : std::nullopt,
        .sync_pair_id = std::nullopt,
        .title = fmt::format("entry {}", i),
        .detail = std::nullopt,
        .related_batch_id = std::nullopt};
    ASSERT_TRUE(db::insert_activity_event(app.db(), event));
  }
}

std::vector<std::string> ids_of(const OrderedJson& entries) {
  std::vector<std::string> ids;
  for (const auto& entry : entries) ids.push_back(entry["id"].get<std::string>());
  return ids;
}

// The ids "e{from}" down to "e{to}", newest first.
std::vector<std::string> ids_down(int from, int to) {
  // Both ends are included: from 4 to 0 gives five ids. A start below the end gives none.
  std::vector<std::string> ids;
  for (int i = from; i >= to; --i) ids.push_back(fmt::format("e{}", i));
  return ids;
}

TEST(LogsQuery, PagesNewestFirstWithTheNineKeysInOrder) {
  CommandApp app;
  insert_entries(app, 250);
  auto& client = app.client();
  testing::LogCapture logs;

  // Without arguments the page holds 100 entries, e249 down to e150.
  auto first = client.invoke("logs_query");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(ids_of(*first), ids_down(249, 150));
  // Comparing the dumped text fixes the order of the keys as well as their values. Entry 249 is
  // odd and has no account, which shows that absent values are written as null and not left out.
  EXPECT_EQ((*first)[0].dump(), R"({"id":"e249","timestamp":"2024-01-01T00:04:09+00:00","level":"info",)"
                                R"("category":"sync","accountId":null,"syncPairId":null,"title":"entry 249",)"
                                R"("detail":null,"relatedBatchId":null})");
  EXPECT_TRUE(
      logs.contains(R"(start action=logs_query context={"accountId":null,"level":null,"limit":null,"offset":null})"));
  EXPECT_TRUE(logs.contains(R"(success action=logs_query context={"count":100})"));

  // An offset alone keeps the page size of 100, so offset 100 gives e149 to e50. A limit of -1
  // means no limit, and null means the same as leaving the argument out. The 250 entries hold 25
  // errors, e240 down to e0; skipping 23 of them leaves e10 and e0, so the offset counts filtered
  // entries and not rows of the whole log.
  const struct {
    Json args;
    std::vector<std::string> ids;
  } pages[] = {
      {{{"offset", 100}}, ids_down(149, 50)},
      {{{"limit", -1}}, ids_down(249, 0)},
      {{{"limit", -1}, {"offset", 245}}, ids_down(4, 0)},
      {{{"limit", 3}, {"offset", 1}}, ids_down(248, 246)},
      {{{"limit", nullptr}, {"offset", nullptr}}, ids_down(249, 150)},
      {{{"level", "error"}, {"limit", 2}}, {"e240", "e230"}},
      {{{"level", "error"}, {"accountId", "acct"}, {"offset", 23}}, {"e10", "e0"}},
      {{{"level", "warning"}}, {}},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.args.dump());
    auto answer = client.invoke("logs_query", page.args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(ids_of(*answer), page.ids);
  }
}

TEST(LogsQuery, LimitAndOffsetMustBeWholeNumbers) {
  CommandApp app;
  testing::LogCapture logs;
  // A fraction and a number written as text are both refused, not rounded or converted.
  for (const Json& limit : {Json(1.5), Json("5")}) {
    SCOPED_TRACE(limit.dump());
    auto answer = app.client().invoke("logs_query", {{"limit", limit}});
    ASSERT_FALSE(answer);
    // Finding the text at position 0 means the message starts with it; what follows the prefix is
    // left open here and printed if the check fails.
    EXPECT_EQ(answer.error().rfind("invalid args `limit` for command `logs_query`: ", 0), 0u) << answer.error();
  }
  EXPECT_EQ(app.client().invoke("logs_query", {{"offset", 0.5}}).error().rfind("invalid args `offset`", 0), 0u);
  // The earlier query test shows that a running body logs this start line, so its absence means
  // the arguments were refused first.
  EXPECT_FALSE(logs.contains("start action=logs_query")) << "refused before the body runs";
}

TEST(LogsDelete, RemovesOneEntryAndAcceptsAnUnknownId) {
  CommandApp app;
  insert_entries(app, 3);
  EXPECT_EQ(app.client().invoke("logs_delete", {{"id", "e1"}}), OrderedJson(nullptr));
  // Deleting an id that does not exist gives the same null answer as a real deletion, so a caller
  // cannot tell the two apart.
  EXPECT_EQ(app.client().invoke("logs_delete", {{"id", "nothing"}}), OrderedJson(nullptr));
  EXPECT_EQ(ids_of(*app.client().invoke("logs_query")), (std::vector<std::string>{"e2", "e0"}));
}

void append_to_debug_log(const std::string& text) {
  // Append mode keeps what the file already holds. The temporary stream is closed at the end of
  // the statement, so the text is in the file before the caller reads its size or content.
  std::ofstream(*telemetry::debug_log_path(), std::ios::app) << text;
}

TEST(LogsClear, EmptiesTheActivityLogAndTheDebugLog) {
  CommandApp app;
  insert_entries(app, 5);
  append_to_debug_log("some lines\n");
  // The file must hold something first, or the size of 0 below would prove nothing about the
  // clear.
  ASSERT_GT(fs::file_size(*telemetry::debug_log_path()), 0u);
  EXPECT_EQ(app.client().invoke("logs_clear"), OrderedJson(nullptr));
  EXPECT_EQ(app.client().invoke("logs_query"), OrderedJson::array());
  // file_size throws for a missing file, so this also requires that the clear leaves an empty file
  // in place and does not remove it.
  EXPECT_EQ(fs::file_size(*telemetry::debug_log_path()), 0u);
}

TEST(LogsStats, IsTheDebugLogsSize) {
  CommandApp app;
  append_to_debug_log(std::string(1234, 'x'));
  auto stats = app.client().invoke("logs_stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(keys_of(*stats), std::vector<std::string>{"currentLogFileSizeBytes"});
  // The size is read again after the command, so the check relies on nothing being added to the
  // debug log in between.
  EXPECT_EQ((*stats)["currentLogFileSizeBytes"], fs::file_size(*telemetry::debug_log_path()));
  // A lower bound only, because the file can hold lines of the logger beside the 1234 bytes added
  // here.
  EXPECT_GE((*stats)["currentLogFileSizeBytes"].get<std::uint64_t>(), 1234u);
}

TEST(LogsExport, WritesTheTextAsItCameIntoNewFolders) {
  CommandApp app;
  const fs::path target = app.work_dir() / "exports" / "2024" / "activity.html";
  // One remembered answer is enough for both exports below; the first does not use it up.
  app.save_dialog().remember(target.string());
  EXPECT_EQ(app.client().invoke("logs_export", {{"path", target.string()}, {"content", "first <b>é</b>"}}),
            OrderedJson(nullptr));
  // The markup and the non-ASCII letter arrive unescaped, and the two missing folders above the
  // file were made by the command.
  EXPECT_EQ(testing::read_file(target), "first <b>é</b>");
  EXPECT_EQ(app.client().invoke("logs_export", {{"path", target.string()}, {"content", "second"}}),
            OrderedJson(nullptr));
  // The second text is shorter than the first, so equality shows that the old file was replaced
  // and no tail of it remained.
  EXPECT_EQ(testing::read_file(target), "second");
}

TEST(LogsExportDebug, CopiesTheDebugLog) {
  CommandApp app;
  append_to_debug_log("a debug line\n");
  const fs::path target = app.work_dir() / "support" / "debug-copy.log";
  app.save_dialog().remember(target.string());
  EXPECT_EQ(app.client().invoke("logs_export_debug", {{"path", target.string()}}), OrderedJson(nullptr));
  EXPECT_EQ(testing::read_file(target), testing::read_file(*telemetry::debug_log_path()));
  // The comparison above would also hold for two empty files; this line makes sure that the copy
  // has the appended text.
  EXPECT_NE(testing::read_file(target).find("a debug line"), std::string::npos);
}

// Both exports write only regular files: never through a link, never onto
// a folder or a device.
TEST(LogsExport, RefusesTargetsThatAreNotRegularFiles) {
  CommandApp app;
  const fs::path victim = app.work_dir() / "victim.txt";
  testing::write_file(victim, "keep me");
  const fs::path link = app.work_dir() / "link.txt";
  fs::create_symlink(victim, link);
  const fs::path dangling = app.work_dir() / "dangling.txt";
  // A check that follows links would see this one as a missing file, and a plain write would then
  // create its target. The link itself has to be examined.
  fs::create_symlink(app.work_dir() / "would-be-created.txt", dangling);
  const fs::path folder = app.work_dir() / "a-folder";
  fs::create_directories(folder);

  const struct {
    fs::path target;
    std::string error;
  } cases[] = {
      {link, "Refusing to export to " + link.string() + ": it is a symbolic link"},
      {dangling, "Refusing to export to " + dangling.string() + ": it is a symbolic link"},
      {folder, "Refusing to export to " + folder.string() + ": it is not a regular file"},
      {"/dev/null", "Refusing to export to /dev/null: it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    // Remembering the target first gets it past the save dialog check, so the error tested is the
    // one about the kind of file.
    app.save_dialog().remember(c.target.string());
    EXPECT_EQ(app.client().invoke("logs_export", {{"path", c.target.string()}, {"content", "x"}}).error(), c.error);
    EXPECT_EQ(app.client().invoke("logs_export_debug", {{"path", c.target.string()}}).error(), c.error);
  }
  // The error texts alone do not prove that nothing was written. The linked file keeps its text,
  // the link is still a link, the dangling link's target was not created and the folder stays
  // empty.
  EXPECT_EQ(testing::read_file(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(app.work_dir() / "would-be-created.txt"));
  EXPECT_TRUE(fs::is_empty(folder));
}

// The page names the path; only the user's own answer to the save dialog
// makes it one an export may write. Nothing is made for any other path.
TEST(LogsExport, WritesOnlyAPathTheSaveDialogAnswered) {
  CommandApp app;
  const fs::path chosen = app.work_dir() / "chosen" / "activity.html";
  const fs::path bashrc = app.work_dir() / ".bashrc";
  testing::write_file(bashrc, "# the user's own");
  app.save_dialog().remember(chosen.string());
  // The targets are an existing file, a file in a folder not yet made, a neighbour of the chosen
  // file, and the chosen file spelled with an extra "." in its path. The last is refused too: the
  // path must match the answer as written, not merely lead to the same file.
  const struct {
    fs::path target;
  } cases[] = {{bashrc},
               {app.work_dir() / "new-folder" / "autostart.desktop"},
               {app.work_dir() / "chosen" / "other.html"},
               {app.work_dir() / "chosen" / "." / "activity.html"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    const std::string error = "Refusing to export to " + c.target.string() + ": it was not chosen in the save dialog";
    EXPECT_EQ(app.client().invoke("logs_export", {{"path", c.target.string()}, {"content", "x"}}).error(), error);
    EXPECT_EQ(app.client().invoke("logs_export_debug", {{"path", c.target.string()}}).error(), error);
  }
  EXPECT_EQ(testing::read_file(bashrc), "# the user's own");
  EXPECT_FALSE(fs::exists(app.work_dir() / "new-folder"));
  // The folder of the chosen file is still missing, so a refusal comes before any folder is made.
  EXPECT_FALSE(fs::exists(app.work_dir() / "chosen"));

  // The refusals before it do not cancel the remembered answer; the chosen path can still be
  // written.
  EXPECT_EQ(app.client().invoke("logs_export", {{"path", chosen.string()}, {"content", "mine"}}), OrderedJson(nullptr));
  EXPECT_EQ(testing::read_file(chosen), "mine");
}

TEST(LogsExport, AFolderThatCannotBeMadeIsTheSystemsError) {
  CommandApp app;
  testing::write_file(app.work_dir() / "plain", "a file in the way");
  // "plain" is a regular file, so no folder can exist under that name. The system's own text for
  // this is the whole error, with no prefix from the command.
  const std::string target = (app.work_dir() / "plain" / "out.txt").string();
  app.save_dialog().remember(target);
  EXPECT_EQ(app.client().invoke("logs_export", {{"path", target}, {"content", "x"}}).error(), "Not a directory");
  EXPECT_EQ(app.client().invoke("logs_export_debug", {{"path", target}}).error(), "Not a directory");
}

}  // namespace
}  // namespace tolvaren::commands
