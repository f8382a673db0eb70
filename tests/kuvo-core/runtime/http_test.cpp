#include "kuvo/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A listening socket on 127.0.0.1 at a port the system chose.
int listen_on_loopback(int backlog, std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0) {
    return -1;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// Serves one connection on 127.0.0.1: reads the request up to its blank line, then
// hands the connection to the answer function; closes it afterwards.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(int)> answer) {
    listener_ = listen_on_loopback(1, &port_);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      timeval limit{10, 0};  // never hold a test up for long
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buffer[1024];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request_.append(buffer, static_cast<std::size_t>(n));
      }
      answer(fd);
      ::close(fd);
    });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Read after the probe returned and the server finished.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

void send_text(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Waits until the peer closes (the probe is done with the connection).
void wait_for_close(int fd) {
  char buffer[256];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

}  // namespace

TEST(ProbeHttp, SendsTheRequestAndReadsTheStatus) {
  OneShotServer server([](int fd) { send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  EXPECT_EQ(kuvo::probe_http(server.port(), "/health?x=1"), std::optional<std::uint16_t>(200));
  EXPECT_EQ(server.request(), "GET /health?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                  "\r\nUser-Agent: kuvo\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

TEST(ProbeHttp, Answers) {
  struct Case {
    std::vector<std::string> pieces;  // sent with a short pause in between
    std::optional<std::uint16_t> status;
  };
  const Case cases[] = {
      {{"HTTP/1.0 503 Service Unavailable\r\n\r\n"}, 503},
      {{"HT", "TP/1.1 2", "04 No Content\r\n\r\n"}, 204},  // the status line in pieces
      {{"HTTP/1.1 404"}, 404},                             // exactly 12 bytes
      {{"HTTP/1.1 20"}, std::nullopt},                     // closed before 12 bytes
      {{""}, std::nullopt},                                // closed without a word
      {{"HTTP/2 200 OK\r\n\r\n"}, std::nullopt},
      {{"HTTP/1.1 2x0 OK\r\n\r\n"}, std::nullopt},
      {{"HTTP/1.\xFF 200 OK\r\n\r\n"}, std::nullopt},     // not UTF-8
      {{"SSH-2.0-OpenSSH_9.2\r\n"}, std::nullopt},
  };
  for (const auto& c : cases) {
    OneShotServer server([&c](int fd) {
      for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(30ms);
        send_text(fd, c.pieces[i]);
      }
    });
    EXPECT_EQ(kuvo::probe_http(server.port(), "/"), c.status) << c.pieces.front();
  }
}

TEST(ProbeHttp, ReadsNoMoreThanTheStatusLineStart) {
  // The server keeps the connection open after 12 bytes: the probe must not wait for more.
  OneShotServer server([](int fd) {
    send_text(fd, "HTTP/1.1 200 OK\r\n");
    wait_for_close(fd);
  });
  const auto start = Clock::now();
  EXPECT_EQ(kuvo::probe_http(server.port(), "/"), std::optional<std::uint16_t>(200));
  EXPECT_LT(seconds_since(start), 1.0);
}

TEST(ProbeHttp, NothingListeningGivesNoneAtOnce) {
  std::uint16_t port = 0;
  const int fd = listen_on_loopback(1, &port);
  ASSERT_GE(fd, 0);
  ::close(fd);  // the port is free again, and nothing listens on it
  const auto start = Clock::now();
  EXPECT_EQ(kuvo::probe_http(port, "/"), std::nullopt);
  EXPECT_LT(seconds_since(start), 0.5);
}

TEST(ProbeHttp, SilentServerGivesNoneAfterTheReceiveLimit) {
  OneShotServer server([](int fd) { wait_for_close(fd); });
  const auto start = Clock::now();
  EXPECT_EQ(kuvo::probe_http(server.port(), "/"), std::nullopt);
  const double took = seconds_since(start);
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 4.0);
}

// A caller with less time left gives the probe a shorter limit, which holds for the
// whole exchange; a longer one is cut to the probe's own 3 s. The listener takes the
// connections into its queue and never answers.
TEST(ProbeHttp, ALimitOfTheCallerEndsTheProbeSooner) {
  std::uint16_t port = 0;
  const int listener = listen_on_loopback(16, &port);
  ASSERT_GE(listener, 0);
  struct Case {
    std::chrono::nanoseconds limit;
    double least, most;
  };
  const Case cases[] = {
      {0ms, 0.0, 0.1},
      {-5s, 0.0, 0.1},
      {700ms, 0.69, 1.2},
      {10s, 2.9, 4.0},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    EXPECT_EQ(kuvo::probe_http(port, "/", c.limit), std::nullopt);
    const double took = seconds_since(start);
    EXPECT_GE(took, c.least) << c.limit.count();
    EXPECT_LT(took, c.most) << c.limit.count();
  }
  ::close(listener);
}

// An app that sends its status line a byte at a time, each before the receive limit of
// the one before ran out: the probe as a whole still ends at its deadline.
TEST(ProbeHttp, TricklingStatusLineGivesNoneAtTheDeadline) {
  OneShotServer server([](int fd) {
    for (const char c : std::string("HTTP/1.1 200 OK\r\n")) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(500ms);
    }
  });
  const auto start = Clock::now();
  EXPECT_EQ(kuvo::probe_http(server.port(), "/"), std::nullopt);
  const double took = seconds_since(start);
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 4.0);
}

TEST(ProbeHttp, ConnectThatHangsGivesNoneAfterTwoSeconds) {
  // A listener that never accepts, with its queue filled: further connection requests
  // get no reply, so the probe's connect stays under way until its limit.
  std::uint16_t port = 0;
  const int listener = listen_on_loopback(0, &port);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  EXPECT_EQ(kuvo::probe_http(port, "/"), std::nullopt);
  const double took = seconds_since(start);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 3.0);
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(ReadRandomBytes, FillsTheWholeBuffer) {
  std::array<std::uint8_t, 16> small{};
  ASSERT_TRUE(kuvo::read_random_bytes(small).has_value());
  EXPECT_FALSE(std::all_of(small.begin(), small.end(), [](std::uint8_t b) { return b == 0; }));

  std::vector<std::uint8_t> large(1 << 20, 0);
  ASSERT_TRUE(kuvo::read_random_bytes(large).has_value());
  // Every 4 KiB block got bytes, not only the start of the buffer.
  for (std::size_t block = 0; block < large.size(); block += 4096) {
    const auto begin = large.begin() + static_cast<std::ptrdiff_t>(block);
    EXPECT_FALSE(std::all_of(begin, begin + 4096, [](std::uint8_t b) { return b == 0; })) << block;
  }

  std::span<std::uint8_t> empty;
  EXPECT_TRUE(kuvo::read_random_bytes(empty).has_value());
}
