#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "telemetry/logger.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace tolvaren::telemetry {

// Installs the logger into a fresh folder with the default filter; every test
// of this binary runs in a process of its own.
class LoggerTest : public ::testing::Test {
 protected:
  void install(const char* filter = nullptr) {
    if (filter) {
      setenv("TOLVAREN_LOG", filter, 1);
    } else {
      unsetenv("TOLVAREN_LOG");
    }
    unsetenv("TOLVAREN_LOG_STYLE");
    capture_.emplace();
    init_logger(dir_.path());
  }
  std::filesystem::path log_file() const { return dir_ / "debug.log"; }

  tolvaren::testing::TempDir dir_;
  std::optional<tolvaren::testing::LogCapture> capture_;
};

}  // namespace tolvaren::telemetry
