#pragma once
// The password with which rclone's configuration file (the cloud accounts'
// tokens and keys) is encrypted, and the enforcement of that encryption.
//
// The password belongs to the application: it is obtained once per run —
// from the app secrets in the credential store, else from the fallback file
// `security/rclone_config_password` in the app data folder, else newly
// generated ("tolvaren-{uuid}-{uuid}") — and is then handed to every rclone
// command that reads or writes the configuration as RCLONE_CONFIG_PASS.
//
// A new password is generated only when nothing can hold an older one: the
// credential store answered that it has no password (or there is no store at
// all) and no fallback file exists. A store that is there but cannot be read
// (a locked keyring, a corrupted item) fails initialisation instead, since a
// new password would lock the user out of a configuration encrypted with the
// stored one.
//
// The fallback file is written only when the store cannot take the password:
// owner-only (0600) inside an owner-only (0700) folder "security", holding the
// Base64 text of the password. It is never deleted by the application.
//
// rclone builds without `config encryption` commands (Debian's 1.60) are
// detected by a probe; initialisation then logs a warning and succeeds with
// the password set but the configuration left as it is.
//
// Log target "tolvaren_lib::sidecar::config_security".
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform_base/process.h"
#include "secrets/app_secrets.h"

namespace tolvaren::sidecar {

inline constexpr const char* kConfigPassVariable = "RCLONE_CONFIG_PASS";
inline constexpr const char* kNotInitialized = "rclone security is not initialized";

// The fallback file below the app data folder.
std::filesystem::path fallback_password_path(const std::filesystem::path& app_data_folder);

// Thread-safe: the password is a once-only value that any thread may read
// after it is set; setting it twice keeps the first value. `init` blocks while
// the credential store and the rclone commands work.
class ConfigSecurity {
 public:
  explicit ConfigSecurity(secrets::AppSecrets& secrets);
  ConfigSecurity(const ConfigSecurity&) = delete;
  ConfigSecurity& operator=(const ConfigSecurity&) = delete;

  // Obtains the password when it is not set yet, then makes sure rclone's
  // configuration is encrypted with it (running the program that
  // `rclone_command_path` names). Fails with one text per step, e.g.
  // "Failed to read fallback password file: {}" (the password stays unset) or
  // "Could not enable rclone config encryption. stderr: {} stdout: {}" (the
  // password is set, only the encryption was not completed).
  Result<void, std::string> init(const std::filesystem::path& app_data_folder);

  // The password, or "rclone security is not initialized".
  Result<std::string, std::string> password() const;

  // Prepares an rclone command that touches the configuration: sets
  // RCLONE_CONFIG_PASS and appends "--ask-password=false" to its arguments (on
  // a fresh command the first one). Fails, leaving it unchanged, while the
  // password is not set.
  Result<void, std::string> apply(platform::ProcessCommand& command) const;

  // Runs "config encryption check" on the configuration at `config_path`:
  // true when rclone exits with 0 (encrypted and readable with the password).
  // Fails while the password is not set, or with
  // "Failed to check rclone config encryption: {}" when rclone cannot start.
  Result<bool, std::string> check_encryption(const std::filesystem::path& config_path) const;

 private:
  Result<std::string, std::string> obtain_password(const std::filesystem::path& app_data_folder);
  Result<std::string, std::string> generate_and_store(const std::filesystem::path& app_data_folder);
  Result<void, std::string> enforce_encryption();
  void set_password(std::string value);

  secrets::AppSecrets& secrets_;
  mutable std::mutex mutex_;
  std::optional<std::string> password_;  // guarded by mutex_; set once, never changed
};

}  // namespace tolvaren::sidecar
