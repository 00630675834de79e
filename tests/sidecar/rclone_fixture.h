#pragma once
// A real `rclone rcd` with a client for it, a log capture and the request
// numbering started afresh, so each test sees its requests as #1, #2, ...
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "sidecar/rc_client.h"
#include "telemetry/logger.h"
#include "test_support/log_capture.h"
#include "test_support/rclone_server.h"
#include "test_support/temp_dir.h"

namespace tolvaren::sidecar {

class RcloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rclone_ = testing::RcloneServer::start(server_options());
    // A channel of its own, so the test's requests are numbered from #1.
    client_ = std::make_shared<RcClient>(rclone_->port(), rclone_->user(), rclone_->password(), make_rc_channel());
    log_ = std::make_unique<testing::LogCapture>();
  }

  void TearDown() override {
    telemetry::set_debug_log_enabled(false);
    const char* filter = std::getenv("TOLVAREN_LOG");
    telemetry::set_level_filter(filter ? filter : "trace");
  }

  virtual testing::RcloneServerOptions server_options() const { return {}; }

  // "alias:" and the folder behind it.
  static std::string alias_fs() { return std::string(testing::kAliasRemote) + ":"; }
  std::filesystem::path alias_root() const { return rclone_->alias_root(); }
  // A local folder of the test as a local fs.
  std::string local_fs() const { return rclone_->work_dir().string() + "/local"; }

  const RcClient& client() const { return *client_; }
  // The client's log messages, with the logger's continuation indent taken
  // out again so that multi-line bodies read as rclone sent them.
  std::vector<std::string> rc_lines() const {
    std::vector<std::string> lines = log_->messages("rclone_rc");
    for (auto& line : lines) {
      for (auto pos = line.find("\n    "); pos != std::string::npos; pos = line.find("\n    ", pos + 1)) {
        line.erase(pos + 1, 4);
      }
    }
    return lines;
  }

  std::unique_ptr<testing::RcloneServer> rclone_;
  std::shared_ptr<RcClient> client_;
  std::unique_ptr<testing::LogCapture> log_;
};

}  // namespace tolvaren::sidecar
