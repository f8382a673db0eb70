#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the tests: it listens on a port the system
// picks, answers each path with a fixed reply, and stops (ending every connection) when
// it is destroyed. Each connection gets one answer and is then closed.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kuvo::test {

struct HttpReply {
  int status = 200;
  std::string body;
  // Extra header lines, such as {"Location", "https://..."}.
  std::vector<std::pair<std::string, std::string>> headers;
  // Without a Content-Length the body ends where the connection closes.
  bool send_length = true;
  // Reads the request and then says nothing until the server stops.
  bool never_answer = false;
  // When not zero, the answer begins only this long after the request came, as from an
  // app that is slow to answer.
  std::chrono::milliseconds delay{0};
  // When not zero, the body goes out in pieces of `piece_size` bytes with this pause between.
  std::chrono::milliseconds pause{0};
  std::size_t piece_size = 1024;
  // The body is sent again and again, without a length, until the client goes away or
  // the server stops: a body without end.
  bool endless = false;
  // The body goes out in the chunks of the chunked transfer coding, without a length.
  bool chunked = false;

  // Ways to write a reply in one expression.
  static HttpReply with_body(std::string text, int status_code = 200) {
    HttpReply reply;
    reply.status = status_code;
    reply.body = std::move(text);
    return reply;
  }
  static HttpReply silent() {
    HttpReply reply;
    reply.never_answer = true;
    return reply;
  }
  static HttpReply redirect(std::string location, int status_code = 302) {
    HttpReply reply;
    reply.status = status_code;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
  }
  // `text` over and over, never ending (see `endless`).
  static HttpReply without_end(std::string text) {
    HttpReply reply = with_body(std::move(text));
    reply.endless = true;
    reply.send_length = false;
    return reply;
  }
  HttpReply& in_chunks() {
    chunked = true;
    send_length = false;
    return *this;
  }
  HttpReply& without_length() {
    send_length = false;
    return *this;
  }
  HttpReply& after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
  }
  HttpReply& slowly(std::chrono::milliseconds between, std::size_t piece) {
    pause = between;
    piece_size = piece;
    return *this;
  }
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Answers `path` (the request target without its query) with `reply`; an unknown path
  // gets 404 with the body "not found".
  void serve(const std::string& path, HttpReply reply);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string address(std::string_view path) const;
  // How many requests for `path` have arrived so far.
  std::size_t requests(const std::string& path) const;

 private:
  void accept_loop();
  void answer(int connection);
  bool wait_for_stop(std::chrono::milliseconds pause) const;
  bool send_all(int connection, std::string_view bytes) const;

  int listener_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, HttpReply> routes_;
  std::map<std::string, std::size_t> counts_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace kuvo::test
