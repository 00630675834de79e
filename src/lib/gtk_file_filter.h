#pragma once
// A file dialog's list of file types as GTK shows it.
#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "lib/bridge.h"

namespace tolvaren::lib {

// "*.[jJ][sS][oO][nN]" for "json": GTK 3's patterns match letter case
// exactly, and a user's "Report.JSON" is a JSON file too. `extension` is one
// the bridge has checked (no glob characters).
std::string extension_pattern(std::string_view extension);

// A new floating filter named `filter.name` that shows the files with any of
// its extensions; a dialog that adds it takes the reference.
GtkFileFilter* new_gtk_file_filter(const FileDialogFilter& filter);

}  // namespace tolvaren::lib
