#pragma once
// Runs the built `kuvo` program as a user does, with its standard output and standard
// error kept apart, and optionally with some of its standard streams closed.
#include <string>
#include <vector>

#include "test_support.hpp"  // KUVO_TEST_SANITIZED

namespace kuvo::test {

struct KuvoRun {
  // The exit status when the program exited, else 128 + the signal that ended it.
  int status = -1;
  std::string out;
  std::string err;
};

struct KuvoStreams {
  bool close_stdin = false;
  bool close_stdout = false;
  bool close_stderr = false;
  // Standard output is a pipe whose reading end is already closed: every write fails.
  bool stdout_to_closed_pipe = false;
  // Standard error is sent to standard output, so the two keep their order in `out`.
  bool stderr_to_stdout = false;
  // The program leads a process group of its own, as a shell starts a command, so that a
  // signal sent to the group (as Ctrl-C is) reaches it and the programs it runs.
  bool own_process_group = false;
};

// A program started by start_kuvo that runs on while the test goes on.
struct StartedKuvo {
  int pid = -1;
  int out_fd = -1;  // -1 when there is no pipe to read
  int err_fd = -1;
};

// Runs KUVO_BINARY with the arguments (after the program's path), in the environment of
// the calling process, standard input on the null device unless closed.
KuvoRun run_kuvo(const std::vector<std::string>& args, const KuvoStreams& streams = {});
// The same for another copy of the program, such as one a test may let replace itself.
KuvoRun run_kuvo_at(const std::string& program, const std::vector<std::string>& args,
                    const KuvoStreams& streams = {});

// Starts KUVO_BINARY as run_kuvo does, without waiting for it; finish_kuvo collects its
// outputs until it ends, and its status. Its outputs go into pipes: a test that waits long
// before finishing lets the program write little.
StartedKuvo start_kuvo(const std::vector<std::string>& args, const KuvoStreams& streams = {});
StartedKuvo start_kuvo_at(const std::string& program, const std::vector<std::string>& args,
                          const KuvoStreams& streams = {});
KuvoRun finish_kuvo(const StartedKuvo& started);

// The largest resident memory, in KiB, of any program this process started and waited
// for so far, as /usr/bin/time reports it for one program: each test runs in a process of
// its own, so it is the largest of the test's programs.
long largest_child_kib();

}  // namespace kuvo::test
