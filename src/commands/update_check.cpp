// The update check: one GET of the service's check address, its envelope read
// strictly, and the answer for the front-end's update banner.
#include <fmt/format.h>

#include "commands/update_internal.h"
#include "telemetry/actions.h"

namespace tolvaren::commands {
namespace {

constexpr std::string_view kAction = "update_check";
// Appended to `base_url` as it is; the leading slash means that the base must not end in one.
constexpr std::string_view kCheckPath = "/api/public/update-check";

// The "data" part of the answer. `read_check_data` returns it only when every field passed, so no
// half-filled value gets further.
struct CheckData {
  bool update_available = false;
  std::string current_version;
  std::string latest_version;
  std::optional<std::string> release_notes;
  std::vector<UpdateAsset> assets;
};

// Either text may be empty, since a key that is left out is read as "".
struct ApiError {
  std::string code;
  std::string message;
};

// `ok`, `data` and `error` are read independently, so any combination can occur;
// `update_error_message` decides which ones are usable.
struct Envelope {
  bool ok = false;
  std::string api_version;
  std::optional<CheckData> data;
  std::optional<ApiError> error;
};

// The release is read by its rules, though only its notes are used.
Result<std::optional<std::string>, std::string> read_release_notes(const Json& value) {
  // Each field is read for its check alone, apart from the notes: a release without "id", or with
  // a version that is not a string, fails the whole answer. Missing notes are no failure and give
  // none.
  auto reader = RecordReader::open(value, "struct UpdateRelease");
  if (!reader) return fail(reader.error());
  if (auto id = reader->required<std::int64_t>("id"); !id) return fail(id.error());
  if (auto version = reader->required<std::string>("version"); !version) return fail(version.error());
  auto notes = reader->optional<std::string>("release_notes");
  if (!notes) return fail(notes.error());
  if (auto unix_time = reader->optional<std::int64_t>("published_at_unix"); !unix_time) return fail(unix_time.error());
  if (auto iso = reader->optional<std::string>("published_at_iso8601"); !iso) return fail(iso.error());
  return std::move(*notes);
}

// One malformed asset refuses the whole list instead of being skipped. An empty array passes here;
// whether that is acceptable depends on `update_available`, which is checked later.
Result<std::vector<UpdateAsset>, std::string> read_assets(const Json& value) {
  if (!value.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", describe_json_value(value)));
  std::vector<UpdateAsset> assets;
  for (const Json& item : value) {
    auto asset = read_update_asset(item);
    if (!asset) return fail(asset.error());
    assets.push_back(std::move(*asset));
  }
  return assets;
}

// Fields are read in a fixed order and the first bad one supplies the error text. "release" is
// required even when no update is available.
Result<CheckData, std::string> read_check_data(const Json& value) {
  auto reader = RecordReader::open(value, "struct UpdateCheckData");
  if (!reader) return fail(reader.error());
  CheckData data;
  auto available = reader->required<bool>("update_available");
  if (!available) return fail(available.error());
  data.update_available = *available;
  auto current = reader->required<std::string>("current_version");
  if (!current) return fail(current.error());
  data.current_version = std::move(*current);
  auto latest = reader->required<std::string>("latest_version");
  if (!latest) return fail(latest.error());
  data.latest_version = std::move(*latest);
  auto release = reader->required<Json>("release");
  if (!release) return fail(release.error());
  auto notes = read_release_notes(*release);
  if (!notes) return fail(notes.error());
  data.release_notes = std::move(*notes);
  // A missing "assets" key counts as an empty list, but a value of another type, such as an
  // object, is still refused by `read_assets`.
  auto assets_value = reader->defaulted<Json>("assets", Json::array());
  if (!assets_value) return fail(assets_value.error());
  auto assets = read_assets(*assets_value);
  if (!assets) return fail(assets.error());
  data.assets = std::move(*assets);
  return data;
}

Result<ApiError, std::string> read_api_error(const Json& value) {
  auto reader = RecordReader::open(value, "struct UpdateApiErrorPayload");
  if (!reader) return fail(reader.error());
  auto code = reader->defaulted<std::string>("code", "");
  if (!code) return fail(code.error());
  auto message = reader->defaulted<std::string>("message", "");
  if (!message) return fail(message.error());
  return ApiError{std::move(*code), std::move(*message)};
}

// Any error text from here is reported as invalid JSON by `update_check`, whether the body did not
// parse or a field broke its rules.
Result<Envelope, std::string> read_envelope(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return fail(parsed.error());
  auto reader = RecordReader::open(*parsed, "struct UpdateCheckApiResponse");
  if (!reader) return fail(reader.error());
  Envelope envelope;
  auto ok = reader->required<bool>("ok");
  if (!ok) return fail(ok.error());
  envelope.ok = *ok;
  auto api_version = reader->defaulted<std::string>("api_version", "");
  if (!api_version) return fail(api_version.error());
  envelope.api_version = std::move(*api_version);
  auto data = reader->optional<Json>("data");
  if (!data) return fail(data.error());
  // Data is read whenever it is present, even with `ok` false, so malformed data fails the
  // envelope before its "error" part is looked at.
  if (*data) {
    auto read = read_check_data(**data);
    if (!read) return fail(read.error());
    envelope.data = std::move(*read);
  }
  auto error = reader->optional<Json>("error");
  if (!error) return fail(error.error());
  if (*error) {
    auto read = read_api_error(**error);
    if (!read) return fail(read.error());
    envelope.error = std::move(*read);
  }
  return envelope;
}

// The failure the envelope reports, or none when its data can be used.
std::optional<std::string> update_error_message(const Envelope& envelope, int status) {
  if (!envelope.ok) {
    const ApiError error =
        envelope.error.value_or(ApiError{"unknown_api_error", "Update service returned an unspecified error."});
    return fmt::format("Update API failure (http {}): {}: {}", status, error.code, error.message);
  }
  if (!envelope.data) return fmt::format("Update API returned http {} without a data payload.", status);
  // An empty list is fine while no update is offered. The HTTP status only appears in the texts
  // and is not a failure by itself: a 500 with `ok` true and usable data passes.
  if (envelope.data->update_available && envelope.data->assets.empty()) {
    return fmt::format("Update API failure (http {}): no downloadable asset returned.", status);
  }
  return std::nullopt;
}

// Needs `envelope.data` to be set, so call it only after `update_error_message` has answered none.
// Missing notes and a missing selection are written as null, so the keys are there in every
// answer.
OrderedJson check_result_json(const Envelope& envelope, const std::optional<UpdateAsset>& selected) {
  const CheckData& data = *envelope.data;
  OrderedJson out = OrderedJson::object();
  out["apiVersion"] = envelope.api_version;
  out["platform"] = kUpdatePlatform;
  out["currentVersion"] = data.current_version;
  out["format"] = kUpdateFormat;
  out["updateAvailable"] = data.update_available;
  out["latestVersion"] = data.latest_version;
  out["releaseNotes"] = data.release_notes ? OrderedJson(*data.release_notes) : OrderedJson(nullptr);
  OrderedJson assets = OrderedJson::array();
  for (const auto& asset : data.assets) assets.push_back(update_asset_json(asset));
  out["assets"] = std::move(assets);
  out["selectedAsset"] = selected ? update_asset_json(*selected) : OrderedJson(nullptr);
  return out;
}

// Returns the unexpected value itself, so that `update_check` can log and leave in one statement.
tl::unexpected<std::string> answer_error(std::string text, const Json& context) {
  return detail::logged_failure(kAction, std::move(text), context);
}

}  // namespace

CommandResult update_check(const UpdateService& service) {
  telemetry::log_action_start(
      kAction, Json{{"currentVersion", service.version}, {"format", kUpdateFormat}, {"platform", kUpdatePlatform}});
  auto client = detail::build_update_client(service, service.check_time_limit);
  if (!client) return answer_error(std::move(client.error()), Json::object());

  // Declared outside the fetch because the sink below holds a reference to it and the parser reads
  // it afterwards.
  std::string body;
  const net::HttpsRequest request{
      .url = service.base_url + std::string(kCheckPath),
      .query = {{"platform", std::string(kUpdatePlatform)},
                {"current_version", service.version},
                {"format", std::string(kUpdateFormat)}},
      .max_body_bytes = service.max_check_bytes,
  };
  // Called for an attempt whose body is wanted; clearing first keeps bytes of an earlier attempt
  // out of the JSON. The status is ignored on purpose: an error status can carry an envelope with
  // the service's own code and message.
  auto response = detail::fetch_with_retry(*client, request, [&](int) -> std::optional<net::BodySink> {
    body.clear();
    return [&body](std::string_view chunk) -> Result<void, std::string> {
      body.append(chunk);
      return {};
    };
  });
  if (!response) {
    return answer_error(fmt::format("Could not reach the update service: {}", response.error()), Json::object());
  }
  const int status = response->status;
  const Json status_context{{"httpStatus", status}};
  // The status arrived but the body did not come through whole. This is tested before parsing,
  // because `body` may hold only a part of the text.
  if (response->body_failure) {
    return answer_error(fmt::format("Update service returned invalid JSON: {}", response->body_failure->message),
                        status_context);
  }
  auto envelope = read_envelope(body);
  if (!envelope) {
    return answer_error(fmt::format("Update service returned invalid JSON: {}", envelope.error()), status_context);
  }
  // Past this line `envelope->data` is set, which every use below relies on.
  if (auto failure = update_error_message(*envelope, status)) return answer_error(std::move(*failure), status_context);

  // Runs even when no update is available. The selection is none only for an empty list, which the
  // check above lets through only in that case.
  const auto selected = select_update_asset(envelope->data->assets, kUpdatePlatform, kUpdateFormat);
  telemetry::log_action_success(kAction, Json{{"assetCount", envelope->data->assets.size()},
                                              {"hasSelectedAsset", selected.has_value()},
                                              {"httpStatus", status},
                                              {"latestVersion", envelope->data->latest_version},
                                              {"updateAvailable", envelope->data->update_available}});
  return check_result_json(*envelope, selected);
}

}  // namespace tolvaren::commands
