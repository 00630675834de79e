#pragma once
// The cloud providers an account can name (its `provider`, the id the page and
// the command line use), with what the engine must know of each: the name a
// user reads, and whether the provider's API counts requests. Only where it
// does is a run throttled to the transfer profile's transactions per second
// (rclone's own pacers then work with it); a server on the user's network, a
// folder, or an object store that sets no such quota is listed at full speed.
#include <optional>
#include <string_view>

namespace tolvaren::sync_engine {

struct ProviderTraits {
  std::string_view id;
  std::string_view display_name;
  bool counts_requests;
};

// The provider of that id, or none for an id outside the list (a remote the
// user set up in rclone themselves, "local", "alias", ...).
std::optional<ProviderTraits> find_provider(std::string_view id);

}  // namespace tolvaren::sync_engine
