#pragma once
// A stand-in for Podman's REST socket in the tests: a Unix-domain stream server that
// answers each connection from a script of steps (bytes to send, something to do before
// sending them, a pause), and records the request it was sent.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kuvo::test {

struct SocketStep {
  std::string bytes;
  // Runs before the bytes are sent (for example: move a fake clock on).
  std::function<void()> before;
  std::chrono::milliseconds pause{0};  // waited before sending
};

// One connection's answer: its steps; then the connection is closed, unless hold_open,
// in which case it stays open, silent, until the server stops.
struct SocketScript {
  std::vector<SocketStep> steps;
  bool hold_open = false;
};

class PullSocketServer {
 public:
  // Listens on path; connection i is answered by scripts[i] (later connections by the
  // last script, or closed at once when there is none).
  PullSocketServer(std::filesystem::path path, std::vector<SocketScript> scripts);
  ~PullSocketServer();
  PullSocketServer(const PullSocketServer&) = delete;
  PullSocketServer& operator=(const PullSocketServer&) = delete;

  // The requests received so far, one per connection: everything up to and including the
  // empty line that ends the headers.
  std::vector<std::string> requests() const;
  std::size_t connections() const { return connections_.load(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  void serve();

  std::filesystem::path path_;
  std::vector<SocketScript> scripts_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A progress line as Podman writes it, with a line feed.
std::string podman_progress(const std::string& status, const std::string& id,
                            long long current = -1, long long total = -1);
// The answer head Podman sends before the progress lines.
std::string podman_answer_head(int status = 200);

// A clock that gives a fixed list of instants, one per reading (milliseconds from an
// arbitrary start; the last one repeats). The reader of a stream reads the clock once per
// line it handles, so the instants can be written down per line, whatever the speed of
// the machine.
class ScriptedClock {
 public:
  explicit ScriptedClock(std::vector<long long> milliseconds) : instants_(std::move(milliseconds)) {}
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lock(mutex_);
    const long long at = instants_.empty() ? 0 : instants_[std::min(next_, instants_.size() - 1)];
    ++next_;
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(at));
  }
  std::size_t readings() const {
    std::lock_guard lock(mutex_);
    return next_;
  }

 private:
  std::vector<long long> instants_;
  std::size_t next_ = 0;
  mutable std::mutex mutex_;
};

}  // namespace kuvo::test
