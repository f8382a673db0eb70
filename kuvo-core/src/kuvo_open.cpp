#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "kuvo/kuvo.hpp"
#include "kuvo/platform.hpp"
#include "kuvo/runner.hpp"

extern char** environ;

namespace kuvo {

namespace {

// Owns the spawn attributes for one start.
class SpawnActions {
 public:
  SpawnActions() { ready_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ready_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  bool ready() const { return ready_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ready_ = false;
};

}  // namespace

std::expected<void, std::string> open_address(const std::string& address) {
  SpawnActions actions;
  if (!actions.ready()) return std::unexpected(os_error_text(ENOMEM));
  for (int fd = 0; fd <= 2; ++fd) {
    int flags = fd == 0 ? O_RDONLY : O_WRONLY;
    int rc = ::posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", flags, 0);
    if (rc != 0) return std::unexpected(os_error_text(rc));
  }

  // The opener and the browser it starts begin with no blocked signals and SIGPIPE at its
  // default, whatever the calling program did with them for itself.
  posix_spawnattr_t attributes;
  if (int rc = ::posix_spawnattr_init(&attributes); rc != 0) return std::unexpected(os_error_text(rc));
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  int rc = ::posix_spawnattr_setsigmask(&attributes, &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program(platform::opener_program);
  std::string argument = address;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), &attributes, argv, environ);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::unexpected(os_error_text(rc));

  // The opener is not waited for; a thread of its own collects its exit so that a
  // long-running caller keeps no finished child behind. A process that ends first simply
  // leaves the child to the system.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is collected when this process ends.
  }
  return {};
}

}  // namespace kuvo
