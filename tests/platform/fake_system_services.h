#pragma once
// Stand-ins for NetworkManager, systemd-logind and the desktop's file manager
// on a private bus, answering the real sd-bus calls of the platform layer: the
// `Metered` property, `Inhibit`, which hands out one end of a pipe per call so
// that a test can see when every copy of an inhibitor has been closed, and
// FileManager1's `ShowItems`.
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform_base/unique_fd.h"

namespace tolvaren::platform {

class FakeSystemServices {
 public:
  struct Options {
    bool network_manager = true;
    bool logind = true;
    bool file_manager = false;
  };
  // Connects to the bus at `address` and owns the services' names. Throws
  // std::runtime_error when that fails.
  FakeSystemServices(const std::string& address, Options options);
  ~FakeSystemServices();
  FakeSystemServices(const FakeSystemServices&) = delete;
  FakeSystemServices& operator=(const FakeSystemServices&) = delete;

  void set_metered(std::uint32_t value) { metered_ = value; }

  // The arguments of every Inhibit call so far, one list per call.
  std::vector<std::vector<std::string>> inhibit_calls() const;
  // Whether someone still holds the inhibitor handed out by call `index`.
  // The URIs of every ShowItems call so far, one list per call.
  std::vector<std::vector<std::string>> show_items_calls() const;
  bool inhibitor_held(std::size_t index) const { return !inhibitor_released(index, std::chrono::milliseconds(0)); }
  // Waits up to `wait` for every copy of that inhibitor to be closed. The
  // serving thread drops its own copy just after the reply went out, which
  // may be a moment after the caller has it.
  bool inhibitor_released(std::size_t index, std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

 private:
  static int on_network_manager(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_logind(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_file_manager(sd_bus_message* m, void* self, sd_bus_error* error);
  void serve(sd_bus* bus);

  std::atomic<std::uint32_t> metered_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;  // guarded by mutex_
  std::vector<UniqueFd> read_ends_;              // guarded by mutex_
  std::vector<std::vector<std::string>> shown_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace tolvaren::platform
