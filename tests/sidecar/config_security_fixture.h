#pragma once
// An app data folder, app secrets over a chosen credential store, and the fake
// rclone of fixtures/fake_rclone_config.sh chosen through TOLVAREN_RCLONE_PATH,
// with its call log read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "secrets/app_secrets.h"
#include "sidecar/config_security.h"
#include "sidecar/rclone_binary.h"
#include "test_support/log_capture.h"
#include "test_support/rclone_server.h"
#include "test_support/temp_dir.h"

namespace tolvaren::sidecar {

inline std::string fixture_script(const std::string& name) {
  return (std::filesystem::path(TOLVAREN_SIDECAR_FIXTURES) / name).string();
}

// One run of the application: its own secrets cache and password slot over a
// store that outlives it.
struct SecurityRun {
  explicit SecurityRun(std::shared_ptr<secrets::CredentialStore> store)
      : secrets(std::make_unique<secrets::AppSecrets>(std::move(store))), security(*secrets) {}
  std::unique_ptr<secrets::AppSecrets> secrets;
  ConfigSecurity security;
};

class FakeRcloneConfigTest : public ::testing::Test {
 protected:
  // The fake's behaviour for this test (see the script); "no-support" makes
  // the encryption step a no-op.
  void use_mode(const std::string& mode) { mode_.emplace("FAKE_RCLONE_MODE", mode); }

  // Each call of the fake: "call: [arg] [arg] ... pass=[...]".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(fake_log_ / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string set_stdin() const { return testing::read_file(fake_log_ / "set.stdin"); }

  std::filesystem::path app_folder() const { return app_.path(); }
  std::filesystem::path config_file() const { return app_ / "rclone-config" / "rclone.conf"; }
  std::filesystem::path fallback_file() const { return fallback_password_path(app_.path()); }

  testing::TempDir app_{"tolvaren-app"};
  testing::TempDir fake_log_{"tolvaren-fake-rclone"};
  testing::ScopedEnv rclone_{kRclonePathVariable, fixture_script("fake_rclone_config.sh")};
  testing::ScopedEnv log_env_{"FAKE_RCLONE_LOG", fake_log_.path().string()};
  testing::ScopedEnv config_env_{"FAKE_RCLONE_CONFIG", config_file().string()};
  std::optional<testing::ScopedEnv> mode_;
  testing::LogCapture logs_;
};

}  // namespace tolvaren::sidecar
