// The link file through which the command line finds the running
// application's rclone, read by the built executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "cli/cli_process.h"
#include "test_support/temp_dir.h"

namespace tolvaren::cli {
namespace {

using testing::CliUser;
using testing::link_text;
using testing::ListeningApp;

// Compared with the whole of standard error, so a refused link may add no detail about why it was
// refused.
constexpr const char* kNotRunning =
    "Error: Tolvaren daemon doesn't appear to be running.\n"
    "Please start the Tolvaren application first so rclone RC is active.\n";

// Well formed in itself, so the case that appends an "x" to it can fail only for the trailing
// text.
constexpr const char* kGood = R"({"port":9,"user":"u","pass":"p","pid":1})";

// Whatever is wrong with the record, the outcome is the same: status 1, the one message, nothing
// on standard output. The port cases surround the valid range and type: 70000 is above 65535, -1
// below zero, 9.5 no whole number and "9" a string.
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
    // A new user for each case, so that the check for sync-state.db below sees only what this run
    // created.
    const CliUser user;
    if (c.content) testing::write_file(user.data_folder() / ".tolvaren-ipc.json", *c.content);
    const auto run = user.run({"sync", "p1", "--auto-confirm"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kNotRunning);
    // No database means that the link is judged before the store is opened.
    EXPECT_FALSE(std::filesystem::exists(user.data_folder() / "sync-state.db"));
  }
}

TEST(CliLink, ALinkRecordWithRoomAroundItOrMoreKeysIsAccepted) {
  // The link has to name a live process with a listening child, or these records would be refused
  // for their pid and not for their form.
  const ListeningApp app;
  const std::string good = link_text(app.port(), app.pid());
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"as written", good},
      {"trailing line break", good + "\n"},
      {"spaces around", " \t" + good + "  \r\n"},
      {"extra key", R"({"extra":{"a":[1]},"port":)" + std::to_string(app.port()) + R"(,"user":"u","pass":"p","pid":)" +
                        std::to_string(app.pid()) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliUser user;
    testing::write_file(user.data_folder() / ".tolvaren-ipc.json", c.content);
    // The link is taken without asking the server; planning an unknown pair
    // fails in the store before rclone is reached.
    const auto run = user.run({"sync", "p1", "--auto-confirm"});
    // This line appears only once the link has been accepted, so it and the database below are the
    // proof of acceptance.
    EXPECT_EQ(run.out, "Previewing sync changes...\n");
    EXPECT_EQ(run.err, "Error previewing sync: Not found: Sync pair p1\n");
    EXPECT_TRUE(std::filesystem::exists(user.data_folder() / "sync-state.db"));
  }
}

TEST(CliLink, ALinkLeftBehindIsTheApplicationNotRunningWhoeverServesItsPort) {
  ListeningApp ended;
  // Taken before end(), which resets the stored pid to -1.
  const std::uint32_t ended_pid = ended.pid();
  ended.end();
  // Another process now serves the port the link names.
  const ListeningApp other;
  struct Case {
    std::string name;
    std::optional<std::uint32_t> pid;
    std::uint16_t port;
  };
  // A link counts only when its pid is the parent of the process holding the port. The listener
  // holds the port but is not its own parent, and this test process is only its grandparent, so
  // both are refused like a missing or ended pid.
  std::vector<Case> cases{
      {"no process id", std::nullopt, other.port()},
      {"an application that has ended", ended_pid, other.port()},
      {"the listener itself, not an application's child", other.listener_pid(), other.port()},
      {"a process without an rclone child", static_cast<std::uint32_t>(::getpid()), other.port()},
  };
  // Only root can run a process as another user; CI runs as root.
  std::optional<ListeningApp> other_user;
  if (::geteuid() == 0) {
    // Built into the optional outside this block because both processes end with the object, and
    // they must live until the loop has run.
    other_user.emplace(65534u);
    // Its own child does hold its own port, so the user is the one thing that sets this link apart
    // from an accepted one.
    cases.push_back({"an application of another user", other_user->pid(), other_user->port()});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliUser user;
    testing::write_file(user.data_folder() / ".tolvaren-ipc.json", link_text(c.port, c.pid));
    const auto run = user.run({"sync", "p1", "--auto-confirm"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kNotRunning);
    EXPECT_FALSE(std::filesystem::exists(user.data_folder() / "sync-state.db"));
  }
}

TEST(CliLink, ALinkFileThatIsNoSmallRegularFileIsRefusedAtOnce) {
  const ListeningApp app;
  // The files below start from a link that would be accepted, so their size alone is the reason
  // for refusal.
  const std::string good = link_text(app.port(), app.pid());
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      // A FIFO without a writer would block a plain open for ever.
      {"a FIFO", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a device that never ends",
       [](const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/zero", at); }},
      {"a folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); }},
      {"a huge file",
       [&](const std::filesystem::path& at) {
         // The temporary stream closes at the end of this statement, so the link is on disk before
         // the file is stretched.
         std::ofstream(at) << good;
         std::filesystem::resize_file(at, 2ull << 30);  // sparse: 2 GiB without the disk space
       }},
      // A good link, blanks after it allowed, but past the 64 KiB a link may take.
      {"a good link padded past the limit",
       [&](const std::filesystem::path& at) { std::ofstream(at) << good << std::string(64 * 1024, ' '); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliUser user;
    // The makers create only the entry itself, and CliUser leaves its data folder uncreated.
    std::filesystem::create_directories(user.data_folder());
    c.make(user.data_folder() / ".tolvaren-ipc.json");
    const auto started = std::chrono::steady_clock::now();
    const auto run = user.run({"sync", "p1", "--auto-confirm"});
    // The bound covers the whole start of the program, hence the generous limit; reading 2 GiB or
    // an endless device is what it is meant to show.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "read without bound";
    EXPECT_EQ(run.err, kNotRunning);
  }
}

TEST(CliLink, DatabasesThatCannotBeOpenedAreSaidAlone) {
  const ListeningApp app;
  const CliUser user;
  // A valid link takes the run past the first check, so the broken database is what it meets next.
  testing::write_file(user.data_folder() / ".tolvaren-ipc.json", link_text(app.port(), app.pid()));
  testing::write_file(user.data_folder() / "sync-state.db", std::string(4096, 'x'));  // not a database
  const auto run = user.run({"sync", "p1"});
  EXPECT_EQ(run.out, "");
  // Searching backwards from position 0 can match only at the start, so this asks whether the text
  // begins with the prefix.
  EXPECT_EQ(run.err.rfind("Database error: ", 0), 0u) << run.err;
  // One line break in all: the message is a single line and no second error follows it.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

}  // namespace
}  // namespace tolvaren::cli
