#include "runtime/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

// How the child is kept from the caller's other open files. glibc 2.34 and later close
// every descriptor from a number on in the child; Apple's spawn closes every descriptor
// that no file action names; elsewhere the caller's open descriptors are listed and each
// one that would pass is closed in the child.
#if defined(__GLIBC__) && defined(__USE_MISC) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define KUVO_SPAWN_CLOSEFROM 1
#elif defined(__APPLE__) && defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
#define KUVO_SPAWN_CLOEXEC_DEFAULT 1
#endif

namespace kuvo::spawning {

namespace {

#if !defined(KUVO_SPAWN_CLOSEFROM) && !defined(KUVO_SPAWN_CLOEXEC_DEFAULT)
// The descriptors above the standard three that are open now and not closed on exec, from
// the system's list of this process's descriptors. One that another thread opens after the
// list was read passes to the child; the library itself opens all of its own
// close-on-exec.
std::vector<int> inheritable_descriptors() {
  std::vector<int> found;
  for (const char* folder : {"/proc/self/fd", "/dev/fd"}) {
    DIR* listing = ::opendir(folder);
    if (listing == nullptr) continue;
    while (const dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const long number = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && number > 2 && number <= INT_MAX) {
        found.push_back(static_cast<int>(number));
      }
    }
    ::closedir(listing);
    break;
  }
  // The listing's own descriptor is among them, closed by now.
  std::erase_if(found, [](int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags < 0 || (flags & FD_CLOEXEC) != 0;
  });
  return found;
}
#endif

}  // namespace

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
  if (streams.stdin_fd >= 0) {
    step(::posix_spawn_file_actions_adddup2(&actions, streams.stdin_fd, 0));
  } else if (!streams.stdin_inherited) {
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
  // The child gets its three standard streams and no other file of this process, whatever
  // the caller (a web engine, the shell that started it) left open without close-on-exec:
  // a listening socket or a lock held by a long-running child outlives its owner.
#if defined(KUVO_SPAWN_CLOSEFROM)
  step(::posix_spawn_file_actions_addclosefrom_np(&actions, 3));
#elif defined(KUVO_SPAWN_CLOEXEC_DEFAULT)
  // Every descriptor that no action names is closed: the shared streams are named here.
  if (streams.stdin_inherited) step(::posix_spawn_file_actions_addinherit_np(&actions, 0));
  if (streams.stdout_fd < 0 && !streams.stdout_null) step(::posix_spawn_file_actions_addinherit_np(&actions, 1));
  if (streams.stderr_fd < 0 && !streams.stderr_null) step(::posix_spawn_file_actions_addinherit_np(&actions, 2));
#else
  for (const int fd : inheritable_descriptors()) step(::posix_spawn_file_actions_addclose(&actions, fd));
#endif
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  step(::posix_spawnattr_setsigmask(&attributes, &empty));
  step(::posix_spawnattr_setsigdefault(&attributes, &defaults));
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(KUVO_SPAWN_CLOEXEC_DEFAULT)
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
#endif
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
