#pragma once
// The system's file-system change notifications, debounced: register folders
// recursively and receive, on a thread of the watcher's own, batches of the
// changes inside them once each change has been quiet for the debounce time.
//
// What a registration covers: the folder and every folder beneath it,
// including folders created (or moved in) later. A new folder is registered
// at once and then listed, so files written into it before its registration
// existed are still reported, as creations. A registered folder that is
// removed or moved away is reported removed and stays registered: once a
// folder is there under its path again (looked for once per tick), it is
// watched and reported as created, with what it holds. Symbolic links are
// reported but never followed.
//
// Event model:
//   - a rename inside the registered trees is one Modify/Name event whose
//     first path is the old and second the new location;
//   - a move out of the trees is a Remove, a move in a Create;
//   - events of one path are merged while held (a file created then changed
//     is one Create; one created and deleted again within the debounce time
//     is nothing).
// When the system drops notifications (its queue overflowed), the batch
// names every registered folder in `rescan`: whatever changed there must be
// looked at whole. Such a batch is delivered at once, not debounced.
//
// Thread-safe: `watch` and `unwatch` may be called from any thread, also
// while batches are delivered. The handler is called on the delivery thread,
// one batch at a time; it must not call `watch` or `unwatch` of its own
// watcher. Destruction stops both threads and waits for a handler that runs.
//
// Typical use:
//   auto watcher = make_change_watcher({}, [](ChangeBatch batch) { ... });
//   if (!watcher) return fail(watcher.error());
//   if (auto ok = (*watcher)->watch("/home/u/Docs"); !ok) log(ok.error());
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace tolvaren::platform {

enum class ChangeKind { Any, Access, Create, Modify, Remove, Other };
// The refinement of a kind: File, Folder for Create and Remove; Data,
// Metadata, Name for Modify; Any and Other for any kind.
enum class ChangeDetail { Any, File, Folder, Data, Metadata, Name, Other };

struct ChangeEvent {
  ChangeKind kind = ChangeKind::Any;
  ChangeDetail detail = ChangeDetail::Any;
  std::vector<std::filesystem::path> paths;

  bool operator==(const ChangeEvent&) const = default;
};

// One delivery: events in the order they first happened, or errors of the
// system's watcher, or folders to rescan after lost notifications.
struct ChangeBatch {
  std::vector<ChangeEvent> events;
  std::vector<std::string> errors;
  std::vector<std::filesystem::path> rescan;
};

using ChangeHandler = std::function<void(ChangeBatch)>;

struct DebounceTiming {
  std::chrono::milliseconds debounce{5000};  // how long a change must be quiet
  std::chrono::milliseconds tick{5000};      // how often held changes are looked at
};

class ChangeWatcher {
 public:
  virtual ~ChangeWatcher() = default;

  // Registers `folder` and every folder beneath it. Registering a folder that
  // is registered already succeeds and leaves one registration. Fails with
  // the system's text, and registers nothing, when the folder cannot be
  // watched; when the system's limit of watches is reached the text names
  // the limit ("... (raise fs.inotify.max_user_watches)").
  virtual Result<void, std::string> watch(const std::filesystem::path& folder) = 0;
  // Ends the registration of `folder`; folders beneath it that another
  // registration covers stay watched. Fails for a folder that is not
  // registered.
  virtual Result<void, std::string> unwatch(const std::filesystem::path& folder) = 0;

  // How many folders are watched now, over all registrations.
  virtual std::size_t watched_folder_count() const = 0;
};

// Starts the watcher's threads. Fails with the system's text when the
// notification facility cannot be opened (for example too many instances).
Result<std::unique_ptr<ChangeWatcher>, std::string> make_change_watcher(DebounceTiming timing,
                                                                        ChangeHandler handler);

}  // namespace tolvaren::platform
