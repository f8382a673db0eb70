#pragma once
// The apps every installation knows, and what the program knows of each app: where its
// files lie in the data folder, which port it answers on, what state it is in, and how it
// is looked up by its id.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/recipe.hpp"
#include "kuvo/runtime.hpp"

namespace kuvo {

struct Host;

// The four built-in recipes in their fixed order (n8n, gitea, open-webui, ollama), each
// with `builtin` true. Parsed on first use, once per process; shared and read-only.
const std::vector<Recipe>& builtin_recipes();
// The recipe texts carried in the program, in the same order.
const std::vector<std::string_view>& builtin_recipe_texts();

// ---------------------------------------------------------------------------------------
// The data folder's layout, as far as apps are concerned.

// <data>/apps: one folder per app that was started once (or restored).
std::filesystem::path apps_folder(const std::filesystem::path& data_folder);
// <data>/apps/<id>/.env: the app's settings file.
std::filesystem::path build_settings_path(const std::filesystem::path& data_folder,
                                          std::string_view app_id);
// The largest settings file read: a few lines of names and values.
inline constexpr std::size_t largest_settings_file = std::size_t{1} << 20;
// The app's settings file as every reader takes it: a regular file (links followed) of at
// most largest_settings_file bytes, valid UTF-8, opened without waiting. Else the
// system's error number: ENOENT when there is none, EINVAL for anything but a regular
// file (a pipe, a device, a folder), EFBIG for a larger file, EILSEQ for a text that is
// not UTF-8.
std::expected<std::string, int> read_settings_file(const std::filesystem::path& data_folder,
                                                   std::string_view app_id);
// <data>/apps/<id>/running: present while the app was started by us and not stopped.
std::filesystem::path build_running_marker_path(const std::filesystem::path& data_folder,
                                                std::string_view app_id);

// The port the app answers on: VORLET_PORT of its settings file when that is a number
// from 1 to 65535, else the recipe's port.
std::uint16_t read_app_port(const std::filesystem::path& data_folder, const Recipe& recipe);

// "http://127.0.0.1:<port><open path>".
std::string app_address(std::uint16_t port, std::string_view open_path);

// ---------------------------------------------------------------------------------------
// The state of an app.

struct AppState {
  enum class Kind : std::uint8_t {
    NotThere = 0,  // no container of the app's container name
    Other = 1,     // the app container is not running (text: its state), or a helper is
                   // missing or not running (text: "partly running")
    Starting = 2,  // every container runs; the ready path does not answer 2xx (yet)
    Ready = 3,     // every container runs and the ready path answers 2xx
  };

  Kind kind = Kind::NotThere;
  std::string text;  // Other only

  static AppState not_there() { return {Kind::NotThere, {}}; }
  static AppState other(std::string text) { return {Kind::Other, std::move(text)}; }
  static AppState starting() { return {Kind::Starting, {}}; }
  static AppState ready() { return {Kind::Ready, {}}; }

  // What the list shows: "not installed", the Other text, "starting" or "ready".
  std::string shown_text() const;

  friend bool operator==(const AppState&, const AppState&) = default;
};

// The state of the app in the runtime's container list; a running app is probed on its
// ready path (through host.probe, at the port of read_app_port). Never fails: an app that
// does not answer is Starting.
AppState read_app_state(const Host& host, const Recipe& recipe, const ContainerList& containers);

// The app container first, then each helper's container in the recipe's helper order.
std::vector<std::string> app_container_names(const Recipe& recipe);

// The first recipe of `remaining` whose running marker exists (whatever kind of entry it
// is), or nullptr when none is left; `remaining` moves on past the recipe returned, so
// calling again gives the next one.
const Recipe* next_app_left_running(std::span<const Recipe>& remaining,
                                    const std::filesystem::path& data_folder);

// The first recipe whose id equals the text exactly, else the sentence
// "Unknown app "<text>". Choose: <every id, joined by ", ">."
std::expected<const Recipe*, std::string> find_app(std::span<const Recipe> recipes,
                                                   std::string_view app_id);

// One app as a state read sees it: its id, its state (none when no runtime could be
// chosen) and the address it answers on.
struct AppRow {
  std::string id;
  std::optional<AppState> state;
  std::string address;
};

// What a state read found: the chosen runtime's display name ("Podman", "Docker") or the
// sentence why none could be chosen, and one row per recipe of the host, in list order.
struct AppRows {
  std::expected<std::string, std::string> runtime;
  std::vector<AppRow> apps;
};

// Chooses the runtime once and reads every app's state and address. The rows are there
// even when no runtime answers, so that addresses can still be shown.
AppRows read_app_rows(const Host& host);

// ---------------------------------------------------------------------------------------
// Commands (arms of run_command).

// list, ls, status: every app with its state and address. A runtime that cannot be
// chosen is shown (every state "unknown", then its sentence), not returned.
std::expected<void, std::string> list_apps(Host& host, std::span<const std::string> command_line);

}  // namespace kuvo
