/*
 * Holds what the update commands share: building the HTTPS client, fetching with one retry,
 * logging a failure, and reading, writing and choosing assets. A command builds a client with its
 * own time limit and passes it to `fetch_with_retry` with a callback that picks the sink for the
 * body. Errors travel as finished texts, which `logged_failure` writes to the action log and hands
 * back as the command's answer. Nothing is kept between calls.
 */
#include <fmt/format.h>

#include "commands/update_internal.h"
#include "common/text.h"
#include "telemetry/actions.h"

namespace tolvaren::commands {
namespace detail {

Result<net::HttpsClient, std::string> build_update_client(const UpdateService& service,
                                                          std::chrono::milliseconds time_limit) {
  auto client = net::HttpsClient::build({.user_agent = fmt::format("Tolvaren/{}", service.version),
                                         .time_limit = time_limit,
                                         .ca_bundle = service.ca_bundle});
  if (!client) return fail(fmt::format("Failed to build update client: {}", client.error()));
  return client;
}

namespace {

// Statuses that may pass on a second try: 503, 429 and 408 are retried, 404 is final.
bool is_retryable_status(int status) { return (status >= 500 && status <= 599) || status == 429 || status == 408; }

bool is_retryable_failure(net::FailureKind kind) {
  return kind == net::FailureKind::TimedOut || kind == net::FailureKind::Connect || kind == net::FailureKind::Exchange;
}

}  // namespace

// Makes at most two attempts, with no wait between them. A 503 followed by a 200 gives the 200;
// two 503s give the second as a normal response, body included, so the caller must look at the
// status itself.
Result<net::HttpsResponse, std::string> fetch_with_retry(const net::HttpsClient& client,
                                                         const net::HttpsRequest& request,
                                                         const net::BodyChoice& choose_body) {
  constexpr int kAttempts = 2;
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kAttempts;
    auto response = client.get(request, [&](int status) -> std::optional<net::BodySink> {
      // Declines the body of an answer that is about to be retried, so the caller's sink is not
      // set up for it. The condition must match the one after the call, or a response without its
      // body would be returned.
      if (!last && is_retryable_status(status)) return std::nullopt;
      return choose_body(status);
    });
    if (!response) {
      if (!last && is_retryable_failure(response.error().kind)) continue;
      return fail(std::move(response.error().message));
    }
    if (!last && is_retryable_status(response->status)) continue;
    return std::move(*response);
  }
}

// `text` is logged before it is moved into the result; the other order would log a moved-from
// string.
tl::unexpected<std::string> logged_failure(std::string_view action, std::string text, const Json& context) {
  telemetry::log_action_error(action, text, context);
  return fail(std::move(text));
}

}  // namespace detail

Result<UpdateAsset, std::string> read_update_asset(const Json& value) {
  auto reader = RecordReader::open(value, "struct UpdateAsset");
  if (!reader) return fail(reader.error());
  UpdateAsset asset;
  // Pairs each key with the member it fills. The keys are read in this order, so the first missing
  // or wrong one names the error.
  for (auto [key, field] : {std::pair{"platform", &asset.platform}, std::pair{"format", &asset.format},
                            std::pair{"url", &asset.url}, std::pair{"sha256", &asset.sha256}}) {
    auto text = reader->required<std::string>(key);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  return asset;
}

OrderedJson update_asset_json(const UpdateAsset& asset) {
  OrderedJson out = OrderedJson::object();
  out["platform"] = asset.platform;
  out["format"] = asset.format;
  out["url"] = asset.url;
  out["sha256"] = asset.sha256;
  return out;
}

// For linux and deb, the list windows/msi, linux/rpm, linux/deb gives the third; without that one
// it gives linux/rpm, and with windows/msi alone it gives that. A caller that needs a matching
// platform must check the result.
std::optional<UpdateAsset> select_update_asset(const std::vector<UpdateAsset>& assets, std::string_view platform,
                                               std::string_view format) {
  for (const auto& asset : assets) {
    if (iequals_ascii(asset.platform, platform) && iequals_ascii(asset.format, format)) return asset;
  }
  for (const auto& asset : assets) {
    if (iequals_ascii(asset.platform, platform)) return asset;
  }
  // Must come before `front()`, which is undefined on an empty vector.
  if (assets.empty()) return std::nullopt;
  return assets.front();
}

}  // namespace tolvaren::commands
