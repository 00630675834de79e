#pragma once
// One running desktop application per user and app data folder. The first
// start holds a lock file and listens on a Unix socket beside it; a later
// start finds the lock taken, hands its argument list and working folder over
// the socket and ends, and the running instance is told through a callback.
//
// Both live in `$XDG_RUNTIME_DIR/com.tolvaren.client` (the app data folder
// when the runtime folder is unset), a folder only the user can enter, under
// a name taken from the app data folder: two users, or two homes of one user
// (tests), never meet. The running instance accepts a hand-over only from a
// peer of its own user id.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

namespace tolvaren::platform {

// What a later start handed over.
struct SecondStart {
  std::vector<std::string> arguments;  // the program path first
  std::string working_folder;
};

// The running instance's side: the lock and the listening socket, served by a
// thread of its own until destroyed. Not copyable; destruction stops the
// thread and releases the lock.
class SingleInstance {
 public:
  // Called on the listener's thread for each later start, in arrival order.
  using Callback = std::function<void(SecondStart)>;

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts delivering later starts to `callback`; until then they wait in
  // the socket's queue. Call at most once.
  void listen(Callback callback);

  struct Impl;  // only `claim_single_instance` builds one
  explicit SingleInstance(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Another instance ran and took `start`: this process should end with status 0.
struct HandedOver {};

using InstanceClaim = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

// Becomes the running instance for `app_data_folder`, or hands `start` to the
// one that runs (waiting up to two seconds for it to answer). Fails, with a
// text naming the folder or the socket, when neither can be done (the runtime
// folder cannot be created, a running instance does not answer); the desktop
// start then ends rather than run a second instance over the same databases.
Result<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& app_data_folder,
                                                         const SecondStart& start);

}  // namespace tolvaren::platform
