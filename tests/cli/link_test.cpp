// The link file through which the command line finds the running
// application's rclone, read by the built executable.
#include <gtest/gtest.h>

#include "cli/cli_process.h"
#include "test_support/temp_dir.h"

namespace tolvaren::cli {
namespace {

using testing::CliUser;

constexpr const char* kNotRunning =
    "Error: Tolvaren daemon doesn't appear to be running.\n"
    "Please start the Tolvaren application first so rclone RC is active.\n";

constexpr const char* kGood = R"({"port":9,"user":"u","pass":"p"})";

TEST(CliLink, ALinkFileThatIsNotARecordIsTheApplicationNotRunning) {
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no file at all
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"empty object", "{}"},
      {"port too large", R"({"port":70000,"user":"u","pass":"p"})"},
      {"negative port", R"({"port":-1,"user":"u","pass":"p"})"},
      {"port as text", R"({"port":"9","user":"u","pass":"p"})"},
      {"fractional port", R"({"port":9.5,"user":"u","pass":"p"})"},
      {"user twice", R"({"port":9,"user":"u","user":"v","pass":"p"})"},
      {"no pass", R"({"port":9,"user":"u"})"},
      {"trailing text", std::string(kGood) + "x"},
      {"half written", R"({"port":9,"user":"u","pa)"},
      {"not UTF-8", "{\"port\":9,\"user\":\"\xff\",\"pass\":\"p\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliUser user;
    if (c.content) testing::write_file(user.data_folder() / ".tolvaren-ipc.json", *c.content);
    const auto run = user.run({"sync", "p1", "--auto-confirm"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kNotRunning);
    EXPECT_FALSE(std::filesystem::exists(user.data_folder() / "sync-state.db"));
  }
}

TEST(CliLink, ALinkRecordWithRoomAroundItOrMoreKeysIsAccepted) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"as written", kGood},
      {"trailing line break", std::string(kGood) + "\n"},
      {"spaces around", std::string(" \t") + kGood + "  \r\n"},
      {"extra key", R"({"pid":4242,"port":9,"user":"u","pass":"p","extra":{"a":[1]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliUser user;
    testing::write_file(user.data_folder() / ".tolvaren-ipc.json", c.content);
    // The link is taken without asking the server; planning an unknown pair
    // fails in the store before rclone is reached.
    const auto run = user.run({"sync", "p1", "--auto-confirm"});
    EXPECT_EQ(run.out, "Previewing sync changes...\n");
    EXPECT_EQ(run.err, "Error previewing sync: Not found: Sync pair p1\n");
    EXPECT_TRUE(std::filesystem::exists(user.data_folder() / "sync-state.db"));
  }
}

TEST(CliLink, DatabasesThatCannotBeOpenedAreSaidAlone) {
  const CliUser user;
  testing::write_file(user.data_folder() / ".tolvaren-ipc.json", kGood);
  testing::write_file(user.data_folder() / "sync-state.db", std::string(4096, 'x'));  // not a database
  const auto run = user.run({"sync", "p1"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("Database error: ", 0), 0u) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

}  // namespace
}  // namespace tolvaren::cli
