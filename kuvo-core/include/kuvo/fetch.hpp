#pragma once
// Everything the library takes from the web passes through here: which addresses may be
// fetched at all, and one fetch with the program "curl" under fixed limits. Only an
// https:// address with a plain host, or a plain http:// address of this computer, is
// ever handed to curl.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/runner.hpp"
#include "kuvo/yaml.hpp"

namespace kuvo {

inline constexpr std::size_t longest_fetch_address = 300;
// The largest fetched body or recipe file; a larger one is refused, never cut. What is
// fetched is a recipe or a shelf, so this is the most the YAML reader takes.
inline constexpr std::size_t largest_fetched_text = max_yaml_text_bytes;
inline constexpr std::uint64_t fetch_timeout_seconds = 30;

// True when the text starts with "https://" or "http://" (exact, case-sensitive).
bool is_web_address(std::string_view text);

// The address unchanged when it may be fetched, or the refusal sentence.
std::expected<std::string, std::string> check_fetch_address(std::string_view address);

// White space (ASCII) trimmed from both ends.
std::string_view trim_fetch_line(std::string_view line);

// Takes lines from `it` until one passes the address check once trimmed and returns that
// line, trimmed and copied; lines that fail are dropped. None when the lines run out.
// Called again on the same iterator, it gives the next passing line.
template <std::input_iterator It, std::sentinel_for<It> End>
  requires std::convertible_to<std::iter_reference_t<It>, std::string_view>
std::optional<std::string> first_fetch_address(It& it, End end) {
  while (it != end) {
    std::optional<std::string> found;
    {
      const auto& value = *it;
      const std::string_view line = trim_fetch_line(std::string_view(value));
      if (check_fetch_address(line).has_value()) found.emplace(line);
    }
    ++it;
    if (found) return found;
  }
  return std::nullopt;
}

// curl's arguments for one fetch of a checked address: failures and errors reported, at
// most 3 redirects and those to https only, a body of at most `largest_bytes`, at most
// `max_seconds` in all. The body goes to the standard output.
std::vector<std::string> curl_arguments(std::string_view address, std::uint64_t largest_bytes,
                                        std::uint64_t max_seconds);

// Fetches one address with curl through the runner's timed run and gives the body
// (decoded as UTF-8, invalid sequences replaced), or an error sentence. A refused address
// starts no program. A body is read one byte past largest_fetched_text at most, whether or
// not the server tells its length, and such a body is refused. The time-out is a
// parameter so that a test can wait less.
std::expected<std::string, std::string> fetch_address(
    const ProgramRunner& runner, std::string_view address,
    std::uint64_t timeout_seconds = fetch_timeout_seconds, std::uint32_t timeout_nanos = 0);

// The recipe text the user named: fetched when it is a web address, otherwise read from
// the file at that path (a regular file only, strict UTF-8, at most 65,536 bytes).
std::expected<std::string, std::string> read_recipe_source(const ProgramRunner& runner,
                                                           std::string_view source);

}  // namespace kuvo
