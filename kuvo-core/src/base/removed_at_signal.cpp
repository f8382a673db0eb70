#include "base/removed_at_signal.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

namespace kuvo {

namespace {

// A slot is free, being filled by one thread, or ready for the handler to read. The
// handler reads only ready slots, and a slot is filled only while no handler reads it.
enum SlotState : int { free_slot = 0, filling = 1, ready = 2 };

struct Slot {
  std::atomic<int> state{free_slot};
  char path[PATH_MAX];
  dev_t device;
  ino_t inode;
};

constexpr int slot_count = 16;
Slot slots[slot_count];

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Only calls that are safe in a signal handler: lstat, unlink, sigaction, raise.
extern "C" void remove_listed_files(int signal) {
  const int saved_errno = errno;
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) != ready) continue;
    struct stat info {};
    if (::lstat(slot.path, &info) == 0 && info.st_dev == slot.device && info.st_ino == slot.inode) {
      (void)::unlink(slot.path);
    }
  }
  // The signal is held back while its handler runs: raised again at its default action, it
  // ends the process as soon as the handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)::sigaction(signal, &fallback, nullptr);
  (void)::raise(signal);
  errno = saved_errno;
}

void set_handlers() {
  for (const int signal : ending_signals) {
    struct sigaction before {};
    if (::sigaction(signal, nullptr, &before) != 0) continue;
    if ((before.sa_flags & SA_SIGINFO) != 0 || before.sa_handler != SIG_DFL) continue;
    struct sigaction handler {};
    handler.sa_handler = remove_listed_files;
    sigemptyset(&handler.sa_mask);
    for (const int other : ending_signals) sigaddset(&handler.sa_mask, other);
    handler.sa_flags = SA_RESTART;
    (void)::sigaction(signal, &handler, nullptr);
  }
}

std::once_flag handlers_set;

}  // namespace

RemovedAtSignal::RemovedAtSignal(const std::filesystem::path& path, dev_t device, ino_t inode) {
  const std::string& text = path.native();
  if (text.size() >= PATH_MAX) return;
  std::call_once(handlers_set, set_handlers);
  for (int i = 0; i < slot_count; ++i) {
    int expected = free_slot;
    if (!slots[i].state.compare_exchange_strong(expected, filling, std::memory_order_acquire)) continue;
    std::memcpy(slots[i].path, text.c_str(), text.size() + 1);
    slots[i].device = device;
    slots[i].inode = inode;
    slots[i].state.store(ready, std::memory_order_release);
    slot_ = i;
    return;
  }
}

RemovedAtSignal::~RemovedAtSignal() { leave_list(); }

RemovedAtSignal::RemovedAtSignal(RemovedAtSignal&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

RemovedAtSignal& RemovedAtSignal::operator=(RemovedAtSignal&& other) noexcept {
  if (this != &other) {
    leave_list();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void RemovedAtSignal::leave_list() {
  if (slot_ >= 0) slots[slot_].state.store(free_slot, std::memory_order_release);
  slot_ = -1;
}

EndingSignalsHeld::EndingSignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : ending_signals) sigaddset(&held, signal);
  active_ = ::pthread_sigmask(SIG_BLOCK, &held, &before_) == 0;
}

EndingSignalsHeld::~EndingSignalsHeld() {
  if (active_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

}  // namespace kuvo
