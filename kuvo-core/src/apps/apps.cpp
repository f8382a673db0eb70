#include "kuvo/apps.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "kuvo/files.hpp"
#include "kuvo/host.hpp"
#include "kuvo/output.hpp"
#include "kuvo/pull.hpp"
#include "kuvo/runner.hpp"
#include "base/text.hpp"

namespace kuvo {

namespace fs = std::filesystem;

fs::path apps_folder(const fs::path& data_folder) { return data_folder / "apps"; }

fs::path build_settings_path(const fs::path& data_folder, std::string_view app_id) {
  return apps_folder(data_folder) / std::string(app_id) / ".env";
}

fs::path build_running_marker_path(const fs::path& data_folder, std::string_view app_id) {
  return apps_folder(data_folder) / std::string(app_id) / "running";
}

std::expected<std::string, int> read_settings_file(const fs::path& data_folder, std::string_view app_id) {
  // Only a regular file of a sensible size: a pipe, a device such as /dev/zero or a huge
  // file in its place would keep a reader waiting, or growing, for ever.
  return read_small_file(build_settings_path(data_folder, app_id), largest_settings_file, true);
}

namespace {

std::string list_line(std::string_view app, std::string_view state, std::string_view address) {
  return fill_to(app, 12) + " " + fill_to(state, 14) + " " + std::string(address);
}

bool is_running(const ContainerList& containers, const std::string& name) {
  auto found = containers.find(name);
  return found != containers.end() && found->second.state == "running";
}

}  // namespace

std::uint16_t read_app_port(const fs::path& data_folder, const Recipe& recipe) {
  // A settings file that cannot be read (missing, a folder, no permission, too large, not
  // UTF-8) says nothing about the port.
  const auto text = read_settings_file(data_folder, recipe.id);
  if (!text) return recipe.port;
  return read_port_setting(*text).value_or(recipe.port);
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
  return text;
}

AppState read_app_state(const Host& host, const Recipe& recipe, const ContainerList& containers) {
  auto app = containers.find(recipe.app.container_name);
  if (app == containers.end()) return AppState::not_there();
  if (app->second.state != "running") return AppState::other(app->second.state);
  for (const RecipeService& helper : recipe.helpers) {
    if (!is_running(containers, helper.container_name)) return AppState::other("partly running");
  }
  const std::optional<std::uint16_t> status = host.probe(read_app_port(host.data_folder, recipe), recipe.ready_path);
  if (status && *status >= 200 && *status <= 299) return AppState::ready();
  return AppState::starting();
}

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
  std::string ids;
  for (const Recipe& recipe : recipes) {
    if (!ids.empty()) ids += ", ";
    ids += recipe.id;
  }
  return std::unexpected("Unknown app \"" + std::string(app_id) + "\". Choose: " + ids + ".");
}

AppRows read_app_rows(const Host& host) {
  std::expected<RuntimeChoice, std::string> choice = find_runtime(host.runner);
  AppRows rows{choice ? std::expected<std::string, std::string>(std::string(choice->kind.display_name))
                      : std::unexpected(choice.error()),
               {}};
  rows.apps.reserve(host.recipes.size());
  for (const Recipe& recipe : host.recipes) {
    std::optional<AppState> state;
    if (choice) state = read_app_state(host, recipe, choice->containers);
    rows.apps.push_back(
        {recipe.id, std::move(state), app_address(read_app_port(host.data_folder, recipe), recipe.open_path)});
  }
  return rows;
}

std::expected<void, std::string> list_apps(Host& host, std::span<const std::string>) {
  const AppRows rows = read_app_rows(host);
  write_line(host.output, list_line("APP", "STATE", "ADDRESS"));
  for (const AppRow& row : rows.apps) {
    const std::string state = row.state ? row.state->shown_text() : std::string("unknown");
    write_line(host.output, list_line(row.id, state, row.address));
  }
  if (!rows.runtime) write_line(host.output, "\n" + rows.runtime.error());
  return {};
}

}  // namespace kuvo
