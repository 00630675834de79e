// The desktop application with its window, as a user gets it: the built
// `tolvaren` under an X server of the test's own, read and closed through
// the X protocol the way a window manager would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/pool.h"
#include "db/settings.h"
#include "main/app_process.h"
#include "sidecar/ipc_info.h"
#include "test_support/child_process.h"
#include "test_support/private_bus.h"
#include "test_support/scoped_env.h"
#include "test_support/status_notifier_watcher.h"
#include "test_support/temp_dir.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tolvaren {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// How soon a second start hands over and ends. A sanitizer build alone takes
// most of a second to load and start (a bare `--help` takes 0.7-1.1 s), so
// there the check only rules out a second start that waits for something.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kHandoverLimit{3000};
#else
constexpr std::chrono::milliseconds kHandoverLimit{1000};
#endif

// The sanitizer's options for the program: full allocation stacks unless the
// caller's own options say otherwise (they come last, and the last wins).
// GLib and GTK are built without frame pointers, so the fast unwinder ends an
// allocation's stack at g_malloc: the leak checker could then tell neither
// GTK's process-long allocations (which it is told to leave out by the
// function that makes them) nor leaks of ours made through GLib.
std::string sanitizer_options() {
  std::string options = "fast_unwind_on_malloc=0";
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) options = options + ":" + inherited;
  return options;
}

struct TopWindow {
  Window id = 0;
  int width = 0;
  int height = 0;
  bool mapped = false;
};

// The X server's top-level windows titled exactly `title` (with no window
// manager, GTK's windows are children of the root).
class XServer {
 public:
  // GTK and WebKit make and drop helper windows of their own at any time, so a
  // window listed a moment ago may be gone when it is read. Xlib's default
  // handler would end the test for that; the read just fails instead.
  XServer() : display_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XServer() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  std::vector<TopWindow> windows_titled(const std::string& title) {
    std::vector<TopWindow> found;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      if (!XFetchName(display_, children[i], &name) || !name) continue;
      const bool match = title == name;
      XFree(name);
      XWindowAttributes attributes{};
      if (!match || !XGetWindowAttributes(display_, children[i], &attributes)) continue;
      found.push_back({children[i], attributes.width, attributes.height, attributes.map_state == IsViewable});
    }
    if (children) XFree(children);
    return found;
  }

  std::vector<TopWindow> mapped_main_windows() {
    std::vector<TopWindow> mapped;
    for (const auto& window : windows_titled("Tolvaren")) {
      if (window.mapped) mapped.push_back(window);
    }
    return mapped;
  }

  // What the window manager sends when the user clicks the close button.
  void ask_to_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  Display* display_;
};

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.open()) << "no X server: run under tests/test_support/with_display";
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
  }

  std::filesystem::path app_folder() const { return root_ / "data" / "com.tolvaren.client"; }
  std::string output() const { return testing::read_text(root_ / "app.log"); }

  std::vector<std::string> environment() const {
    std::vector<std::string> env{"HOME=" + (root_ / "home").string(),
                                 "XDG_DATA_HOME=" + (root_ / "data").string(),
                                 "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                 "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                 // A bus of its own: no keyring prompt, no desktop services.
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
                                 std::string("PATH=") + std::getenv("PATH")};
    for (const char* inherited : {"DISPLAY", "XAUTHORITY", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(inherited)) env.push_back(std::string(inherited) + "=" + value);
    }
    env.push_back("ASAN_OPTIONS=" + sanitizer_options());
    return env;
  }

  void seed_setting(const std::string& key, const std::string& value) {
    std::filesystem::create_directories(app_folder());
    auto pool = db::DbPool::open(app_folder());
    ASSERT_TRUE(pool) << pool.error().message();
    ASSERT_TRUE(db::set_setting(**pool, key, value));
  }

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{TOLVAREN_EXECUTABLE};
    argv.insert(argv.end(), extra.begin(), extra.end());
    app_ = std::make_unique<testing::ChildProcess>(argv, environment(), std::nullopt, (root_ / "app.log").string(),
                                                   15s);
  }

  // Once set-up is done: its rclone child runs and the link file is written.
  pid_t wait_until_running() {
    std::optional<pid_t> rclone;
    EXPECT_TRUE(eventually([&] {
      rclone = testing::rclone_child_of(app_->pid());
      return rclone && std::filesystem::exists(app_folder() / sidecar::kIpcFileName);
    })) << output();
    return rclone.value_or(-1);
  }

  TopWindow wait_for_main_window() {
    std::vector<TopWindow> mapped;
    EXPECT_TRUE(eventually([&] { return !(mapped = x_.mapped_main_windows()).empty(); })) << output();
    return mapped.empty() ? TopWindow{} : mapped.front();
  }

  // A second start of the program, as a user's second click on its icon.
  int start_again(std::chrono::milliseconds* took) {
    const auto begun = std::chrono::steady_clock::now();
    testing::ChildProcess second({TOLVAREN_EXECUTABLE}, environment(), std::nullopt, (root_ / "second.log").string());
    const int status = second.wait();
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    return status;
  }

  testing::TempDir root_{"tolvaren-window"};
  testing::PrivateBus bus_;
  XServer x_;
  std::unique_ptr<testing::ChildProcess> app_;
};

