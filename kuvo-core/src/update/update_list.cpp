// The latest-version list and its look: reading the list, comparing versions, and the
// addresses of the list and of the archives it names.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "kuvo/addresses.hpp"
#include "kuvo/fetch.hpp"
#include "kuvo/update.hpp"
#include "kuvo/utf8.hpp"
#include "kuvo/version.hpp"
#include "base/text.hpp"
#include "update/update_steps.hpp"

namespace kuvo {
namespace fs = std::filesystem;

namespace {

// Splits a line into its runs of non-blank characters; the views point into the line, so they live
// only as long as its text does, and an empty or all-blank line gives no words.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(ascii::blanks, at)) != std::string_view::npos) {
    const std::size_t end = line.find_first_of(ascii::blanks, at);
    // Past the last blank, end is npos and substr takes the rest of the line.
    words.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return words;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool all_digits(std::string_view text) {
  // The empty text counts as no number, so an empty dot part or an empty size word is rejected.
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Decimal digits as a number; false when it is not one. Too large saturates.
bool decimal_value(std::string_view text, std::uint64_t& value) {
  if (!all_digits(text)) return false;
  value = 0;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test is value * 10 + digit > most, rearranged so that it cannot overflow itself.
    if (value > (most - digit) / 10) {
      value = most;
      return true;
    }
    value = value * 10 + digit;
  }
  return true;
}

// Two numbers written in decimal, compared by value whatever their length.
std::strong_ordering compare_decimal(std::string_view a, std::string_view b) {
  // Leading zeros go before comparing, and an all-zero text becomes empty, so "000" and "0" are
  // equal; min keeps npos from reaching remove_prefix.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  // With no leading zeros, the longer number is the larger: "010" against "9" is "10" against "9",
  // greater; numbers of equal length compare digit by digit, which is by value.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Always gives at least one part, and keeps empty ones: "" gives one empty part, and "1..2" gives
// "1", "", "2".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Only lowercase hexadecimal is taken, so a digest in capitals makes the whole line unreadable.
bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return is_digit(c) || (c >= 'a' && c <= 'f');
         });
}

// A line is exactly platform, version, size, digest and file name; any word that fails its check
// rejects the line, and a size of zero is never taken.
std::optional<UpdateEntry> entry_from_words(const std::vector<std::string_view>& words) {
  if (words.size() != 5) return std::nullopt;
  UpdateEntry entry;
  entry.platform = words[0];
  if (!is_version_number(words[1])) return std::nullopt;
  entry.version = words[1];
  std::uint64_t size = 0;
  if (!decimal_value(words[2], size) || size < 1 || size > largest_update_size) return std::nullopt;
  entry.size = size;
  if (!is_sha256_text(words[3])) return std::nullopt;
  entry.sha256 = words[3];
  if (!update_steps::is_archive_file_name(words[4])) return std::nullopt;
  entry.file_name = words[4];
  return entry;
}

// One pre-release part against another: numbers by value, a number below a word, words
// byte by byte.
std::strong_ordering compare_pre_release_part(const std::string& x, const std::string& y) {
  const bool x_number = all_digits(x);
  const bool y_number = all_digits(y);
  if (x_number && y_number) return compare_decimal(x, y);
  if (x_number != y_number) return x_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return x.compare(y) <=> 0;
}

}  // namespace

namespace update_steps {

// With no '/' among the allowed characters, the name is a single file name inside whichever folder
// it is joined to.
bool is_archive_file_name(std::string_view name) {
  if (name.empty() || name.size() > 120 || name.front() == '.' || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return is_letter(c) || is_digit(c) || c == '.' || c == '_' || c == '-';
  });
}

std::string get_the_newest() { return "Get the newest Kuvo from " + std::string(addresses::download_page); }

}  // namespace update_steps

bool texts_differ(std::string_view a, std::string_view b) { return a != b; }

// Only the characters are checked here, not the layout: "1..x-" passes, and parse_version reads
// such parts as zero.
bool is_version_number(std::string_view text) {
  if (text.empty() || text.size() > 40 || !is_digit(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '.'; });
}

