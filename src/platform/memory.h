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

// When the allocator gives freed pages back to the system.
enum class FreedPages {
  // After 5 s: a long-running process that frees and allocates in waves
  // (the desktop application) keeps them for the next wave.
  AfterADelay,
  // At once: a process that runs one job and ends (the command line) keeps
  // only what it holds, so what one step freed never adds to the next one's
  // peak. This mimalloc gives back pages freed under the delay neither on
  // `trim_working_set` nor once the delay has passed.
  AtOnce,
};

// Sets mimalloc's own options as the process runs with them: no memory
// reserved ahead, and freed pages given back as `freed` says. Does nothing
// where mimalloc is not linked. Call it first thing in `main`: mimalloc reads
// its environment before `main` runs, so setting the variables cannot reach it.
void tune_allocator(FreedPages freed = FreedPages::AfterADelay);

}  // namespace tolvaren::platform
