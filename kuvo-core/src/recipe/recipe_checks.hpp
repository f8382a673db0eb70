#pragma once
// The checks of single values that the recipe reader is built from (not part of the public
// API; the shelf reader shares check_one_line_text). Each gives the value or the sentence
// shown to the author.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/yaml.hpp"

namespace kuvo {

std::expected<const std::vector<YamlEntry>*, std::string> require_mapping(const YamlValue& value,
                                                                          std::string_view what);
std::expected<void, std::string> check_known_keys(const std::vector<YamlEntry>& entries,
                                                  const std::vector<std::string_view>& allowed,
                                                  std::string_view what);
std::expected<std::string, std::string> required_text(const std::vector<YamlEntry>& entries,
                                                      std::string_view key,
                                                      std::string_view what);
std::expected<std::optional<std::string>, std::string> optional_text(
    const std::vector<YamlEntry>& entries, std::string_view key, std::string_view what);
std::expected<std::vector<std::string>, std::string> required_list(
    const std::vector<YamlEntry>& entries, std::string_view key, std::string_view what);
// key is "image" or "fallback-image".
std::expected<std::string, std::string> check_image_ref(std::string_view image,
                                                        std::string_view key);
// At most `limit` characters (not bytes), no control character, no line or paragraph
// separator and no invisible format character.
std::expected<std::string, std::string> check_one_line_text(std::string_view text,
                                                            std::string_view key,
                                                            std::size_t limit);
std::expected<std::string, std::string> check_app_path(std::string_view text,
                                                       std::string_view key);
// 0 to 31 and 127 to 159.
bool is_control_char(char32_t character);
// The next service, from `position` on, whose mapping has the key "ports"; the
// position is left on it (or at the end when there is none).
const YamlEntry* find_app_service(const std::vector<YamlEntry>& services, std::size_t& position);

// Any white space, control character or invisible format character
// (utf8::is_invisible_format); a byte that is no valid UTF-8 counts as none of them.
bool has_space_or_control(std::string_view text);
// Any control character or line or paragraph separator (utf8::is_line_separator).
bool has_control_or_line_break(std::string_view text);
// Any character at which a line ends (utf8::breaks_line).
bool has_line_break(std::string_view text);
// The text's first invisible format character as visible_text writes it ("\u202e"), or
// none.
std::optional<std::string> invisible_character(std::string_view text);
// A decimal number, with an optional leading "+" where allowed; none when the text is
// not one or when it exceeds `largest`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, bool plus_allowed,
                                           std::uint64_t largest);

}  // namespace kuvo
