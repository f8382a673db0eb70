// Arbitrary bytes into the YAML reader and the recipe reader: neither may crash, hang or
// grow without bound, and what the recipe reader accepts must hold to its own limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kuvo/recipe.hpp"
#include "kuvo/yaml.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto tree = kuvo::parse_yaml(text);
  if (!tree) require(!tree.error().empty());

  auto recipe = kuvo::parse_recipe(text);
  if (!recipe) {
    require(!recipe.error().empty());
    // Whatever the YAML reader refuses, the recipe reader refuses with the same sentence.
    if (!tree) require(recipe.error() == tree.error());
    return 0;
  }
  require(tree.has_value());
  require(kuvo::check_recipe_id(recipe->id));
  require(recipe->port >= 1024);
  require(recipe->inner_port >= 1);
  require(recipe->app.container_name == "vorlet-" + recipe->id);
  require(recipe->settings_text.starts_with("# Settings of "));
  require(recipe->settings_text.ends_with("\n"));
  require(recipe->ready_path.starts_with("/") && recipe->open_path.starts_with("/"));
  require(recipe->helpers.size() <= 7);
  require(recipe->uses.size() <= recipe->networks.size());
  for (const auto& mount : recipe->app.mounts) {
    require(mount.volume.starts_with("vorlet-" + recipe->id + "-"));
    require(mount.path.starts_with("/"));
  }
  for (const auto& entry : recipe->app.environment) {
    require(kuvo::check_env_name(entry.name));
    if (recipe->format == 1) require(!std::holds_alternative<kuvo::EnvPieces>(entry.value));
  }
  // The settings file holds one setting per line: no default may break a line, so every
  // line after the comment is NAME=value with a name that can be referred to.
  std::string_view settings = recipe->settings_text;
  std::size_t lines = 0;
  while (!settings.empty()) {
    const std::size_t end = settings.find('\n');
    require(end != std::string_view::npos);
    const std::string_view line = settings.substr(0, end);
    if (lines > 0) {
      const std::size_t equals = line.find('=');
      require(equals != std::string_view::npos && kuvo::check_env_name(line.substr(0, equals)));
      require(line.find('\r') == std::string_view::npos);
    }
    ++lines;
    settings.remove_prefix(end + 1);
  }
  require(lines >= 2 + recipe->secrets.size());
  return 0;
}
