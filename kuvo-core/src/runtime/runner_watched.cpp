// Starting a program without waiting for it, and learning later whether it still runs.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <cerrno>
#include <system_error>
#include <thread>

#include "kuvo/runner.hpp"
#include "kuvo/utf8.hpp"
#include "runtime/spawn.hpp"

extern char** environ;

namespace kuvo {

struct StartedProgram::State {
  pid_t pid = -1;
  bool new_session = false;
  // Whether a thread waits for the child; without one, still_running() collects it.
  bool waited_for = false;
  // Held while the child is collected and while it is signalled, so that no signal goes to
  // a process that took its number after it was collected.
  std::mutex collecting;
  std::atomic<bool> ended{false};
};

namespace {

// Collects the child once it has ended; the caller holds the lock. False while it runs.
bool collect(StartedProgram::State& state, int options) {
  int status = 0;
  pid_t found = 0;
  do {
    found = ::waitpid(state.pid, &status, options);
  } while (found < 0 && errno == EINTR);
  if (found == 0) return false;
  // Collected now, or already (ECHILD): it has ended.
  state.ended = true;
  return true;
}

// Waits until the child has ended without collecting it, then collects it under the lock.
void wait_and_collect(const std::shared_ptr<StartedProgram::State>& state) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const std::lock_guard lock(state->collecting);
  (void)collect(*state, 0);
}

}  // namespace

StartedProgram::StartedProgram(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool StartedProgram::still_running() const {
  if (state_->ended) return false;
  if (state_->waited_for) return true;
  const std::lock_guard lock(state_->collecting);
  return !state_->ended && !collect(*state_, WNOHANG);
}

void StartedProgram::send_signal(int number) const {
  const std::lock_guard lock(state_->collecting);
  if (state_->ended) return;
  (void)::kill(state_->new_session ? -state_->pid : state_->pid, number);
}

std::expected<StartedProgram, std::string> start_watched(const ChildCommand& command,
                                                         DetachedStart how) {
  spawning::StreamPlan streams;
  streams.stdout_null = how.quiet_output;
  streams.stderr_null = how.quiet_output;
  streams.new_session = how.new_session;
  const auto pid = spawning::spawn(command, streams, environ);
  if (!pid) return std::unexpected(os_error_text(pid.error()));
  auto state = std::make_shared<StartedProgram::State>();
  state->pid = *pid;
  state->new_session = how.new_session;
  try {
    std::thread([state] { wait_and_collect(state); }).detach();
    state->waited_for = true;
  } catch (const std::system_error&) {
    // Without a thread the child is collected when it is asked about.
  }
  return StartedProgram(std::move(state));
}

}  // namespace kuvo
