#pragma once
// Pieces shared by the store functions of this module; not part of its API.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "db/stored_choice.h"

namespace tolvaren::db::detail {

// Paths per statement of a path-list delete: with the pair id in ?1 a
// statement then carries at most 999 parameters, SQLite's historic limit.
inline constexpr std::size_t kMaxPathsPerStatement = 998;

// Reads the columns of one row left to right, each into its field. Any column
// that does not hold the field's type marks the whole row unreadable; a NULL
// is only accepted by the optional fields.
class RowReader {
 public:
  explicit RowReader(const Statement& row) : row_(row) {}

  RowReader& text(std::string& out) { return read_text(out); }
  RowReader& integer(std::int64_t& out);
  RowReader& optional_text(std::optional<std::string>& out) { return read_optional_text(out); }
  // Views of the row's texts, valid until the statement steps on.
  RowReader& text(std::string_view& out) { return read_text(out); }
  RowReader& optional_text(std::optional<std::string_view>& out) { return read_optional_text(out); }
  RowReader& optional_integer(std::optional<std::int64_t>& out);
  // A choice column: the text, read into its meaning.
  template <class Enum>
  RowReader& text(StoredChoice<Enum>& out) {
    std::string read;
    text(read);
    if (ok_) out = std::move(read);
    return *this;
  }

  bool ok() const { return ok_; }

 private:
  template <class Text>
  RowReader& read_text(Text& out) {
    if (auto v = row_.text_view(col_++)) {
      out = *v;
    } else {
      ok_ = false;
    }
    return *this;
  }
  template <class Text>
  RowReader& read_optional_text(std::optional<Text>& out) {
    const int col = col_++;
    out.reset();
    if (auto v = row_.text_view(col)) {
      out.emplace(*v);
    } else if (!row_.is_null(col)) {
      ok_ = false;
    }
    return *this;
  }

  const Statement& row_;
  int col_ = 0;
  bool ok_ = true;
};

// A page cache on `conn` sized to many rows written in one transaction, the
// connection's own size back when this goes. The rows' indexes are keyed by
// random ids, so each row lands on its own index page: once those pages no
// longer fit the cache, every row costs a page read and a spilled page write,
// and the write grows faster than the rows do. Sized to the rows, and never
// below the connection's own cache unless the whole table, with the rows,
// fits the smaller one: the rows land all over indexes as large as the
// table, so a write of a thousand rows into a table of 10,000 took twice as
// long in a cache sized to the rows alone. The first sync of a small pair
// then holds no more cache than its rows need.
class BulkWriteCache {
 public:
  // `table_rows`: about how many rows the table holds once they are written.
  BulkWriteCache(Connection& conn, std::size_t rows, std::size_t table_rows);
  ~BulkWriteCache();
  BulkWriteCache(const BulkWriteCache&) = delete;
  BulkWriteCache& operator=(const BulkWriteCache&) = delete;

  // A small cache instead, for one pass over rows that lie together in the
  // table and in every index it changes: the pass touches each page once, so
  // a larger cache would only hold pages it never needs again (some 4 MB for
  // 10,000 rows), and lowering the cache frees the clean pages it held.
  static BulkWriteCache for_ordered_pass(Connection& conn) {
    return BulkWriteCache(conn, KiB{kOrderedPassKiB}, KiB{kOrderedPassKiB});
  }

 private:
  static constexpr std::int64_t kOrderedPassKiB = 256;
  struct KiB {
    std::int64_t value;
  };
  // Raises the cache to `raised` when it is smaller, else lowers it to
  // `lowered` when that is smaller than the cache.
  BulkWriteCache(Connection& conn, KiB raised, KiB lowered);

  Connection& conn_;
  std::optional<std::int64_t> restore_;  // the cache size to put back, as PRAGMA cache_size gave it
};

// The one-argument SQL function `name` on `conn`, true while its argument is
// text that is one of `members`, until this goes. A statement over rows the
// caller names by id (many thousands of them, more than a statement may bind)
// then selects them as one set in one pass instead of one statement per id.
// `members` is sorted and without repeats (a sorted list takes a third of a
// hash set's memory), and must outlive this; `name` is the module's own,
// never input.
class TextSetFunction {
 public:
  TextSetFunction(Connection& conn, const char* name, const std::vector<std::string_view>& members);
  ~TextSetFunction();
  TextSetFunction(const TextSetFunction&) = delete;
  TextSetFunction& operator=(const TextSetFunction&) = delete;
  // False when SQLite refused the function; a statement naming it then fails to prepare.
  bool ok() const { return ok_; }

 private:
  Connection& conn_;
  const char* name_;
  bool ok_ = false;
};

// "?{first},?{first+1},..." with `count` numbered placeholders.
std::string numbered_placeholders(int first, std::size_t count);

// Deletes the rows of `table` whose `sync_pair_id` is the pair and whose
// `relative_path` is one of `paths` (exact text), in one transaction on `conn`,
// one statement per chunk of `kMaxPathsPerStatement` paths. `table` is one of
// the module's own table names, never outside input. The first failure rolls
// every chunk back.
DbResult<void> delete_pair_rows_by_paths(Connection& conn, std::string_view table, const std::string& pair_id,
                                         const std::vector<std::string>& paths);

}  // namespace tolvaren::db::detail
