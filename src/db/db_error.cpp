/*
 * Builds an error's display text and its diagnostic text from one table indexed by kind.
 */
#include "db/db_error.h"

namespace tolvaren::db {
namespace {
struct KindText {
  const char* display;
  const char* name;
};
// Same order as DbError::Kind, whose value is the index: NotFound is 2.
constexpr KindText kTexts[] = {
    {"SQLite error: ", "Sqlite"}, {"Migration error: ", "Migration"}, {"Not found: ", "NotFound"},
    {"IO error: ", "Io"},         {"Pool error: ", "Pool"},
};
const KindText& text_of(DbError::Kind kind) { return kTexts[static_cast<int>(kind)]; }
}  // namespace

std::string DbError::message() const { return text_of(kind_).display + detail_; }

std::string DbError::diagnostic() const { return std::string(text_of(kind_).name) + "(" + detail_ + ")"; }

}  // namespace tolvaren::db
