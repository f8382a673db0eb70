#pragma once
// Starting a child process and waiting for it, shared by the program runner and the
// opener (not part of the public API).
#include <sys/types.h>

#include <expected>

#include "kuvo/runner.hpp"

namespace kuvo::spawning {

// What happens to the child's three standard streams.
struct StreamPlan {
  int stdin_fd = -1;   // dup'ed onto 0 when >= 0
  int stdout_fd = -1;  // dup'ed onto 1 when >= 0
  int stderr_fd = -1;  // dup'ed onto 2 when >= 0
  bool stdin_inherited = false;
  bool stdout_null = false;
  bool stderr_null = false;
  // A session of its own: the child is not ended with this program's terminal or session.
  bool new_session = false;
};

// Starts the command with no blocked signals and SIGPIPE at its default, whatever the
// calling program did with them for itself, and with none of the calling program's open
// files besides the three standard streams; gives the child's id or the errno value of
// the failure. Does not wait for the child.
std::expected<pid_t, int> spawn(const ChildCommand& command, const StreamPlan& streams, char** envp);

// Waits for the child without limit, repeating interrupted waits: its wait status, or the
// errno value of the failure.
std::expected<int, int> wait_for(pid_t pid);

}  // namespace kuvo::spawning
