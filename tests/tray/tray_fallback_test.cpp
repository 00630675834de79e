// With no tray host on the bus, the tray icon falls back to a status icon of
// GTK's. libayatana-appindicator then looks for the icon folder in GTK's icon
// search path with a loop that reads past the end of the list unless the
// folder is listed already; what lies after the list decides whether the
// program crashes. This executable hands the library lists that end right
// before an unreadable page, so such a read crashes every time.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "interposed.h"
#include "test_support/main_loop.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "tray/tray.h"

namespace {

using tolvaren::testing::called_from_indicator;
using tolvaren::testing::next_definition;

using GetSearchPath = void (*)(GtkIconTheme*, gchar***, gint*);
using StrFreev = void (*)(gchar**);
using NewStatusIcon = GtkStatusIcon* (*)();

std::atomic<int> fallback_icons{0};     // status icons the indicator made
std::atomic<int> indicator_lookups{0};  // search paths it asked for

// The lists handed to the indicator, each at the end of a mapping of its own
// whose last page is unreadable.
struct GuardedList {
  void* mapping;
  size_t length;
};
std::mutex guarded_mutex;
std::map<gchar**, GuardedList> guarded_mappings;

gchar** guard(gchar** list, gint count) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = (static_cast<size_t>(count) + 1) * sizeof(gchar*);
  const size_t length = (bytes + page - 1) / page * page + page;
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    ADD_FAILURE() << "no memory for a guarded search path";
    return list;
  }
  auto* end = static_cast<char*>(mapping) + length - page;
  mprotect(end, page, PROT_NONE);
  auto** guarded = reinterpret_cast<gchar**>(end - bytes);
  std::memcpy(guarded, list, bytes);  // the strings move over; the NULL at the end too
  g_free(list);
  std::lock_guard lock(guarded_mutex);
  guarded_mappings.emplace(guarded, GuardedList{mapping, length});
  return guarded;
}

}  // namespace

extern "C" GtkStatusIcon* gtk_status_icon_new() {
  static const auto gtk = next_definition<NewStatusIcon>("gtk_status_icon_new");
  if (called_from_indicator(__builtin_return_address(0))) ++fallback_icons;
  return gtk();
}

extern "C" void gtk_icon_theme_get_search_path(GtkIconTheme* theme, gchar*** path, gint* n_elements) {
  static const auto gtk = next_definition<GetSearchPath>("gtk_icon_theme_get_search_path");
  gtk(theme, path, n_elements);
  if (path && n_elements && called_from_indicator(__builtin_return_address(0))) {
    *path = guard(*path, *n_elements);
    ++indicator_lookups;
  }
}

extern "C" void g_strfreev(gchar** list) {
  static const auto glib = next_definition<StrFreev>("g_strfreev");
  std::unique_lock lock(guarded_mutex);
  const auto guarded = guarded_mappings.find(list);
  if (guarded == guarded_mappings.end()) {
    lock.unlock();
    glib(list);
    return;
  }
  for (gchar** entry = list; *entry; ++entry) g_free(*entry);
  munmap(guarded->second.mapping, guarded->second.length);
  guarded_mappings.erase(guarded);
}

namespace tolvaren::tray {
namespace {

using namespace std::chrono_literals;

struct FallbackCase {
  const char* name;
  bool runtime_folder;  // without one, the tray has no icon files
};

void PrintTo(const FallbackCase& fallback, std::ostream* out) { *out << fallback.name; }

class TrayFallbackTest : public ::testing::TestWithParam<FallbackCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    if (GetParam().runtime_folder) {
      std::filesystem::create_directories(root / "run");
      std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    }
  }

  testing::TempDir root{"tolvaren-tray-fallback"};
  testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", (root / "run").string()};
};

TEST_P(TrayFallbackTest, ShowsAStatusIconWithoutReadingPastGtksIconSearchPath) {
  // No StatusNotifierWatcher on this test's own bus.
  auto tray = build_tray(TrayServices{});
  ASSERT_TRUE(tray) << tray.error();
  ASSERT_TRUE(testing::run_main_loop_until([] { return fallback_icons.load() > 0; }, 5s))
      << "the tray never fell back to a status icon";

  // The status icon looks at the search path again on each change of picture.
  const int lookups = indicator_lookups.load();
  (void)tray->icon->set_image(app_events::TrayImage::Busy);
  (void)tray->icon->set_image(app_events::TrayImage::Idle);
  testing::run_main_loop_for(300ms);
  if (GetParam().runtime_folder) {
    EXPECT_GE(indicator_lookups.load(), lookups + 2);
  }
}

INSTANTIATE_TEST_SUITE_P(IconFiles, TrayFallbackTest,
                         ::testing::Values(FallbackCase{"WithIconFiles", true},
                                           FallbackCase{"WithoutIconFiles", false}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tolvaren::tray
