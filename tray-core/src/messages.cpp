/*
 * Turns messages from the window and the menu into actions. dispatch_message first tries plain
 * words, then splits "verb:argument" at the first colon and routes the verb. App actions pass
 * through idle_view and start_action, which mark the view busy, redraw its menu items and start an
 * AppActionJob. refresh_tray rereads the recipes, rebuilds the menu, carries each app's status and
 * busy state over by id, and swaps in the new menu only if the shell accepts it. The remaining
 * functions handle shelf offers, recipe previews, Podman Desktop and the terminal, and report any
 * failure as a note.
 */
#include "kuvo/tray/messages.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "kuvo/addresses.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/pull.hpp"
#include "kuvo/recipe_folder.hpp"
#include "kuvo/tray/jobs.hpp"
#include "kuvo/tray/menu.hpp"
#include "kuvo/tray/page_json.hpp"
#include "kuvo/tray/tray.hpp"

namespace kuvo::tray {

namespace {

namespace fs = std::filesystem;

// Podman Desktop's download page, opened when the user asks for it.
constexpr std::string_view podman_desktop_download = "https://podman-desktop.io/downloads";
// The Flatpak application id of Podman Desktop, as its exported launcher is named.
constexpr std::string_view podman_desktop_flatpak = "io.podman_desktop.PodmanDesktop";

// The verbs routed to app_verb; each one acts only on an app whose view is not busy.
constexpr std::array<std::string_view, 5> app_verbs = {"stop", "open", "remove", "model", "backup"};

// An empty value counts the same as an unset variable.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Walks PATH in order and returns the first regular, executable file with this name. Empty entries
// are skipped. Example: with PATH "/usr/bin::/bin" it checks /usr/bin/name, then /bin/name. The
// error_code keeps filesystem errors from throwing, so an unreadable folder just counts as no
// match.
std::optional<fs::path> program_on_path(std::string_view name) {
  const auto path = environment("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      const fs::path candidate = fs::path(folder) / name;
      std::error_code error;
      if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    // The last folder has no colon after it; substr(0, npos) above already took the whole rest.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Any filesystem error counts as "not there" instead of throwing.
bool is_there(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// The recipe of the app id in the tray's list (ids are unique there), or nullptr.
const Recipe* listed_recipe(const TrayState& state, std::string_view id) {
  const auto found = find_app(state.recipes->recipes, id);
  return found ? *found : nullptr;
}

// The view of the app id that may take an action now.
AppView* idle_view(TrayState& state, std::string_view app_id) {
  AppView* view = find_view(state, app_id);
  return view && !view->busy ? view : nullptr;
}

void start_action(TrayLoop& loop, AppView& view, std::string verb) {
  // This program ends once the new version runs: no work begins that it would cut off.
  if (loop.tray->update && loop.tray->update->busy) {
    set_note(loop, "The Kuvo is updating itself, so " + view.recipe->name +
                       " is left as it is for now. Try again once the update has ended.");
    return;
  }
  // busy is set before the redraw so the submenu shows the busy label and disables Open and Stop
  // at once.
  view.busy = verb;
  redraw_app(loop, view);
  loop.start_job(AppActionJob{std::move(verb), view.recipe->id, loop.tray->recipes});
}

// An unknown app id or a busy app makes the message a silent no-op.
void app_verb(TrayLoop& loop, std::string_view verb, std::string_view app_id) {
  AppView* view = idle_view(*loop.tray, app_id);
  if (!view) return;
  // Only a container that exists and neither starts nor answers is removed from here.
  if (verb == "remove" && !(view->status && view->status->kind == AppState::Kind::Other)) return;
  start_action(loop, *view, std::string(verb));
}

// A failure to open the address is dropped without a note.
void open_ignoring_failure(TrayLoop& loop, const std::string& address) {
  (void)loop.open_address(address);
}

// Only an app that is not built in and whose status is NotThere can be forgotten; an app with no
// status yet counts as installed. On success, refresh_tray rebuilds the menu without it.
void forget_app(TrayLoop& loop, std::string_view app_id) {
  AppView* view = idle_view(*loop.tray, app_id);
  if (!view) return;
  const Recipe& recipe = *view->recipe;
  const std::string name = recipe.name;
  if (recipe.builtin || !view->status || view->status->kind != AppState::Kind::NotThere) {
    set_note(loop, name + " is still installed or built in, and stays in the list.");
    return;
  }
  const auto data_folder = find_data_folder();
  if (!data_folder) {
    set_note(loop, std::string(no_home_sentence));
    return;
  }
  if (auto forgotten = forget_recipe(recipe, *data_folder); !forgotten) {
    set_note(loop, shorten_text(forgotten.error()));
    return;
  }
  set_note(loop, name + " is out of the list.");
  refresh_tray(loop);
}

// Does nothing unless the window is open. A missing settings file reads as empty text, so secrets
// that have no value in the settings are left out of the list sent to the page.
void show_passwords(TrayLoop& loop, std::string_view app_id) {
  const Recipe* recipe = listed_recipe(*loop.tray, app_id);
  const auto data_folder = find_data_folder();
  if (!recipe || recipe->builtin || !data_folder || !loop.shell.window_is_open()) return;
  const fs::path settings_path = build_settings_path(*data_folder, recipe->id);
  const std::string settings = read_settings_file(*data_folder, recipe->id).value_or(std::string());
  std::vector<MadeItem> items;
  for (const RecipeSecret& secret : collect_secrets(*recipe)) {
    if (auto value = find_setting(settings, secret.name)) items.emplace_back(secret.name, std::move(*value));
  }
  loop.shell.run_script("made(" + made_json(recipe->name, settings_path.string(), items) + ")");
}

void look_for_update_now(TrayLoop& loop) {
  set_note(loop, "Asking " + std::string(url_host(addresses::website)) + " for a newer version ...");
  start_update_look(loop);
}

// With no offer, asking for an update starts a look; a busy offer is ignored; any other offer,
// including a waiting one, starts the install.
void update(TrayLoop& loop) {
  std::optional<UpdateOffer>& offer = loop.tray->update;
  if (!offer) {
    look_for_update_now(loop);
    return;
  }
  if (offer->busy) return;
  start_update_install(loop);
}

void open_desktop(TrayLoop& loop) {
  const auto found = find_podman_desktop(loop.os_word);
  if (!found) {
    set_note(loop, "Podman Desktop could not be opened: Podman Desktop is not installed.");
    return;
  }
  const ChildCommand command = desktop_command(loop.os_word, *found);
  if (auto started = loop.shell.start_program(command.program, command.args); !started) {
    set_note(loop, "Podman Desktop could not be opened: " + started.error());
  }
}

// Does nothing when Podman Desktop is already found; otherwise it opens the download page.
void get_desktop(TrayLoop& loop) {
  if (find_podman_desktop(loop.os_word)) return;
  if (auto opened = loop.open_address(std::string(podman_desktop_download)); !opened) {
    set_note(loop, "Podman Desktop could not be fetched: " + opened.error());
  }
}

void open_terminal(TrayLoop& loop) {
  const ChildCommand command = terminal_command(loop.os_word, loop.tray->runtime_name);
  if (auto started = loop.shell.start_program(command.program, command.args); !started) {
    set_note(loop, "The terminal could not be opened: " + started.error());
  }
}

// Returns false for unknown words so that dispatch_message goes on to try the "verb:argument"
// form.
bool dispatch_word(TrayLoop& loop, std::string_view message) {
  if (message == "ready") {
    // The event loop's own.
  } else if (message == "refresh") {
    refresh_tray(loop);
  } else if (message == "data") {
    if (const auto data_folder = find_data_folder()) open_ignoring_failure(loop, data_folder->string());
  } else if (message == "setup") {
    set_note(loop, "The setup could not be started: Run \"kuvo setup\" in a terminal on this system.");
  } else if (message == "desktop") {
    open_desktop(loop);
  } else if (message == "desktop-get") {
    get_desktop(loop);
  } else if (message == "terminal") {
    open_terminal(loop);
  } else if (message == "update") {
    update(loop);
  } else if (message == "update-look") {
    look_for_update_now(loop);
  } else if (message == "shelves") {
    start_shelves_job(loop, std::nullopt);
  } else {
    return false;
  }
  return true;
}

// Verbs not listed here are ignored.
void dispatch_verb(TrayLoop& loop, std::string_view verb, std::string_view argument) {
  if (std::ranges::find(app_verbs, verb) != app_verbs.end()) {
    app_verb(loop, verb, argument);
  } else if (verb == "lesson") {
    const Recipe* recipe = listed_recipe(*loop.tray, argument);
    if (recipe && recipe->lesson) open_ignoring_failure(loop, *recipe->lesson);
  } else if (verb == "preview" || verb == "add") {
    preview_recipe(loop, verb, argument);
  } else if (verb == "forget") {
    forget_app(loop, argument);
  } else if (verb == "passwords") {
    show_passwords(loop, argument);
  } else if (verb == "first") {
    if (const Recipe* recipe = listed_recipe(*loop.tray, argument); recipe && recipe->builtin) {
      // Example: for the built-in app id "notes" this opens the help page at "#first-notes".
      open_ignoring_failure(loop, std::string(addresses::help_page) + "#first-" + std::string(argument));
    }
  } else if (verb == "shelf-add") {
    start_shelves_job(loop, ShelfChange{ShelfChangeKind::Add, std::string(argument)});
  } else if (verb == "shelf-forget") {
    start_shelves_job(loop, ShelfChange{ShelfChangeKind::Forget, std::string(argument)});
  } else if (verb == "shelf-install") {
    install_from_shelf(loop, argument, true);
  } else if (verb == "shelf-take") {
    install_from_shelf(loop, argument, false);
  }
}

// The offer at the address among the shelves that could be read, with its recipe.
OfferOutcome* find_offer(std::vector<ShelfOutcome>& shelves, std::string_view address) {
  // Returns the first offer with this address across the shelves that were read. The offer may
  // still lack a result, which callers check.
  for (ShelfOutcome& shelf : shelves) {
    if (!shelf.result) continue;
    for (OfferOutcome& offer : shelf.result->offers) {
      if (offer.entry.address == address) return &offer;
    }
  }
  return nullptr;
}

// After a recipe was kept: every offer of that app is on this computer now, with the same
// text or another one.
void mark_offers(std::vector<ShelfOutcome>& shelves, const std::string& app_id,
                 const std::string& kept_text) {
  // Line ends are normalized on both sides, so a difference only in line ends still counts as
  // Added rather than Changed.
  const std::string kept = normalize_line_ends(kept_text);
  for (ShelfOutcome& shelf : shelves) {
    if (!shelf.result) continue;
    for (OfferOutcome& offer : shelf.result->offers) {
      if (!offer.result || offer.result->vetted.recipe.id != app_id) continue;
      offer.result->state =
          normalize_line_ends(offer.result->text) == kept ? OfferState::Added : OfferState::Changed;
    }
  }
}

}  // namespace

// Example: "stop:notes" gives verb "stop" and argument "notes". Only the first colon splits, so an
// argument that is an address keeps its own colons. A message that is neither a known word nor
// contains a colon is ignored.
void dispatch_message(TrayLoop& loop, std::string_view message) {
  if (dispatch_word(loop, message)) return;
  const std::size_t colon = message.find(':');
  if (colon == std::string_view::npos) return;
  dispatch_verb(loop, message.substr(0, colon), message.substr(colon + 1));
}

void refresh_tray(TrayLoop& loop) {
  TrayState& state = *loop.tray;
  SharedRecipes recipes = read_app_views();
  TrayMenu menu = build_tray_menu(*recipes, state.note);
  // Views are matched by recipe id, so an app that is new to the list starts with no status and no
  // busy state.
  for (AppView& view : menu.apps) {
    if (const AppView* old = find_view(state, view.recipe->id)) {
      view.status = old->status;
      view.busy = old->busy;
      view.finished = old->finished;
      view.progress = old->progress;
    }
    update_app_items(menu.model, view);
  }
  update_item_text(menu.model, menu.update_item, state.update);
  // If the shell refuses the menu, the old recipes, views and menu stay in the state. The read
  // below still starts with the new recipes.
  if (auto set = loop.shell.set_menu(menu.model); !set) {
    set_note(loop, shorten_text(tray_menu_error(set.error())));
  } else {
    state.recipes = recipes;
    state.apps = std::move(menu.apps);
    state.menu = std::move(menu.model);
    state.note_item = menu.note_item;
    state.update_item = menu.update_item;
  }
  // Only the first problem is shown, and it replaces any note set just above.
  if (!recipes->problems.empty()) set_note(loop, shorten_text(recipes->problems.front()));
  start_read(loop, recipes);
}

void install_from_shelf(TrayLoop& loop, std::string_view address, bool install) {
  TrayState& state = *loop.tray;
  const OfferOutcome* offer = find_offer(state.shelves, address);
  if (!offer || !offer->result) return;
  // Copies: refresh_tray below may replace what the offer's recipe lives in.
  const std::string text = offer->result->text;
  const std::string recorded_address = offer->entry.address;
  const auto data_folder = find_data_folder();
  // Stays as the no-data-folder error when no data folder is found.
  std::expected<VettedRecipe, std::string> kept = std::unexpected(std::string(no_home_sentence));
  if (data_folder) kept = add_recipe_from_address(text, *data_folder, recorded_address);
  if (!kept) {
    set_note(loop, shorten_text(kept.error()));
    send_shelves(loop, kept.error());
    return;
  }
  const std::string app_id = kept->recipe.id;
  // Offers are marked before the refresh so that every shelf offer of this app shows it as
  // present.
  mark_offers(state.shelves, app_id, text);
  set_note(loop, kept->recipe.name + " is in the list now.");
  refresh_tray(loop);
  if (install) {
    // The view is looked up again by id, because refresh_tray replaced state.apps and earlier
    // pointers into it.
    if (AppView* view = idle_view(state, app_id)) start_action(loop, *view, "open");
  }
  send_shelves(loop, std::nullopt);
}

// "add" stores the recipe and refreshes the tray on success. Any other kind only vets the text
// against the current list. The outcome reaches the page only when the window is open.
void preview_recipe(TrayLoop& loop, std::string_view kind, std::string_view text) {
  std::expected<VettedRecipe, std::string> result = std::unexpected(std::string(no_home_sentence));
  if (kind == "add") {
    if (const auto data_folder = find_data_folder()) result = add_recipe_text(text, *data_folder);
  } else {
    result = vet_recipe_text(text, loop.tray->recipes->recipes);
  }
  if (kind == "add" && result) refresh_tray(loop);
  if (loop.shell.window_is_open()) loop.shell.run_script("outcome(" + outcome_json(kind, result) + ")");
}

// On macOS it checks Applications under system_root, then under HOME. Elsewhere it checks the
// system Flatpak export, then the user's export, then PATH. The PATH search does not use
// system_root.
std::optional<fs::path> find_podman_desktop(std::string_view os_word, const fs::path& system_root) {
  const auto home = environment("HOME");
  if (os_word == "macos") {
    for (const fs::path& candidate : {system_root / "Applications/Podman Desktop.app",
                                      home ? fs::path(*home) / "Applications/Podman Desktop.app"
                                           : fs::path()}) {
      if (!candidate.empty() && is_there(candidate)) return candidate;
    }
    return std::nullopt;
  }
  const fs::path system_export = system_root / "var/lib/flatpak/exports/bin" / podman_desktop_flatpak;
  if (is_there(system_export)) return system_export;
  if (home) {
    const fs::path user_export =
        fs::path(*home) / ".local/share/flatpak/exports/bin" / podman_desktop_flatpak;
    if (is_there(user_export)) return user_export;
  }
  return program_on_path("podman-desktop");
}

// Returns an empty string unless the runtime name is exactly "Podman"; otherwise "open" when
// Podman Desktop is found, and "page" when it is not.
std::string podman_desktop_offer(std::string_view runtime_name, std::string_view os_word,
                                 const fs::path& system_root) {
  if (runtime_name != "Podman") return {};
  return find_podman_desktop(os_word, system_root) ? "open" : "page";
}

// Only ASCII letters are lowercased. "Docker" selects docker, and any other runtime name selects
// podman.
ChildCommand terminal_command(std::string_view os_word, std::string_view runtime_name) {
  std::string lower(runtime_name);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  const std::string program = lower == "docker" ? "docker" : "podman";
  if (os_word == "macos") {
    return {"osascript",
            {"-e", "tell application \"Terminal\" to do script \"" + program + " ps -a\"", "-e",
             "tell application \"Terminal\" to activate"}};
  }
  // The listing, then the user's own shell, so that the window stays open to read it.
  return {"x-terminal-emulator",
          {"-e", "sh", "-c", program + " ps -a; exec \"${SHELL:-/bin/sh}\""}};
}

// On macOS the found .app is launched through open; elsewhere the found file itself is run with no
// arguments.
ChildCommand desktop_command(std::string_view os_word, const fs::path& found) {
  if (os_word == "macos") return {"open", {found.string()}};
  return {found.string(), {}};
}

}  // namespace kuvo::tray
