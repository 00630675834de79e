#pragma once
// Private D-Bus buses for tests, so that nothing depends on a desktop session
// or on the machine's system bus, and tests can run in parallel: each object
// starts its own `dbus-daemon` in a temporary folder and stops it (and
// everything it started) when destroyed.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace tolvaren::testing {

class PrivateBus {
 public:
  // Starts the daemon; throws std::runtime_error when it does not come up.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=...,guid=..."
  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // Waits until some connection owns `name`; false after `timeout`.
  bool wait_for_name(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir dir_;
  std::string address_;
  std::optional<ChildProcess> daemon_;
};

// A private session bus with gnome-keyring's Secret Service on it, its login
// keyring created and unlocked, and DBUS_SESSION_BUS_ADDRESS of this process
// pointing at it until destruction. With `with_keyring` false the bus has no
// Secret Service at all (and none can be activated). Create it before any
// D-Bus client library first connects to the session bus: those keep their
// first connection for the life of the process.
class SecretServiceSession {
 public:
  explicit SecretServiceSession(bool with_keyring = true);
  ~SecretServiceSession();

  const PrivateBus& bus() const { return bus_; }
  // Locks the login keyring, as a screen lock or a timeout would; reads of its
  // items then need an unlock prompt, which no test session can show.
  // `unlock_keyring` opens it again with its password. Both throw
  // std::runtime_error when the keyring refuses.
  void lock_keyring();
  void unlock_keyring();
  // The environment under which outside tools (secret-tool) reach this bus.
  std::vector<std::string> client_env() const;

 private:
  PrivateBus bus_;
  std::optional<std::string> previous_address_;
  std::optional<ChildProcess> keyring_;
};

}  // namespace tolvaren::testing
