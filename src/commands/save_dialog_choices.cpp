/*
 * Keeps path texts in a set behind one mutex; remembering the same path twice changes nothing.
 */
#include "commands/save_dialog_choices.h"

namespace tolvaren::commands {

void SaveDialogChoices::remember(const std::string& path) {
  std::lock_guard lock(mutex_);
  chosen_.insert(path);
}

bool SaveDialogChoices::was_chosen(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return chosen_.contains(path);
}

}  // namespace tolvaren::commands
