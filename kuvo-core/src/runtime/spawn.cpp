#include "runtime/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

namespace kuvo::spawning {

std::expected<pid_t, int> spawn(const ChildCommand& command, const StreamPlan& streams, char** envp) {
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(rc);
  posix_spawnattr_t attributes;
  if (int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(rc);
  }
  int rc = 0;
  auto step = [&rc](int result) {
    if (rc == 0) rc = result;
  };
  if (!streams.stdin_inherited) {
    step(::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
  }
  if (streams.stdout_fd >= 0) {
    step(::posix_spawn_file_actions_adddup2(&actions, streams.stdout_fd, 1));
  } else if (streams.stdout_null) {
    step(::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
  }
  if (streams.stderr_fd >= 0) {
    step(::posix_spawn_file_actions_adddup2(&actions, streams.stderr_fd, 2));
  } else if (streams.stderr_null) {
    step(::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
  }
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  step(::posix_spawnattr_setsigmask(&attributes, &empty));
  step(::posix_spawnattr_setsigdefault(&attributes, &defaults));
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  if (streams.new_session) flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
#endif
  step(::posix_spawnattr_setflags(&attributes, flags));

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (rc == 0) {
    rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp);
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

std::expected<int, int> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace kuvo::spawning
