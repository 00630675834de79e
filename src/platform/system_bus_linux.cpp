/*
 * Puts each question to NetworkManager or logind over a connection of its own, which is closed
 * when the call returns. The only state kept is the constant address, so calls on different
 * threads share no connection. Negative errno values from sd-bus become texts for the log, but the
 * error's own name and message are preferred when they are set.
 */
#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cstring>

#include "platform/system_bus.h"

namespace tolvaren::platform {
namespace {

constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

std::string errno_text(int negative_errno) { return std::strerror(-negative_errno); }

// Takes the error's text and frees it.
std::string error_text(sd_bus_error& error, int r) {
  std::string text = sd_bus_error_is_set(&error) ? std::string(error.name) + ": " + (error.message ? error.message : "")
                                                 : errno_text(r);
  sd_bus_error_free(&error);
  return text;
}

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

class SdSystemBus final : public SystemBus {
 public:
  explicit SdSystemBus(std::optional<std::string> address) : address_(std::move(address)) {}

  Result<std::uint32_t, std::string> network_manager_metered() override {
    auto bus = connect();
    if (!bus) return fail(bus.error());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::uint32_t value = 0;
    // The type 'u' has to match the 32-bit `value`, because sd-bus writes through an untyped
    // pointer.
    const int r =
        sd_bus_get_property_trivial(bus->get(), "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                                    "org.freedesktop.NetworkManager", "Metered", &error, 'u', &value);
    if (r < 0) return fail(error_text(error, r));
    return value;
  }

  Result<UniqueFd, std::string> inhibit(std::string_view what, std::string_view who, std::string_view why,
                                        std::string_view mode) override {
    auto bus = connect();
    if (!bus) return fail(bus.error());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // sd-bus takes C strings and a string_view need not end in a zero; these copies do, and they
    // outlive the call.
    const std::string args[] = {std::string(what), std::string(who), std::string(why), std::string(mode)};
    int r = sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", args[0].c_str(),
                               args[1].c_str(), args[2].c_str(), args[3].c_str());
    if (r < 0) return fail(error_text(error, r));
    int fd = -1;
    // The copy made next gets a number of 3 or more, clear of the standard streams, and
    // close-on-exec, since a child program that inherited it would prolong the lock.
    r = sd_bus_message_read(reply, "h", &fd);
    // The reply owns its descriptor; keep a copy of our own beyond it.
    UniqueFd held(r >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1);
    // Must follow the copy, as dropping the reply closes `fd`.
    sd_bus_message_unref(reply);
    if (r < 0) return fail("unreadable Inhibit reply: " + errno_text(r));
    if (!held.valid()) return fail(std::string("cannot keep the inhibitor: ") + std::strerror(errno));
    return held;
  }

 private:
  Result<BusPtr, std::string> connect() const {
    sd_bus* raw = nullptr;
    if (!address_) {
      const int r = sd_bus_open_system(&raw);
      if (r < 0) return fail("cannot connect to the system bus: " + errno_text(r));
      sd_bus_set_method_call_timeout(raw, kCallTimeoutUsec);
      return BusPtr(raw);
    }
    int r = sd_bus_new(&raw);
    if (r < 0) return fail("cannot create a bus connection: " + errno_text(r));
    // Owns the connection from here on, so a failure in a later step releases it on return.
    BusPtr bus(raw);
    r = sd_bus_set_address(raw, address_->c_str());
    // Makes the connection introduce itself to a bus daemon when it starts, so it has to come
    // before `sd_bus_start`. Each step runs only if the one before succeeded, and `r` keeps the
    // first error.
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
    if (r < 0) return fail("cannot connect to the bus: " + errno_text(r));
    sd_bus_set_method_call_timeout(raw, kCallTimeoutUsec);
    return bus;
  }

  const std::optional<std::string> address_;
};

}  // namespace

std::shared_ptr<SystemBus> make_system_bus(std::optional<std::string> address) {
  return std::make_shared<SdSystemBus>(std::move(address));
}

}  // namespace tolvaren::platform
