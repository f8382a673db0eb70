#pragma once
// Fetching a missing image through Podman's REST interface on its local socket, so that
// the user sees how far the download has come. Nothing of a failed pull is shown: the
// runtime's own run fetches the image afterwards and says what goes wrong.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuvo {

struct Host;

// One image layer seen in the progress lines.
struct LayerProgress {
  std::string id;  // as given in the line's "id"
  std::uint64_t bytes_so_far = 0;
  bool total_known = false;
  std::uint64_t total_bytes = 0;
};

// The layers in order of first appearance, and when the last progress line was written.
struct PullProgress {
  std::vector<LayerProgress> layers;
  std::chrono::steady_clock::time_point last_written{};
};

// How often progress is written and how long a silent socket is waited for. The program
// always uses the defaults; tests shorten them or drive the clock themselves.
struct PullTiming {
  std::chrono::steady_clock::duration progress_interval = std::chrono::seconds(3);
  std::chrono::seconds receive_limit = std::chrono::seconds(300);
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Runs only with the program word "podman" and when the first candidate is not present
// yet. Tries each candidate in turn (announcing the second); the first that arrives
// replaces the last of run_args. Every failure is silent and leaves run_args unchanged.
void pull_image_via_api(const Host& host, std::string_view program,
                        const std::vector<std::string>& candidates,
                        std::vector<std::string>& run_args, const PullTiming& timing = {});

// Docker's way to the same end, for a run that would otherwise fetch the image itself
// (under the app's lock): only with the program word "docker". Each candidate in turn
// (the second announced as above) that is not present yet is fetched with "docker pull",
// whose progress and errors go to the terminal's error stream (nowhere when the runner is
// quiet). The first candidate that is present or arrives; none when none came, and the
// run then fetches the image itself and says what went wrong.
std::optional<std::string> pull_image_with_docker(const Host& host, std::string_view program,
                                                  const std::vector<std::string>& candidates);

// The path of Podman's REST socket, as Podman itself reports it; none when it has none.
std::optional<std::string> find_api_socket(const Host& host);

// One pull over the socket at socket_path: sends the request, reads the progress lines
// and writes a "Downloading" line at most once per timing.progress_interval. Success when
// the stream ended without an error line; otherwise a sentence saying what went wrong
// (kept for diagnostics; the start does not show it).
std::expected<void, std::string> pull_over_socket(const Host& host, const std::string& socket_path,
                                                  std::string_view image,
                                                  const PullTiming& timing = {});

// Reads one progress line into progress. False when the line is ignored (no "id" or no
// "status"). An error line must be recognised by the caller before.
bool apply_progress_line(PullProgress& progress, std::string_view line);
// The line written for the progress so far.
std::string progress_text(const PullProgress& progress);

// (fromImage, tag) of the request for an image reference.
std::pair<std::string, std::string> split_image_reference(std::string_view image);

// The text after "KEY":" up to the next double quote. No escapes, no blanks around ":".
std::optional<std::string> json_text_field(std::string_view line, std::string_view key);
// The run of ASCII digits right after "KEY":, as a decimal number.
std::optional<std::uint64_t> json_number_field(std::string_view line, std::string_view key);

}  // namespace kuvo
