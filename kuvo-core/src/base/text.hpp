#pragma once
// Small text helpers shared by the library's sources (not part of the public API).
#include <cstddef>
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
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += separator;
    text += words[i];
  }
  return text;
}

// The number of characters (not bytes) of UTF-8 text.
inline std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The text, filled with blanks on the right to `width` characters; a longer text stays whole.
inline std::string fill_to(std::string_view text, std::size_t width) {
  std::string filled(text);
  const std::size_t count = character_count(text);
  if (count < width) filled.append(width - count, ' ');
  return filled;
}

}  // namespace kuvo
