#pragma once
// The client of rclone's remote-control API (`rclone rcd` on 127.0.0.1 with
// basic authentication). Every call is exactly one HTTP POST of a JSON object;
// nothing is retried inside the client: a caller that wants another attempt
// calls again.
//
// Thread-safety: an RcClient is immutable after construction (its endpoint
// may move, see `RcAddress`) and may be used
// by any number of threads at once; requests run in parallel over pooled
// connections. Every call blocks the calling thread until the reply has been
// read or the 30-second total time-out has run out.
//
// Logging (target "rclone_rc"): each request takes the next number of its
// channel's counter, which all clients of one application share (the first
// request of the application is #1). With the
// logger at debug, "POST #{n} {method} params: {params}" and
// "RESP #{n} {method} status: {status}"; while the debug-log flag is on, at
// info, "POST #{n} {url} params: {params}" and
// "RESP #{n} {url} status: {status} body: {body}". Params pass through
// `redact_params`; bodies are cut to 1000 bytes, and those of "config" methods
// are never written.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "sidecar/http_transport.h"
#include "sidecar/list_stream.h"
#include "sidecar/rc_channel.h"
#include "sidecar/rc_records.h"

namespace tolvaren::sidecar {

class RcError {
 public:
  enum class Kind {
    Connection,  // not sent, no reply in time, or the body could not be read
    Api,         // a status outside 200-299, a failed job or a job time-out
    Parse,       // a successful reply that is not the expected record
  };

