#pragma once
// A real state store in a temporary app data folder, and records to fill it.
#include <memory>
#include <string>

#include "db/accounts.h"
#include "db/pool.h"
#include "db/sync_operations.h"
#include "db/sync_pairs.h"
#include "test_support/temp_dir.h"

namespace tolvaren::testing {

class TestDb {
 public:
  TestDb();
  db::DbPool& db() { return *pool_; }
  const std::shared_ptr<db::DbPool>& pool() { return pool_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // Inserts an account (remote name defaults to a unique one) and returns it.
  db::Account add_account(const std::string& remote_name = "", const std::string& provider = "local");
  // Inserts a pair of `account_id` between the two paths and returns it.
  db::SyncPair add_pair(const std::string& account_id, const std::string& local_path, const std::string& remote_path);
  // Inserts one sync operation and one conflict of the pair: the history rows
  // that block deleting a pair through the foreign keys.
  void add_history(const std::string& pair_id);

 private:
  TempDir dir_;
  std::shared_ptr<db::DbPool> pool_;
};

db::Account sample_account(const std::string& remote_name);
db::SyncPair sample_pair(const std::string& account_id, const std::string& local_path, const std::string& remote_path);
// A "planned" operation with a fresh id. Creation times strictly grow from
// call to call within the process, so operations made in a row keep that
// order as a batch (which is ordered by creation time).
db::SyncOperation sample_operation(const std::string& batch_id, const std::string& pair_id, std::string type,
                                   std::string direction, std::string source, std::string target);

}  // namespace tolvaren::testing
