#pragma once
// What the keeper (ombri-vuro-keeper) is given and what it says back. The
// program starts it with posix_spawn, so it is never a copy of this large
// program: no page tables copied, no pages pinned while a server runs.
//
//   ombri-vuro-keeper PARENT_PID FOLDER PROGRAM [ARG...]
//
// PROGRAM [ARG...] is the argument vector of the program it runs (PROGRAM is
// its path and its argument 0), in FOLDER, with the keeper's own environment.
// Standard input and output are the program's; descriptor 3 is the status pipe,
// on which the keeper sends StatusMessages and which closes when the program
// has been exec'd.

#include <signal.h>

#include <initializer_list>

namespace vuro::local::keeper {

inline constexpr const char* kProgramName = "ombri-vuro-keeper";
inline constexpr int kStatusFd = 3;

struct StatusMessage {
  int kind;  // kProgramPid or kExecErrno
  int value;
};
inline constexpr int kProgramPid = 1;
inline constexpr int kExecErrno = 2;

// The signals the keeper takes in turn instead of dying of them; the program
// starts it with them blocked, so it never dies of one before it waits.
inline sigset_t keeper_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGUSR1, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

// How long, from a stop's signal, the keeper lets what is left below it end on its
// own once the program has ended (a shell that does not hand over to the server
// dies at once, the server it started takes its time). The stop's own grace,
// after which it kills the group itself, is the same by default.
inline constexpr long kStopGraceMs = 3000;

// The signals the keeper is sent that it passes on to every process below it
// that left the program's group (the sender signals the group itself).
inline bool passed_on(int sig) { return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT; }

}  // namespace vuro::local::keeper
