#pragma once
// Records the statements that the sync-state connections of a pool run, as
// SQLite's statement trace reports them (the SQL text as prepared).
#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"

namespace tolvaren::db {

class StatementTrace {
 public:
  // Checks out every sync-state connection at once, so each gets the hook.
  explicit StatementTrace(DbPool& db) : db_(db) { install(this); }
  ~StatementTrace() { install(nullptr); }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  std::vector<std::string> statements() const {
    std::lock_guard lock(mutex_);
    return statements_;
  }
  std::size_t count_starting_with(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(statements_.begin(), statements_.end(), [&](const std::string& s) {
      return std::string_view(s).substr(0, prefix.size()) == prefix;
    }));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    statements_.clear();
  }

 private:
  static int on_trace(unsigned, void* self, void*, void* sql) {
    auto* trace = static_cast<StatementTrace*>(self);
    std::lock_guard lock(trace->mutex_);
    trace->statements_.emplace_back(static_cast<const char*>(sql));
    return 0;
  }

  void install(StatementTrace* target) {
    auto first = db_.sync_state();
    auto second = db_.sync_state();
    for (auto* conn : {&first, &second}) {
      if (!*conn) continue;
      sqlite3_trace_v2((**conn)->raw(), target ? SQLITE_TRACE_STMT : 0, target ? &on_trace : nullptr, target);
    }
  }

  DbPool& db_;
  mutable std::mutex mutex_;
  std::vector<std::string> statements_;  // guarded by mutex_
};

}  // namespace tolvaren::db
