/*
 * Parses the text as YAML and passes on the parser's error sentence when that fails.
 */
#include "kuvo/recipe.hpp"

namespace kuvo {

std::expected<Recipe, std::string> parse_recipe(std::string_view text) {
  auto tree = parse_yaml(text);
  if (!tree) return std::unexpected(tree.error());
  return std::unexpected(std::string("not yet"));
}

}  // namespace kuvo
