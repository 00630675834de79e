// The autostart entry read back the way a desktop session reads it.
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace tolvaren::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The value of `key` in the entry's text, the key file's string escapes
// (`\s`, `\n`, `\t`, `\r`, `\\`) undone.
std::optional<std::string> string_value(const std::string& text, const std::string& key) {
  // With the `=` included, a key does not match a longer key that begins with it. A line with
  // blanks before the `=` is not found either.
  const std::string prefix = key + "=";
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A last line without a newline moves `start` to the end of the text, which stops the loop.
    start = end == std::string::npos ? text.size() : end + 1;
    // `rfind` from position 0 can match only at the start of the line. The first line that matches
    // decides the result.
    if (line.rfind(prefix, 0) != 0) continue;
    std::string value;
    for (std::size_t i = prefix.size(); i < line.size(); ++i) {
      // A backslash that ends the line has nothing to escape and is kept as it is.
      if (line[i] != '\\' || i + 1 == line.size()) {
        value += line[i];
        continue;
      }
      // Takes the escaped character along with its backslash, so it is not read again: `\\s` gives
      // a backslash and a plain s, not a backslash and a space.
      const char next = line[++i];
      switch (next) {
        case 's':
          value += ' ';
          break;
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        case 'r':
          value += '\r';
          break;
        case '\\':
          value += '\\';
          break;
        default:
          ADD_FAILURE() << "invalid string escape \\" << next;
          return std::nullopt;
      }
    }
    return value;
  }
  return std::nullopt;
}

// The arguments of an `Exec` value: blanks separate them; a double-quoted
// argument takes `\"`, `` \` ``, `\$` and `\\` as the character escaped; `%%`
// is a literal percent sign.
std::vector<std::string> exec_arguments(const std::string& exec) {
  // Expects a value whose string escapes `string_value` has already undone, since the two layers
  // nest. One backslash in a quoted path is two in the Exec value and four in the file: the first
  // pass turns four into two, this one two into one.
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < exec.size()) {
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (exec[i] == '"') {
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        if (exec[i] == '\\') {
          ++i;
          // The expectation does not stop the function, so `i` may now be past the end; the check
          // before the append covers that.
          EXPECT_TRUE(i < exec.size() && std::string("\"`$\\").find(exec[i]) != std::string::npos)
              << "bad quoting escape in " << exec;
        } else if (exec[i] == '%') {
          ++i;
          EXPECT_TRUE(i < exec.size() && exec[i] == '%') << "lone % in " << exec;
        }
        if (i < exec.size()) arg += exec[i];
      }
      // The loop stops on the closing quote or at the end of the text, and only the former leaves
      // `i` in range. The quote is then skipped.
      EXPECT_LT(i, exec.size()) << "unterminated quote in " << exec;
      ++i;
    } else {
      for (; i < exec.size() && exec[i] != ' '; ++i) {
        if (exec[i] == '%') {
          ++i;
          EXPECT_TRUE(i < exec.size() && exec[i] == '%') << "lone % in " << exec;
        }
        arg += exec[i];
      }
    }
    // Reached for an empty pair of quotes as well, which counts as an empty argument.
    args.push_back(arg);
  }
  return args;
}

// Reads the entry from disk and undoes both layers of escaping, giving the arguments a session
// would start. Without an Exec line the expectation fails and the list is empty.
std::vector<std::string> registered_command(const LaunchAtLogin& login) {
  const std::string text = testing::read_file(login.entry_path());
  const auto exec = string_value(text, "Exec");
  EXPECT_TRUE(exec) << text;
  return exec ? exec_arguments(*exec) : std::vector<std::string>{};
}

TEST(LaunchAtLogin, TheEntryStartsTheExactProgramWithTheMinimizedArgument) {
  TempDir dir;
  // Between them these names hold the four characters escaped inside quotes, the percent sign that
  // must be doubled, blanks and non-ASCII text. `100% done` has to be written as `100%% done`.
  const char* folders[] = {R"(it's "x" $y)", R"(back\slash `tick` 100% done)", "plain", "ünïcode space"};
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    const auto program = dir.path() / folder / "bin" / "tolvaren";
    const LaunchAtLogin login(dir / "autostart" / "tolvaren.desktop", program, {std::string(kMinimizedArgument)});
    ASSERT_TRUE(login.enable());
    // Comparing the whole list also shows that a path with blanks remained a single argument.
    EXPECT_EQ(registered_command(login), (std::vector<std::string>{program.string(), "--minimized"}));
    const std::string text = testing::read_file(login.entry_path());
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_EQ(string_value(text, "Type"), "Application");
  }
}