TEST_F(DesktopWindow, OpensOneWindowTitledTolvarenAtItsSize) {
  start();
  wait_until_running();
  const TopWindow window = wait_for_main_window();
  EXPECT_EQ(window.width, 1050);
  EXPECT_EQ(window.height, 800);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(x_.mapped_main_windows().size(), 1u);
  ::kill(app_->pid(), SIGTERM);
  EXPECT_EQ(app_->wait(), 0) << output();
}

TEST_F(DesktopWindow, AHiddenStartShowsNoWindowAndStaysWithTheTrayModeOff) {
  seed_setting("minimizeToTray", "false");
  start({"--minimized"});
  wait_until_running();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(app_->running()) << "a hidden start must not end the application\n" << output();
  EXPECT_TRUE(x_.mapped_main_windows().empty());

  // A later start hands over and ends at once; the running one shows its window.
  std::chrono::milliseconds took{};
  EXPECT_EQ(start_again(&took), 0) << testing::read_text(root_ / "second.log");
  EXPECT_LT(took, kHandoverLimit);
  const TopWindow window = wait_for_main_window();
  EXPECT_EQ(window.width, 1050);
  EXPECT_NE(output().find("single_instance callback: argv=[\"" + std::string(TOLVAREN_EXECUTABLE) + "\"]"),
            std::string::npos)
      << output();
  EXPECT_EQ(x_.mapped_main_windows().size(), 1u);
}

TEST_F(DesktopWindow, ClosingTheWindowInTrayModeKeepsTheApplicationAndItsRclone) {
  start();
  const pid_t rclone = wait_until_running();
  x_.ask_to_close(wait_for_main_window().id);
  ASSERT_TRUE(eventually([&] { return x_.mapped_main_windows().empty(); })) << output();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(app_->running()) << output();
  EXPECT_TRUE(testing::process_alive(rclone));

  // A second start brings a new window back.
  std::chrono::milliseconds took{};
  EXPECT_EQ(start_again(&took), 0);
  const TopWindow window = wait_for_main_window();
  EXPECT_EQ(window.width, 1050);
  EXPECT_EQ(window.height, 800);
  ::kill(app_->pid(), SIGTERM);
  EXPECT_EQ(app_->wait(), 0) << output();
  EXPECT_FALSE(testing::process_alive(rclone));
}

TEST_F(DesktopWindow, ClosingTheWindowWithTheTrayModeOffEndsTheApplicationAndRclone) {
  seed_setting("minimizeToTray", "false");
  start();
  const pid_t rclone = wait_until_running();
  x_.ask_to_close(wait_for_main_window().id);
  bool ended = eventually([&] { return !app_->running(); }, 15s);
  ASSERT_TRUE(ended) << output();
  EXPECT_EQ(app_->wait(), 0) << output();
  EXPECT_NE(output().find("rclone stopped cleanly on app exit"), std::string::npos) << output();
  EXPECT_FALSE(testing::process_alive(rclone));
}

TEST_F(DesktopWindow, QuitInTheTrayEndsTheApplicationAndItsRcloneInTrayModeToo) {
  // The tray host of the test, on the application's bus.
  testing::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus_.address());
  testing::StatusNotifierWatcher tray_host;
  start();
  const auto item = tray_host.wait_for_item(20s);
  ASSERT_TRUE(item) << output();
  const pid_t rclone = wait_until_running();
  const auto quit = tray_host.wait_for_entry(*item, "Quit");
  ASSERT_TRUE(quit);
  EXPECT_TRUE(tray_host.click(*item, quit->id));
  ASSERT_TRUE(eventually([&] { return !app_->running(); }, 15s)) << output();
  EXPECT_EQ(app_->wait(), 0) << output();
  EXPECT_NE(output().find("rclone stopped cleanly on app exit"), std::string::npos) << output();
  EXPECT_FALSE(testing::process_alive(rclone));
}

}  // namespace
}  // namespace tolvaren
