#pragma once
// Small text helpers shared by the library's sources (not part of the public API).
#include <span>
#include <string>
#include <string_view>

namespace kuvo::ascii {

inline constexpr std::string_view blanks = " \t\n\v\f\r";

inline bool is_blank(char c) { return blanks.find(c) != std::string_view::npos; }

// The text without ASCII white space at its start.
inline std::string_view trim_start(std::string_view text) {
  const auto first = text.find_first_not_of(blanks);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

// The text without ASCII white space at its end.
inline std::string_view trim_end(std::string_view text) {
  return text.substr(0, text.find_last_not_of(blanks) + 1);
}

// The text without ASCII white space at either end.
inline std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace kuvo::ascii

namespace kuvo {

// The words in order, with the separator between each two.
inline std::string joined(std::span<const std::string> words, std::string_view separator) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += separator;
    text += word;
  }
  return text;
}

}  // namespace kuvo
