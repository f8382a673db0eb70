/*
 * Parses a restricted, indentation-based subset of YAML into a tree of YamlValue: texts, mappings
 * of YamlEntry, and lists. parse_yaml splits the text into YamlLine records. It drops blank and
 * comment lines but keeps each line's 1-based number for messages. It then hands the kept lines to
 * parse_yaml_mapping, which shares a position index with parse_yaml_list as the two recurse into
 * deeper indents. Each parser consumes lines from that index and stops, without consuming, at a
 * line that belongs to an outer block. Values are only ever made as text, never numbers or
 * booleans.
 */
#include "kuvo/yaml.hpp"

#include <string>
#include <unordered_set>

#include "base/text.hpp"

namespace kuvo {

namespace {

using ascii::trim_end;
using ascii::trim_start;

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

bool is_valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!is_key_char(c)) return false;
  }
  return true;
}

std::unexpected<std::string> line_error(const YamlLine& line, std::string_view sentence) {
  return std::unexpected(yaml_line_error(line, sentence));
}

// Whether `key` is already a key of the mapping read so far. Small mappings are scanned;
// large ones keep a set so that a long file does not cost quadratic time.
class SeenKeys {
 public:
  // Returns false when the key is taken. While set_ is empty and there are fewer than 32 entries,
  // the entries are scanned. On the first call with 32 or more entries, set_ is filled once from
  // all of them, and from then on every call adds its key. set_ therefore keeps matching the
  // entries only because the caller appends each accepted key right after, as parse_yaml_mapping
  // does.
  bool insert(const std::vector<YamlEntry>& entries, std::string_view key) {
    if (set_.empty() && entries.size() < 32) {
      for (const auto& entry : entries) {
        if (entry.key == key) return false;
      }
      return true;
    }
    if (set_.empty()) {
      for (const auto& entry : entries) set_.insert(entry.key);
    }
    return set_.insert(std::string(key)).second;
  }

 private:
  std::unordered_set<std::string> set_;
};

}  // namespace

YamlValue YamlValue::make_text(std::string value) {
  YamlValue result;
  result.text = std::move(value);
  return result;
}

YamlValue YamlValue::make_mapping(std::vector<YamlEntry> value) {
  YamlValue result;
  result.kind = Kind::Mapping;
  result.entries = std::move(value);
  return result;
}

YamlValue YamlValue::make_list(std::vector<YamlValue> value) {
  YamlValue result;
  result.kind = Kind::List;
  result.items = std::move(value);
  return result;
}

// Compares all four fields whatever the kind, so fields a kind does not use must match too.
bool operator==(const YamlValue& a, const YamlValue& b) {
  return a.kind == b.kind && a.text == b.text && a.entries == b.entries && a.items == b.items;
}

std::string yaml_line_error(const YamlLine& line, std::string_view sentence) {
  std::string result = "Line ";
  result += std::to_string(line.number);
  result += ": ";
  result += sentence;
  return result;
}

// Only a bare "-" or "- " opens an entry; "-5" or "-x" is plain text.
bool is_list_entry(std::string_view line) {
  return line == "-" || line.starts_with("- ");
}

// Splits at the first ": ", so "a: b: c" gives key "a" and value "b: c". A line ending in ":" is a
// key with an empty value only when no ": " or " #" comes before that colon. So "items:" gives
// ("items", ""), while "a: b:" gives ("a", "b:"). A line starting with a quote is never a setting.
std::optional<std::pair<std::string_view, std::string_view>> split_key_value(
    std::string_view line) {
  if (line.starts_with('"') || line.starts_with('\'')) return std::nullopt;
  if (line.ends_with(':')) {
    std::string_view before = line.substr(0, line.size() - 1);
    if (before.find(": ") == std::string_view::npos &&
        before.find(" #") == std::string_view::npos) {
      return std::pair{before, std::string_view{}};
    }
  }
  std::size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{line.substr(0, colon), trim_start(line.substr(colon + 2))};
}

// A comment starts only at a leading "#" or at " #", so "a#b" stays whole and "a # b" becomes "a".
// Quoted values pass through untouched, since " #" may lie inside the quotes; parse_yaml_scalar
// checks what follows the closing quote.
std::string_view strip_yaml_comment(std::string_view value) {
  if (value.starts_with('#')) return {};
  if (value.starts_with('"') || value.starts_with('\'')) return value;
  std::size_t comment = value.find(" #");
  if (comment != std::string_view::npos) value = value.substr(0, comment);
  return trim_end(value);
}

