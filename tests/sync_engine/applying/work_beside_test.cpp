#include "sync_engine/applying/work_beside.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>

namespace tolvaren::sync_engine::detail {
namespace {

// How many pieces of work the calling thread has run.
thread_local int t_pieces_run = 0;

// Work that starts after other work beside the caller ended runs on the
// thread that work left waiting, not on a new one.
TEST(WorkBeside, WorkAfterWorkRunsOnTheThreadItLeftWaiting) {
  int first = 0;
  int second = 0;
  std::thread::id first_thread;
  std::thread::id second_thread;
  {
    WorkBeside work([&] {
      first = ++t_pieces_run;
      first_thread = std::this_thread::get_id();
    });
  }
  {
    WorkBeside work([&] {
      second = ++t_pieces_run;
      second_thread = std::this_thread::get_id();
    });
  }
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(second_thread, first_thread);
  EXPECT_NE(first_thread, std::this_thread::get_id());
}

// Work that runs while other work still runs gets a thread of its own: each
// here waits for the other to have started.
TEST(WorkBeside, WorkAtTheSameTimeRunsOnThreadsOfItsOwn) {
  std::latch both_started(2);
  std::thread::id a;
  std::thread::id b;
  {
    WorkBeside first([&] {
      a = std::this_thread::get_id();
      both_started.arrive_and_wait();
    });
    WorkBeside second([&] {
      b = std::this_thread::get_id();
      both_started.arrive_and_wait();
    });
  }
  EXPECT_NE(a, b);
}

TEST(WorkBeside, WhatTheWorkHoldsIsLetGoOnceItHasRun) {
  auto held = std::make_shared<int>(1);
  const std::weak_ptr<int> watch = held;
  WorkBeside work([held = std::move(held)] { EXPECT_EQ(*held, 1); });
  work.wait();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tolvaren::sync_engine::detail
