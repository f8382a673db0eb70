#pragma once
// The apps every installation knows, and what the program knows of each app.
#include <string_view>
#include <vector>

#include "kuvo/recipe.hpp"

namespace kuvo {

// The four built-in recipes in their fixed order (n8n, gitea, open-webui, ollama), each
// with `builtin` true. Parsed on first use, once per process; shared and read-only.
const std::vector<Recipe>& builtin_recipes();
// The recipe texts carried in the program, in the same order.
const std::vector<std::string_view>& builtin_recipe_texts();

}  // namespace kuvo
