#pragma once
// The reader of recipe and shelf texts: a small, strict subset of YAML (block mappings,
// block lists, plain and quoted scalars, comments). Everything else is refused with a
// sentence that tells the author what to write instead. Values are never interpreted:
// numbers, booleans and empty values all stay texts.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuvo {

// Recipe and shelf texts longer than this are refused before they are read.
inline constexpr std::size_t max_yaml_text_bytes = 65536;

struct YamlEntry;

// One node of the tree: a text, a mapping (entries in file order, keys unique) or a list.
// Only the members of the value's own kind are used; the others stay empty.
struct YamlValue {
  enum class Kind : std::uint8_t { Text = 0, Mapping = 1, List = 2 };

  Kind kind = Kind::Text;
  std::string text;                 // Kind::Text
  std::vector<YamlEntry> entries;   // Kind::Mapping
  std::vector<YamlValue> items;     // Kind::List

  static YamlValue make_text(std::string value);
  static YamlValue make_mapping(std::vector<YamlEntry> value);
  static YamlValue make_list(std::vector<YamlValue> value);

  bool is_text() const { return kind == Kind::Text; }
  bool is_mapping() const { return kind == Kind::Mapping; }
  bool is_list() const { return kind == Kind::List; }

  friend bool operator==(const YamlValue&, const YamlValue&);
};

// A key (non-empty: ASCII letters, digits, "_", "-" and ".") and its value.
struct YamlEntry {
  std::string key;
  YamlValue value;

  friend bool operator==(const YamlEntry&, const YamlEntry&) = default;
};

// One content line: its text without the leading spaces and without trailing white space,
// its 1-based number among all lines of the input, and its number of leading spaces.
struct YamlLine {
  std::string text;
  std::size_t number = 0;
  std::size_t indent = 0;
};

// The whole text at once: the tree, or one sentence that names the line of the problem.
std::expected<YamlValue, std::string> parse_yaml(std::string_view text);

// Reads the block that starts at `position` (advanced past it) at the given indent: a
// Mapping, or a List when the block's first line is a list entry.
std::expected<YamlValue, std::string> parse_yaml_mapping(const std::vector<YamlLine>& lines,
                                                         std::size_t& position,
                                                         std::size_t indent);
std::expected<YamlValue, std::string> parse_yaml_list(const std::vector<YamlLine>& lines,
                                                      std::size_t& position,
                                                      std::size_t indent);
// A value text already cut at its comment; `line` names the line in an error.
std::expected<YamlValue, std::string> parse_yaml_scalar(std::string_view value,
                                                        const YamlLine& line);

// (key, value text) of a line "key: value" or "key:"; none when the line has no key.
std::optional<std::pair<std::string_view, std::string_view>> split_key_value(
    std::string_view line);
std::string_view strip_yaml_comment(std::string_view value);
// True when the text is "-" alone or starts with "- ".
bool is_list_entry(std::string_view line);
// "Line {}: {}".
std::string yaml_line_error(const YamlLine& line, std::string_view sentence);

// Lookups for the readers built on top of the tree. The pointers point into the tree.
const YamlValue* yaml_get(const std::vector<YamlEntry>& entries, std::string_view key);
// None when the value is not a Mapping.
const YamlValue* yaml_value_get(const YamlValue& value, std::string_view key);
// The text of a Text value; none for a Mapping or a List.
std::optional<std::string_view> yaml_as_text(const YamlValue& value);

}  // namespace kuvo