  RcError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static RcError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static RcError api(std::string text) { return {Kind::Api, std::move(text)}; }
  static RcError parse(std::string text) { return {Kind::Parse, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The text carried inside the display text.
  const std::string& text() const { return text_; }
  // "Connection error: {}", "API error: {}" or "Parse error: {}".
  std::string message() const;
  // True when nothing listened on rclone's port: the process is gone.
  bool refused() const { return kind_ == Kind::Connection && text_.find("(Connection refused)") != std::string::npos; }

 private:
  Kind kind_;
  std::string text_;
};

// What kind of remote a configured one is.
struct RemoteKind {
  std::string type;
  std::string provider;
  bool operator==(const RemoteKind&) const = default;
};

// Optional rclone option overrides for one call, sent under `_config`.
using RcOptions = std::optional<Json>;

// What one "operations/list" asks for beyond the folder.
struct ListRequest {
  bool recurse = true;
  // Each file's digest of this one type in its `Hashes` (rclone's name, "md5");
  // none asks for no hashes. A backend that must read files to hash them
  // (local, sftp) does so in the listing, with its checkers in parallel.
  std::optional<std::string> hash_type;
  // False asks rclone to leave out each item's `MimeType` (it then skips a
  // lookup per file), for a caller that never reads it; the items then come
  // with an empty `mime_type`.
  bool mime_types = true;
};

class RcClient {
 public:
  using SleepFn = std::function<void(std::chrono::milliseconds)>;

  // Talks to http://127.0.0.1:{port} with the given credentials over the
  // channel's transport, numbering its requests with the channel's counter (a
  // part left null is made for this client alone). `sleep` waits between job
  // polls; a real sleep when null.
  // The channel's own address, if it has one, is not used.
  RcClient(std::uint16_t port, std::string user, std::string password, RcChannel channel, SleepFn sleep = nullptr);
  // Follows the channel's address, which must be set: the server its manager
  // runs, wherever it moves.
  explicit RcClient(RcChannel channel, SleepFn sleep = nullptr);

  // "http://127.0.0.1:{port}" of the current endpoint, without a trailing slash.
  std::string base_url() const;
  std::uint16_t port() const { return address_->get().port; }

  // POSTs `params` (a JSON object) to `method` and reads the reply as `Record`
  // (a reply record with a static `read`, or `Json` for the bare value).
  // Fails with Connection, Api ("HTTP {status}: {text}", rclone's own error text when the
  // body carries one, else the body) or Parse
  // ("Failed to parse response: {reason} — body: {body}").
  template <class Record>
  Result<Record, RcError> call(std::string_view method, const Json& params) const {
    std::optional<Record> out;
    auto done = call_with_reader(method, params, [&out](const Json& value) -> Result<void, std::string> {
      if constexpr (std::is_same_v<Record, Json>) {
        out = value;
      } else {
        auto record = Record::read(value);
        if (!record) return fail(record.error());
        out = std::move(*record);
      }
      return {};
    });
    if (!done) return fail(done.error());
    return std::move(*out);
  }

  // POSTs and looks only at the status: a successful reply's body is not read.
  Result<void, RcError> call_void(std::string_view method, const Json& params) const;

  // --- The methods the system uses. Each passes its call's error on unchanged.

  Result<void, RcError> noop() const;                                                               // rc/noop
  Result<RcStats, RcError> core_stats(std::optional<std::string_view> group = std::nullopt) const;  // core/stats
  Result<JobInfo, RcError> job_status(std::uint64_t job_id) const;                                  // job/status
  Result<void, RcError> job_stop(std::uint64_t job_id) const;                                       // job/stop
  // job/list: every job rclone still holds, in no order; synchronous calls are jobs too.
  Result<std::vector<std::uint64_t>, RcError> job_list() const;

  // operations/stat; none when the path does not exist.
  Result<std::optional<ListItem>, RcError> stat(std::string_view fs, std::string_view remote,
                                                const RcOptions& options = std::nullopt) const;
  // operations/stat with the item's hashes.
  Result<std::optional<ListItem>, RcError> stat_with_hash(std::string_view fs, std::string_view remote,
                                                          const RcOptions& options = std::nullopt) const;
  // operations/list of the whole tree below `remote`.
  Result<std::vector<ListItem>, RcError> list(std::string_view fs, std::string_view remote,
                                              const RcOptions& options = std::nullopt) const;
  // operations/list of that one folder.
  Result<std::vector<ListItem>, RcError> list_dir(std::string_view fs, std::string_view remote,
                                                  const RcOptions& options = std::nullopt) const;
  // operations/list, its reply read as it arrives: `on_item` gets each item in
  // listing order, on the calling thread, before the reply has ended; the
  // whole reply is never held. On a failure the items already handed over
  // belong to a listing that did not complete. The log's reply body is the
  // reply's first 1000 bytes. rclone replies only when the whole listing is
  // done, so this call waits up to an hour instead of 30 seconds.
  Result<void, RcError> list_each(std::string_view fs, std::string_view remote, const ListRequest& what,
                                  const std::function<void(ListItem&&)>& on_item,
                                  const RcOptions& options = std::nullopt) const;
  // The same, restricted by rclone's `_filter` (`{"FilesFromRaw": [file]}`
  // lists exactly the paths in that file).
  Result<void, RcError> list_each_filtered(std::string_view fs, std::string_view remote, const ListRequest& what,
                                           const Json& filter, const std::function<void(ListItem&&)>& on_item,
                                           const RcOptions& options = std::nullopt) const;
  // The same listing as `list_each`, made by a second rclone (`rclone
  // lsjson`, see `lsjson_arguments`) whose standard output is read as it is
  // printed. The server then holds neither the items nor the reply, which an
  // operations/list of a large tree makes it do. Item paths are relative to
  // `remote`, not to the fs's root. With the channel's `rclone_command` the
  // second rclone is our own (`run_listing_process`, with its Go threads;
  // `lists_in_own_process`); without, or when that command cannot be made
  // (no config password yet), the server runs it (`core/command`),
  // and it inherits the server's environment, its config file
  // (RCLONE_CONFIG) and password included, but none of its flags. Fails with
  // Api when the command reports a failure (rclone's text is then little more
  // than its exit status) or `options` hold one that has no flag (nothing is
  // started); otherwise as `list_each`.
  Result<void, RcError> lsjson_each(std::string_view fs, std::string_view remote, const ListRequest& what,
                                    const std::function<void(ListItem&&)>& on_item,
                                    const RcOptions& options = std::nullopt) const;
  // Whether `lsjson_each` starts the second rclone itself.
  bool lists_in_own_process() const { return static_cast<bool>(rclone_command_); }
  // operations/fsinfo: the hash type names the fs supports, as rclone spells them.
  Result<std::vector<std::string>, RcError> fsinfo_hashes(std::string_view fs,
                                                          const RcOptions& options = std::nullopt) const;
  // operations/hashsumfile: the digest text.
  Result<std::string, RcError> hashsum_file(std::string_view fs, std::string_view remote, std::string_view hash_type,
                                            const RcOptions& options = std::nullopt) const;

  // operations/copyfile and operations/movefile, started as jobs; the job id.
  Result<std::uint64_t, RcError> copy_file(std::string_view src_fs, std::string_view src_remote,
                                           std::string_view dst_fs, std::string_view dst_remote,
                                           std::optional<std::string_view> group = std::nullopt,
                                           const RcOptions& options = std::nullopt) const;
  Result<std::uint64_t, RcError> move_file(std::string_view src_fs, std::string_view src_remote,
                                           std::string_view dst_fs, std::string_view dst_remote,
                                           std::optional<std::string_view> group = std::nullopt,
                                           const RcOptions& options = std::nullopt) const;

  // operations/deletefile started as a job; the job id. For callers that poll
  // the job themselves.
  Result<std::uint64_t, RcError> start_delete_file(std::string_view fs, std::string_view remote,
                                                   const RcOptions& options = std::nullopt) const;
  // operations/deletefile as a job, awaited with `wait_for_job` (120 s limit).
  Result<void, RcError> delete_file(std::string_view fs, std::string_view remote, const RcOptions& options,
                                    std::chrono::milliseconds poll_interval) const;

  // Polls job/status until the job ends (`await_job`, job_wait.h): at once,
  // then after `job_poll_delay(job_id, poll_interval)` each time. Success stops the job
  // (job/stop, outcome ignored); a failed job fails with Api and rclone's
  // error text; at the deadline the job is stopped and the wait fails with Api
  // "Job {id} timed out after {s}s"; a failed status query is returned at once.
  Result<void, RcError> wait_for_job(std::uint64_t job_id, std::chrono::seconds timeout,
                                     std::chrono::milliseconds poll_interval) const;

  Result<std::vector<std::string>, RcError> list_remotes() const;  // config/listremotes
  // How config/create reads the password options among the parameters.
  // Unless told, rclone keeps a value that reads as obscured text as it is,
  // which suits values copied from a configuration (`AsConfigured`) but
  // spoils a typed password that happens to read so; `Typed` has every
  // password obscured.
  enum class Passwords { AsConfigured, Typed };
  // config/create of a remote without OAuth; the reply must be JSON.
  Result<void, RcError> create_remote(std::string_view name, std::string_view type,
                                      const std::map<std::string, std::string>& parameters,
                                      Passwords passwords = Passwords::AsConfigured) const;
  // config/create of a remote whose parameters already hold everything, an
  // OAuth token included: rclone is told to ask nothing, so it stores the
  // remote (answering with the questions it skipped) instead of starting a
  // sign-in of its own.
  Result<void, RcError> create_remote_non_interactive(std::string_view name, std::string_view type,
                                                      const std::map<std::string, std::string>& parameters) const;
  Result<void, RcError> delete_remote(std::string_view name) const;  // config/delete
  // The backend type of remote `name` ("sftp") and its "provider" setting
  // (S3-compatible services; empty when none), from config/get; none when
  // rclone has no such remote. Nothing else of its settings (keys,
  // passwords) leaves this call.
  Result<std::optional<RemoteKind>, RcError> remote_kind(std::string_view name) const;
  Result<void, RcError> clear_fs_cache() const;                    // fscache/clear
  Result<void, RcError> set_bwlimit(std::string_view rate) const;  // core/bwlimit

  // Waits `wait` the way this client waits between job polls.
  void sleep(std::chrono::milliseconds wait) const { sleep_(wait); }

 private:
  using ReplyReader = std::function<Result<void, std::string>(const Json&)>;

  struct Request {
    std::string url;
    RcEndpoint endpoint;  // taken with the url, so that both name one server
    std::uint64_t number;
    bool debug_on;  // the logger lets debug records of "rclone_rc" through
    bool file_on;   // the debug-log flag is on and info records pass
  };
  // Numbers the request and writes its POST lines; `kind` is "" or " (void)".
  Request begin_request(std::string_view method, const Json& params, std::string_view kind) const;
  Result<HttpReply, RcError> send(const Request& request, const Json& params) const;
  Result<void, RcError> call_with_reader(std::string_view method, const Json& params, const ReplyReader& reader) const;
  // A call whose reply is a listing, read item by item as it arrives.
  Result<void, RcError> call_listing(std::string_view method, const Json& params, MimeTypeKey mime_type,
                                     ListingShape shape, const std::function<void(ListItem&&)>& on_item) const;

  std::shared_ptr<const RcAddress> address_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<RequestCounter> requests_;
  SleepFn sleep_;
  RcloneCommandSource rclone_command_;
};

// The params as written in the request log lines: "<redacted: config
// parameters>" for a method containing "config"; else, for an object, compact
// JSON (keys ascending) in which the value of every key, at any depth, whose
// lower case contains "pass", "token", "secret", "key", "credential" or "auth"
// is "<redacted>", and so is the value of every such parameter of a
// connection-string remote in a text; else the params as compact JSON.
std::string redact_params(std::string_view method, const Json& params);

// The pause between two status queries of one job: the poll interval plus
// (job id mod 10) x 150 ms, which spreads the polls of concurrent jobs.
std::chrono::milliseconds job_poll_delay(std::uint64_t job_id, std::chrono::milliseconds poll_interval);

// The strongest hash type both file systems support, from "quickxor",
// "sha256", "sha1", "md5", "blake3", "xxh128", "xxh3", "crc32" (rclone's names
// compared in ASCII lower case), or none. Fails only when one of the two
// operations/fsinfo calls fails (the second is not made when the first fails).
Result<std::optional<std::string>, RcError> best_common_hash(const RcClient& client, std::string_view fs_a,
                                                             std::string_view fs_b,
                                                             const RcOptions& options_a = std::nullopt,
                                                             const RcOptions& options_b = std::nullopt);

// The arguments of `rclone lsjson` for `lsjson_each`: the listing's flags,
// "--ask-password=false", the flags of the `_config` options a listing heeds
// (Checkers, TPSLimit, TPSLimitBurst; Transfers and BufferSize have no bearing
// on a listing and are left out), then "--" and the fs joined with `remote`,
// so that no remote path is ever read as a flag. None when an option has no
// flag here or a value is not a number.
std::optional<std::vector<std::string>> lsjson_arguments(std::string_view fs, std::string_view remote,
                                                         const ListRequest& what, const RcOptions& options);

// The non-empty lines of `rclone listremotes` output, trimmed, in order.
std::vector<std::string> remote_name_lines(std::string_view text);

}  // namespace tolvaren::sidecar
