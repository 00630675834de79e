// Shared main of every test binary: installs the process-wide logger into a
// folder of its own (with every level on, so tests can see debug records) and
// runs the tests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/sanitizer_suppressions.h"
#include "telemetry/logger.h"
#include "test_support/temp_dir.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  static tolvaren::testing::TempDir log_folder("tolvaren-log");
  if (!std::getenv("TOLVAREN_LOG")) setenv("TOLVAREN_LOG", "trace", 1);
  tolvaren::telemetry::init_logger(log_folder.path());
  return RUN_ALL_TESTS();
}