TEST(LaunchAtLogin, EnableDisableAndTheQueryAgree) {
  TempDir dir;
  const LaunchAtLogin login(dir / "config" / "autostart" / "tolvaren.desktop", "/opt/tolvaren/tolvaren",
                            {std::string(kMinimizedArgument)});
  EXPECT_EQ(login.is_enabled(), false);
  ASSERT_TRUE(login.enable());
  EXPECT_EQ(login.is_enabled(), true);
  ASSERT_TRUE(login.enable()) << "enabling twice replaces the entry";
  EXPECT_EQ(login.is_enabled(), true);
  ASSERT_TRUE(login.disable());
  EXPECT_FALSE(std::filesystem::exists(login.entry_path()));
  EXPECT_EQ(login.is_enabled(), false);
  EXPECT_TRUE(login.disable()) << "an entry that is not there is already disabled";
}

TEST(LaunchAtLogin, AnEntryHiddenByTheDesktopCountsAsOff) {
  TempDir dir;
  const LaunchAtLogin login(dir / "tolvaren.desktop", "/opt/tolvaren/tolvaren", {});
  // Written by hand, with blanks around the `=` of Hidden, which the query has to accept. Enabling
  // afterwards must leave an entry that counts as on again.
  testing::write_file(login.entry_path(), "[Desktop Entry]\nType=Application\nExec=tolvaren\nHidden = true\n");
  EXPECT_EQ(login.is_enabled(), false);
  ASSERT_TRUE(login.enable());
  EXPECT_EQ(login.is_enabled(), true);
}

TEST(LaunchAtLogin, AProgramPathWithAControlCharacterIsRefusedAndNothingWritten) {
  TempDir dir;
  // The entry is read line by line, so a newline in the path would cut the Exec value short.
  // `\x7f` is DEL, a control character above the printable ASCII range.
  for (const std::string& bad :
       std::vector<std::string>{"/opt/new\nline/tolvaren", "/opt/tab\there/tolvaren", "/opt/\x7f/t"}) {
    const LaunchAtLogin login(dir / "tolvaren.desktop", bad, {std::string(kMinimizedArgument)});
    auto enabled = login.enable();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().rfind("Invalid program path for autostart: ", 0), 0u) << enabled.error();
    EXPECT_FALSE(std::filesystem::exists(login.entry_path()));
  }
}

TEST(LaunchAtLogin, TheEntryLiesInTheXdgConfigFolder) {
  ScopedEnv home("HOME", "/home/tester");
  // As the XDG rules have it, a relative path is ignored just like an empty or unset variable.
  struct Case {
    std::optional<std::string> xdg;
    const char* expected;
  } cases[] = {
      {"/cfg", "/cfg/autostart/tolvaren.desktop"},
      {std::nullopt, "/home/tester/.config/autostart/tolvaren.desktop"},
      {"", "/home/tester/.config/autostart/tolvaren.desktop"},
      {"relative", "/home/tester/.config/autostart/tolvaren.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(autostart_entry_path(), std::filesystem::path(c.expected));
  }
}

TEST(LaunchAtLogin, ThisProgramIsRegisteredWithTheMinimizedArgument) {
  TempDir dir;
  // Set before the login object is made, so that its entry path lies in the temporary folder and
  // not in the user's own configuration.
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  auto login = launch_at_login_of_this_program();
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(login->entry_path(), dir / "autostart" / "tolvaren.desktop");
  ASSERT_TRUE(login->enable());
  const auto command = registered_command(*login);
  ASSERT_EQ(command.size(), 2u);
  // The program here is the test binary itself. `/proc/self/exe` links to it, and `equivalent`
  // compares the files rather than the spelling of their paths.
  EXPECT_TRUE(std::filesystem::equivalent(command[0], "/proc/self/exe"));
  EXPECT_EQ(command[1], "--minimized");
}

}  // namespace
}  // namespace tolvaren::platform
