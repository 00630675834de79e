#pragma once
// Connection pools of the two SQLite files and `DbPool`, the one handle to all
// local state. Thread-safe: shared by every thread; each connection is handed
// to one caller at a time. Check-outs block for up to the connection time-out.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "db/sqlite.h"

namespace tolvaren::db {

struct PoolConfig {
  std::string name;  // shown in the pool's diagnostics ("SyncStateCustomizer")
  std::string path;
  int max_connections = 1;
  std::chrono::milliseconds connection_timeout{10'000};
  std::chrono::milliseconds max_lifetime{30 * 60 * 1000};
  std::chrono::milliseconds idle_timeout{10 * 60 * 1000};
  std::chrono::milliseconds housekeeping_interval{30'000};
  // Run once on every newly opened connection; its failure fails the connection.
  std::function<DbResult<void>(Connection&)> customize;
};

class ConnectionPool;

// A checked-out connection; goes back to its pool when destroyed, whatever the
// outcome of the work done with it.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept = default;
  ~PooledConnection();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn,
                   std::chrono::steady_clock::time_point created);
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point created_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Opens `max_connections` connections and keeps them filled. Fails with
  // Pool "timed out waiting for connection[: last failure]" when they cannot
  // all be opened within the connection time-out.
  static DbResult<std::shared_ptr<ConnectionPool>> create(PoolConfig config);
  ~ConnectionPool();

  // Waits up to the connection time-out for a free connection. A connection is
  // tested with an empty statement batch before it is handed out.
  DbResult<PooledConnection> get();

  const PoolConfig& config() const;

 private:
  friend class PooledConnection;
  struct State;
  explicit ConnectionPool(PoolConfig config);
  void give_back(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point created);
  std::unique_ptr<State> state_;
};

class DbPool {
 public:
  // Creates the app data folder (mode 0700) when missing, opens both files
  // (creating them with mode 0600), migrates `sync-state.db` and creates the
  // `logs.db` schema when it has none.
  static DbResult<std::shared_ptr<DbPool>> open(const std::filesystem::path& app_data_folder);

  const std::filesystem::path& logs_db_path() const { return logs_db_path_; }
  const std::filesystem::path& sync_state_db_path() const { return sync_state_db_path_; }

  // Check-out from the sync-state pool (2 connections) or the logs pool (1).
  DbResult<PooledConnection> sync_state() const { return sync_state_->get(); }
  DbResult<PooledConnection> logs() const { return logs_->get(); }

 private:
  DbPool() = default;
  std::filesystem::path logs_db_path_;
  std::filesystem::path sync_state_db_path_;
  std::shared_ptr<ConnectionPool> sync_state_;
  std::shared_ptr<ConnectionPool> logs_;
};

// Copies what the sync-state write-ahead log holds into the database file, as
// far as it can without waiting for readers or writers. A commit does this
// itself once the log has grown a few megabytes, and then waits for the disk;
// a writer that calls this beside its next writes spares them that wait.
DbResult<void> checkpoint_sync_state(const DbPool& db);

}  // namespace tolvaren::db
