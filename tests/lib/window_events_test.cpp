// When the window's closing ends the application, and how a later start is logged.
#include "lib/window_events.h"

#include <gtest/gtest.h>

#include "db/settings.h"
#include "lib/desktop_app.h"
#include "test_support/db_fixture.h"
#include "test_support/log_capture.h"

namespace tolvaren::lib {
namespace {

// A missing row counts as on. A stored value is compared with "true" ignoring case but not spaces,
// so "True" is on while " true" and even "1" are off.
TEST(MinimizeToTray, OnUnlessAStoredValueOtherThanTrueTurnsItOff) {
  struct Case {
    std::optional<std::string> stored;
    bool on;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"true", true}, Case{"TRUE", true}, Case{"True", true},
                        Case{"false", false}, Case{"yes", false}, Case{"on", false}, Case{"1", false},
                        Case{"", false}, Case{" true", false}}) {
    SCOPED_TRACE(c.stored.value_or("<no row>"));
    testing::TestDb db;
    if (c.stored) {
      ASSERT_TRUE(db::set_setting(db.db(), "minimizeToTray", *c.stored));
    }
    EXPECT_EQ(read_minimize_to_tray(db.db()), c.on);
  }
}

TEST(RunEvents, TheLastWindowsClosingEndsTheApplicationOnlyWithoutTheTrayModeOrAfterQuit) {
  struct Case {
    const char* stored;
    bool quitting;
    ExitVerdict verdict;
  };
  // Only tray mode without a quit under way holds the application open; with "true" stored and the
  // flag set, the exit still proceeds.
  for (const Case& c : {Case{"true", false, ExitVerdict::Prevent}, Case{"false", false, ExitVerdict::Proceed},
                        Case{"true", true, ExitVerdict::Proceed}, Case{"false", true, ExitVerdict::Proceed}}) {
    SCOPED_TRACE(std::string(c.stored) + (c.quitting ? " quitting" : ""));
    testing::TestDb db;
    ASSERT_TRUE(db::set_setting(db.db(), "minimizeToTray", c.stored));
    // The handler is given nothing but this store and the event, so the pool and the flag have to
    // be registered first.
    ManagedStates states;
    states.manage(db.pool());
    auto flag = std::make_shared<QuittingFlag>();
    flag->quitting = c.quitting;
    states.manage(flag);
    EXPECT_EQ(on_run_event(states, RunEvent::ExitRequested), c.verdict);
  }
}

// Counts close() calls instead of closing anything, so a test can tell no close from one or
// several.
class FakeWindow final : public ShellWindow {
 public:
  FakeWindow(std::string label, std::optional<bool> minimized) : label_(std::move(label)), minimized_(minimized) {}
  std::string_view label() const override { return label_; }
  std::optional<bool> is_minimized() const override { return minimized_; }
  void close() override { ++closes; }
  int closes = 0;

 private:
  std::string label_;
  std::optional<bool> minimized_;
};

TEST(WindowEvents, OnlyAMinimisedMainWindowInTrayModeIsClosed) {
  testing::TestDb db;
  ManagedStates states;
  // No setting is stored yet, so the cases below run with tray mode on by default.
  states.manage(db.pool());
  struct Case {
    const char* label;
    std::optional<bool> minimized;
    WindowEvent event;
    int closes;
  };
  // An unknown minimised state (nullopt) is treated as not minimised, and a close request must not
  // lead to another close().
  for (const Case& c : {Case{"main", true, WindowEvent::Resized, 1}, Case{"main", false, WindowEvent::Resized, 0},
                        Case{"main", std::nullopt, WindowEvent::Resized, 0},
                        Case{"other", true, WindowEvent::Resized, 0},
                        Case{"main", true, WindowEvent::CloseRequested, 0}}) {
    FakeWindow window(c.label, c.minimized);
    on_window_event(states, window, c.event);
    EXPECT_EQ(window.closes, c.closes) << c.label;
  }
  // Stored after earlier events were handled, so the handler has to read the setting anew rather
  // than keep its first answer.
  ASSERT_TRUE(db::set_setting(db.db(), "minimizeToTray", "off"));
  FakeWindow window("main", true);
  on_window_event(states, window, WindowEvent::Resized);
  EXPECT_EQ(window.closes, 0);
}

TEST(SecondInstance, LogsTheArgumentListThenShowsTheWindow) {
  testing::LogCapture log;
  int shown = 0;
  on_second_instance({"/usr/bin/tolvaren", "--minimized", "a \"b\" \\c"}, [&] {
    // Checked inside the callback, which proves the line is logged before the window is shown.
    // Quotes and backslashes within an argument appear escaped.
    EXPECT_TRUE(log.contains(R"(single_instance callback: argv=["/usr/bin/tolvaren", "--minimized", "a \"b\" \\c"])"));
    ++shown;
  });
  // Without this count, a callback that never ran would skip the check above unnoticed.
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace tolvaren::lib
