// The image pull over Podman's REST socket, against a scripted Unix-socket server and a
// stand-in "podman" program that answers "info" and "image exists".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine_host.hpp"
#include "kuvo/host.hpp"
#include "kuvo/pull_rest.hpp"
#include "kuvo/start.hpp"
#include "pull_socket_server.hpp"
#include "test_support.hpp"

namespace kuvo {
namespace {

using namespace std::chrono_literals;
using test::podman_answer_head;
using test::podman_progress;
using test::PullSocketServer;
using test::SocketScript;
using test::SocketStep;

// A host whose output is kept, and a "podman" first on PATH that records its calls,
// prints the "info" text the test gives and knows the images listed in a file.
class PullTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists before path_ puts its "bin" first on
  // PATH and before test_host_ uses its "data" folder. host_ is taken from test_host_ last.
  PullTest() : path_(dir_.path() / "bin"), test_host_(dir_.path() / "data", {}), host_(test_host_.host()) {
    const std::string folder = dir_.path().string();
    // The fake podman appends its arguments to "calls". For "info" and "machine" it prints the
    // "info" file and exits with the code in "info-code". "image exists X" succeeds only when X is
    // a whole line of "images" (grep -qxF). Any other call exits 0.
    test::write_script(dir_.path() / "bin" / "podman",
                       "#!/bin/sh\n"
                       "printf '%s\\n' \"$*\" >> '" + folder + "/calls'\n"
                       "case \"$1\" in\n"
                       "  info|machine) cat '" + folder + "/info'; exit $(cat '" + folder + "/info-code');;\n"
                       "  image) [ \"$2\" = exists ] && grep -qxF -- \"$3\" '" + folder + "/images' && exit 0; exit 1;;\n"
                       "esac\n"
                       "exit 0\n");
    set_info("true unix://" + socket_path().string() + "\n");
    // No image exists at the start, so every lookup fails until arrives adds one.
    test::write_file(dir_.path() / "images", "");
  }

