// The tray icon reaches the desktop's tray host however their starts meet: a
// host already running, one whose name the indicator sees before its own bus
// connection is there (as on a busy desktop), one that starts later and one
// that restarts.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "test_support/main_loop.h"
#include "test_support/scoped_env.h"
#include "test_support/status_notifier_watcher.h"
#include "test_support/temp_dir.h"
#include "interposed.h"
#include "tray/tray.h"

namespace {

// The indicator's bus connection made late: this executable's g_bus_get
// stands in front of GIO's for callers in other libraries (GIO reaches its
// own directly, so its name watches are not delayed) and hands a call from
// libayatana-appindicator on only after this many milliseconds.
std::atomic<int> indicator_bus_delay_ms{0};

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

BusGet gio_bus_get() {
  static const BusGet gio = tolvaren::testing::next_definition<BusGet>("g_bus_get");
  return gio;
}

struct BusRequest {
  GBusType bus_type;
  GCancellable* cancellable;
  GAsyncReadyCallback callback;
  gpointer user_data;
};

}  // namespace

extern "C" void g_bus_get(GBusType bus_type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer user_data) {
  const int delay = indicator_bus_delay_ms.load();
  if (delay <= 0 || !tolvaren::testing::called_from_indicator(__builtin_return_address(0))) {
    gio_bus_get()(bus_type, cancellable, callback, user_data);
    return;
  }
  g_timeout_add(
      static_cast<guint>(delay),
      [](gpointer data) -> gboolean {
        const auto* request = static_cast<BusRequest*>(data);
        gio_bus_get()(request->bus_type, request->cancellable, request->callback, request->user_data);
        delete request;
        return G_SOURCE_REMOVE;
      },
      new BusRequest{bus_type, cancellable, callback, user_data});
}

namespace tolvaren::tray {
namespace {

using namespace std::chrono_literals;
using testing::StatusNotifierWatcher;

constexpr const char* kItemPath = "/org/ayatana/NotificationItem/tolvaren";

class TrayRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  }
  void TearDown() override { indicator_bus_delay_ms = 0; }

  void build() {
    auto built = build_tray(TrayServices{});
    ASSERT_TRUE(built) << built.error();
    tray = std::move(*built);
  }

  // `host` has the item and reads it as the tray's.
  static void expect_shown_by(StatusNotifierWatcher& host) {
    const auto item = host.wait_for_item();
    ASSERT_TRUE(item) << "the tray never registered with the host";
    EXPECT_EQ(item->object_path, kItemPath);
    EXPECT_EQ(host.string_property(*item, "Id"), "tolvaren");
    EXPECT_EQ(host.string_property(*item, "IconName"), "tolvaren-tray-idle");
    EXPECT_EQ(host.string_property(*item, "Title"), "Tolvaren v5.7.0");
    EXPECT_TRUE(host.wait_for_entry(*item, "Quit"));
  }

  testing::TempDir root{"tolvaren-tray-registration"};
  testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", (root / "run").string()};
  BuiltTray tray;
};

TEST_F(TrayRegistrationTest, RegistersWithATrayHostAlreadyRunning) {
  StatusNotifierWatcher host;
  ASSERT_NO_FATAL_FAILURE(build());
  expect_shown_by(host);
}

TEST_F(TrayRegistrationTest, RegistersWhenTheHostIsSeenBeforeTheIndicatorsBusConnection) {
  StatusNotifierWatcher host;
  indicator_bus_delay_ms = 500;
  ASSERT_NO_FATAL_FAILURE(build());
  expect_shown_by(host);
}

TEST_F(TrayRegistrationTest, RegistersWithATrayHostThatStartsLater) {
  StatusNotifierWatcher host(false);
  ASSERT_NO_FATAL_FAILURE(build());
  testing::run_main_loop_for(500ms);
  ASSERT_NO_FATAL_FAILURE(host.take_name_after_export(kItemPath));
  expect_shown_by(host);
}

TEST_F(TrayRegistrationTest, RegistersAgainWithATrayHostThatRestarts) {
  StatusNotifierWatcher first;
  ASSERT_NO_FATAL_FAILURE(build());
  ASSERT_TRUE(first.wait_for_item());
  first.release_name();
  StatusNotifierWatcher restarted;
  expect_shown_by(restarted);
}

}  // namespace
}  // namespace tolvaren::tray
