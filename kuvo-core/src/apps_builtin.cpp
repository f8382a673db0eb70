/*
 * Both built-in lists are empty vectors, made once on first call and shared by callers.
 */
#include "kuvo/apps.hpp"

namespace kuvo {

const std::vector<std::string_view>& builtin_recipe_texts() {
  static const std::vector<std::string_view> texts;
  return texts;
}

const std::vector<Recipe>& builtin_recipes() {
  static const std::vector<Recipe> recipes;
  return recipes;
}

}  // namespace kuvo
