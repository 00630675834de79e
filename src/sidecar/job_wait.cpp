/*
 * Follows rclone jobs through status queries, either one job to its end or the job list in search
 * of those still running. `await_job` folds each outcome into a `JobEnd`, and `job_outcome` turns
 * that into a plain success or error for callers that need no finer cases. The search for one
 * group is the general search with an equality test. No state is kept between calls.
 */
#include "sidecar/job_wait.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace tolvaren::sidecar {
namespace {

using Clock = std::chrono::steady_clock;

JobEnd status_failed(RcError error) {
  JobEnd end;
  end.kind = JobEnd::Kind::StatusFailed;
  // The text is taken first, as the next line moves the error away.
  end.text = error.message();
  end.error = std::move(error);
  return end;
}

}  // namespace

PollSchedule steady_polls(std::uint64_t job_id, std::chrono::milliseconds poll_interval) {
  return [wait = job_poll_delay(job_id, poll_interval)](std::uint32_t) { return wait; };
}

bool is_not_found_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("not found") != std::string::npos || lower.find("doesn't exist") != std::string::npos;
}

JobEnd await_job(const RcClient& rc, std::uint64_t job_id, const JobPolling& polling) {
  const auto until = Clock::now() + polling.deadline;
  // The deadline is looked at after a query, so even a zero deadline asks once and the last wait
  // may run past it. With a deadline of 20 s and waits of 8 s the queries fall at about 0, 8, 16
  // and 24 s, and a job found finished at 24 s is not a time-out.
  for (std::uint32_t polls = 0;; ++polls) {
    auto status = rc.job_status(job_id);
    if (!status) return status_failed(status.error());
    if (status->finished) {
      if (!status->success) {
        const auto kind = is_not_found_error(status->error) ? JobEnd::Kind::NotFound : JobEnd::Kind::JobFailed;
        return JobEnd{kind, status->error, std::nullopt};
      }
      if (polling.on_success) polling.on_success();
      (void)rc.job_stop(job_id);
      return JobEnd{};
    }
    if (polling.on_poll) polling.on_poll();
    if (Clock::now() >= until) {
      (void)rc.job_stop(job_id);
      return JobEnd{JobEnd::Kind::TimedOut, {}, std::nullopt};
    }
    // `schedule` is called without a null test, so it must be set. A wait of 15 s is cut to 10 s
    // here.
    const std::chrono::milliseconds wait = std::min(polling.schedule(polls), kLongestJobPollWait);
    if (polling.sleep) {
      polling.sleep(wait);
    } else {
      rc.sleep(wait);
    }
  }
}

Result<void, RcError> job_outcome(const JobEnd& end, std::uint64_t job_id, std::chrono::seconds deadline) {
  switch (end.kind) {
    case JobEnd::Kind::Succeeded:
      return {};
    case JobEnd::Kind::JobFailed:
    case JobEnd::Kind::NotFound:
      return fail(RcError::api(end.text));
    case JobEnd::Kind::StatusFailed:
      return fail(end.error ? *end.error : RcError::connection(end.text));
    case JobEnd::Kind::TimedOut:
      break;
  }
  return fail(RcError::api(fmt::format("Job {} timed out after {}s", job_id, deadline.count())));
}

Result<std::vector<std::uint64_t>, RcError> unfinished_jobs_of_group(const RcClient& rc, std::string_view group,
                                                                     TimePoint since) {
  return unfinished_jobs_of_groups(
      rc, [group](std::string_view of) { return of == group; }, since);
}

Result<std::vector<std::uint64_t>, RcError> unfinished_jobs_of_groups(
    const RcClient& rc, const std::function<bool(std::string_view group)>& in_groups, TimePoint since) {
  auto ids = rc.job_list();
  if (!ids) return fail(std::move(ids.error()));
  // Higher ids are newer jobs, so this order lets the loop stop at the first job that is too old.
  std::sort(ids->begin(), ids->end(), std::greater<>());
  // rclone stamps a job with its own reading of the same wall clock, in
  // whole microseconds at best; the margin keeps rounding from hiding one.
  const TimePoint earliest = since - std::chrono::seconds(1);
  std::vector<std::uint64_t> unfinished;
  for (const std::uint64_t id : *ids) {
    auto status = rc.job_status(id);
    if (!status) {
      // Expired between the list and the question: finished long ago.
      if (is_not_found_error(status.error().message())) continue;
      // Any other failure ends the search, as a partial list would pass for a complete one.
      return fail(std::move(status.error()));
    }
    const auto started = parse_rfc3339(status->start_time);
    // A start time that cannot be parsed does not stop the search, and its job is still
    // considered.
    if (started && *started < earliest) break;
    if (in_groups(status->group) && !status->finished) unfinished.push_back(id);
  }
  return unfinished;
}

}  // namespace tolvaren::sidecar
