/*
 * Runs fake D-Bus services on a thread of their own, which connects to the bus, takes the
 * requested names and then answers calls until the destructor stops it. The constructor blocks
 * until that thread reports success or an error. Handlers record calls under the mutex, and the
 * test thread reads copies of these records. For an inhibitor the caller gets the write end of a
 * pipe and the read end stays here, so a hang-up on it shows that the caller let go.
 */
#include "fake_system_services.h"

#include <fcntl.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>

namespace tolvaren::platform {

FakeSystemServices::FakeSystemServices(const std::string& address, Options options) {
  std::promise<std::string> ready;
  auto started = ready.get_future();
  // The connection lives on the serving thread only.
  thread_ = std::thread([this, address, options, &ready] {
    sd_bus* bus = nullptr;
    // Each step runs only if the one before succeeded, so the first negative errno value survives
    // to the error text below.
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r >= 0 && options.network_manager) {
      // The object is added before the name is taken, so no call can come in through the name
      // without a handler behind it.
      r = sd_bus_add_object(bus, nullptr, "/org/freedesktop/NetworkManager", &on_network_manager, this);
      if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.NetworkManager", 0);
    }
    if (r >= 0 && options.logind) {
      r = sd_bus_add_object(bus, nullptr, "/org/freedesktop/login1", &on_logind, this);
      if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
    }
    if (r >= 0 && options.file_manager) {
      r = sd_bus_add_object(bus, nullptr, "/org/freedesktop/FileManager1", &on_file_manager, this);
      if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.FileManager1", 0);
    }
    if (r < 0) {
      sd_bus_flush_close_unref(bus);
      ready.set_value(std::string("fake services cannot start: ") + std::strerror(-r));
      return;
    }
    ready.set_value("");
    serve(bus);
    sd_bus_flush_close_unref(bus);
  });
  if (const std::string problem = started.get(); !problem.empty()) {
    // The destructor does not run when a constructor throws, and destroying a std::thread that was
    // not joined ends the program.
    thread_.join();
    throw std::runtime_error(problem);
  }
}

FakeSystemServices::~FakeSystemServices() {
  stop_ = true;
  // The handlers use this object's members, so the thread has to end before they are destroyed.
  thread_.join();
}

void FakeSystemServices::serve(sd_bus* bus) {
  while (!stop_) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return;
    // A positive result means that work was done and more may be queued, so the loop waits only
    // once nothing is left.
    if (r > 0) continue;
    // The time is in microseconds: a stop request is noticed after about 20 ms even on a silent
    // bus.
    sd_bus_wait(bus, 20'000);
  }
}

int FakeSystemServices::on_network_manager(sd_bus_message* m, void* self, sd_bus_error*) {
  // Returning 0 tells sd-bus that the call was not handled, 1 that it was.
  if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) return 0;
  const char* interface = nullptr;
  const char* property = nullptr;
  if (sd_bus_message_read(m, "ss", &interface, &property) < 0) return 0;
  if (std::strcmp(interface, "org.freedesktop.NetworkManager") != 0 || std::strcmp(property, "Metered") != 0) {
    return 0;
  }
  const std::uint32_t value = static_cast<FakeSystemServices*>(self)->metered_;
  return sd_bus_reply_method_return(m, "v", "u", value) < 0 ? 0 : 1;
}

int FakeSystemServices::on_logind(sd_bus_message* m, void* raw, sd_bus_error*) {
  if (!sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "Inhibit")) return 0;
  auto* self = static_cast<FakeSystemServices*>(raw);
  const char* args[4] = {};
  if (sd_bus_message_read(m, "ssss", &args[0], &args[1], &args[2], &args[3]) < 0) return 0;
  int ends[2];
  // Close-on-exec keeps child processes from inheriting the write end, which would hold back the
  // hang-up.
  if (::pipe2(ends, O_CLOEXEC) != 0) return 0;
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);  // the reply carries its own copy
  {
    std::lock_guard lock(self->mutex_);
    // Both lists grow under one lock, so an index means the same call in each.
    self->calls_.push_back({args[0], args[1], args[2], args[3]});
    self->read_ends_.push_back(std::move(read_end));
  }
  return sd_bus_reply_method_return(m, "h", write_end.get()) < 0 ? 0 : 1;
}

int FakeSystemServices::on_file_manager(sd_bus_message* m, void* raw, sd_bus_error*) {
  if (!sd_bus_message_is_method_call(m, "org.freedesktop.FileManager1", "ShowItems")) return 0;
  auto* self = static_cast<FakeSystemServices*>(raw);
  char** uris = nullptr;
  const char* startup_id = nullptr;
  if (sd_bus_message_read_strv(m, &uris) < 0) return 0;
  std::vector<std::string> call;
  // sd_bus_message_read_strv hands over ownership, so each string and then the array must be
  // freed.
  for (char** uri = uris; uri && *uri; ++uri) {
    call.emplace_back(*uri);
    std::free(*uri);
  }
  std::free(uris);
  if (sd_bus_message_read(m, "s", &startup_id) < 0) return 0;
  {
    std::lock_guard lock(self->mutex_);
    self->shown_.push_back(std::move(call));
  }
  return sd_bus_reply_method_return(m, "") < 0 ? 0 : 1;
}

std::vector<std::vector<std::string>> FakeSystemServices::show_items_calls() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::vector<std::vector<std::string>> FakeSystemServices::inhibit_calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool FakeSystemServices::inhibitor_released(std::size_t index, std::chrono::milliseconds wait) const {
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    // Only the number is taken under the lock. Polling outside it lets the serving thread record
    // calls during the wait. An index without a call throws std::out_of_range.
    fd = read_ends_.at(index).get();
  }
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(wait.count()));
  // poll reports POLLHUP without being asked for it. On a timeout revents stays 0 and the result
  // is false.
  return (p.revents & POLLHUP) != 0;
}

}  // namespace tolvaren::platform
