#pragma once
// A recording stand-in for `xdg-open`: a script of that name in a folder of
// its own, put first on PATH for the life of the object, that appends its
// arguments to a record file and exits with a chosen status. Tests read back
// every call with its exact argument vector.
//
// Create it before the code under test looks up xdg-open. PATH is process-wide,
// so tests that use it must not run other PATH-sensitive code in parallel
// threads.
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace tolvaren::testing {

class FakeOpener {
 public:
  FakeOpener();

  // The argument vector of every call so far, in call order.
  std::vector<std::vector<std::string>> calls() const;
  // Makes later calls exit with `code` (0 by default).
  void set_exit_code(int code);

 private:
  TempDir dir_{"tolvaren-fake-opener"};
  std::filesystem::path record_;
  ScopedEnv path_env_;
};

}  // namespace tolvaren::testing
