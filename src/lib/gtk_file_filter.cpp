/*
 * Builds GTK file-chooser filters whose glob patterns accept an extension in either letter case,
 * by turning each letter into a two-character class.
 */
#include "lib/gtk_file_filter.h"

#include <cctype>

namespace tolvaren::lib {

std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    // `isalpha` is undefined for negative values, which a signed `char` gives for bytes above 127.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalpha(byte)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(byte));
      pattern += static_cast<char>(std::toupper(byte));
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

GtkFileFilter* new_gtk_file_filter(const FileDialogFilter& filter) {
  GtkFileFilter* gtk_filter = gtk_file_filter_new();
  gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
  for (const auto& extension : filter.extensions) {
    gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
  }
  return gtk_filter;
}

}  // namespace tolvaren::lib
