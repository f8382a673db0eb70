/*
 * Starts the program under test with posix_spawn, with its standard output and standard error on
 * pipes of their own, or shared, closed, or on a pipe with no reader, as KuvoStreams asks. It then
 * reads both pipes until each reaches end of file and reaps the child for its status. run_kuvo and
 * run_kuvo_at start the program and finish it at once. A test that needs the program running
 * meanwhile calls start_kuvo, and later finish_kuvo with the returned pid and reading ends.
 */
#include "kuvo_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace kuvo::test {

namespace {

// The posix_spawn helpers return an error number rather than setting errno, so any nonzero return
// becomes an exception that names the step.
void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string("run_kuvo: ") + what + " failed");
}

// O_CLOEXEC keeps these ends out of the child; adddup2 onto descriptors 1 and 2 makes copies
// without that flag, so only the standard streams reach the program.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("run_kuvo: pipe failed");
}

}  // namespace

KuvoRun run_kuvo(const std::vector<std::string>& args, const KuvoStreams& streams) {
  return run_kuvo_at(KUVO_BINARY, args, streams);
}

KuvoRun run_kuvo_at(const std::string& program, const std::vector<std::string>& args,
                    const KuvoStreams& streams) {
  return finish_kuvo(start_kuvo_at(program, args, streams));
}

StartedKuvo start_kuvo(const std::vector<std::string>& args, const KuvoStreams& streams) {
  return start_kuvo_at(KUVO_BINARY, args, streams);
}

StartedKuvo start_kuvo_at(const std::string& program, const std::vector<std::string>& args,
                          const KuvoStreams& streams) {
  int out_pipe[2];
  int err_pipe[2];
  // Both pipes are made even when standard error is merged or closed, so err_fd is always a real
  // descriptor that finish_kuvo can poll and close.
  make_pipe(out_pipe);
  make_pipe(err_pipe);

  posix_spawn_file_actions_t actions;
  check(::posix_spawn_file_actions_init(&actions), "file actions");
  if (streams.close_stdin) {
    check(::posix_spawn_file_actions_addclose(&actions, 0), "close stdin");
  } else {
    check(::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), "stdin");
  }
  if (streams.close_stdout) {
    check(::posix_spawn_file_actions_addclose(&actions, 1), "close stdout");
  } else {
    check(::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1), "stdout");
  }
  if (streams.close_stderr) {
    check(::posix_spawn_file_actions_addclose(&actions, 2), "close stderr");
  } else if (streams.stderr_to_stdout) {
    check(::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2), "stderr");
  } else {
    check(::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2), "stderr");
  }

  // argv[0] is the program path itself; the pointers point into words, which must outlive the
  // posix_spawn call below.
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  check(::posix_spawnattr_init(&attributes), "attributes");
  // Group 0 with POSIX_SPAWN_SETPGROUP makes the child's pid its process group id.
  if (streams.own_process_group) {
    check(::posix_spawnattr_setpgroup(&attributes, 0), "process group");
    check(::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP), "flags");
  }

  // Closing the only reading end before the spawn leaves the child a stdout pipe with no reader,
  // so its writes get EPIPE or SIGPIPE.
  if (streams.stdout_to_closed_pipe) ::close(out_pipe[0]);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's writing ends are closed whether or not the spawn worked, so each pipe reads end
  // of file once the child's copies close; on failure the reading ends go too, except one already
  // closed.
  if (rc != 0) {
    if (!streams.stdout_to_closed_pipe) ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("run_kuvo: cannot start " + program);
  }
  return StartedKuvo{pid, streams.stdout_to_closed_pipe ? -1 : out_pipe[0], err_pipe[0]};
}

// Polls both pipes together so neither fills up while the other is read. A pipe leaves the set,
// and its descriptor is closed, on end of file or a read error, so the StartedKuvo's descriptors
// are spent after one call.
KuvoRun finish_kuvo(const StartedKuvo& started) {
  KuvoRun run;
  std::vector<pollfd> open_fds;
  if (started.out_fd >= 0) open_fds.push_back({started.out_fd, POLLIN, 0});
  open_fds.push_back({started.err_fd, POLLIN, 0});
  while (!open_fds.empty()) {
    if (::poll(open_fds.data(), open_fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // i advances only when an entry stays, because erase shifts the next entry into slot i.
    for (std::size_t i = 0; i < open_fds.size();) {
      if (open_fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(open_fds[i].fd, buffer, sizeof buffer);
      // Bytes go to out or err by the descriptor they came from; with stderr_to_stdout both
      // streams arrive on out_fd.
      if (n > 0) {
        (open_fds[i].fd == started.out_fd ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
        ++i;
      } else if (n < 0 && errno == EINTR) {
        ++i;
      } else {
        ::close(open_fds[i].fd);
        open_fds.erase(open_fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  int status = 0;
  while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Example: exit(3) gives 3, and death by SIGKILL (9) gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// RUSAGE_CHILDREN covers only children already waited for; Linux reports ru_maxrss in KiB.
long largest_child_kib() {
  rusage usage{};
  if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) throw std::runtime_error("getrusage failed");
#if defined(__APPLE__)
  return usage.ru_maxrss / 1024;  // bytes there
#else
  return usage.ru_maxrss;
#endif
}

}  // namespace kuvo::test
