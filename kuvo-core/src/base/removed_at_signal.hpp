#pragma once
// Files that this process removes when SIGINT, SIGTERM or SIGHUP ends it (not part of the
// public API): the tokens of its commands under way, which tell other programs that the
// command still runs. Ctrl-C in a terminal, or a kill, must not leave such a file behind.
//
// The first file listed sets a handler for each of the three signals that is at its
// default action: the handler removes the listed files and then lets the signal end the
// process as it would have without it. A signal the process ignores or handles itself is
// left alone, and so is a signal held back in the thread that gets it: the handler runs
// when it is let through.
#include <signal.h>
#include <sys/types.h>

#include <filesystem>

namespace kuvo {

// Keeps one file on the list while it lives. At the signal the file is removed only while
// its path still names the very file (device and inode) that was listed, so a file of that
// name that someone else made meanwhile stays. A full list (more than a few commands at
// once in one process) leaves the file off: a token without a living holder is cleared
// by the next command that looks anyway.
class RemovedAtSignal {
 public:
  RemovedAtSignal() = default;
  RemovedAtSignal(const std::filesystem::path& path, dev_t device, ino_t inode);
  ~RemovedAtSignal();
  RemovedAtSignal(RemovedAtSignal&& other) noexcept;
  RemovedAtSignal& operator=(RemovedAtSignal&& other) noexcept;
  RemovedAtSignal(const RemovedAtSignal&) = delete;
  RemovedAtSignal& operator=(const RemovedAtSignal&) = delete;

 private:
  void leave_list();

  int slot_ = -1;
};

// Holds SIGINT, SIGTERM and SIGHUP back in the calling thread while it lives, for the
// moment between making a file and listing it: one that arrives then is let through once
// the file is on the list, and its handler removes it.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t before_;
  bool active_ = false;
};

}  // namespace kuvo
