#pragma once
// Background priority for the application's own process, the threads of the
// data-parallel pool and the rclone child. On Linux "background" is a nice
// value of 10 for the CPU and the lowest level (7) of the best-effort I/O
// class (the counterpart of power throttling: the process's disk work yields
// to everyone else's without stopping while the disk is busy).
// Both are per thread on Linux, so the process-wide calls walk every thread of
// the process. None of these fails its caller: a refusal by the system is
// logged and ignored.
#include <cstdint>

namespace tolvaren::platform {

// Lowers every thread of this process: nice first, then the I/O priority,
// which is tried whatever the first step gave. Threads started later inherit
// both. Called first thing by the process entry.
void set_background_process_priority();

// Lowers the calling thread (nice and I/O priority); the start hook of every
// data-parallel pool thread.
void set_background_thread_priority();

// Gives every thread of process `pid` background priority (nice and I/O);
// for the rclone child right after it started.
void apply_eco_qos(std::uint32_t pid);

}  // namespace tolvaren::platform
