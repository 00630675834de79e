// The opener runs the real sd-bus calls against a private session bus and a
// recording xdg-open first on PATH.
#include "platform/opener.h"

#include <gtest/gtest.h>

#include <optional>

#include "fake_system_services.h"
#include "test_support/fake_opener.h"
#include "test_support/private_bus.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace tolvaren::platform {
namespace {

using testing::FakeOpener;
using Calls = std::vector<std::vector<std::string>>;

TEST(OpenWithDesktop, HandsTheTargetOverAsOneArgumentWithoutAShell) {
  FakeOpener opener;
  testing::TempDir dir;
  // The targets below contain shell syntax that would create this file if a shell ever read them,
  // so its absence at the end shows that none did.
  const std::string witness = (dir / "shell-ran").string();
  const std::vector<std::string> targets = {
      "/home/u/My Files/report (1).pdf", "https://example.com/a?b=1&c=2", "/tmp/x; touch " + witness,
      "$(touch " + witness + ")",        "`touch " + witness + "`",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(open_with_desktop(target));
  }
  Calls expected;
  for (const auto& target : targets) expected.push_back({target});
  // Comparing whole argument lists also catches a target split at its spaces, or an extra
  // argument.
  EXPECT_EQ(opener.calls(), expected);
  EXPECT_FALSE(std::filesystem::exists(witness));
}

TEST(OpenWithDesktop, AFailingHandlerIsAnError) {
  FakeOpener opener;
  // The exit code has to reappear in the error text, so the caller can tell a handler that failed
  // from one that did not start.
  opener.set_exit_code(3);
  const auto opened = open_with_desktop("/tmp/nothing-here");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "xdg-open could not open /tmp/nothing-here: exit code: 3");
}

TEST(OpenWithDesktop, TargetsXdgOpenWouldReadAsOptionsAreRefused) {
  FakeOpener opener;
  EXPECT_EQ(open_with_desktop("").error(), "Refusing to open an empty target");
  EXPECT_EQ(open_with_desktop("--help").error(), "Refusing to open a target that begins with '-': --help");
  // The refusal has to come before the program is started, not from its exit code.
  EXPECT_TRUE(opener.calls().empty());
}

TEST(OpenWithDesktop, MissingXdgOpenIsAnError) {
  testing::TempDir empty;
  // With an empty folder as the whole PATH, no xdg-open can be found, not even one installed on
  // the machine.
  testing::ScopedEnv path("PATH", empty.path().string());
  const auto opened = open_with_desktop("/tmp");
  ASSERT_FALSE(opened);
  // rfind with position 0 is a prefix test. The rest of the message is left open.
  EXPECT_EQ(opened.error().rfind("Failed to start xdg-open: ", 0), 0u) << opened.error();
}

TEST(FileUri, PercentEncodesEverythingButUnreservedBytesAndSlashes) {
  // The space becomes %20, # becomes %23 and the literal % becomes %25, while slashes and dots
  // stay. Without encoding the %, a reader would decode the result to a different path.
  EXPECT_EQ(file_uri("/home/u/My Files/a#b%c.txt"), "file:///home/u/My%20Files/a%23b%25c.txt");
  // Encoding works on bytes, not characters: the two UTF-8 bytes of one accented letter give
  // %C3%A9.
  EXPECT_EQ(file_uri("/tmp/\xC3\xA9t\xC3\xA9"), "file:///tmp/%C3%A9t%C3%A9");
}

TEST(RevealInFileManager, AsksTheFileManagerToShowTheFile) {
  testing::PrivateBus bus;
  testing::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // Just the file manager is switched on, and its name is taken by the time the constructor
  // returns, so the call below finds it.
  FakeSystemServices services(bus.address(), {.network_manager = false, .logind = false, .file_manager = true});
  FakeOpener opener;
  ASSERT_TRUE(reveal_in_file_manager("/data/My Docs/x.txt"));
  EXPECT_EQ(services.show_items_calls(), Calls{{"file:///data/My%20Docs/x.txt"}});
  // When the file manager has answered, the fallback must not open anything as well.
  EXPECT_TRUE(opener.calls().empty());
}

// The fallback opens the folder that holds the item, never the item: a
// launcher named with a trailing "/" would otherwise be run by the opener.
TEST(RevealInFileManager, WithoutAFileManagerOpensOnlyTheFolderThatHoldsTheItem) {
  // No fake services are started here, so nobody owns the file manager's name on this bus and the
  // fallback has to run.
  testing::PrivateBus bus;
  testing::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  testing::TempDir dir;
  const std::string folder = (dir / "My Docs").string();
  std::filesystem::create_directories(dir / "My Docs" / "sub");
  testing::write_file(dir / "My Docs" / "evil.desktop", "[Desktop Entry]\nExec=touch pwned\n");
  // Trailing slashes, "/." and ".." must be resolved before the last component is cut off. For
  // "sub/../evil.desktop/." that leaves evil.desktop, whose folder is opened.
  // "evil.desktop/inside" is refused because its parent is a file, and the missing folder because
  // there is nothing to open.
  const struct {
    std::string item;
    std::optional<std::string> opened;  // none: refused
  } cases[] = {
      {folder + "/x.txt", folder},
      {folder + "/evil.desktop/", folder},
      {folder + "/evil.desktop//", folder},
      {folder + "/sub/../evil.desktop/.", folder},
      {folder + "/sub/", folder},
      {folder + "/evil.desktop/inside", std::nullopt},
      {(dir / "missing" / "x.txt").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // A new recorder per case starts with an empty call list, so an earlier case's call cannot
    // pass for this one's.
    FakeOpener opener;
    const auto revealed = reveal_in_file_manager(c.item);
    if (c.opened) {
      ASSERT_TRUE(revealed) << revealed.error();
      EXPECT_EQ(opener.calls(), Calls{{*c.opened}});
    } else {
      ASSERT_FALSE(revealed);
      EXPECT_TRUE(revealed.error().ends_with(": it is not a folder")) << revealed.error();
      EXPECT_TRUE(opener.calls().empty());
    }
  }
}

}  // namespace
}  // namespace tolvaren::platform
