/*
 * Sits between a client and a real transport, and logs each call by the method in its URL. A call
 * first looks for a waiting answer, then for a fault, then goes to the real transport, whose reply
 * may be swapped on the way back. Tests queue answers, faults and replacements beforehand; each is
 * removed when it is used. The queues and the log share one mutex, which is not held while the
 * real transport works.
 */
#include "test_support/faulty_transport.h"

#include <algorithm>
#include <optional>

#include "common/json.h"

namespace tolvaren::testing {
namespace {

// "http://127.0.0.1:5572/operations/copyfile" -> "operations/copyfile"
std::string method_of(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? std::string() : url.substr(slash + 1);
}

// Removes and returns the oldest item that `pick` accepts, so each item serves one call. The
// caller must hold the mutex that guards `items`.
template <class T>
std::optional<T> take_first(std::vector<T>& items, const std::function<bool(const T&)>& pick) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (pick(*it)) {
      T taken = std::move(*it);
      items.erase(it);
      return taken;
    }
  }
  return std::nullopt;
}

}  // namespace

const sidecar::HttpReply kJobNotFoundReply{500, R"({"error":"job not found","path":"job/status","status":500})",
                                           std::nullopt};

bool reports_finished_job(const sidecar::HttpReply& reply) {
  // Parsing with exceptions off turns a malformed body into a value that is no object, which
  // counts as not finished, as does an object without the field.
  const Json value = Json::parse(reply.body, nullptr, false);
  return value.is_object() && value.value("finished", false);
}

FaultyTransport::FaultyTransport(std::shared_ptr<sidecar::HttpTransport> real) : real_(std::move(real)) {}

Result<sidecar::HttpReply, std::string> FaultyTransport::post_json(const sidecar::HttpRequest& request) {
  const std::string method = method_of(request.url);
  std::optional<CallFault> fault;
  {
    std::lock_guard lock(mutex_);
    note_call(method, request);
    if (auto answer = take_first<Answer>(answers_, [&](const Answer& a) { return a.method == method; })) {
      return answer->reply;
    }
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!it->method.empty() && it->method != method) continue;
      // `remaining` counts down only on calls the fault applies to: set with n = 3 it starts at 2,
      // lets two through and breaks the third.
      if (it->remaining > 0) {
        --it->remaining;
        continue;
      }
      fault = it->kind;
      faults_.erase(it);
      break;
    }
  }
  if (fault == CallFault::kRefused) return fail(std::string("Failed to connect (fault injected before sending)"));
  auto reply = real_->post_json(request);
  // The request has already gone out here, so its effects on the other side stand although the
  // caller gets an error.
  if (fault == CallFault::kReplyLost) return fail(std::string("Connection reset (fault injected after sending)"));
  if (!reply) return reply;
  std::lock_guard lock(mutex_);
  // `matches` runs with `mutex_` held, so it must not call back into this object. A reply it turns
  // down leaves the replacement waiting for a later one.
  if (auto replaced = take_first<Replacement>(
          replacements_, [&](const Replacement& r) { return r.method == method && r.matches(*reply); })) {
    return replaced->reply;
  }
  return reply;
}

Result<sidecar::HttpReply, std::string> FaultyTransport::post_json_streamed(const sidecar::HttpRequest& request,
                                                                            const sidecar::BodySink& sink) {
  const std::string method = method_of(request.url);
  bool intercepted = false;
  {
    std::lock_guard lock(mutex_);
    // Only looks and consumes nothing. A fault that is still counting down also intercepts,
    // because `post_json` has to see the call to count it.
    intercepted = std::any_of(faults_.begin(), faults_.end(),
                              [&](const Fault& f) { return f.method.empty() || f.method == method; }) ||
                  std::any_of(answers_.begin(), answers_.end(), [&](const Answer& a) { return a.method == method; }) ||
                  std::any_of(replacements_.begin(), replacements_.end(),
                              [&](const Replacement& r) { return r.method == method; });
    // An intercepted call is noted by `post_json` instead; noting it here too would count it
    // twice.
    if (!intercepted) note_call(method, request);
  }
  // The base reads the call whole through `post_json`, which applies what waits for it.
  if (intercepted) return HttpTransport::post_json_streamed(request, sink);
  return real_->post_json_streamed(request, sink);
}

void FaultyTransport::fail_nth_call(std::size_t n, CallFault fault, std::string method) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{std::move(method), n > 0 ? n - 1 : 0, fault});
}

void FaultyTransport::answer_next_call(std::string method, sidecar::HttpReply reply) {
  std::lock_guard lock(mutex_);
  answers_.push_back(Answer{std::move(method), std::move(reply)});
}

void FaultyTransport::replace_next_reply(std::string method, std::function<bool(const sidecar::HttpReply&)> matches,
                                         sidecar::HttpReply reply) {
  std::lock_guard lock(mutex_);
  replacements_.push_back(Replacement{std::move(method), std::move(matches), std::move(reply)});
}

void FaultyTransport::note_call(const std::string& method, const sidecar::HttpRequest& request) {
  // Must come before the push: the size is then the index this call is about to get in `calls_`,
  // which `sent_calls` uses to look up the method.
  if (record_params_) params_.emplace_back(calls_.size(), request.json_body);
  calls_.push_back(method);
}

void FaultyTransport::record_params() {
  std::lock_guard lock(mutex_);
  record_params_ = true;
}

std::vector<FaultyTransport::SentCall> FaultyTransport::sent_calls(std::size_t first) const {
  std::lock_guard lock(mutex_);
  std::vector<SentCall> sent;
  // Numbers start at 0, so a `call_count()` taken before an action is the number of the first call
  // after it.
  for (const auto& [number, params] : params_) {
    if (number >= first) sent.push_back(SentCall{calls_[number], params});
  }
  return sent;
}

std::vector<std::string> FaultyTransport::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FaultyTransport::call_count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

bool FaultyTransport::faults_used() const {
  std::lock_guard lock(mutex_);
  return faults_.empty() && answers_.empty() && replacements_.empty();
}

void FaultyTransport::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  answers_.clear();
  replacements_.clear();
}

}  // namespace tolvaren::testing
