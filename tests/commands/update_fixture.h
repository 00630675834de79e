#pragma once
// The update commands against a loopback HTTPS update service, through the
// dispatcher, with short time limits and the desktop opener running a
// recording fake xdg-open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/update.h"
#include "lib/command_host.h"
#include "test_support/command_client.h"
#include "test_support/fake_opener.h"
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
    // Generous for a loaded machine; the time-out tests shorten them.
    service_->check_time_limit = std::chrono::seconds(10);
    service_->download_time_limit = std::chrono::seconds(10);
    service_->download_folder = download_folder();
    host_.states.manage(service_);
  }

  std::filesystem::path download_folder() const { return home_ / "cache" / "tolvaren-updates"; }

  // The paths the fake xdg-open was run with, one call each.
  std::vector<std::string> opened() const {
    std::vector<std::string> paths;
    for (const auto& call : opener_.calls()) paths.push_back(call.size() == 1 ? call[0] : "(bad argument vector)");
    return paths;
  }

  // The action lines of one command, without their level.
  std::vector<std::string> action_lines() const { return log_.messages("action"); }

  testing::HttpsServer server_;
  testing::TempDir home_{"tolvaren-update-home"};
  std::shared_ptr<UpdateService> service_ = std::make_shared<UpdateService>();
  testing::LogCapture log_;
  lib::CommandHost host_;
  testing::CommandClient client_{host_, std::make_shared<testing::FakeApp>()};
  testing::FakeOpener opener_;
};

}  // namespace tolvaren::commands