  std::filesystem::path socket_path() const { return dir_.path() / "podman.sock"; }
  // Both files are read by the fake at each call, so a new value applies to the next podman call.
  void set_info(const std::string& text, int code = 0) {
    test::write_file(dir_.path() / "info", text);
    test::write_file(dir_.path() / "info-code", std::to_string(code));
  }
  // Makes "image exists" succeed for the image from now on.
  std::function<void()> arrives(const std::string& image) {
    // The returned callback appends a line. Given to a script step, it makes the image exist from
    // that moment of the pull.
    const auto file = dir_.path() / "images";
    return [file, image] {
      std::ofstream(file, std::ios::app) << image << "\n";
    };
  }
  // One entry per fake podman call, in call order; empty if podman was never called.
  std::vector<std::string> calls() const {
    std::ifstream in(dir_.path() / "calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string output() const { return test_host_.output(); }

  test::TempDir dir_;
  test::PathPrepend path_;
  test::TestHost test_host_;
  Host host_;
};

// A complete, successful pull of one small layer, then the end of the stream.
SocketScript quick_pull(std::function<void()> at_end = {}) {
  // Four steps with no pause: the answer head, then three progress lines for layer aa11. at_end is
  // attached to the last step.
  return SocketScript{{
      {podman_answer_head(), {}, 0ms},
      {podman_progress("Pulling fs layer", "aa11"), {}, 0ms},
      {podman_progress("Downloading", "aa11", 1024, 2048), {}, 0ms},
      {podman_progress("Download complete", "aa11"), std::move(at_end), 0ms},
  }};
}

// The tag is the part after the last ":" that follows the last "/", and "latest" when there is
// none, so a registry port is not taken for a tag. With "@" the digest becomes the tag, and
// everything before "@", tag included, stays in from.
TEST(PullTextsTest, SplitsImageReferences) {
  struct Case {
    std::string image, from, tag;
  };
  const std::vector<Case> cases = {
      {"docker.io/ollama/ollama:0.40.2", "docker.io/ollama/ollama", "0.40.2"},
      {"127.0.0.1:5000/kuvo-test:1", "127.0.0.1:5000/kuvo-test", "1"},
      {"127.0.0.1:5000/kuvo-test", "127.0.0.1:5000/kuvo-test", "latest"},
      {"busybox", "busybox", "latest"},
      {"x/y@sha256:abcd", "x/y", "sha256:abcd"},
      {"host:5000/x/y:2@sha256:ef", "host:5000/x/y:2", "sha256:ef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_image_reference(c.image), std::make_pair(c.from, c.tag)) << c.image;
  }
}

// A text field must be written "key":"value" with no blanks and a closing quote. A number field
// takes digits that fit 64 bits: 18446744073709551615 is the largest, and one more gives nullopt.
TEST(PullTextsTest, ReadsJsonFields) {
  const std::string line =
      R"({"status":"Downloading","progressDetail":{"current":1234,"total":99},"id":"3f4a"})";
  EXPECT_EQ(json_text_field(line, "status"), "Downloading");
  EXPECT_EQ(json_text_field(line, "id"), "3f4a");
  EXPECT_EQ(json_text_field(line, "progressDetail"), std::nullopt);  // not a text
  EXPECT_EQ(json_text_field(R"({"id":"open)", "id"), std::nullopt);   // no closing quote
  EXPECT_EQ(json_text_field(R"({"id" : "x"})", "id"), std::nullopt);  // blanks not understood
  EXPECT_EQ(json_number_field(line, "current"), 1234u);
  EXPECT_EQ(json_number_field(line, "total"), 99u);
  EXPECT_EQ(json_number_field(line, "status"), std::nullopt);  // a text, no digit
  EXPECT_EQ(json_number_field(R"({"n":18446744073709551615})", "n"), 18446744073709551615u);
  EXPECT_EQ(json_number_field(R"({"n":18446744073709551616})", "n"), std::nullopt);
}

// size_text gives whole MB below 1 GiB, rounded down: 5 MiB + 7 bytes is "5 MB" and 1 GiB − 1 is
// "1023 MB". From 1 GiB on it gives GB with one decimal: 3 << 29 is 1.5 GiB. image_registry gives
// the part before the first "/", and the whole reference when there is none.
TEST(PullTextsTest, SizesAndGigabytes) {
  EXPECT_EQ(gigabytes_text(200), "0.2 GB");
  EXPECT_EQ(gigabytes_text(119), "0.1 GB");
  EXPECT_EQ(gigabytes_text(3048), "3.0 GB");
  EXPECT_EQ(size_text(0), "0 MB");
  EXPECT_EQ(size_text((1u << 20) * 5 + 7), "5 MB");
  EXPECT_EQ(size_text((std::uint64_t{1} << 30) - 1), "1023 MB");
  EXPECT_EQ(size_text(std::uint64_t{1} << 30), "1.0 GB");
  EXPECT_EQ(size_text(std::uint64_t{3} << 29), "1.5 GB");
  EXPECT_EQ(image_registry("docker.io/ollama/ollama:0.40.2"), "docker.io");
  EXPECT_EQ(image_registry("busybox:1"), "busybox:1");
}

// A line needs both id and status to count. Trace: a has 3 of 8 MiB and b has 1 MiB with no total,
// so the text reads "4 MB so far". Once b is complete, the text shows 4 of 9 MB and 4/9 is 44 %.
// With a's pull complete, a counts its full 8, giving 9 of 9. Layers keep the order they first
// appeared in.
TEST(PullTextsTest, LayersAddUpIntoOneLine) {
  PullProgress progress;
  EXPECT_FALSE(apply_progress_line(progress, R"({"status":"Pulling from x"})"));  // no id
  EXPECT_FALSE(apply_progress_line(progress, R"({"id":"a"})"));                   // no status
  EXPECT_TRUE(progress.layers.empty());
  EXPECT_TRUE(apply_progress_line(progress, podman_progress("Pulling fs layer", "a")));
  EXPECT_TRUE(apply_progress_line(progress, podman_progress("Downloading", "a", 3 << 20, 8 << 20)));
  EXPECT_TRUE(apply_progress_line(progress, podman_progress("Downloading", "b", 1 << 20)));
  // b's total is unknown, so the sum of totals is not the whole.
  EXPECT_EQ(progress_text(progress), "Downloading: 4 MB so far ...");
  EXPECT_TRUE(apply_progress_line(progress, podman_progress("Download complete", "b")));
  EXPECT_EQ(progress_text(progress), "Downloading: 4 MB of 9 MB (44 %) ...");
  EXPECT_TRUE(apply_progress_line(progress, podman_progress("Pull complete", "a")));
  EXPECT_EQ(progress_text(progress), "Downloading: 9 MB of 9 MB (100 %) ...");
  ASSERT_EQ(progress.layers.size(), 2u);
  EXPECT_EQ(progress.layers[0].id, "a");
}

TEST_F(PullTest, FindsTheSocketInBothWaysPodmanReportsIt) {
  struct Case {
    std::string os, info;
    int code;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"linux", "true unix:///run/user/0/podman/podman.sock\n", 0, "/run/user/0/podman/podman.sock"},
      {"linux", "true /run/podman/podman.sock\n", 0, "/run/podman/podman.sock"},
      {"linux", "false /run/podman/podman.sock\n", 0, std::nullopt},
      {"linux", "true unix://\n", 0, std::nullopt},
      {"linux", "true run/podman.sock\n", 0, std::nullopt},
      {"linux", "true /run/podman/podman.sock\n", 125, std::nullopt},
      {"macos", "  /Users/me/.local/share/containers/podman/machine/podman.sock\n", 0,
       "/Users/me/.local/share/containers/podman/machine/podman.sock"},
      {"macos", "true unix:///tmp/x.sock\n", 0, std::nullopt},
      {"windows", "\\\\.\\pipe\\podman-machine-default\n", 0, "\\\\.\\pipe\\podman-machine-default"},
  };
  for (const auto& c : cases) {
    set_info(c.info, c.code);
    host_.os_word = c.os;
    EXPECT_EQ(find_api_socket(host_), c.expected) << c.os << " " << c.info;
  }
  const auto made = calls();
  ASSERT_EQ(made.size(), cases.size());
  EXPECT_EQ(made[0], "info --format {{.Host.RemoteSocket.Exists}} {{.Host.RemoteSocket.Path}}");
  EXPECT_EQ(made[6], "machine inspect --format {{.ConnectionInfo.PodmanSocket.Path}}");
  EXPECT_EQ(made[8], "machine inspect --format {{.ConnectionInfo.PodmanPipe.Path}}");
}

// The reference is split into fromImage and tag, and the request uses HTTP/1.0 with an empty body.
// A pull that ends before the progress interval writes nothing.
TEST_F(PullTest, SendsTheRequestAndSkipsTheHeaders) {
  PullSocketServer server(socket_path(), {quick_pull()});
  ASSERT_TRUE(pull_over_socket(host_, socket_path().string(), "127.0.0.1:5000/kuvo-test:1"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "POST /v1.41/images/create?fromImage=127.0.0.1:5000/kuvo-test&tag=1 HTTP/1.0\r\n"
            "Host: podman\r\nContent-Length: 0\r\n\r\n");
  // Done well within 3 s: no progress line at all.
  EXPECT_EQ(output(), "");
}

// A reference from a recipe reaches the query percent-encoded: its "&", "=", "#", "%",
// "+", blanks and line breaks add no parameter and no header of their own.
TEST_F(PullTest, TheImageIsEncodedInTheQuery) {
  PullSocketServer server(socket_path(), {quick_pull()});
  ASSERT_TRUE(pull_over_socket(host_, socket_path().string(),
                               "127.0.0.1:5000/a&platform=linux/arm64:1 #%+?\r\nX"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "POST /v1.41/images/create?fromImage=127.0.0.1:5000/a%26platform%3dlinux/arm64"
            "&tag=1%20%23%25%2b%3f%0d%0aX HTTP/1.0\r\n"
            "Host: podman\r\nContent-Length: 0\r\n\r\n");
}

// The socket is closed in any child program started while the pull runs, so that such a
// child never keeps the connection to Podman open.
TEST_F(PullTest, TheSocketIsNotInheritedByChildPrograms) {
  // Runs in the server at the end of the script, while the client connection is still open. It
  // scans /dev/fd for the Unix socket whose peer is the test socket and records that descriptor's
  // flags.
  const std::string path = socket_path().string();
  int client_flags = -1;
  const auto look = [&] {
    for (const auto& entry : std::filesystem::directory_iterator("/dev/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      sockaddr_un peer{};
      socklen_t size = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sun_family != AF_UNIX) continue;
      if (std::string(peer.sun_path) == path) client_flags = ::fcntl(fd, F_GETFD);
    }
  };
  PullSocketServer server(socket_path(), {quick_pull(look)});
  ASSERT_TRUE(pull_over_socket(host_, path, "127.0.0.1:5000/kuvo-test:1"));
  ASSERT_NE(client_flags, -1);
  EXPECT_TRUE(client_flags & FD_CLOEXEC);
}

// The clock is read once after the status line and once after every progress line that
// is used, so each line below carries its instant (in ms) in the comment.
TEST_F(PullTest, WritesADownloadingLineAtMostEveryThreeSeconds) {
  // One reading per used line: the status line, then the 11 progress lines that carry an id, which
  // makes 12. A line is written once 3000 ms have passed since the last written one (or the
  // start): 3000, 7000, 10000 and 15000. At 2999 nothing is written. At 3000 l1 has 20 MB and l2
  // has no total, so the text reads "so far". Once both are complete, the total is 100 + 2 = 102
  // MB.
  test::ScriptedClock clock({0, 1000, 2000, 2999, 3000, 5000, 7000, 8000, 9000, 9500, 10000, 15000});
  PullTiming timing;
  timing.now = [&clock] { return clock.now(); };
  constexpr long long mb = 1 << 20;
  SocketScript script{{
      {podman_answer_head(), {}, 0ms},                                         // 0
      {podman_progress("Pulling fs layer", "l1"), {}, 0ms},                    // 1000
      {podman_progress("Pulling fs layer", "l2"), {}, 0ms},                    // 2000
      {podman_progress("Downloading", "l1", 10 * mb, 100 * mb), {}, 0ms},      // 2999
      {podman_progress("Downloading", "l1", 20 * mb, 100 * mb), {}, 0ms},      // 3000: written
      {podman_progress("Downloading", "l2", 1 * mb), {}, 0ms},                 // 5000
      {"{\"status\":\"Pulling from kuvo-test\"}\n", {}, 0ms},                // no id: not used
      {podman_progress("Downloading", "l2", 2 * mb), {}, 0ms},                 // 7000: written
      {podman_progress("Downloading", "l1", 50 * mb, 100 * mb), {}, 0ms},      // 8000
      {podman_progress("Download complete", "l2"), {}, 0ms},                   // 9000
      {podman_progress("Downloading", "l1", 90 * mb, 100 * mb), {}, 0ms},      // 9500
      {podman_progress("Download complete", "l1"), {}, 0ms},                   // 10000: written
      {podman_progress("Pull complete", "l1"), {}, 0ms},                       // 15000: written
  }};
  PullSocketServer server(socket_path(), {script});
  ASSERT_TRUE(pull_over_socket(host_, socket_path().string(), "127.0.0.1:5000/big:1", timing));
  EXPECT_EQ(clock.readings(), 12u);
  EXPECT_EQ(output(),
            "Downloading: 20 MB so far ...\n"
            "Downloading: 22 MB so far ...\n"
            "Downloading: 102 MB of 102 MB (100 %) ...\n"
            "Downloading: 102 MB of 102 MB (100 %) ...\n");
}

// Real time, a short interval: lines are written one below the other, never redrawn.
TEST_F(PullTest, ProgressLinesAreSeparateLines) {
  PullTiming timing;
  timing.progress_interval = 50ms;
  SocketScript script{{{podman_answer_head(), {}, 0ms}}};
  for (int step = 1; step <= 6; ++step) {
    script.steps.push_back({podman_progress("Downloading", "l", step << 20, 6 << 20), {}, 30ms});
  }
  PullSocketServer server(socket_path(), {script});
  ASSERT_TRUE(pull_over_socket(host_, socket_path().string(), "127.0.0.1:5000/big:1", timing));
  const std::string text = output();
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(line.starts_with("Downloading: ") && line.ends_with(" %) ...")) << line;
  }
  // Six lines 30 ms apart or more: at least one is written, never more than one per line.
  EXPECT_GE(count, 1);
  EXPECT_LE(count, 6);
}

// A status other than 200 quotes the status line, and a closed stream with no answer has its own
// sentence. An error line gives its text cut to 300 bytes plus "…". An error that is not text
// gives a general sentence. Bytes that are not UTF-8 end the pull, even in the status line. A
// missing socket file quotes the system error, and a 104-byte path is refused with its own
// sentence. No failure writes any output.
TEST_F(PullTest, SaysWhyOnePullFailed) {
  struct Case {
    std::string name;
    SocketScript script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"status 500", {{{podman_answer_head(500), {}, 0ms}}}, "Podman's API answered: HTTP/1.0 500 Internal Server Error"},
      {"no answer", {{}}, "Podman's API did not answer."},
      {"error line",
       {{{podman_answer_head(), {}, 0ms},
         {"{\"error\":\"manifest unknown\",\"errorDetail\":{}}\n", {}, 0ms}}},
       "manifest unknown"},
      {"long error line",
       {{{podman_answer_head(), {}, 0ms}, {"{\"error\":\"" + std::string(5000, 'e') + "\"}\n", {}, 0ms}}},
       std::string(300, 'e') + "\xE2\x80\xA6"},
      {"error without text",
       {{{podman_answer_head(), {}, 0ms}, {"{\"error\":{}}\n", {}, 0ms}}},
       "the download failed"},
      {"not UTF-8",
       {{{podman_answer_head(), {}, 0ms}, {"{\"status\":\"\xff\xfe\",\"id\":\"a\"}\n", {}, 0ms}}},
       "The download broke off: a line that is not UTF-8."},
      {"status line not UTF-8",
       {{{"HTTP/1.0 200 \xd0K\r\n\r\n", {}, 0ms}, {podman_progress("Pull complete", "a"), {}, 0ms}}},
       "The download broke off: a line that is not UTF-8."},
  };
  for (const auto& c : cases) {
    PullSocketServer server(socket_path(), {c.script});
    const auto pulled = pull_over_socket(host_, socket_path().string(), "127.0.0.1:5000/x:1");
    ASSERT_FALSE(pulled) << c.name;
    EXPECT_EQ(pulled.error(), c.expected) << c.name;
  }
  EXPECT_EQ(pull_over_socket(host_, (dir_.path() / "nothing.sock").string(), "x:1").error(),
            "Podman's API: No such file or directory (os error 2)");
  EXPECT_EQ(pull_over_socket(host_, "/" + std::string(103, 'a'), "x:1").error(),
            "Podman's API: the socket path cannot be used.");
  EXPECT_EQ(output(), "");
}

// The server sends the answer head and then nothing more; a 1 s receive limit must end the pull
// well before 5 s.
TEST_F(PullTest, GivesUpOnASilentSocketAtTheReceiveLimit) {
  PullTiming timing;
  timing.receive_limit = 1s;
  PullSocketServer server(socket_path(), {SocketScript{{{podman_answer_head(), {}, 0ms}}, true}});
  const auto started = std::chrono::steady_clock::now();
  const auto pulled = pull_over_socket(host_, socket_path().string(), "x:1", timing);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(pulled.error().starts_with("The download broke off: ")) << pulled.error();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

// An image that is already there costs only the "image exists" call. The socket is never opened
// and the run arguments stay as given.
TEST_F(PullTest, AnImageThatIsThereIsNotAskedFor) {
  PullSocketServer server(socket_path(), {quick_pull()});
  arrives("127.0.0.1:5000/kuvo-test:1")();
  std::vector<std::string> args = {"run", "-d", "127.0.0.1:5000/kuvo-test:1"};
  pull_image_via_api(host_, "podman", {"127.0.0.1:5000/kuvo-test:1"}, args);
  EXPECT_EQ(calls(), std::vector<std::string>{"image exists 127.0.0.1:5000/kuvo-test:1"});
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_EQ(args.back(), "127.0.0.1:5000/kuvo-test:1");
}

// With "docker" as the program, no podman call is made and the socket is never opened.
TEST_F(PullTest, DockerNeverPullsThroughTheSocket) {
  PullSocketServer server(socket_path(), {quick_pull()});
  std::vector<std::string> args = {"run", "x:1"};
  pull_image_via_api(host_, "docker", {"x:1", "y:1"}, args);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(server.connections(), 0u);
}

// The image arrives during the only pull, so the first reference stays in args, one connection is
// made and nothing is written.
TEST_F(PullTest, TheFirstImageThatArrivesIsRun) {
  PullSocketServer server(socket_path(), {quick_pull(arrives("127.0.0.1:5000/kuvo-test:1"))});
  std::vector<std::string> args = {"run", "-d", "127.0.0.1:5000/kuvo-test:1"};
  pull_image_via_api(host_, "podman", {"127.0.0.1:5000/kuvo-test:1", "fallback.example/x:1"}, args);
  EXPECT_EQ(args.back(), "127.0.0.1:5000/kuvo-test:1");
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(output(), "");
}

TEST_F(PullTest, AFailedPullTriesTheFallbackAfterSayingSo) {
  const std::string image = "127.0.0.1:5000/kuvo-missing:1";
  const std::string fallback = "127.0.0.1:5000/kuvo-test-fallback:1";
  PullSocketServer server(socket_path(), {SocketScript{{{podman_answer_head(500), {}, 0ms}}},
                                          quick_pull(arrives(fallback))});
  set_info("true " + socket_path().string() + "\n");  // the form Podman 4 prints
  std::vector<std::string> args = {"run", "-d", image};
  pull_image_via_api(host_, "podman", {image, fallback}, args);
  EXPECT_EQ(args.back(), fallback);
  EXPECT_EQ(output(), "The image did not arrive from 127.0.0.1:5000. Trying " + fallback + " ...\n");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(server.requests()[1].starts_with(
      "POST /v1.41/images/create?fromImage=127.0.0.1:5000/kuvo-test-fallback&tag=1 HTTP/1.0\r\n"));
  // A failed pull is not checked with "image exists"; the fallback's pull is.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "image exists " + image,
                         "info --format {{.Host.RemoteSocket.Exists}} {{.Host.RemoteSocket.Path}}",
                         "image exists " + fallback}));
}

// Both pulls end well but neither image exists afterwards. Two connections are made, only the move
// to the fallback is reported, and args keep the first image.
TEST_F(PullTest, NothingArrivesAndTheArgumentsStay) {
  // The stream ends well, but the image is still not there afterwards.
  PullSocketServer server(socket_path(), {quick_pull()});
  std::vector<std::string> args = {"run", "-d", "a.example/x:1"};
  pull_image_via_api(host_, "podman", {"a.example/x:1", "b.example/y:2"}, args);
  EXPECT_EQ(args.back(), "a.example/x:1");
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(output(), "The image did not arrive from a.example. Trying b.example/y:2 ...\n");
}

// Info reports no socket, so only "image exists" and "info" are called. Nothing is pulled, and
// args and output stay unchanged.
TEST_F(PullTest, NoSocketNoPull) {
  set_info("false \n");
  std::vector<std::string> args = {"run", "x:1"};
  pull_image_via_api(host_, "podman", {"x:1", "y:1"}, args);
  EXPECT_EQ(args.back(), "x:1");
  EXPECT_EQ(output(), "");
  EXPECT_EQ(calls().size(), 2u);  // image exists, info
}

}  // namespace
}  // namespace kuvo
