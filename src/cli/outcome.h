#pragma once
// How a command-line command ended, as scripts and timers read it from the
// exit status: what was asked is done (or there was nothing to do), or it is
// not. The printed lines say which failure; the status only says that one
// happened.
namespace tolvaren::cli {

enum class Outcome { Done, Failed };

// 0 when done, 1 when failed; a parse error's 2 comes from the grammar.
constexpr int exit_status(Outcome outcome) { return outcome == Outcome::Done ? 0 : 1; }

// Failed when either is.
constexpr Outcome operator&(Outcome a, Outcome b) {
  return a == Outcome::Done && b == Outcome::Done ? Outcome::Done : Outcome::Failed;
}

}  // namespace tolvaren::cli
