/*
 * Serves configured HTTP replies on a loopback port chosen by the system. The constructor binds
 * the listener and starts an accept thread, which gives each connection its own thread. That
 * thread reads the request head, counts its path, copies the route's reply under mutex_ and writes
 * it, possibly delayed, chunked, sent slowly in pieces or repeated without end. The destructor
 * closes the write end of a pipe, which wakes every poll, so waiting, reading and writing threads
 * stop; it then joins the acceptor and afterwards every connection thread.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kuvo::test {
namespace {

[[noreturn]] void fail(const char* what) {
  // Appends strerror(errno), so it must follow the failing call before errno changes.
  throw std::runtime_error(std::string("test HTTP server: ") + what + ": " + std::strerror(errno));
}

std::string reason(int status) {
  // Codes not listed get the reason Status, so 418 gives HTTP/1.1 418 Status.
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

HttpServer::HttpServer() {
  int pipe_ends[2];
  // O_CLOEXEC keeps the pipe, and the sockets below, from being inherited by programs the process
  // starts.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) fail("pipe");
  wake_read_ = pipe_ends[0];
  wake_write_ = pipe_ends[1];

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail("socket");
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  where.sin_port = 0;
  // Port 0 asks the system for a free port on 127.0.0.1.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) fail("bind");
  if (::listen(listener_, 64) != 0) fail("listen");
  socklen_t length = sizeof where;
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    fail("getsockname");
  }
  // getsockname reports which port the system gave.
  port_ = ntohs(where.sin_port);
  // The acceptor starts last, once the listener and port_ are ready.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  // The flag is set before the close, so threads woken by the pipe also see it.
  stopping_ = true;
  ::close(wake_write_);  // every poll on the wake end now returns
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The acceptor is already joined, so no thread is added after the swap; joining outside the
    // lock lets connection threads still take mutex_.
    threads.swap(connections_);
  }
  for (std::thread& thread : threads) thread.join();
  ::close(listener_);
  ::close(wake_read_);
}

void HttpServer::serve(const std::string& path, HttpReply reply) {
  std::lock_guard lock(mutex_);
  // A later serve of the same path replaces its reply.
  routes_[path] = std::move(reply);
}

std::string HttpServer::address(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::size_t HttpServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(path);
  return found == counts_.end() ? 0 : found->second;
}

bool HttpServer::wait_for_stop(std::chrono::milliseconds pause) const {
  pollfd wake{wake_read_, POLLIN, 0};
  // A negative pause waits until stop. The result is true when the pipe is readable, poll fails or
  // stopping_ is set, and false when the pause runs out.
  const int ready = ::poll(&wake, 1, static_cast<int>(pause.count()));
  return ready != 0 || stopping_;
}

bool HttpServer::send_all(int connection, std::string_view bytes) const {
  while (!bytes.empty()) {
    pollfd both[2] = {{connection, POLLOUT, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(both, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (both[1].revents != 0) return false;
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; after a partial send only
    // the sent bytes are dropped.
    const ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void HttpServer::accept_loop() {
  for (;;) {
    pollfd both[2] = {{listener_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(both, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (both[1].revents != 0 || stopping_) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and listening continues; each connection thread closes its own
    // socket after answering.
    if (connection < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, connection] {
      answer(connection);
      ::close(connection);
    });
  }
}

void HttpServer::answer(int connection) {
  // The request head: everything up to the empty line. Bodies of requests are not used.
  std::string request;
  // Reading stops at the blank line or at 64 KiB; a peer that closes, or a stop, ends the
  // connection without a reply.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65'536) {
    pollfd both[2] = {{connection, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(both, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (both[1].revents != 0) return;
    char chunk[4096];
    const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
    if (got <= 0) return;
    request.append(chunk, static_cast<std::size_t>(got));
    // A TLS hello (a client that tries HTTPS first, as Docker does with a registry it may
    // reach over plain HTTP) is ended at once, so that the client goes on to HTTP.
    if (request.front() == '\x16') return;
  }
  const std::size_t first_space = request.find(' ');
  const std::size_t second_space = request.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return;
  // The path lies between the first two spaces: GET /v2/?x=1 HTTP/1.1 gives /v2/ once the query is
  // cut.
  std::string path = request.substr(first_space + 1, second_space - first_space - 1);
  path = path.substr(0, path.find('?'));

  HttpReply reply;
  {
    std::lock_guard lock(mutex_);
    // Every path is counted, served or not; unserved paths get 404.
    ++counts_[path];
    const auto found = routes_.find(path);
    if (found != routes_.end()) {
      reply = found->second;
    } else {
      reply.status = 404;
      reply.body = "not found";
    }
  }
  if (reply.never_answer) {
    // A never_answer reply holds the connection open until the server stops.
    wait_for_stop(std::chrono::milliseconds(-1));
    return;
  }
  // A delay ended by a stop sends nothing.
  if (reply.delay.count() > 0 && wait_for_stop(reply.delay)) return;

  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                     "\r\nConnection: close\r\n";
  if (reply.send_length) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (reply.chunked) head += "Transfer-Encoding: chunked\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (!send_all(connection, head)) return;

  const auto send_piece = [&](std::string_view piece) {
    if (!reply.chunked) return send_all(connection, piece);
    char size[32];
    // A chunk is its size in hex, CRLF, the data, CRLF; a 26-byte piece gets 1a.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    return send_all(connection, std::string(size).append(piece).append("\r\n"));
  };
  // An endless body of no bytes would never send anything: it sends spaces.
  if (reply.endless && reply.body.empty()) reply.body = " ";
  const bool slow = reply.pause.count() != 0;
  // Without a pause the body goes as one piece. With a pause it goes in piece_size bytes, at least
  // 1: abcde with piece_size 2 sends ab, cd, e, pausing between pieces, and after the last too if
  // endless.
  const std::size_t piece = !slow ? reply.body.size() : reply.piece_size == 0 ? 1 : reply.piece_size;
  do {
    std::string_view rest = reply.body;
    while (!rest.empty()) {
      if (!send_piece(rest.substr(0, piece))) return;
      rest.remove_prefix(std::min(piece, rest.size()));
      if (slow && (reply.endless || !rest.empty()) && wait_for_stop(reply.pause)) return;
    }
  } while (reply.endless && !stopping_);
  // The zero-size chunk ends a chunked body; any failed send has already returned before it.
  if (reply.chunked) send_all(connection, "0\r\n\r\n");
}

}  // namespace kuvo::test
