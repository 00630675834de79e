#include "sync_engine/planning/data_parallel_pool.h"

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <mutex>

#include "platform/performance.h"

namespace tolvaren::sync_engine {
namespace {

thread_local bool t_in_pool = false;

// Lowers every worker thread as it enters the arena (workers come and go, and
// may serve other arenas in between, so this runs on each entry).
class BackgroundObserver final : public tbb::task_scheduler_observer {
 public:
  explicit BackgroundObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  ~BackgroundObserver() override { observe(false); }

  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    t_in_pool = true;
    platform::set_background_thread_priority();
  }
  void on_scheduler_exit(bool is_worker) override {
    if (is_worker) t_in_pool = false;
  }
};

// oneTBB caps its worker count at the machine's concurrency minus one unless a
// global control raises it; without this a two-core machine would get one
// hashing thread instead of four.
int worker_allowance() { return std::max(DataParallelPool::kThreadCount + 1, tbb::info::default_concurrency()); }

}  // namespace

struct DataParallelPool::Impl {
  tbb::global_control control{tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(worker_allowance())};
  // No slot is kept for outside threads: callers enqueue and wait, so all four
  // slots belong to background workers.
  tbb::task_arena arena{kThreadCount, 0};
  BackgroundObserver observer{arena};
};

DataParallelPool::DataParallelPool() : impl_(new Impl) {}

DataParallelPool& DataParallelPool::shared() {
  // Never destroyed: worker threads may still be winding down at exit.
  static DataParallelPool* pool = new DataParallelPool();
  return *pool;
}

int DataParallelPool::concurrency() const { return impl_->arena.max_concurrency(); }

void DataParallelPool::for_each_index(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  std::exception_ptr failure;
  std::mutex failure_mutex;  // guards `failure`
  auto run_all = [&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t i = range.begin(); i != range.end(); ++i) {
            try {
              body(i);
            } catch (...) {
              std::lock_guard lock(failure_mutex);
              if (!failure) failure = std::current_exception();
            }
          }
        },
        tbb::simple_partitioner());
  };
  auto guarded = [&] {
    try {
      run_all();
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  if (t_in_pool) {
    guarded();
  } else {
    // The task keeps the promise alive on its own, so the caller may return
    // the moment the value is set while the worker is still inside set_value.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    impl_->arena.enqueue([&guarded, done] {
      guarded();
      done->set_value();
    });
    finished.wait();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tolvaren::sync_engine
