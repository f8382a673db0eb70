// The checks of single values: each gives the value or the sentence shown to the author.
#include <algorithm>
#include <string>

#include "kuvo/recipe.hpp"
#include "kuvo/utf8.hpp"
#include "recipe/recipe_checks.hpp"
#include "recipe/recipe_text.hpp"

namespace kuvo {

using recipe_text::cat;
using recipe_text::fail;
using Entries = std::vector<YamlEntry>;

namespace {

// Whether any character of the text is one that `is` holds true for. An invalid sequence
// reads as U+FFFD, which is neither white space, a control character nor a line break.
template <typename Is>
bool any_character(std::string_view text, Is is) {
  // Steps forward by each scalar's byte length, so a multi-byte character is tested once as a
  // whole, and returns at the first match; empty text gives false.
  for (std::size_t at = 0; at < text.size();) {
    const utf8::Scalar scalar = utf8::next_scalar(text, at);
    if (is(scalar.value)) return true;
    at += scalar.length;
  }
  return false;
}

}  // namespace

// Used by check_image_ref and check_app_path, so an ordinary space, a tab or a hidden format
// character anywhere refuses an image address or an app path.
bool has_space_or_control(std::string_view text) {
  return any_character(text, [](char32_t c) {
    return utf8::is_space(c) || utf8::is_control(c) || utf8::is_invisible_format(c);
  });
}

// Walks the text as any_character does but keeps the byte offset, so the first invisible character
// can be cut out with its own length and shown to the author; later ones are not reported.
std::optional<std::string> invisible_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const utf8::Scalar scalar = utf8::next_scalar(text, at);
    if (utf8::is_invisible_format(scalar.value)) return visible_text(text.substr(at, scalar.length));
    at += scalar.length;
  }
  return std::nullopt;
}

bool has_control_or_line_break(std::string_view text) {
  // Ordinary spaces pass here, unlike in has_space_or_control, so "My app" is one line of text
  // while a tab (code 9, a control character) or a line separator is not.
  return any_character(text, [](char32_t c) { return utf8::is_control(c) || utf8::is_line_separator(c); });
}

bool has_line_break(std::string_view text) { return any_character(text, utf8::breaks_line); }

// A decimal number, with an optional leading "+" where allowed; none when the text is
// not one or when it exceeds `largest`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, bool plus_allowed,
                                           std::uint64_t largest) {
  // Only one plus is removed: "++5" fails on the second '+', and a lone "+" leaves empty text,
  // which the next line refuses.
  if (plus_allowed && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit: with largest 65535, "65536" reaches 65536 on its last digit and
    // is refused; leading zeros are kept, so "007" gives 7.
    if (value > largest) return std::nullopt;
  }
  return value;
}

bool is_control_char(char32_t character) { return utf8::is_control(character); }

