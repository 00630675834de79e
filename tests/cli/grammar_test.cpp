// The command line's grammar, seen from outside: the built executable run with
// each argument list, its exit status and which stream carries what.
#include <gtest/gtest.h>

#include "cli/cli_process.h"
#include "cli/grammar.h"

namespace tolvaren::cli {
namespace {

using testing::CliUser;

enum class Stream { Out, Err };

// One run and what it must give: the status is compared exactly, the text only has to occur
// somewhere in its stream, and the other stream must stay empty.
struct GrammarCase {
  std::vector<std::string> args;
  int status;
  Stream stream;          // where the text goes
  std::string text = "";  // a piece of that text
};

// The arguments as one line, for a trace.
std::string joined(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) line += arg + " ";
  return line;
}

TEST(CommandLineGrammar, ArgumentListsEndWithTheirStatusOnTheirStream) {
  // Three outcomes are covered: 0 with the text on standard output, 2 for arguments the grammar
  // rejects, and 1 for daemon, which parses but refuses to run. Rejected lists must name the
  // culprit, as "p2" for a second pair id.
  const GrammarCase cases[] = {
      {{"help"}, 0, Stream::Out, "list-accounts               List accounts"},
      {{"--help"}, 0, Stream::Out, "Tolvaren - Safe multi-cloud sync"},
      {{"-h"}, 0, Stream::Out, "daemon                      Run as background daemon"},
      {{"help", "add-pair"}, 0, Stream::Out, "Sync mode (two-way, local-to-cloud, cloud-to-local)"},
      {{"add-pair", "--help"}, 0, Stream::Out, "Sync mode (two-way, local-to-cloud, cloud-to-local)"},
      {{"sync", "-h"}, 0, Stream::Out, "PAIR_ID"},
      {{"-V"}, 2, Stream::Err, "-V"},
      {{"--version"}, 2, Stream::Err, "--version"},
      {{"sync"}, 2, Stream::Err, "PAIR_ID is required"},
      {{"sync", "p1", "p2"}, 2, Stream::Err, "p2"},
      {{"add-pair", "-a", "A", "-l", "/x", "-r", "r:x"}, 2, Stream::Err, "--mode is required"},
      {{"add-account", "drive", "Work"}, 2, Stream::Err, "--remote is required"},
      {{"list-pairs", "--account-id"}, 2, Stream::Err, "--account-id"},
      {{"list-pairs", "-a", "A"}, 2, Stream::Err, "-a"},
      {{"remove-pair", "x", "y"}, 2, Stream::Err, "y"},
      {{"--minimized", "sync", "p1"}, 2, Stream::Err, "--minimized"},
      {{"help", "nothing-like-it"}, 2, Stream::Err, "nothing-like-it"},
      {{"status"}, 0, Stream::Out, "Feature coming soon!"},
      {{"daemon"}, 1, Stream::Err, "Starting daemon is currently only supported via the main GUI app."},
  };
  const CliUser user;
  for (const GrammarCase& c : cases) {
    SCOPED_TRACE("tolvaren " + joined(c.args));
    const auto run = user.run(c.args);
    // Expectations rather than assertions, so one wrong case does not hide those after it; both
    // streams are printed because a wrong status often comes with text on the other one.
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    switch (c.stream) {
      case Stream::Out:
        EXPECT_NE(run.out.find(c.text), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
        break;
      case Stream::Err:
        EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        break;
    }
  }
}

// A test of their own: each is a whole start of the program, many seconds
// on a loaded machine.
TEST(CommandLineGrammar, ArgumentListsOfNoCommandStartTheDesktop) {
  // Command names and options are matched by case, so "Sync" is no command and its "p1" is no
  // error either. "--minimized" alone starts the desktop, whereas the table above has it refused
  // in front of a real command.
  const std::vector<std::string> desktop_starts[] = {
      {"Sync", "p1"}, {"LIST-ACCOUNTS"}, {"--Help"}, {"--minimized"}, {}};
  const CliUser user;
  // The cases can share one user because starts_desktop removes the old link file and ends its
  // process before it returns.
  for (const auto& args : desktop_starts) {
    SCOPED_TRACE("tolvaren " + joined(args));
    EXPECT_TRUE(user.starts_desktop(args));
  }
}

TEST(CommandLineGrammar, HelpListsTheSubcommandsInOrder) {
  const auto run = CliUser().run({"help"});
  const char* order[] = {"list-accounts",  "list-pairs",      "sync",           "sync-all", "status",
                         "install",        "add-account",     "remove-account", "add-pair", "remove-pair",
                         "enable-startup", "disable-startup", "daemon"};
  // Each search begins where the previous name was found, so a name that is listed too early is
  // not found and the test fails.
  std::size_t at = 0;
  for (const char* name : order) {
    // The line break and two spaces tie the name to the start of an entry, and the space after it
    // keeps a prefix from matching: "\n  sync " does not match the entry of "sync-all".
    const auto found = run.out.find(std::string("\n  ") + name + " ", at);
    // Must stop the test: going on would make npos the start of the next search, and every later
    // name would fail as well.
    ASSERT_NE(found, std::string::npos) << name << " after " << at << " in\n" << run.out;
    at = found;
  }
}

// An argument list and the command it parses to; no value means that no command was given, which
// is a successful parse and not an error.
struct ParseCase {
  std::vector<std::string> args;
  std::optional<Command> command;
};

TEST(CommandLineGrammar, ValuesArriveAsTyped) {
  // Short and long options are mixed on purpose, and the blanks around the local path must
  // survive: " /home/u/x " is not trimmed. The mode stays the text that was typed.
  const ParseCase cases[] = {
      {{"sync", "p1", "--auto-confirm"}, Sync{"p1", true}},
      {{"sync", "p1"}, Sync{"p1", false}},
      {{"sync-all", "--auto-confirm"}, SyncAll{true}},
      {{"add-account", "drive", "Work", "-r", "work"}, AddAccount{"drive", "Work", "work"}},
      {{"list-pairs"}, ListPairs{std::nullopt}},
      {{"list-pairs", "--account-id", "A"}, ListPairs{"A"}},
      {{"add-pair", "-a", "A", "--local-path", " /home/u/x ", "-r", "r:Docs", "-m", "two-way"},
       AddPair{"A", " /home/u/x ", "r:Docs", "two-way"}},
      {{"remove-account", "ID1"}, RemoveAccount{"ID1"}},
      {{}, std::nullopt},
  };
  for (const ParseCase& c : cases) {
    // The parser takes the whole command line, so the program's name goes first; the empty case is
    // therefore parsed as one element.
    std::vector<std::string> args{"tolvaren"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto parsed = parse_command_line(args);
    // Stops here on a parse error, since the next line reads the parsed value.
    ASSERT_TRUE(parsed) << parsed.error().err;
    EXPECT_EQ(*parsed, c.command);
  }
}

}  // namespace
}  // namespace tolvaren::cli
