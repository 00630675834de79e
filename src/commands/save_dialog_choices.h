#pragma once
// The paths the user picked in the save dialog during this run. The exports
// write only to one of them: the page names the export's path, and a page
// that is made to misbehave could otherwise name any file the user can write
// (a shell start-up file, an autostart entry, the link file). An answer of the
// dialog is the user's own choice of a file to write.
//
// Thread-safe: the shell remembers a choice on its thread, the exports ask on
// the command host's.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace tolvaren::commands {

class SaveDialogChoices {
 public:
  // Called by the shell with each path its save dialog answered.
  void remember(const std::string& path);
  // Whether `path` is, exactly as written, one the dialog answered.
  bool was_chosen(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> chosen_;  // guarded by mutex_
};

}  // namespace tolvaren::commands
