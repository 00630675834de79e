#pragma once
// Giving memory back to the system while the application waits in the tray
// with no window: the allocators' free pages are returned, so the resident
// size drops to what the background work really holds.

namespace tolvaren::platform {

// Returns every free page of mimalloc (`mi_collect(true)`) and of the C
// library's heap (`malloc_trim(0)`), then logs the debug line "Trimmed working
// set memory" (target "tolvaren_lib::platform::memory"). Never fails; may take
// a few milliseconds. Thread-safe.
void trim_working_set();

// Sets mimalloc's own options as the application runs with them: no memory
// reserved ahead, and freed pages given back after 5 s. Does nothing where
// mimalloc is not linked. Call it first thing in `main`: mimalloc reads its
// environment before `main` runs, so setting the variables cannot reach it.
void tune_allocator();

}  // namespace tolvaren::platform
