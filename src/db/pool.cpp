/*
 * Lends out a limited number of SQLite connections per database file and takes them back when the
 * borrower's handle is destroyed. ConnectionPool::create fills the pool before anyone sees it;
 * get() then prefers an idle connection, opens one if a slot is free, and otherwise waits. A
 * housekeeper thread replaces connections that are too old or idle too long. They share State,
 * where a slot is counted under the mutex before the slow open runs outside it. DbPool::open
 * builds both pools and brings both schemas up before it answers.
 */
#include "db/pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "db/schema.h"
#include "platform_base/file_system.h"
#include "telemetry/logger.h"

namespace tolvaren::db {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "tolvaren_lib::db::pool";
// Pause between attempts after a failed open, in create() as well as in get().
constexpr auto kRetryPause = std::chrono::milliseconds(200);

// `created` travels with the connection through each loan, while `returned` is set anew at each
// return. Lifetime thus runs from the opening and idle time from the last use.
struct IdleConnection {
  std::unique_ptr<Connection> conn;
  SteadyClock::time_point created;
  SteadyClock::time_point returned;
};

}  // namespace

struct ConnectionPool::State {
  explicit State(PoolConfig c) : config(std::move(c)) {}

  PoolConfig config;

  std::mutex mutex;
  std::condition_variable_any available;
  std::vector<IdleConnection> idle;         // guarded by mutex
  // Stays at or below config.max_connections: a slot is counted before its open begins and
  // released if that fails.
  int open_count = 0;                       // idle + checked out + being opened; guarded by mutex
  std::optional<std::string> last_failure;  // text of the last failed open; guarded by mutex

  // The housekeeper sleeps on its own condition variable: sharing `available`
  // would let a notify meant for a waiting caller wake the housekeeper instead.
  std::condition_variable_any housekeeper_wake;
  // Declared last and so destroyed first: the thread is joined while the mutex, the condition
  // variables and the idle list still exist.
  std::jthread housekeeper;

  bool expired(const IdleConnection& c, SteadyClock::time_point now) const {
    return now - c.created >= config.max_lifetime || now - c.returned >= config.idle_timeout;
  }

  // Opens and sets up one connection, outside the lock.
  DbResult<std::unique_ptr<Connection>> open_one() {
    auto conn = Connection::open(config.path);
    if (!conn) return fail(conn.error());
    auto owned = std::make_unique<Connection>(std::move(*conn));
    if (config.customize) {
      // On failure `owned` goes out of scope, so a connection that is not fully set up does not
      // reach a borrower.
      if (auto r = config.customize(*owned); !r) return fail(r.error());
    }
    return owned;
  }

  // Reads last_failure, so the caller must hold the mutex.
  DbError timeout_error() {
    std::string text = "timed out waiting for connection";
    if (last_failure) text += ": " + *last_failure;
    return DbError::pool(std::move(text));
  }

  // Closes expired idle connections and opens replacements up to the maximum.
  void housekeep() {
    // Outlives the locked block, so that closing connections does not hold up callers of get().
    std::vector<IdleConnection> doomed;
    int to_open = 0;
    {
      std::lock_guard lock(mutex);
      const auto now = SteadyClock::now();
      auto keep = std::partition(idle.begin(), idle.end(), [&](const IdleConnection& c) { return !expired(c, now); });
      std::move(keep, idle.end(), std::back_inserter(doomed));
      idle.erase(keep, idle.end());
      open_count -= static_cast<int>(doomed.size());
      // With a maximum of 2, both open and one expired, open_count falls to 1, to_open is 1, and
      // the count goes back to 2. Reserving the slot now stops get() from filling it as well.
      to_open = config.max_connections - open_count;
      open_count += to_open;
    }
    // The old connections close before replacements open, which keeps the number really open
    // within the maximum.
    doomed.clear();
    for (int i = 0; i < to_open; ++i) {
      auto conn = open_one();
      std::lock_guard lock(mutex);
      if (conn) {
        const auto now = SteadyClock::now();
        idle.push_back({std::move(*conn), now, now});
        available.notify_one();
      } else {
        // Releases the reserved slot, so get() or the next round can try again.
        --open_count;
        last_failure = conn.error().message();
        telemetry::error(kTarget, "{}: failed to open connection: {}", config.name, conn.error().message());
      }
    }
  }
};

