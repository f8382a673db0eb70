#include "kuvo/apps.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kuvo/files.hpp"
#include "kuvo/host.hpp"
#include "kuvo/http.hpp"
#include "kuvo/output.hpp"
#include "kuvo/pull.hpp"
#include "kuvo/runner.hpp"
#include "kuvo/utf8.hpp"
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

// The state that the container list tells alone, or none when every container runs and
// the probe decides.
std::optional<AppState> state_without_probe(const Recipe& recipe, const ContainerList& containers) {
  auto app = containers.find(recipe.app.container_name);
  if (app == containers.end()) return AppState::not_there();
  if (app->second.state != "running") return AppState::other(app->second.state);
  for (const RecipeService& helper : recipe.helpers) {
    if (!is_running(containers, helper.container_name)) return AppState::other("partly running");
  }
  return std::nullopt;
}

AppState state_from_probe(std::optional<std::uint16_t> status) {
  if (status && *status >= 200 && *status <= 299) return AppState::ready();
  return AppState::starting();
}

// One probe of the list: the app's port and ready path, and the answer once asked.
struct ProbeAsk {
  std::uint16_t port = 0;
  std::string_view path;
  std::optional<std::uint16_t> status;
};

// Sockets are descriptors too: this many probes at once answer a long list in a few
// probes' time and leave the process plenty of descriptors.
constexpr std::size_t probes_at_once = 64;

// Asks every probe side by side, so that apps that accept and never answer cost one
// probe's time together rather than one each. Each ask goes to the next free thread; the
// calling thread is one of them and asks the rest itself when no other can be started.
// A probe that throws ends its thread's asking, and the first such exception is thrown
// here once every thread has ended.
void probe_side_by_side(const Host& host, std::span<ProbeAsk> asks) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  const auto ask_in_turn = [&] {
    try {
      for (std::size_t index = next++; index < asks.size(); index = next++) {
        asks[index].status = host.probe(asks[index].port, asks[index].path, probe_limit);
      }
    } catch (...) {
      const std::lock_guard guard(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t threads = std::min(asks.size(), probes_at_once);
  // Reserved before any thread starts, so that only a thread's own start can fail below.
  helpers.reserve(threads);
  try {
    while (helpers.size() + 1 < threads) helpers.emplace_back(ask_in_turn);
  } catch (const std::system_error&) {
    // Fewer threads ask more each.
  }
  ask_in_turn();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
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
  if (auto known = state_without_probe(recipe, containers)) return *known;
  return state_from_probe(host.probe(read_app_port(host.data_folder, recipe), recipe.ready_path, probe_limit));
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
  // As typed: an escape sequence in it is written out, never sent to the terminal.
  return std::unexpected("Unknown app \"" + visible_text(app_id) + "\". Choose: " + ids + ".");
}

AppRows read_app_rows(const Host& host) {
  std::expected<RuntimeChoice, std::string> choice = find_runtime(host.runner);
  AppRows rows{choice ? std::expected<std::string, std::string>(std::string(choice->kind.display_name))
                      : std::unexpected(choice.error()),
               {}};
  rows.apps.reserve(host.recipes.size());
  std::vector<ProbeAsk> asks;
  std::vector<std::size_t> asking_rows;
  for (const Recipe& recipe : host.recipes) {
    const std::uint16_t port = read_app_port(host.data_folder, recipe);
    std::optional<AppState> state;
    if (choice) {
      state = state_without_probe(recipe, choice->containers);
      if (!state) {
        asks.push_back(ProbeAsk{port, recipe.ready_path, std::nullopt});
        asking_rows.push_back(rows.apps.size());
      }
    }
    rows.apps.push_back({recipe.id, std::move(state), app_address(port, recipe.open_path)});
  }
  probe_side_by_side(host, asks);
  for (std::size_t i = 0; i < asks.size(); ++i) rows.apps[asking_rows[i]].state = state_from_probe(asks[i].status);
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
