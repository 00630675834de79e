#pragma once
// The update commands against a loopback HTTPS update service, through the
// dispatcher, with short time limits and a recording opener.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "commands/update.h"
#include "lib/command_host.h"
#include "test_support/command_client.h"
#include "test_support/https_server.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace tolvaren::commands {

class UpdateCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_->base_url = server_.origin();
    service_->version = "5.7.0";
    service_->ca_bundle = server_.ca_bundle();
    service_->check_time_limit = std::chrono::seconds(1);
    service_->download_time_limit = std::chrono::seconds(1);
    service_->download_folder = download_folder();
    service_->open = [this](const std::string& target) -> Result<void, std::string> {
      std::lock_guard lock(mutex_);
      opened_.push_back(target);
      if (open_error_) return fail(*open_error_);
      return {};
    };
    host_.states.manage(service_);
  }

  std::filesystem::path download_folder() const { return home_ / "cache" / "tolvaren-updates"; }

  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  // The action lines of one command, without their level.
  std::vector<std::string> action_lines() const { return log_.messages("action"); }

  testing::HttpsServer server_;
  testing::TempDir home_{"tolvaren-update-home"};
  std::shared_ptr<UpdateService> service_ = std::make_shared<UpdateService>();
  testing::LogCapture log_;
  lib::CommandHost host_;
  testing::CommandClient client_{host_, std::make_shared<testing::FakeApp>()};
  std::optional<std::string> open_error_;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;  // guarded by mutex_
};

}  // namespace tolvaren::commands