PooledConnection::PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn,
                                   SteadyClock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

PooledConnection::~PooledConnection() {
  // A handle whose members were moved away gives nothing back. Until then pool_ keeps the pool
  // alive, even if its other owners are gone.
  if (pool_ && conn_) pool_->give_back(std::move(conn_), created_);
}

ConnectionPool::ConnectionPool(PoolConfig config) : state_(std::make_unique<State>(std::move(config))) {}

// Asks the thread to stop and wakes it from its wait; the join follows when state_ is destroyed.
// Without a started thread this does nothing.
ConnectionPool::~ConnectionPool() { state_->housekeeper.request_stop(); }

const PoolConfig& ConnectionPool::config() const { return state_->config; }

DbResult<std::shared_ptr<ConnectionPool>> ConnectionPool::create(PoolConfig config) {
  // Owned by a shared_ptr from the start, which shared_from_this() in get() relies on.
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(config)));
  State& s = *pool->state_;
  const auto deadline = SteadyClock::now() + s.config.connection_timeout;
  while (true) {
    // Runs on the calling thread, before the housekeeper exists. At least one attempt is made,
    // even with a time-out of zero.
    s.housekeep();
    {
      std::unique_lock lock(s.mutex);
      if (static_cast<int>(s.idle.size()) >= s.config.max_connections) break;
      if (SteadyClock::now() >= deadline) return fail(s.timeout_error());
    }
    // Never sleeps past the deadline: with 50 ms left it pauses 50 ms, not 200.
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(kRetryPause, deadline - SteadyClock::now()));
  }
  // The housekeeper holds only a raw pointer to the state: it is stopped and
  // joined by the state's destructor before the state goes away.
  State* raw = &s;
  s.housekeeper = std::jthread([raw](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(raw->mutex);
        // The predicate is always false, so a stray wake-up does not cut the interval short; a
        // stop request does. The block then releases the mutex, which housekeep() locks itself.
        raw->housekeeper_wake.wait_for(lock, stop, raw->config.housekeeping_interval, [] { return false; });
      }
      if (stop.stop_requested()) return;
      raw->housekeep();
    }
  });
  return pool;
}

DbResult<PooledConnection> ConnectionPool::get() {
  State& s = *state_;
  const auto deadline = SteadyClock::now() + s.config.connection_timeout;
  std::unique_lock lock(s.mutex);
  while (true) {
    const auto now = SteadyClock::now();
    while (!s.idle.empty()) {
      // Taken from the end, where give_back() puts the latest return, so connections that are not
      // needed can reach their idle limit.
      IdleConnection c = std::move(s.idle.back());
      s.idle.pop_back();
      if (s.expired(c, now)) {
        --s.open_count;
        continue;
      }
      lock.unlock();
      // The check runs without the lock. The connection has left the idle list but is still
      // counted, so its slot cannot be given to someone else.
      if (c.conn->execute_batch("")) return PooledConnection(shared_from_this(), std::move(c.conn), c.created);
      telemetry::error(kTarget, "{}: connection failed its check: {}", s.config.name, c.conn->last_error().message());
      // Closed before the count goes down, so a new connection cannot take the slot while this one
      // is open.
      c.conn.reset();
      lock.lock();
      --s.open_count;
    }
    if (s.open_count < s.config.max_connections) {
      ++s.open_count;
      lock.unlock();
      auto conn = s.open_one();
      if (conn) return PooledConnection(shared_from_this(), std::move(*conn), SteadyClock::now());
      telemetry::error(kTarget, "{}: failed to open connection: {}", s.config.name, conn.error().message());
      lock.lock();
      --s.open_count;
      s.last_failure = conn.error().message();
      if (SteadyClock::now() >= deadline) return fail(s.timeout_error());
      // Sleeps until a connection is returned, the retry pause ends or the deadline comes,
      // whichever is first, then looks at the idle list again.
      s.available.wait_until(lock, std::min(deadline, SteadyClock::now() + kRetryPause));
      continue;
    }
    // `now` is from the start of this round, so a connection returned right at the deadline is
    // still found before the call gives up.
    if (now >= deadline) return fail(s.timeout_error());
    s.available.wait_until(lock, deadline);
  }
}

