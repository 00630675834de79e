// The remote-control methods the system calls: each builds its params object,
// makes one call and unwraps the reply.
#include <algorithm>
#include <cctype>
#include <set>

#include "common/text.h"
#include "common/utf8.h"
#include "sidecar/job_wait.h"
#include "sidecar/listing_process.h"
#include "sidecar/rc_client.h"
#include "sidecar/rc_client_internal.h"
#include "telemetry/logger.h"

namespace tolvaren::sidecar {
namespace {

// Limit for the blocking delete only; callers of start_delete_file choose their own when they pass
// a timeout to wait_for_job.
constexpr std::chrono::seconds kDeleteJobTimeout{120};

// Unset options add no key at all, so the server's own settings apply to the call.
void add_options(Json& params, const RcOptions& options) {
  if (options) params["_config"] = *options;
}

// `fs` and `remote`, with `opt` and `_config` when given.
Json fs_remote(std::string_view fs, std::string_view remote, std::optional<Json> opt, const RcOptions& options) {
  Json params{{"fs", std::string(fs)}, {"remote", std::string(remote)}};
  // An `opt` that holds an empty object is still sent; only an unset one is left out.
  if (opt) params["opt"] = std::move(*opt);
  add_options(params, options);
  return params;
}

// Shared by copyfile and movefile. `_async` makes rclone answer with a job id at once instead of
// when the transfer ends, and job_id_of relies on that reply. A `group` puts the job's figures
// under that name, which core_stats can then ask for.
Json transfer_params(std::string_view src_fs, std::string_view src_remote, std::string_view dst_fs,
                     std::string_view dst_remote, std::optional<std::string_view> group, const RcOptions& options) {
  Json params{{"srcFs", std::string(src_fs)},
              {"srcRemote", std::string(src_remote)},
              {"dstFs", std::string(dst_fs)},
              {"dstRemote", std::string(dst_remote)},
              {"_async", true}};
  if (group) params["_group"] = std::string(*group);
  add_options(params, options);
  return params;
}

// An id means only that the job was started. Whether it worked has to be learned from job_status
// or wait_for_job.
Result<std::uint64_t, RcError> job_id_of(const Result<JobIdResp, RcError>& reply) {
  if (!reply) return fail(reply.error());
  return reply->jobid;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Taking the byte as unsigned char keeps std::tolower defined for bytes above 127, which a
  // signed char would pass as negative numbers.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

Result<void, RcError> RcClient::noop() const { return call_void("rc/noop", Json::object()); }

// Without a group the params stay an empty object, and rclone reports the figures of all groups
// together.
Result<RcStats, RcError> RcClient::core_stats(std::optional<std::string_view> group) const {
  Json params = Json::object();
  if (group) params["group"] = std::string(*group);
  return call<RcStats>("core/stats", params);
}

// A job that failed is still a successful call here: its failure shows in the `success` and
// `error` fields, not in the RcError.
Result<JobInfo, RcError> RcClient::job_status(std::uint64_t job_id) const {
  return call<JobInfo>("job/status", Json{{"jobid", job_id}});
}

Result<void, RcError> RcClient::job_stop(std::uint64_t job_id) const {
  return call_void("job/stop", Json{{"jobid", job_id}});
}

Result<std::vector<std::uint64_t>, RcError> RcClient::job_list() const {
  auto reply = call<JobListResp>("job/list", Json::object());
  if (!reply) return fail(reply.error());
  return std::move(reply->jobids);
}

// There are three outcomes to tell apart: an error, a success with no item (the path does not
// exist) and a success with one. Testing the outer result alone is not enough before using the
// item.
Result<std::optional<ListItem>, RcError> RcClient::stat(std::string_view fs, std::string_view remote,
                                                        const RcOptions& options) const {
  auto reply = call<StatResp>("operations/stat", fs_remote(fs, remote, std::nullopt, options));
  if (!reply) return fail(reply.error());
  return std::move(reply->item);
}

Result<std::optional<ListItem>, RcError> RcClient::stat_with_hash(std::string_view fs, std::string_view remote,
                                                                  const RcOptions& options) const {
  // Sends no `hashTypes`, so the hashes are not narrowed to one type as they are in
  // list_each_filtered.
  auto reply = call<StatResp>("operations/stat", fs_remote(fs, remote, Json{{"showHash", true}}, options));
  if (!reply) return fail(reply.error());
  return std::move(reply->item);
}

// Collects what list_each hands over, using the default request. If the listing fails, the items
// gathered up to then are dropped and only the error is returned.
Result<std::vector<ListItem>, RcError> RcClient::list(std::string_view fs, std::string_view remote,
                                                      const RcOptions& options) const {
  std::vector<ListItem> items;
  auto listed = list_each(
      fs, remote, ListRequest{}, [&](ListItem&& item) { items.push_back(std::move(item)); }, options);
  if (!listed) return fail(listed.error());
  return items;
}

// Reads the reply as one ListResp instead of passing items to a callback, so one malformed entry
// fails the whole call. That reader insists on `MimeType`, so `noMimeType` must not be added to
// this request.
Result<std::vector<ListItem>, RcError> RcClient::list_dir(std::string_view fs, std::string_view remote,
                                                          const RcOptions& options) const {
  auto reply = call<ListResp>("operations/list", fs_remote(fs, remote, std::nullopt, options));
  if (!reply) return fail(reply.error());
  return std::move(reply->list);
}

Result<void, RcError> RcClient::list_each(std::string_view fs, std::string_view remote, const ListRequest& what,
                                          const std::function<void(ListItem&&)>& on_item,
                                          const RcOptions& options) const {
  // A null Json stands for "no filter" and keeps `_filter` out of the params.
  return list_each_filtered(fs, remote, what, Json(), on_item, options);
}

Result<void, RcError> RcClient::list_each_filtered(std::string_view fs, std::string_view remote,
                                                   const ListRequest& what, const Json& filter,
                                                   const std::function<void(ListItem&&)>& on_item,
                                                   const RcOptions& options) const {
  std::optional<Json> opt;
  // Creates `opt` on first use. A request with no recursion, no hash type and MIME types wanted
  // therefore sends no `opt` key.
  const auto set = [&opt](const char* key, Json value) {
    if (!opt) opt = Json::object();
    (*opt)[key] = std::move(value);
  };
  if (what.recurse) set("recurse", true);
  // Both keys are needed: `showHash` turns hashes on and `hashTypes` narrows them to one. A hash
  // type of "md5" gives `showHash` true and `hashTypes` ["md5"].
  if (what.hash_type) {
    set("showHash", true);
    set("hashTypes", Json::array({*what.hash_type}));
  }
  if (!what.mime_types) set("noMimeType", true);
  Json params = fs_remote(fs, remote, std::move(opt), options);
  // Only null counts as absent; an empty object is still sent as `_filter`.
  if (!filter.is_null()) params["_filter"] = filter;
  // The key mode must follow the `noMimeType` choice above. Requiring the key after asking rclone
  // to omit it would fail on the first item.
  return call_listing("operations/list", params, what.mime_types ? MimeTypeKey::Required : MimeTypeKey::Optional,
                      ListingShape::RcReply, on_item);
}

// Lists through `rclone lsjson` by one of two routes with the same arguments: a process started
// here when a command line can be had, otherwise the server's core/command. Once the local process
// has been run its failure is final. Falling back to the server at that point could hand on_item
// the same entries twice.
Result<void, RcError> RcClient::lsjson_each(std::string_view fs, std::string_view remote, const ListRequest& what,
                                            const std::function<void(ListItem&&)>& on_item,
                                            const RcOptions& options) const {
  auto arguments = lsjson_arguments(fs, remote, what, options);
  // Refused before anything is started or sent, so on_item has not been called.
  if (!arguments) return fail(RcError::api("the listing's options cannot be given to rclone lsjson"));
  const MimeTypeKey mime_type = what.mime_types ? MimeTypeKey::Required : MimeTypeKey::Optional;
  if (rclone_command_) {
    auto command = rclone_command_();
    if (command) {
      // Hashing gains no time from a second Go thread (measured: none faster,
      // about half as much CPU again), so a hashed listing keeps one.
      if (what.hash_type) set_go_threads(*command, 1);
      // The arguments go through redact_params first because an rclone path can be a connection
      // string with credentials in it.
      telemetry::debug("rclone_rc", "RUN rclone lsjson params: {}", redact_params("lsjson", Json{{"arg", *arguments}}));
      auto listed = run_listing_process(std::move(*command), *arguments, mime_type, on_item);
      // The process reports plain text; wrapping it gives callers the same error type on both
      // routes.
      if (!listed) return fail(RcError::api(std::move(listed.error())));
      return {};
    }
    // A command line without the configuration's password set up yet: the
    // server, which has it, runs the lsjson instead.
    telemetry::debug("rclone_rc", "rclone lsjson is not started here ({}); the server runs it", command.error());
  }
  // Moving the arguments is fine here, as the local route has either returned or left them
  // untouched. STREAM_ONLY_STDOUT makes the reply the command's bare output instead of a JSON
  // object around it, hence the CommandOutput shape below.
  const Json params{{"command", "lsjson"}, {"arg", std::move(*arguments)}, {"returnType", "STREAM_ONLY_STDOUT"}};
  return call_listing("core/command", params, mime_type, ListingShape::CommandOutput, on_item);
}

// Builds switches first, then "--", then the path as the single positional argument. With
// recursion, MIME types wanted and no options, fs "gdrive:" and remote "docs" give --recursive,
// --ask-password=false, --, gdrive:docs. The result is empty when an option has no equivalent
// here, so no setting is lost unnoticed.
std::optional<std::vector<std::string>> lsjson_arguments(std::string_view fs, std::string_view remote,
                                                         const ListRequest& what, const RcOptions& options) {
  // Passed in `arg`, not `opt`: rclone puts `opt` after the arguments as
  // "--key value", so a switch cannot go there, and nothing could follow "--".
  std::vector<std::string> args;
  if (what.recurse) args.emplace_back("--recursive");
  if (what.hash_type) args.push_back("--hash-type=" + *what.hash_type);
  if (!what.mime_types) args.emplace_back("--no-mimetype");
  // Nobody could answer a prompt of the second rclone.
  args.emplace_back("--ask-password=false");
  if (options) {
    if (!options->is_object()) return std::nullopt;
    for (const auto& [key, value] : options->items()) {
      // These two tune file transfers, and a listing makes none, so they are skipped whatever
      // their value instead of failing the request.
      if (key == "Transfers" || key == "BufferSize") continue;
      const char* flag = key == "Checkers"        ? "--checkers="
                         : key == "TPSLimit"      ? "--tpslimit="
                         : key == "TPSLimitBurst" ? "--tpslimit-burst="
                                                  : nullptr;
      // The number check keeps JSON quotes out of the argument. A Checkers value of 8 becomes
      // --checkers=8, while the string "8" or an unlisted key rejects the whole set.
      if (!flag || !value.is_number()) return std::nullopt;
      args.push_back(flag + value.dump());
    }
  }
  // Ends the switches, so a path that begins with a dash is not taken for one.
  args.emplace_back("--");
  std::string path(fs);
  // Adds a slash only where the two parts would run together: "gdrive:a" and "b" give
  // "gdrive:a/b", while "gdrive:" and "b" give "gdrive:b". An empty fs gets none, since "b" would
  // turn into the absolute "/b". An empty remote leaves the fs as given.
  if (!remote.empty() && !path.empty() && !path.ends_with(':') && !path.ends_with('/')) path += '/';
  path += remote;
  args.push_back(std::move(path));
  return args;
}

// A reply without `Hashes` is a success with an empty list, which best_common_hash then treats as
// having nothing in common.
Result<std::vector<std::string>, RcError> RcClient::fsinfo_hashes(std::string_view fs, const RcOptions& options) const {
  Json params{{"fs", std::string(fs)}};
  add_options(params, options);
  auto reply = call<FsInfoResp>("operations/fsinfo", params);
  if (!reply) return fail(reply.error());
  return std::move(reply->hashes);
}

// Runs without `_async`, so the reply carries the digest itself and there is no job to wait for.
// Computing it may mean reading the whole file.
Result<std::string, RcError> RcClient::hashsum_file(std::string_view fs, std::string_view remote,
                                                    std::string_view hash_type, const RcOptions& options) const {
  Json params = fs_remote(fs, remote, std::nullopt, options);
  params["hashType"] = std::string(hash_type);
  auto reply = call<HashsumResp>("operations/hashsumfile", params);
  if (!reply) return fail(reply.error());
  return std::move(reply->hash);
}

Result<std::uint64_t, RcError> RcClient::copy_file(std::string_view src_fs, std::string_view src_remote,
                                                   std::string_view dst_fs, std::string_view dst_remote,
                                                   std::optional<std::string_view> group,
                                                   const RcOptions& options) const {
  return job_id_of(
      call<JobIdResp>("operations/copyfile", transfer_params(src_fs, src_remote, dst_fs, dst_remote, group, options)));
}

Result<std::uint64_t, RcError> RcClient::move_file(std::string_view src_fs, std::string_view src_remote,
                                                   std::string_view dst_fs, std::string_view dst_remote,
                                                   std::optional<std::string_view> group,
                                                   const RcOptions& options) const {
  return job_id_of(
      call<JobIdResp>("operations/movefile", transfer_params(src_fs, src_remote, dst_fs, dst_remote, group, options)));
}

Result<std::uint64_t, RcError> RcClient::start_delete_file(std::string_view fs, std::string_view remote,
                                                           const RcOptions& options) const {
  Json params = fs_remote(fs, remote, std::nullopt, options);
  // Set here and not in fs_remote, which also serves calls that need their answer in the reply.
  params["_async"] = true;
  return job_id_of(call<JobIdResp>("operations/deletefile", params));
}

// Blocks until the job ends or the time limit passes. A delete that could not be started returns
// its error at once, without any polling.
Result<void, RcError> RcClient::delete_file(std::string_view fs, std::string_view remote, const RcOptions& options,
                                            std::chrono::milliseconds poll_interval) const {
  auto job = start_delete_file(fs, remote, options);
  if (!job) return fail(job.error());
  return wait_for_job(*job, kDeleteJobTimeout, poll_interval);
}

Result<void, RcError> RcClient::wait_for_job(std::uint64_t job_id, std::chrono::seconds timeout,
                                             std::chrono::milliseconds poll_interval) const {
  // await_job polls through this client, and job_outcome turns what it ended with into success or
  // an RcError.
  return job_outcome(await_job(*this, job_id, JobPolling{timeout, steady_polls(job_id, poll_interval)}), job_id,
                     timeout);
}

Result<std::vector<std::string>, RcError> RcClient::list_remotes() const {
  auto reply = call<ListRemotesResp>("config/listremotes", Json::object());
  if (!reply) return fail(reply.error());
  return std::move(reply->remotes);
}

namespace {

Json create_remote_params(std::string_view name, std::string_view type,
                          const std::map<std::string, std::string>& parameters) {
  // `parameters` starts as an empty object so that the key is sent even when the map is empty.
  Json params{{"name", std::string(name)}, {"type", std::string(type)}, {"parameters", Json::object()}};
  for (const auto& [key, value] : parameters) params["parameters"][key] = value;
  return params;
}

}  // namespace

Result<void, RcError> RcClient::create_remote(std::string_view name, std::string_view type,
                                              const std::map<std::string, std::string>& parameters,
                                              Passwords passwords) const {
  Json params = create_remote_params(name, type, parameters);
  // Asks rclone to obscure the passwords itself. Values that are already obscured must not come
  // this way, as they would be obscured a second time and no longer match.
  if (passwords == Passwords::Typed) params["opt"] = Json{{"obscure", true}};
  auto reply = call<Json>("config/create", params);
  if (!reply) return fail(reply.error());
  return {};
}

// In this mode rclone puts any further configuration question in its reply instead of prompting.
// The reply is dropped, so success means the call was accepted, not that the remote needs no more
// setup.
Result<void, RcError> RcClient::create_remote_non_interactive(
    std::string_view name, std::string_view type, const std::map<std::string, std::string>& parameters) const {
  Json params = create_remote_params(name, type, parameters);
  params["opt"] = Json{{"nonInteractive", true}};
  auto reply = call<Json>("config/create", params);
  if (!reply) return fail(reply.error());
  return {};
}

Result<void, RcError> RcClient::delete_remote(std::string_view name) const {
  return call_void("config/delete", Json{{"name", std::string(name)}});
}

// A reply without a non-empty `type` string is a success with no value, not an error.
Result<std::optional<RemoteKind>, RcError> RcClient::remote_kind(std::string_view name) const {
  auto reply = call<Json>("config/get", Json{{"name", std::string(name)}});
  if (!reply) return fail(reply.error());
  // A missing key, a value that is not a string and a reply that is not an object all read as
  // empty text. `provider` may therefore be empty in a valid result.
  const auto text_of = [&](const char* key) {
    const auto found = reply->is_object() ? reply->find(key) : reply->end();
    return found != reply->end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  RemoteKind kind{text_of("type"), text_of("provider")};
  if (kind.type.empty()) return std::optional<RemoteKind>();
  return std::optional<RemoteKind>(std::move(kind));
}

// rclone keeps opened backends for reuse, and this makes it open them afresh on the next call.
Result<void, RcError> RcClient::clear_fs_cache() const {
  telemetry::info("tolvaren_lib::sidecar::rc_client", "Clearing rclone fs cache");
  return call_void("fscache/clear", Json::object());
}

// The rate is passed on unparsed, so rclone judges its syntax and a bad one comes back as the
// call's error.
Result<void, RcError> RcClient::set_bwlimit(std::string_view rate) const {
  return call_void("core/bwlimit", Json{{"rate", std::string(rate)}});
}

// Spreads the polls of jobs started together by adding 0 to 1350 ms according to the id's last
// digit. Job 1237 with a 500 ms interval waits 500 + 7 * 150 = 1550 ms. The same id gets the same
// delay each time.
std::chrono::milliseconds job_poll_delay(std::uint64_t job_id, std::chrono::milliseconds poll_interval) {
  return poll_interval + std::chrono::milliseconds((job_id % 10) * 150);
}

// Asks the two sides one after the other and stops at the first error. Having no hash in common is
// a success with an empty value, so callers must check for it.
Result<std::optional<std::string>, RcError> best_common_hash(const RcClient& client, std::string_view fs_a,
                                                             std::string_view fs_b, const RcOptions& options_a,
                                                             const RcOptions& options_b) {
  auto a = client.fsinfo_hashes(fs_a, options_a);
  if (!a) return fail(a.error());
  auto b = client.fsinfo_hashes(fs_b, options_b);
  if (!b) return fail(b.error());
  return detail::pick_common_hash(*a, *b);
}

namespace detail {

// The order of preference decides, not the order of the inputs: {"MD5", "SHA1"} and {"sha1",
// "md5"} give "sha1". A type both sides share but the list below lacks gives no result. Adding a
// name there requires lower case, as the sets hold lowered names.
std::optional<std::string> pick_common_hash(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::set<std::string> set_a;
  std::set<std::string> set_b;
  for (const auto& name : a) set_a.insert(ascii_lower(name));
  for (const auto& name : b) set_b.insert(ascii_lower(name));
  for (const char* preferred : {"quickxor", "sha256", "sha1", "md5", "blake3", "xxh128", "xxh3", "crc32"}) {
    if (set_a.contains(preferred) && set_b.contains(preferred)) return std::string(preferred);
  }
  return std::nullopt;
}

}  // namespace detail

// Trimming also removes the "\r" of Windows line ends, and blank lines, such as the one after a
// final newline, give no name. The text " a:\r\n\nb:\n" yields "a:" and "b:", with the colons
// kept.
std::vector<std::string> remote_name_lines(std::string_view text) {
  std::vector<std::string> names;
  for_each_piece(text, '\n', [&](std::string_view line) {
    const std::string_view name = trim_unicode_space(line);
    if (!name.empty()) names.emplace_back(name);
  });
  return names;
}

}  // namespace tolvaren::sidecar
