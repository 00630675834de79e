#pragma once
// A transport under the remote-control client that forwards every call to a
// real one and can break chosen calls, so that tests see what the engine does
// when a request to rclone fails at any point.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sidecar/http_transport.h"

namespace tolvaren::testing {

// How a broken call fails. Either way the client sees a connection error.
enum class CallFault {
  kRefused,    // the request never reaches rclone
  kReplyLost,  // rclone carries the request out; its reply is lost
};

// rclone's answer to job/status for a job it does not know: one it has
// already forgotten (expired), or one from before a restart.
extern const sidecar::HttpReply kJobNotFoundReply;
// Whether a job/status reply says the job has finished.
bool reports_finished_job(const sidecar::HttpReply& reply);

// Thread-safe.
class FaultyTransport : public sidecar::HttpTransport {
 public:
  explicit FaultyTransport(std::shared_ptr<sidecar::HttpTransport> real = sidecar::make_curl_transport());

  Result<sidecar::HttpReply, std::string> post_json(const sidecar::HttpRequest& request) override;
  // Streams from the real transport, except for a call that a fault, answer
  // or replacement is waiting for: that one is read whole and handed over as
  // `post_json` would give it.
  Result<sidecar::HttpReply, std::string> post_json_streamed(const sidecar::HttpRequest& request,
                                                             const sidecar::BodySink& sink) override;

  // Breaks call number `n` (1-based) counted from now, among the calls to
  // `method` ("job/status") or, when it is empty, among all calls.
  void fail_nth_call(std::size_t n, CallFault fault, std::string method = {});
  // The next call to `method` is not sent; `reply` answers it.
  void answer_next_call(std::string method, sidecar::HttpReply reply);
  // The next reply to a call of `method` for which `matches` holds is
  // replaced by `reply`; the call itself went through.
  void replace_next_reply(std::string method, std::function<bool(const sidecar::HttpReply&)> matches,
                          sidecar::HttpReply reply);

  // The method of every call so far ("operations/copyfile"), in order.
  std::vector<std::string> calls() const;
  // How many calls so far, without copying them (a benchmark counts its own
  // memory around this).
  std::size_t call_count() const;
  // From now on also keeps what each call sent, for a test that asks which
  // folder a listing read; off by default, so that a benchmark's many calls
  // hold no bodies.
  void record_params();
  struct SentCall {
    std::string method;
    std::string params;  // the request's JSON body
  };
  // The calls kept with what they sent, from call number `first` on (as
  // `call_count` counts them), in order.
  std::vector<SentCall> sent_calls(std::size_t first = 0) const;
  // Whether every fault set so far has been used.
  bool faults_used() const;
  // Drops the faults not used yet.
  void clear_faults();

 private:
  // Counts one call; the caller holds `mutex_`.
  void note_call(const std::string& method, const sidecar::HttpRequest& request);

  struct Fault {
    std::string method;
    std::size_t remaining = 0;  // matching calls to let through first
    CallFault kind = CallFault::kRefused;
  };
  struct Answer {
    std::string method;
    sidecar::HttpReply reply;
  };
  struct Replacement {
    std::string method;
    std::function<bool(const sidecar::HttpReply&)> matches;
    sidecar::HttpReply reply;
  };

  std::shared_ptr<sidecar::HttpTransport> real_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;         // guarded by mutex_
  std::vector<Fault> faults_;              // guarded by mutex_
  std::vector<Answer> answers_;            // guarded by mutex_
  std::vector<Replacement> replacements_;  // guarded by mutex_
  bool record_params_ = false;             // guarded by mutex_
  // Call number and body of every call since `record_params`; guarded by mutex_.
  std::vector<std::pair<std::size_t, std::string>> params_;
};

}  // namespace tolvaren::testing
