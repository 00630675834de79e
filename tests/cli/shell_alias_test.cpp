// The shell alias in a home folder of the test's own: what `install` writes
// into ~/.bashrc and ~/.zshrc, what it leaves alone, and that an interactive
// bash then runs this executable by its short name.
#include <gtest/gtest.h>

#include "cli/cli_process.h"
#include "cli/shell_alias.h"
#include "test_support/temp_dir.h"

namespace tolvaren::cli {
namespace {

using testing::CliUser;
using testing::read_file;
using testing::write_file;

// The first test checks the text of the shell function that stands for the alias; the others run
// `install` in a test home and read the profiles back. Installing replaces an earlier block with
// one for the current executable, appends it at the end, and reports each profile as updated or
// already up to date. The last test closes the circle by letting a real bash load the profile and
// call the function.
TEST(ShellAlias, TheAliasLineQuotesThePathForAPosixShell) {
  EXPECT_EQ(*alias_line("/opt/Tolvaren/tolvaren"), "tolvaren() { '/opt/Tolvaren/tolvaren' \"$@\"; }");
  // A single quote cannot stand inside single quotes, so it is written as: close the quote, an
  // escaped quote, open again.
  EXPECT_EQ(*alias_line("/home/u/it's/tolvaren"), "tolvaren() { '/home/u/it'\\''s/tolvaren' \"$@\"; }");
  // Inside single quotes the shell expands neither $( ) nor backticks, so the path stays plain
  // text.
  EXPECT_EQ(*alias_line("/a b/$(rm -rf ~)/`x`"), "tolvaren() { '/a b/$(rm -rf ~)/`x`' \"$@\"; }");
  // A newline would spread the definition over several lines of the profile. Such a path gives no
  // line at all, and the bell shows that other control characters are refused too.
  EXPECT_FALSE(alias_line("/tmp/evil\ntouch /tmp/pwned\n"));
  EXPECT_FALSE(alias_line("/tmp/bell\a"));
}

TEST(ShellAlias, InstallWritesBothProfilesOnceAndKeepsTheUsersLines) {
  const CliUser user;
  const auto bashrc = user.home() / ".bashrc";
  const auto zshrc = user.home() / ".zshrc";
  // The user's own lines, one of them mentioning our function; an alias that
  // an earlier install wrote for another path; Windows line ends.
  write_file(bashrc,
             "export PATH=$HOME/bin:$PATH\r\n"
             "# my function tolvaren wrapper is below\r\n"
             "\r\n# Tolvaren CLI\r\n"
             "tolvaren() { '/old/place/tolvaren' \"$@\"; }\r\n"
             "alias ll='ls -l'");

  const auto exe = testing::tolvaren_executable().string();
  const std::string alias = *alias_line(exe);
  const auto first = user.run({"install"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, "Updated " + bashrc.string() + "\nUpdated " + zshrc.string() +
                           "\nDone! Restart your terminal (or run: source ~/.zshrc) to apply.\n");
  // The old marker and function are gone, but the blank line before them stays, as does the
  // comment that merely mentions the name. Line ends become plain newlines, and the last line,
  // which had none, gets one before the new block is appended.
  EXPECT_EQ(read_file(bashrc),
            "export PATH=$HOME/bin:$PATH\n"
            "# my function tolvaren wrapper is below\n"
            "\n"
            "alias ll='ls -l'\n"
            "\n# Tolvaren CLI\n" +
                alias + "\n");
  // There was no .zshrc, so it is made and holds nothing but the block.
  EXPECT_EQ(read_file(zshrc), "\n# Tolvaren CLI\n" + alias + "\n");

  const auto before = read_file(bashrc);
  const auto second = user.run({"install"});
  EXPECT_EQ(second.out, "Already up to date in " + bashrc.string() + "\nAlready up to date in " + zshrc.string() +
                            "\nDone! Restart your terminal (or run: source ~/.zshrc) to apply.\n");
  EXPECT_EQ(read_file(bashrc), before);
}

TEST(ShellAlias, AProfileThatIsNotUtf8IsLeftAlone) {
  const CliUser user;
  // The byte e9 followed by a newline is no valid UTF-8 sequence. Rewriting the file as text could
  // damage it, so the test demands the same bytes afterwards.
  const std::string latin1 = "# caf\xe9\n";
  write_file(user.home() / ".bashrc", latin1);
  const auto run = user.run({"install"});
  // The skipped profile is not mentioned, and one written profile is enough for the closing
  // message.
  EXPECT_EQ(run.out, "Updated " + (user.home() / ".zshrc").string() +
                         "\nDone! Restart your terminal (or run: source ~/.zshrc) to apply.\n");
  EXPECT_EQ(read_file(user.home() / ".bashrc"), latin1);
}

TEST(ShellAlias, NoWritableProfileGivesTheLineToAddByHand) {
  const CliUser user;
  // Folders where the profiles should be: neither can be read or written.
  std::filesystem::create_directories(user.home() / ".bashrc");
  // Both have to fail: with either one writable the run would end in "Done!" as above.
  std::filesystem::create_directories(user.home() / ".zshrc");
  const auto run = user.run({"install"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Could not write to shell profile. Add this manually to your shell profile:\n" +
                         *alias_line(testing::tolvaren_executable().string()) + "\n");
}

TEST(ShellAlias, AnInteractiveBashRunsTheExecutableUnderAQuotedFolder) {
  const CliUser user;
  const testing::TempDir place;
  const auto folder = place / "it's";
  std::filesystem::create_directories(folder);
  const auto copy = folder / "tolvaren";
  // The copy gives the executable a path with an apostrophe, so the quoting is tried by a real
  // shell and not just compared as text.
  std::filesystem::copy_file(testing::tolvaren_executable(), copy);

  // The third argument is the program to run. Installing from the copy must write the copy's path
  // into the profile.
  ASSERT_EQ(user.run({"install"}, std::nullopt, copy).status, 0);
  // With -i bash reads .bashrc from the test's home, which is how it comes to know the function.
  const auto type = user.run({"-ic", "type tolvaren"}, std::nullopt, "/bin/bash");
  EXPECT_NE(type.out.find("tolvaren is a function"), std::string::npos) << type.out << type.err;
  EXPECT_NE(type.out.find("it'\\''s/tolvaren'"), std::string::npos) << type.out;
  const auto called = user.run({"-ic", "tolvaren status"}, std::nullopt, "/bin/bash");
  // This line is printed by the executable itself, so the call went through the function to the
  // copy.
  EXPECT_EQ(called.out, "Feature coming soon!\n") << called.err;
}

}  // namespace
}  // namespace tolvaren::cli