// Numbers come from the text before the first dash and pre-release parts from all after it:
// "2.10.0-rc.1" gives numbers 2, 10, 0 and parts "rc", "1"; a part that is not decimal, as in
// "1.2b", becomes 0.
Version parse_version(std::string_view text) {
  Version parsed;
  const std::size_t dash = text.find('-');
  for (const std::string_view part : split_dots(text.substr(0, dash))) {
    std::uint64_t value = 0;
    parsed.numbers.push_back(decimal_value(part, value) ? value : 0);
  }
  if (dash != std::string_view::npos) {
    for (const std::string_view part : split_dots(text.substr(dash + 1))) {
      parsed.pre_release.emplace_back(part);
    }
  }
  return parsed;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  // A missing number counts as zero, so "1.2" and "1.2.0" are equal.
  const std::size_t count = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const std::uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x <=> y;
  }
  // With equal numbers, a release ranks above any pre-release of it: "1.0" is greater than
  // "1.0-rc.1".
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const std::strong_ordering order = compare_pre_release_part(a.pre_release[i], b.pre_release[i]);
    if (order != 0) return order;
  }
  // When all shared parts match, more parts rank higher: "1.0-rc" is less than "1.0-rc.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

// Strictly greater: an equal version is not newer.
bool is_newer_version(std::string_view candidate, std::string_view own) {
  return compare_versions(parse_version(candidate), parse_version(own)) > 0;
}

// The first line that is neither blank nor a '#' comment must be "format 1"; after it, only the
// first line for this platform counts, and later ones are never read.
std::expected<std::optional<UpdateEntry>, std::string> read_version_list(
    std::string_view text, std::string_view platform) {
  bool seen_format = false;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = ascii::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> words = words_of(line);
    if (!seen_format) {
      if (words.size() == 2 && words[0] == "format" && words[1] == "1") {
        seen_format = true;
        continue;
      }
      // Any other "format" line is taken for a later layout; anything else before it is an
      // unreadable list.
      if (words.front() == "format") {
        return std::unexpected(
            "The website's list of versions is written for a newer Kuvo than this one. " +
            update_steps::get_the_newest());
      }
      return std::unexpected(std::string(update_steps::cannot_read_list));
    }
    if (texts_differ(words.front(), platform)) continue;
    const std::optional<UpdateEntry> entry = entry_from_words(words);
    // A broken line for this platform is an error rather than skipped, so no later line can stand
    // in for it.
    if (!entry) return std::unexpected(std::string(update_steps::cannot_read_list));
    return entry;
  }
  if (!seen_format) return std::unexpected(std::string(update_steps::cannot_read_list));
  // A readable list with no line for this platform means there is no update.
  return std::optional<UpdateEntry>();
}

std::string find_update_address() {
  const char* value = std::getenv("KUVO_UPDATE_ADDRESS");
  // The environment setting is used only when set, non-empty and valid UTF-8; otherwise the
  // built-in list address.
  if (value != nullptr && *value != '\0' && is_valid_utf8(value)) return value;
  return std::string(addresses::latest_list);
}

std::string update_download_address(std::string_view list_address, std::string_view file_name) {
  const std::size_t scheme_end = list_address.find("://");
  // Without "://" the host is taken from the start of the address.
  const std::size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The host ends where the path, the query or the fragment begins, as in the address check.
  const std::size_t host_end = list_address.find_first_of("/?#", host_start);
  // Scheme, host and port are kept and the list's own path is dropped; with no path at all,
  // host_end is npos and the whole address is kept.
  return std::string(list_address.substr(0, host_end)) + "/downloads/" + std::string(file_name);
}

std::expected<std::optional<UpdateEntry>, std::string> look_for_update(
    const ProgramRunner& runner, const fs::path& /*data_folder*/, std::string_view platform) {
  const auto list = fetch_address(runner, find_update_address());
  if (!list) return std::unexpected(list.error());
  auto entry = read_version_list(*list, platform);
  if (!entry) return std::unexpected(entry.error());
  // An entry that is not newer than this program's version is reported the same way as no entry,
  // so callers see only real updates.
  if (*entry && !is_newer_version((*entry)->version, version)) return std::optional<UpdateEntry>();
  return entry;
}

}  // namespace kuvo