std::expected<YamlValue, std::string> parse_yaml_scalar(std::string_view value,
                                                        const YamlLine& line) {
  if (value.empty()) return YamlValue{};
  const char first = value.front();
  if (first == '"' || first == '\'') {
    std::string text;
    std::size_t i = 1;
    bool closed = false;
    while (i < value.size()) {
      const char c = value[i];
      if (c == first) {
        // Inside single quotes, a doubled quote stands for one quote: 'it''s' gives it's.
        if (first == '\'' && i + 1 < value.size() && value[i + 1] == '\'') {
          text += '\'';
          i += 2;
          continue;
        }
        closed = true;
        ++i;
        break;
      }
      if (first == '"' && c == '\\') {
        if (i + 1 >= value.size()) break;  // the quote cannot be closed any more
        switch (value[i + 1]) {
          case 'n': text += '\n'; break;
          case 't': text += '\t'; break;
          case '\\': text += '\\'; break;
          case '"': text += '"'; break;
          case '/': text += '/'; break;
          default: return line_error(line, "after \"\\\" only n, t, \\ and \" are understood.");
        }
        i += 2;
        continue;
      }
      text += c;
      ++i;
    }
    if (!closed) return line_error(line, "the quote is not closed.");
    // After the closing quote only a comment may follow: "a" # note is accepted, "a" b is not.
    std::string_view rest = trim_start(value.substr(i));
    if (!rest.empty() && !rest.starts_with('#')) {
      return line_error(line, "there is text after the closing quote.");
    }
    return YamlValue::make_text(std::move(text));
  }
  if (std::string_view("&*!|>{[@`,%?").find(first) != std::string_view::npos) {
    std::string sentence = "a value that starts with \"";
    sentence += first;
    sentence += "\" is not understood; put text in quotes.";
    return line_error(line, sentence);
  }
  // Plain text is kept exactly as written, so 1 or true stay the texts "1" and "true".
  return YamlValue::make_text(std::string(value));
}

std::expected<YamlValue, std::string> parse_yaml_list(const std::vector<YamlLine>& lines,
                                                      std::size_t& position,
                                                      std::size_t indent) {
  std::vector<YamlValue> items;
  while (position < lines.size()) {
    const YamlLine& line = lines[position];
    // A less indented line ends the list and is left for the enclosing mapping; a line at the
    // list's indent that is not an entry ends it too.
    if (line.indent < indent) break;
    if (line.indent > indent) {
      return line_error(line, "this line is indented further than the list it follows.");
    }
    if (!is_list_entry(line.text)) break;
    ++position;
    std::string_view item = strip_yaml_comment(trim_start(std::string_view(line.text).substr(1)));
    if (!item.empty()) {
      // "- a: b" is refused rather than taken as the text "a: b".
      if (split_key_value(item)) {
        return line_error(line,
                          "a list entry here is one text; put it in quotes if it contains \": \".");
      }
      auto scalar = parse_yaml_scalar(item, line);
      if (!scalar) return scalar;
      items.push_back(std::move(*scalar));
    } else if (position < lines.size() && lines[position].indent > indent) {
      auto block = parse_yaml_mapping(lines, position, lines[position].indent);
      if (!block) return block;
      items.push_back(std::move(*block));
    } else {
      items.push_back(YamlValue{});
    }
  }
  return YamlValue::make_list(std::move(items));
}

