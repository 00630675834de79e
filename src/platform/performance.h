#pragma once
// Background priority for the application's own process and threads. None of
// these fails its caller: a refusal by the system is logged and ignored.

namespace tolvaren::platform {

// Lowers the whole process to background priority (nice and idle I/O class).
// Called first thing by the process entry.
void set_background_process_priority();

// Lowers the calling thread; the start hook of every data-parallel pool thread.
void set_background_thread_priority();

}  // namespace tolvaren::platform