bool check_recipe_id(std::string_view text) {
  // The length is in bytes, but the later checks allow only ASCII, so bytes and characters agree:
  // "ab" and "my-app-2" pass, while "a", "2app" and "My-app" fail.
  if (text.size() < 2 || text.size() > 32) return false;
  if (text[0] < 'a' || text[0] > 'z') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::expected<const Entries*, std::string> require_mapping(const YamlValue& value,
                                                          std::string_view what) {
  if (!value.is_mapping()) return fail(cat({what, " needs settings below it, each on its own line."}));
  // The pointer refers into `value`, so it is only good while that value lives.
  return &value.entries;
}

std::expected<void, std::string> check_known_keys(const Entries& entries,
                                                  const std::vector<std::string_view>& allowed,
                                                  std::string_view what) {
  // Only the first unknown key, in entry order, is reported, and the sentence lists every allowed
  // key in the given order, as in "It runs: image, ports."; no entries at all means success.
  for (const auto& entry : entries) {
    if (std::find(allowed.begin(), allowed.end(), entry.key) != allowed.end()) continue;
    std::string list;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (i > 0) list += ", ";
      list += allowed[i];
    }
    return fail(cat({what, " has \"", entry.key, "\", which the Kuvo does not run. It runs: ", list,
                     "."}));
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> optional_text(const Entries& entries,
                                                                     std::string_view key,
                                                                     std::string_view what) {
  const YamlValue* value = yaml_get(entries, key);
  // A missing key is no error and gives an empty optional; a present key that is empty or holds a
  // list or mapping is refused, so "name:" alone is not read as absent.
  if (value == nullptr) return std::optional<std::string>{};
  if (!value->is_text() || value->text.empty()) {
    return fail(cat({what, ": \"", key, "\" needs a value on its line."}));
  }
  return std::optional<std::string>{value->text};
}

std::expected<std::string, std::string> required_text(const Entries& entries,
                                                      std::string_view key,
                                                      std::string_view what) {
  auto text = optional_text(entries, key, what);
  // A wrong value keeps optional_text's sentence; only the absent key gets the "has no" sentence.
  if (!text) return fail(text.error());
  if (!*text) return fail(cat({what, " has no \"", key, "\"."}));
  return std::move(**text);
}

std::expected<std::vector<std::string>, std::string> required_list(const Entries& entries,
                                                                   std::string_view key,
                                                                   std::string_view what) {
  std::vector<std::string> result;
  const YamlValue* value = yaml_get(entries, key);
  // An absent key gives an empty list rather than an error.
  if (value == nullptr) return result;
  if (!value->is_list()) {
    return fail(cat({what, ": \"", key, "\" is a list, one entry per line after \"- \"."}));
  }
  for (const auto& item : value->items) {
    // One empty or non-text entry refuses the whole list; no partial list is returned.
    if (!item.is_text() || item.text.empty()) {
      return fail(cat({what, ": every entry of \"", key, "\" is one text."}));
    }
    result.push_back(item.text);
  }
  return result;
}

std::expected<std::string, std::string> check_image_ref(std::string_view image,
                                                        std::string_view key) {
  if (image.starts_with('-') || has_space_or_control(image)) {
    return fail(cat({"\"", key, "\" is the image's address, without spaces."}));
  }
  // No image address holds these, and the image pull puts the address into a query
  // string, where they would add parameters that check never showed.
  if (image.find_first_of("&?#%=") != std::string_view::npos) {
    return fail(cat({"\"", key, "\" is the image's address, without \"&\", \"?\", \"#\", \"%\" or "
                     "\"=\", for example \"docker.io/library/postgres:16.4\"."}));
  }
  // A digest counts as a fixed version whatever tag stands before it, so
  // "postgres:latest@sha256:…" is taken.
  if (image.find("@sha256:") != std::string_view::npos) return std::string(image);
  const std::size_t slash = image.rfind('/');
  // The tag's colon is looked for only after the last '/', so the port in "host:5000/app" is not
  // read as a tag and that address falls through as untagged.
  const std::size_t last_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t colon = image.find(':', last_start);
  std::string_view untagged = image;
  if (colon != std::string_view::npos) {
    const std::string_view tag = image.substr(colon + 1);
    // "postgres:16.4" is taken; "postgres:" and "postgres:latest" fall through with untagged
    // "postgres", so the sentence suggests "postgres:1.2.3".
    if (!tag.empty() && tag != "latest") return std::string(image);
    untagged = image.substr(0, colon);
  }
  // Without any colon, untagged is the whole address, so "redis" is refused with the example
  // "redis:1.2.3".
  return fail(cat({"\"", key, "\" names no fixed version. Write the version after a colon, for "
                   "example \"", untagged, ":1.2.3\"; \"latest\" changes under an app and is not taken."}));
}

std::expected<std::string, std::string> check_one_line_text(std::string_view text,
                                                            std::string_view key,
                                                            std::size_t limit) {
  // Every byte of an invalid sequence counts as one character.
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size();) {
    const utf8::Scalar scalar = utf8::next_scalar(text, at);
    // "Café" is five bytes but four characters, so it passes a limit of 4.
    characters += scalar.valid ? 1 : scalar.length;
    at += scalar.length;
  }
  // The length is checked before the content, so an over-long text with a line break is told only
  // about its length.
  if (characters > limit) {
    return fail(cat({"x-kuvo: \"", key, "\" is longer than ", std::to_string(limit),
                     " characters."}));
  }
  // The tray's menu would show a line separator as a second line of the menu item.
  if (has_control_or_line_break(text)) return fail(cat({"x-kuvo: \"", key, "\" is one line of plain text."}));
  // The tray, the page and the terminal would show the text turned around or two texts
  // alike that differ: "\u202eaetiG" as "Gitea", and the rest of a menu line reversed.
  if (auto hidden = invisible_character(text)) {
    return fail(cat({"x-kuvo: \"", key, "\" holds ", *hidden,
                     ", an invisible character that reorders or hides text. Write the ", key,
                     " without it."}));
  }
  return std::string(text);
}

std::expected<std::string, std::string> check_app_path(std::string_view text,
                                                       std::string_view key) {
  // The 200 limit counts bytes, not characters; "/" and "/health" pass while "health" and "/a b"
  // fail.
  if (!text.starts_with('/') || text.size() > 200 || has_space_or_control(text)) {
    return fail(cat({"x-kuvo: \"", key,
                     "\" is a path on the app's own address, for example \"/\" or \"/health\"."}));
  }
  return std::string(text);
}

const YamlEntry* find_app_service(const Entries& services, std::size_t& position) {
  // Starts at the given position, not at 0, so a caller wanting the next app service after a match
  // must first move past it; services whose value is not a mapping are skipped.
  for (; position < services.size(); ++position) {
    const YamlValue& value = services[position].value;
    if (value.is_mapping() && yaml_get(value.entries, "ports") != nullptr) {
      return &services[position];
    }
  }
  return nullptr;
}

}  // namespace kuvo