std::expected<YamlValue, std::string> parse_yaml_mapping(const std::vector<YamlLine>& lines,
                                                         std::size_t& position,
                                                         std::size_t indent) {
  // A block whose first line is an entry is read as a list, so a nested block or the whole file
  // may be a list.
  if (position < lines.size() && is_list_entry(lines[position].text)) {
    return parse_yaml_list(lines, position, indent);
  }
  std::vector<YamlEntry> entries;
  SeenKeys seen;
  while (position < lines.size()) {
    const YamlLine& line = lines[position];
    if (line.indent < indent) break;
    if (line.indent > indent) {
      return line_error(line, "this line is indented further than the one before allows.");
    }
    if (is_list_entry(line.text)) {
      return line_error(line, "a list entry where a setting is expected.");
    }
    auto split = split_key_value(line.text);
    if (!split) return line_error(line, "expected a setting of the form \"name: value\".");
    auto [key, raw_value] = *split;
    if (!is_valid_key(key)) {
      return line_error(line, "a name may have letters, digits, \"_\", \"-\" and \".\" only.");
    }
    // Keys must be unique within one mapping; the same key in a different nested mapping is
    // allowed, since each call has its own SeenKeys.
    if (!seen.insert(entries, key)) {
      std::string sentence = "\"";
      sentence += key;
      sentence += "\" is set twice.";
      return line_error(line, sentence);
    }
    // The position moves past the key before any nested block is read, so the recursion starts at
    // the next line.
    ++position;
    std::string_view value_text = strip_yaml_comment(raw_value);
    YamlEntry entry{std::string(key), YamlValue{}};
    if (!value_text.empty()) {
      auto scalar = parse_yaml_scalar(value_text, line);
      if (!scalar) return scalar;
      entry.value = std::move(*scalar);
    } else if (position < lines.size() && lines[position].indent > indent) {
      auto block = parse_yaml_mapping(lines, position, lines[position].indent);
      if (!block) return block;
      entry.value = std::move(*block);
    } else if (position < lines.size() && lines[position].indent == indent &&
               is_list_entry(lines[position].text)) {
      // A list may stand at the key's own indent, as with "recipes:" followed by "- a.yaml" at the
      // same indent. parse_yaml_list stops at the next setting and returns control here.
      auto list = parse_yaml_list(lines, position, indent);
      if (!list) return list;
      entry.value = std::move(*list);
    }
    // A key with no value and nothing below it keeps a default YamlValue.
    entries.push_back(std::move(entry));
  }
  return YamlValue::make_mapping(std::move(entries));
}

std::expected<YamlValue, std::string> parse_yaml(std::string_view text) {
  static_assert(max_yaml_text_bytes == 65'536, "the sentence below names the limit");
  if (text.size() > max_yaml_text_bytes) {
    return std::unexpected(std::string("The text is longer than 65,536 bytes."));
  }
  std::vector<YamlLine> lines;
  std::size_t number = 0;
  std::size_t start = 0;
  // The "<=" makes the text after the last newline a line too. A final newline therefore adds an
  // empty line, which is then dropped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    // CRLF line ends are read like LF.
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    ++number;
    std::size_t indent = 0;
    while (indent < raw.size() && raw[indent] == ' ') ++indent;
    std::string_view rest = trim_end(raw.substr(indent));
    YamlLine line{std::string(), number, indent};
    if (rest.empty() || rest.starts_with('#')) {
      // blank line or comment line
    } else if (rest.starts_with('\t')) {
      // Only leading spaces count as indent; a tab right after them is refused.
      return line_error(line, "indent with spaces, not with tabs.");
    } else if (rest == "---" || rest == "..." || rest.starts_with('%')) {
      return line_error(line, "a recipe is one document, without markers.");
    } else {
      line.text = std::string(rest);
      lines.push_back(std::move(line));
    }
    if (last) break;
    start = end + 1;
  }
  if (lines.empty()) return std::unexpected(std::string("The file is empty."));

  std::size_t position = 0;
  // The first kept line's indent becomes the root's, so a file indented evenly throughout still
  // parses.
  auto root = parse_yaml_mapping(lines, position, lines.front().indent);
  if (!root) return root;
  // Leftover lines are either less indented than the root, or settings that follow a root list at
  // the same indent.
  if (position < lines.size()) {
    const YamlLine& line = lines[position];
    if (line.indent < lines.front().indent) {
      return line_error(line, "this line is indented less than the first one.");
    }
    // The file started as a list, and this setting stands at the list's own indent.
    return line_error(line, "a setting where a list entry is expected.");
  }
  return root;
}

// A linear search that returns the first match. The pointer points into entries and stays valid
// only while that vector is left unchanged.
const YamlValue* yaml_get(const std::vector<YamlEntry>& entries, std::string_view key) {
  for (const auto& entry : entries) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

// Returns null for a text or a list, as well as for a missing key.
const YamlValue* yaml_value_get(const YamlValue& value, std::string_view key) {
  if (!value.is_mapping()) return nullptr;
  return yaml_get(value.entries, key);
}

std::optional<std::string_view> yaml_as_text(const YamlValue& value) {
  if (!value.is_text()) return std::nullopt;
  return std::string_view(value.text);
}

}  // namespace kuvo