void ConnectionPool::give_back(std::unique_ptr<Connection> conn, SteadyClock::time_point created) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  // open_count stays as it is, because a connection on loan was counted all along.
  s.idle.push_back({std::move(conn), created, SteadyClock::now()});
  s.available.notify_one();
}

namespace {

// Runs for each new connection: apart from the WAL mode, which the file remembers, these settings
// last only as long as the connection. A negative cache_size is in KiB, so -2000 is about 2 MB.
DbResult<void> apply_pragmas(Connection& conn, bool foreign_keys) {
  const char* steps[] = {
      "PRAGMA journal_mode = 'wal'",   foreign_keys ? "PRAGMA foreign_keys = 'on'" : nullptr,
      "PRAGMA synchronous = 'NORMAL'", "PRAGMA cache_size = -2000",
      "PRAGMA temp_store = 'MEMORY'",
  };
  for (const char* sql : steps) {
    if (!sql) continue;
    if (auto r = conn.execute_batch(sql); !r) return r;
  }
  // Makes a statement wait up to 5,000 ms for another connection's lock before it fails as busy.
  if (sqlite3_busy_timeout(conn.raw(), 5000) != SQLITE_OK) return fail(conn.last_error());
  return {};
}

// SQLite creates missing files with the process umask; the state files hold
// account and path data of this user alone.
DbResult<void> create_private_file(const std::filesystem::path& path) {
  if (auto r = platform::create_private_file(path); !r) return fail(DbError::io(r.error().message()));
  return {};
}

PoolConfig pool_config(std::string name, const std::filesystem::path& path, int max, bool foreign_keys) {
  PoolConfig c;
  c.name = std::move(name);
  c.path = path.string();
  c.max_connections = max;
  // Captures the flag by value, as the pool calls this long after pool_config has returned.
  c.customize = [foreign_keys](Connection& conn) { return apply_pragmas(conn, foreign_keys); };
  return c;
}

}  // namespace

DbResult<std::shared_ptr<DbPool>> DbPool::open(const std::filesystem::path& app_data_folder) {
  if (auto r = platform::create_private_folder(app_data_folder); !r) {
    return fail(DbError::migration(r.error().message()));
  }
  std::shared_ptr<DbPool> db(new DbPool());
  db->sync_state_db_path_ = app_data_folder / "sync-state.db";
  db->logs_db_path_ = app_data_folder / "logs.db";
  // Must come before the pools, whose first connection would otherwise create the files.
  for (const auto& path : {db->sync_state_db_path_, db->logs_db_path_}) {
    if (auto r = create_private_file(path); !r) return fail(r.error());
  }

  auto sync_state = ConnectionPool::create(pool_config("SyncStateCustomizer", db->sync_state_db_path_, 2, true));
  if (!sync_state) return fail(sync_state.error());
  db->sync_state_ = std::move(*sync_state);
  // With one connection, log access is serialised: a thread that asks for a second while holding
  // the first waits until the time-out.
  auto logs = ConnectionPool::create(pool_config("LogsCustomizer", db->logs_db_path_, 1, false));
  if (!logs) return fail(logs.error());
  db->logs_ = std::move(*logs);

  {
    // The block returns the connection to the pool as soon as the migrations are done.
    auto conn = db->sync_state();
    if (!conn) return fail(conn.error());
    if (auto r = run_migrations(**conn); !r) return fail(r.error());
  }
  {
    auto conn = db->logs();
    if (!conn) return fail(conn.error());
    if (auto r = create_logs_schema(**conn); !r) return fail(r.error());
  }
  return db;
}

// PASSIVE copies what it can from the WAL into the database without waiting for readers or
// writers, so success does not mean that all of it was copied.
DbResult<void> checkpoint_sync_state(const DbPool& db) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  return (*conn)->execute_batch("PRAGMA wal_checkpoint(PASSIVE)");
}

}  // namespace tolvaren::db
