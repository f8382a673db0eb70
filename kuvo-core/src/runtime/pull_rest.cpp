/*
 * Fetches a container image before the runtime's own run, showing progress as it goes. For Podman,
 * pull_image_via_api asks podman for its API socket. pull_over_socket then sends an HTTP/1.0
 * create-image request over that Unix socket and reads the answer line by line through LineReader.
 * It checks for a 200 status, skips the headers and folds each JSON progress line into a
 * PullProgress, whose summary is written at a set interval. For Docker, pull_image_with_docker
 * runs docker pull attached. Both try the candidates in order and stop at the first one that is
 * present.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "base/posix.hpp"
#include "runtime/http_socket.hpp"
#include "kuvo/hash.hpp"
#include "kuvo/host.hpp"
#include "kuvo/output.hpp"
#include "kuvo/pull_rest.hpp"
#include "kuvo/runner.hpp"
#include "kuvo/runtime.hpp"
#include "kuvo/start.hpp"
#include "base/text.hpp"

namespace kuvo {

namespace {

using ascii::trim;

// Bytes asked of each read; longer lines build up across reads in pending_.
constexpr std::size_t read_buffer_bytes = 8192;
// A progress line of Podman is well under a kilobyte; a "line" past this is no progress
// line, and keeping it would let the socket fill the memory.
constexpr std::size_t longest_line = std::size_t{1} << 20;
// The time limit for the podman query that finds the API socket.
constexpr std::uint64_t socket_query_seconds = 20;
// sun_path holds 104 bytes on the smallest platform, with the terminating NUL.
constexpr std::size_t longest_socket_path = 103;
constexpr std::string_view not_utf8 = "The download broke off: a line that is not UTF-8.";

void say(const Host& host, std::string_view text) { write_line(host.output, text); }

// Hands out the lines of a socket one at a time, reading through a fixed buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // A line without its line feed; none at the end of the stream (a last line without a
  // line feed still counts). An error is a read failure or an over-long line.
  std::expected<std::optional<std::string>, std::string> next() {
    // scanned_ marks how much of pending_ has already been searched for a line feed, so each byte
    // is scanned once however many reads a line takes. A found line is cut off together with its
    // feed.
    for (;;) {
      const auto feed = pending_.find('\n', scanned_);
      if (feed != std::string::npos) {
        std::string line = pending_.substr(0, feed);
        pending_.erase(0, feed + 1);
        scanned_ = 0;
        return line;
      }
      // The length limit is checked only when no feed was found, so a buffer holding many short
      // lines is never refused.
      scanned_ = pending_.size();
      if (pending_.size() > longest_line) {
        return std::unexpected(std::string("The download broke off: a line of more than 1 MB."));
      }
      // After the end of the stream, whatever is left is the last line. An empty rest returns an
      // empty optional, meaning no more lines.
      if (ended_) {
        if (pending_.empty()) return std::optional<std::string>{};
        std::string line = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
        return line;
      }
      const auto got = posix::read_some(fd_, buffer_, sizeof buffer_);
      if (!got) return std::unexpected("The download broke off: " + os_error_text(got.error()));
      // A zero-byte read is the end of the stream; an HTTP/1.0 answer ends when the server closes
      // the connection.
      if (*got == 0) {
        ended_ = true;
        continue;
      }
      pending_.append(buffer_, *got);
    }
  }

 private:
  int fd_;
  char buffer_[read_buffer_bytes];
  std::string pending_;
  std::size_t scanned_ = 0;
  // Set once a read has returned nothing; no read follows after that.
  bool ended_ = false;
};

// A value of the request's query, percent-encoded: an image reference is text from a
// recipe, and an "&", "#" or line break in it must not add parameters or headers of its
// own. ":", "/" and "@" stand as they are, as a query allows, so that a plain reference
// reads as it is written.
std::string query_value(std::string_view text) {
  // Letters, digits and "-._~:/@" pass unchanged; every other byte becomes "%" and two hex digits.
  // "a b&c" gives "a%20b%26c", while "docker.io/library/nginx" stays as it is.
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~:/@").find(c) != std::string_view::npos;
    if (plain) {
      encoded += c;
      continue;
    }
    // The unsigned cast encodes a byte of a multi-byte UTF-8 character by its value above 127.
    const std::uint8_t byte = static_cast<std::uint8_t>(c);
    encoded += '%';
    encoded += lower_hex(std::span(&byte, 1));
  }
  return encoded;
}

// Layers keep the order in which they were first named. An id not seen before is appended and
// returned, so after any call the id has a layer.
LayerProgress& find_layer(PullProgress& progress, const std::string& id) {
  for (auto& layer : progress.layers) {
    if (layer.id == id) return layer;
  }
  progress.layers.push_back(LayerProgress{id, 0, false, 0});
  return progress.layers.back();
}

}  // namespace

// "nginx@sha256:ab" gives ("nginx", "sha256:ab"). "host:5000/app:1.2" gives ("host:5000/app",
// "1.2"). For "host:5000/app", the text after the last colon holds "/", so it is a port, not a
// tag, and the tag becomes "latest".
std::pair<std::string, std::string> split_image_reference(std::string_view image) {
  if (const auto at = image.find('@'); at != std::string_view::npos) {
    return {std::string(image.substr(0, at)), std::string(image.substr(at + 1))};
  }
  if (const auto colon = image.rfind(':'); colon != std::string_view::npos) {
    const auto tag = image.substr(colon + 1);
    if (tag.find('/') == std::string_view::npos) {
      return {std::string(image.substr(0, colon)), std::string(tag)};
    }
  }
  return {std::string(image), "latest"};
}

// Finds the first "key":" with no blank around the colon and returns the text up to the next
// double quote, without decoding escapes. In {"id":"a1","status":"Downloading"}, the key "status"
// gives "Downloading". A key whose value is not a string is not found.
std::optional<std::string> json_text_field(std::string_view line, std::string_view key) {
  const std::string opening = "\"" + std::string(key) + "\":\"";
  const auto start = line.find(opening);
  if (start == std::string_view::npos) return std::nullopt;
  const auto value_start = start + opening.size();
  const auto end = line.find('"', value_start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(value_start, end - value_start));
}

// Reads the digits after "key": up to the first non-digit, so "current":1048576, gives 1048576. A
// value above 2^64-1 gives nullopt instead of wrapping.
std::optional<std::uint64_t> json_number_field(std::string_view line, std::string_view key) {
  const std::string opening = "\"" + std::string(key) + "\":";
  const auto start = line.find(opening);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t position = start + opening.size();
  if (position >= line.size() || line[position] < '0' || line[position] > '9') return std::nullopt;
  std::uint64_t value = 0;
  for (; position < line.size() && line[position] >= '0' && line[position] <= '9'; ++position) {
    const auto digit = static_cast<std::uint64_t>(line[position] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;  // not a u64
    value = value * 10 + digit;
  }
  return value;
}

// Returns false unless the line has both an id and a status. Only "Downloading" and the three
// finished statuses change a layer's numbers.
bool apply_progress_line(PullProgress& progress, std::string_view line) {
  const auto id = json_text_field(line, "id");
  const auto status = json_text_field(line, "status");
  if (!id || !status) return false;
  LayerProgress& layer = find_layer(progress, *id);
  if (*status == "Downloading") {
    if (const auto current = json_number_field(line, "current")) layer.bytes_so_far = *current;
    if (const auto total = json_number_field(line, "total")) {
      layer.total_bytes = *total;
      layer.total_known = true;
    }
  } else if (*status == "Download complete" || *status == "Already exists" ||
             *status == "Pull complete") {
    // A finished layer counts as complete. One seen at 500 bytes with no total reported ends with
    // 500 of 500.
    const std::uint64_t total = layer.total_known ? layer.total_bytes : layer.bytes_so_far;
    layer.total_bytes = total;
    layer.bytes_so_far = total;
    layer.total_known = true;
  }
  return true;
}

std::string progress_text(const PullProgress& progress) {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool every_total_known = true;
  for (const auto& layer : progress.layers) {
    done += layer.bytes_so_far;
    total += layer.total_bytes;
    every_total_known = every_total_known && layer.total_known;
  }
  // A percentage is shown only when every total is known and their sum is above zero, which also
  // keeps the divisor non-zero: 30 MB of 120 MB gives 25 %.
  if (every_total_known && total > 0) {
    return "Downloading: " + size_text(done) + " of " + size_text(total) + " (" +
           std::to_string(done * 100 / total) + " %) ...";
  }
  return "Downloading: " + size_text(done) + " so far ...";
}

// Asks the podman program where its API listens: the machine's socket or pipe path on macOS and
// Windows, and elsewhere whether the remote socket exists and its path. A failed or non-zero run,
// or an answer of the wrong shape, gives nullopt.
std::optional<std::string> find_api_socket(const Host& host) {
  std::vector<std::string> args;
  std::string_view wanted_prefix;
  if (host.os_word == "macos") {
    args = runtime_args::machine_inspect("{{.ConnectionInfo.PodmanSocket.Path}}");
    wanted_prefix = "/";
  } else if (host.os_word == "windows") {
    args = runtime_args::machine_inspect("{{.ConnectionInfo.PodmanPipe.Path}}");
    wanted_prefix = "\\\\.\\pipe\\";
  } else {
    args = {"info", "--format", "{{.Host.RemoteSocket.Exists}} {{.Host.RemoteSocket.Path}}"};
  }
  const auto ran = host.runner.run_program("podman", args, socket_query_seconds);
  if (!ran || !ran->exited_normally || ran->code != 0) return std::nullopt;
  const std::string_view said = trim(ran->output);
  if (host.os_word == "macos" || host.os_word == "windows") {
    // An answer that is not an absolute path (macOS) or a named-pipe path (Windows) is refused.
    if (!said.starts_with(wanted_prefix)) return std::nullopt;
    return std::string(said);
  }
  // Newer Podman reports the socket as an address ("unix:///run/..."), Podman 4 as a
  // plain path; both name the same socket.
  if (said.starts_with("true unix://")) {
    const auto path = said.substr(std::string_view("true unix://").size());
    if (path.empty()) return std::nullopt;
    return std::string(path);
  }
  // A "false ..." answer, meaning there is no socket, ends in nullopt.
  if (said.starts_with("true /")) return std::string(said.substr(std::string_view("true ").size()));
  return std::nullopt;
}

std::expected<void, std::string> pull_over_socket(const Host& host, const std::string& socket_path,
                                                  std::string_view image,
                                                  const PullTiming& timing) {
  // The path must fit sun_path together with its terminating NUL, and it must hold no NUL of its
  // own, which would cut it short.
  if (socket_path.size() > longest_socket_path || socket_path.find('\0') != std::string::npos) {
    return std::unexpected(std::string("Podman's API: the socket path cannot be used."));
  }
  const posix::UniqueFd socket_fd = socket_io::open_stream_socket(AF_UNIX);
  if (socket_fd.get() < 0) return std::unexpected("Podman's API: " + os_error_text(errno));
  // The address is zero-filled, so the byte after the copied path is the terminating NUL.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected("Podman's API: " + os_error_text(errno));
  }
  timeval limit{};
  // The receive limit's count becomes whole seconds. A read that waits longer fails and reaches
  // LineReader as a read failure.
  limit.tv_sec = static_cast<decltype(limit.tv_sec)>(timing.receive_limit.count());
  if (::setsockopt(socket_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return std::unexpected("Podman's API: " + os_error_text(errno));
  }

  const auto [from_image, tag] = split_image_reference(image);
  // "nginx:1.25" gives "fromImage=nginx&tag=1.25". HTTP/1.0 with an empty body makes the server
  // close the connection after its answer.
  const std::string request = "POST /v1.41/images/create?fromImage=" + query_value(from_image) +
                              "&tag=" + query_value(tag) +
                              " HTTP/1.0\r\nHost: podman\r\nContent-Length: 0\r\n\r\n";
  if (const int error = socket_io::send_all(socket_fd.get(), request); error != 0) {
    return std::unexpected("Podman's API: " + os_error_text(error));
  }

  LineReader reader(socket_fd.get());
  auto status_line = reader.next();
  if (!status_line) return std::unexpected(status_line.error());
  if (!*status_line) return std::unexpected(std::string("Podman's API did not answer."));
  if (!is_valid_utf8(**status_line)) return std::unexpected(std::string(not_utf8));
  {
    // The second blank-separated word must be "200". "HTTP/1.1 200 OK" passes; "HTTP/1.1 404 Not
    // Found" becomes the quoted error.
    const std::string_view status = trim(**status_line);
    const auto first_blank = status.find_first_of(" \t");
    std::string_view second_word;
    if (first_blank != std::string_view::npos) {
      const std::string_view rest = trim(status.substr(first_blank));
      second_word = rest.substr(0, rest.find_first_of(" \t"));
    }
    if (second_word != "200") return std::unexpected("Podman's API answered: " + quoted_line(status));
  }

  PullProgress progress;
  progress.last_written = timing.now();
  // Headers are skipped until the first blank line; trim makes a lone "\r" count as blank.
  bool in_headers = true;
  for (;;) {
    auto line = reader.next();
    if (!line) return std::unexpected(line.error());
    if (!*line) break;  // the end of the stream
    const std::string& text = **line;
    if (!is_valid_utf8(text)) return std::unexpected(std::string(not_utf8));
    if (in_headers) {
      if (trim(text).empty()) in_headers = false;
      continue;
    }
    // A line that mentions "error" ends the pull with the error field's text, or with a general
    // reason when that field is not a string.
    if (text.find("\"error\"") != std::string::npos) {
      auto reason = json_text_field(text, "error");
      return std::unexpected(reason ? quoted_line(*reason) : std::string("the download failed"));
    }
    if (!apply_progress_line(progress, text)) continue;
    const auto now = timing.now();
    // Progress is written at most once per interval, timed from the start of the read, however
    // fast the lines arrive.
    if (now - progress.last_written >= timing.progress_interval) {
      say(host, progress_text(progress));
      progress.last_written = now;
    }
  }
  return {};
}

namespace {

// The line that says the second candidate is tried, since the first did not come.
void say_trying_fallback(const Host& host, const std::vector<std::string>& candidates) {
  // Needs at least two candidates; it is called only when the second one is about to be tried.
  say(host, "The image did not arrive from " + image_registry(candidates.front()) + ". Trying " + candidates[1] +
                " ...");
}

}  // namespace

// Does nothing unless the program is podman, there are candidates and run words, the first
// candidate is absent and the socket is found. Every failure is silent, leaving the fetch to the
// runtime's own run. When a candidate arrives, it replaces the last run word.
void pull_image_via_api(const Host& host, std::string_view program,
                        const std::vector<std::string>& candidates,
                        std::vector<std::string>& run_args, const PullTiming& timing) {
  if (program != "podman" || candidates.empty() || run_args.empty()) return;
  if (run_runtime_command(host.runner, "podman", runtime_args::image_exists(candidates.front()))) return;
  const auto socket_path = find_api_socket(host);
  if (!socket_path) return;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const std::string& candidate = candidates[index];
    if (index == 1) say_trying_fallback(host, candidates);
    // Why a candidate failed is not shown: the runtime's own run tries again and says it.
    if (!pull_over_socket(host, *socket_path, candidate, timing)) continue;
    // A pull that ended without error counts only once podman reports the image as present.
    if (run_runtime_command(host.runner, "podman", runtime_args::image_exists(candidate))) {
      run_args.back() = candidate;
      return;
    }
  }
}

// Returns the first candidate that is already present or that pulls with exit code 0. Returns
// nullopt when none does or the program is not docker.
std::optional<std::string> pull_image_with_docker(const Host& host, std::string_view program,
                                                  const std::vector<std::string>& candidates) {
  if (program != "docker") return std::nullopt;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const std::string& candidate = candidates[index];
    if (index == 1) say_trying_fallback(host, candidates);
    if (image_is_present(host.runner, program, candidate)) return candidate;
    // Docker writes its progress to standard output, and why a pull failed to its error
    // output: both reach the terminal's error stream, as they did when the run fetched.
    const auto pulled =
        host.runner.run_program_attached("docker", runtime_args::docker_pull(candidate), {}, AttachMode::ErrorStream);
    if (pulled && pulled->exited_normally && pulled->code == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace kuvo
