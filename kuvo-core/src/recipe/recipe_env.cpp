// Environment values of a recipe: splitting a value into literal text and ${NAME}
// references, the names such a value may use, and the secrets it refers to.
#include <string>

#include "kuvo/recipe.hpp"
#include "kuvo/utf8.hpp"
#include "recipe/recipe_text.hpp"

namespace kuvo {

using recipe_text::cat;

EnvPiece EnvPiece::literal(std::string text) {
  return EnvPiece{Kind::Literal, std::move(text), std::nullopt};
}

EnvPiece EnvPiece::reference(std::string name, std::optional<std::string> default_value) {
  return EnvPiece{Kind::Reference, std::move(name), std::move(default_value)};
}

// The port variable wins even with a default; any other reference with a ":-" default, even an
// empty one, is a setting, and one without is a secret: ${LEVEL:-info} is a setting, ${DB_PASS} a
// secret.
EnvReferenceKind env_reference_kind(const EnvPiece& reference) {
  if (reference.text == port_variable) return EnvReferenceKind::Port;
  if (reference.default_value) return EnvReferenceKind::Setting;
  return EnvReferenceKind::Secret;
}

// ASCII letters, digits and '_' with no digit first: "_1" passes, while "1A", "A-B" and the empty
// name fail.
bool check_env_name(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!(letter || (i > 0 && digit))) return false;
  }
  return true;
}

std::string missing_value_message(std::string_view setting, std::string_view name) {
  return cat({setting, " refers to ", name,
              ", which has no value. Give it one the user may change, as ${", name,
              ":-value}, or let the Kuvo make a secret: list ", name,
              " under \"secrets\" in x-kuvo."});
}

std::expected<std::vector<EnvPiece>, std::string> parse_env_value(std::string_view value,
                                                                  std::string_view what) {
  std::vector<EnvPiece> pieces;
  std::string literal;
  std::size_t i = 0;
  // Literal text gathers across "$$" escapes until a reference, so two literal pieces never stand
  // side by side: "a$$b${HOST:-x}c" gives "a$b", HOST with default "x", then "c".
  while (i < value.size()) {
    const std::size_t dollar = value.find('$', i);
    if (dollar == std::string_view::npos) {
      literal += value.substr(i);
      break;
    }
    literal += value.substr(i, dollar - i);
    if (dollar + 1 < value.size() && value[dollar + 1] == '$') {
      literal += '$';
      i = dollar + 2;
      continue;
    }
    // A '$' not followed by '{', one at the very end, or "${" with no closing '}' is refused.
    const std::size_t close =
        dollar + 1 < value.size() && value[dollar + 1] == '{' ? value.find('}', dollar + 2)
                                                              : std::string_view::npos;
    if (close == std::string_view::npos) {
      return std::unexpected(cat({"\"", what,
                                  "\": a name is referred to as ${NAME}; a plain dollar sign is "
                                  "written \"$$\"."}));
    }
    // The first '}' closes the reference, so a default cannot hold one: "${A:-x}y}" gives default
    // "x" and literal "y}".
    const std::string_view inside = value.substr(dollar + 2, close - dollar - 2);
    std::string_view name = inside;
    std::optional<std::string> fallback;
    // ":-" is sought first, so "${A:-b:?c}" has default "b:?c"; with ":?" the rest is dropped and
    // no default is kept, so the reference counts as a secret.
    if (const std::size_t mark = inside.find(":-"); mark != std::string_view::npos) {
      name = inside.substr(0, mark);
      fallback = std::string(inside.substr(mark + 2));
    } else if (const std::size_t required = inside.find(":?");
               required != std::string_view::npos) {
      name = inside.substr(0, required);
    }
    // This also refuses "${}" and a default written without the colon, as "${A-b}".
    if (!check_env_name(name)) {
      return std::unexpected(cat(
          {"\"", what, "\": \"", visible_text(name), "\" is not a name that can be referred to."}));
    }
    if (!literal.empty()) {
      pieces.push_back(EnvPiece::literal(std::move(literal)));
      literal.clear();
    }
    pieces.push_back(EnvPiece::reference(std::string(name), std::move(fallback)));
    i = close + 1;
  }
  if (!literal.empty()) pieces.push_back(EnvPiece::literal(std::move(literal)));
  return pieces;
}

std::vector<std::string> env_secret_names(const EnvValue& value) {
  std::vector<std::string> names;
  // A reference named twice is listed twice; a value of any other kind gives no names.
  if (const auto* secret = std::get_if<EnvSecret>(&value)) {
    names.push_back(secret->name);
  } else if (const auto* list = std::get_if<EnvPieces>(&value)) {
    for (const auto& piece : list->pieces) {
      if (piece.is_reference() && env_reference_kind(piece) == EnvReferenceKind::Secret) {
        names.push_back(piece.text);
      }
    }
  }
  return names;
}

}  // namespace kuvo
