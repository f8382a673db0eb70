/*
 * Runs a Unix-domain socket server on one background thread that takes connections one at a time.
 * It records each request head under a mutex and answers connection i with the i-th script, the
 * last one repeating. The destructor sets stopping_, which the accept loop and any held-open
 * connection check every 20 ms, then joins the thread and removes the socket file. podman_progress
 * and podman_answer_head build the JSON lines and HTTP head that scripts send.
 */
#include "pull_socket_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

namespace kuvo::test {

PullSocketServer::PullSocketServer(std::filesystem::path path, std::vector<SocketScript> scripts)
    : path_(std::move(path)), scripts_(std::move(scripts)) {
  std::error_code ignored;
  // A socket file left at the path would make bind fail, so it is removed first, ignoring errors
  // such as its absence.
  std::filesystem::remove(path_, ignored);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket() failed");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path_.string();
  // sun_path must hold the text and its terminating zero, hence >= rather than >.
  if (text.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on " + text);
  }
  // The thread starts last, once every member it reads is set.
  thread_ = std::thread([this] { serve(); });
}

PullSocketServer::~PullSocketServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

// Returns a copy taken under the lock, since serve appends from its own thread.
std::vector<std::string> PullSocketServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

namespace {

bool send_text(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE;
    // partial sends loop on the remainder.
    const ssize_t sent = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads until the empty line that ends the request's headers (or 5 s pass).
std::string read_request(int fd) {
  std::string request;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Ends at the blank line, at end of file or a read error, or after 5 s; the 50 ms poll keeps
  // checking the deadline while nothing arrives.
  while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, 50) <= 0) continue;
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  return request;
}

}  // namespace

void PullSocketServer::serve() {
  while (!stopping_) {
    pollfd watched{listen_fd_, POLLIN, 0};
    if (::poll(&watched, 1, 20) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // The count rises before the request is read, so connections() can run one ahead of
    // requests().size().
    const std::size_t index = connections_++;
    std::string request = read_request(fd);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    if (!scripts_.empty()) {
      // Example: with two scripts, connections 0 and 1 use their own, and connection 5 uses
      // scripts_[1].
      const SocketScript& script = scripts_[std::min(index, scripts_.size() - 1)];
      for (const auto& step : script.steps) {
        if (step.pause.count() > 0) std::this_thread::sleep_for(step.pause);
        if (step.before) step.before();
        if (!send_text(fd, step.bytes)) break;
      }
      // A held connection keeps this thread from accepting others until the server stops.
      if (script.hold_open) {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ::close(fd);
  }
}

std::string podman_progress(const std::string& status, const std::string& id, long long current,
                            long long total) {
  std::string detail = "{}";
  // Negative counts are left out: (-1,-1) gives {}, (5,-1) gives {"current":5}, and (5,10) gives
  // {"current":5,"total":10}.
  if (current >= 0 || total >= 0) {
    detail = "{";
    if (current >= 0) detail += "\"current\":" + std::to_string(current);
    if (total >= 0) detail += std::string(current >= 0 ? "," : "") + "\"total\":" + std::to_string(total);
    detail += "}";
  }
  return "{\"status\":\"" + status + "\",\"progressDetail\":" + detail + ",\"id\":\"" + id + "\"}\n";
}

std::string podman_answer_head(int status) {
  // Any status other than 200 gets the reason text Internal Server Error.
  const std::string reason = status == 200 ? "OK" : "Internal Server Error";
  return "HTTP/1.0 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nDate: Sat, 12 Dec 2026 14:00:00 GMT\r\n\r\n";
}

}  // namespace kuvo::test
