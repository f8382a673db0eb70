/*
 * Builds an app's paths and address from the data folder, its id and its port, names each app
 * state, and lists or finds apps among the recipes. Each app has a folder at apps/<id> under the
 * data folder, holding ".env" and the "running" marker. next_app_left_running consumes the span it
 * is given, so a caller repeats it until it returns null.
 */
#include "kuvo/apps.hpp"

#include <sys/stat.h>

#include <string>

#include "kuvo/host.hpp"

namespace kuvo {

namespace fs = std::filesystem;

fs::path apps_folder(const fs::path& data_folder) { return data_folder / "apps"; }

fs::path build_settings_path(const fs::path& data_folder, std::string_view app_id) {
  return apps_folder(data_folder) / std::string(app_id) / ".env";
}

fs::path build_running_marker_path(const fs::path& data_folder, std::string_view app_id) {
  return apps_folder(data_folder) / std::string(app_id) / "running";
}

std::string app_address(std::uint16_t port, std::string_view open_path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(open_path);
}

std::string AppState::shown_text() const {
  switch (kind) {
    case Kind::NotThere:
      return "not installed";
    case Kind::Other:
      return text;
    case Kind::Starting:
      return "starting";
    case Kind::Ready:
      return "ready";
  }
  // Reached only for a kind value outside the four named ones.
  return text;
}

// The app's own container comes first, then each helper in recipe order.
std::vector<std::string> app_container_names(const Recipe& recipe) {
  std::vector<std::string> names;
  names.reserve(recipe.helpers.size() + 1);
  names.push_back(recipe.app.container_name);
  for (const RecipeService& helper : recipe.helpers) names.push_back(helper.container_name);
  return names;
}

const Recipe* next_app_left_running(std::span<const Recipe>& remaining, const fs::path& data_folder) {
  while (!remaining.empty()) {
    const Recipe& recipe = remaining.front();
    // The span moves past each recipe looked at, including the one returned, so the next call
    // starts after it.
    remaining = remaining.subspan(1);
    // Whatever kind of entry it is, a marker whose metadata can be read counts; one that
    // cannot be looked at does not.
    struct stat info {};
    if (::stat(build_running_marker_path(data_folder, recipe.id).c_str(), &info) == 0) return &recipe;
  }
  return nullptr;
}

std::expected<const Recipe*, std::string> find_app(std::span<const Recipe> recipes,
                                                   std::string_view app_id) {
  for (const Recipe& recipe : recipes) {
    if (recipe.id == app_id) return &recipe;
  }
  // The error names every id in the given order, joined by ", ".
  std::string ids;
  for (const Recipe& recipe : recipes) {
    if (!ids.empty()) ids += ", ";
    ids += recipe.id;
  }
  return std::unexpected("Unknown app \"" + std::string(app_id) + "\". Choose: " + ids + ".");
}

}  // namespace kuvo
