#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kuvo/fetch.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"

namespace kuvo {
namespace {

constexpr std::string_view https_prefix = "https://";
constexpr std::string_view http_prefix = "http://";

bool is_forbidden_character(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x21 || byte > 0x7e) return true;
  return std::string_view("\"'\\<>`{}|^").find(c) != std::string_view::npos;
}

bool https_host_passes(std::string_view rest) {
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return !host.empty() && host.front() != '-' && host.find('@') == std::string_view::npos;
}

bool local_http_passes(std::string_view rest) {
  // "http://127.0.0.1:80@elsewhere/" names the host after the "@": curl would fetch plain
  // http from another computer. No local address needs user information before its path.
  if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) return false;
  for (const std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (rest.starts_with(name)) {
      const std::string_view after = rest.substr(name.size());
      return after.empty() || after.front() == ':' || after.front() == '/';
    }
  }
  return false;
}

std::string too_large(std::string_view what) {
  return visible_text(what) + " is too large to be a recipe.";
}

}  // namespace

bool is_web_address(std::string_view text) {
  return text.starts_with(https_prefix) || text.starts_with(http_prefix);
}

std::string_view trim_fetch_line(std::string_view line) { return ascii::trim(line); }

std::expected<std::string, std::string> check_fetch_address(std::string_view address) {
  bool passes = false;
  if (address.size() <= longest_fetch_address) {
    bool clean = true;
    for (const char c : address) {
      if (is_forbidden_character(c)) {
        clean = false;
        break;
      }
    }
    if (clean) {
      if (address.starts_with(https_prefix)) {
        passes = https_host_passes(address.substr(https_prefix.size()));
      } else if (address.starts_with(http_prefix)) {
        passes = local_http_passes(address.substr(http_prefix.size()));
      }
    }
  }
  if (passes) return std::string(address);
  // Built by appending: g++ 12 at -O3 warns wrongly about a chain of "+" that starts
  // with a one-character literal.
  std::string sentence = "\"";
  sentence.append(visible_text(address));
  sentence.append(
      "\" is not an address the Kuvo fetches. It starts with \"https://\"; plain \"http://\" is "
      "taken from this computer only (127.0.0.1 or localhost).");
  return std::unexpected(std::move(sentence));
}

std::vector<std::string> curl_arguments(std::string_view address, std::uint64_t largest_bytes,
                                        std::uint64_t max_seconds) {
  std::vector<std::string> arguments = {
      "--fail",
      "--silent",
      "--show-error",
      "--location",
      "--max-redirs",
      "3",
      "--proto",
      address.starts_with(https_prefix) ? "=https" : "=http,https",
      "--proto-redir",
      "=https",
      "--max-filesize",
      std::to_string(largest_bytes),
      "--max-time",
      std::to_string(max_seconds),
  };
  arguments.emplace_back("--");
  arguments.emplace_back(address);
  return arguments;
}

std::expected<std::string, std::string> fetch_address(const ProgramRunner& runner,
                                                       std::string_view address,
                                                       std::uint64_t timeout_seconds,
                                                       std::uint32_t timeout_nanos) {
  const auto checked = check_fetch_address(address);
  if (!checked) return std::unexpected(checked.error());
  const std::string& target = *checked;

  const std::vector<std::string> arguments = curl_arguments(target, largest_fetched_text, 20);
  // curl's own size limit holds only for a body whose length the server tells. One sent
  // without a length, or without end, is read one byte past the limit and no further, and
  // curl is stopped there.
  const auto run = runner.run_program("curl", arguments, timeout_seconds, timeout_nanos,
                                      OutputLimit{.most = largest_fetched_text});
  if (!run) {
    if (std::holds_alternative<ProgramMissing>(run.error())) {
      return std::unexpected(std::string(
          "The program \"curl\" is not on this computer; the Kuvo fetches with it. Download the "
          "file in your browser and add it from there."));
    }
    return std::unexpected(target + " could not be fetched (" + describe_run_error(run.error()) +
                           ").");
  }
  // Before the exit status: a curl stopped at the limit ended by the run's kill.
  if (run->output_cut) return std::unexpected(too_large(target));
  if (!run->exited_normally || run->code != 0) {
    // curl's last line may quote the server (the name in its certificate, say): said_line
    // writes its control characters out.
    return std::unexpected(target + " could not be fetched." + said_line(run->error_output));
  }
  if (run->output.size() > largest_fetched_text) return std::unexpected(too_large(target));
  return run->output;
}

std::expected<std::string, std::string> read_recipe_source(const ProgramRunner& runner,
                                                           std::string_view source) {
  if (is_web_address(source)) return fetch_address(runner, source);

  const std::string path(source);
  // The path as typed, written out where it reaches a sentence.
  const std::string shown = visible_text(path);
  const auto cannot_read = [&](int error) {
    return std::unexpected(shown + " could not be read: " + os_error_text(error));
  };
  // Only a regular file is read: opening a named pipe waits for a writer that may never
  // come, and a device or a socket holds no recipe. A folder keeps the system's own text.
  const auto refused_kind = [&](mode_t mode) -> std::optional<std::string> {
    if (S_ISDIR(mode)) return shown + " could not be read: " + os_error_text(EISDIR);
    if (!S_ISREG(mode)) {
      return shown + " is not a regular file. Save the recipe in a file and name that file, or give its address.";
    }
    return std::nullopt;
  };
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return cannot_read(errno);
  if (auto refusal = refused_kind(info.st_mode)) return std::unexpected(std::move(*refusal));
  if (info.st_size > static_cast<off_t>(largest_fetched_text)) {
    return std::unexpected(too_large(path));
  }

  // Opened without waiting, and looked at once more: by now the path may name another file.
  const auto file = posix::open_file(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!file) return cannot_read(file.error());
  if (::fstat(file->get(), &info) != 0) return cannot_read(errno);
  if (auto refusal = refused_kind(info.st_mode)) return std::unexpected(std::move(*refusal));
  // Read at most one byte past the limit: a file that grew since it was looked at is
  // refused instead of read on and on.
  auto text = posix::read_all(file->get(), largest_fetched_text + 1);
  if (!text) return cannot_read(text.error());
  if (text->size() > largest_fetched_text) return std::unexpected(too_large(path));
  if (!is_valid_utf8(*text)) return cannot_read(EILSEQ);
  return std::move(*text);
}

}  // namespace kuvo
