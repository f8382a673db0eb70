#pragma once
// The tray's state. It lives on the main thread only, inside the event loop's handler
// state (TrayLoop); other threads reach it only by posting events.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/apps.hpp"
#include "kuvo/host.hpp"
#include "kuvo/shelf.hpp"
#include "kuvo/tray/jobs.hpp"
#include "kuvo/tray/shell.hpp"
#include "kuvo/update.hpp"

namespace kuvo::tray {

// "Veltmar AI Kuvo" and the version: the menu's title, the tooltip and the window title.
std::string title_text();

inline constexpr std::string_view starting_note = "Starting what was running before ...";

// One app, in recipe-list order.
struct AppView {
  // The recipe, kept alive by the list it comes from (TrayState::recipes).
  const Recipe* recipe = nullptr;
  // The address the last state read gave; the text of the address item.
  std::string address;
  // The last output line of a running action, shortened.
  std::string progress;
  // None: not known.
  std::optional<AppState> status;
  // The action under way ("open", "stop", "remove", "model", "backup"); none: idle.
  std::optional<std::string> busy;
  // The action has ended; the next state read clears `busy`.
  bool finished = false;

  MenuHandle submenu = 0;
  MenuHandle open_item = 0;
  MenuHandle stop_item = 0;
  MenuHandle address_item = 0;
};

struct UpdateOffer {
  UpdateEntry entry;
  // Why the last install failed.
  std::optional<std::string> problem;
  // The install was asked for: it runs, or waits (below), or its new version is being
  // started.
  bool busy = false;
  // The install waits until the work under way (the resume, an app's action) has ended.
  bool waiting = false;
};

struct TrayState {
  SharedRecipes recipes;
  std::vector<AppView> apps;
  MenuModel menu;
  MenuHandle note_item = 0;
  MenuHandle update_item = 0;
  std::string note{starting_note};
  // A note that later state reads keep showing.
  std::optional<std::string> standing_note;
  // The shelf reports of the last ShelvesFetched.
  std::vector<ShelfOutcome> shelves;
  std::optional<UpdateOffer> update;
  // When the last state read was started.
  Clock::time_point last_read;
  std::string runtime_name = "Podman";
  // None until the first state read has ended.
  std::optional<bool> runtime_ok;
  bool resume_running = true;

  // One state read, one update look the user asked for and one shelves job run at a time;
  // what is asked for meanwhile waits for the one under way to end. So a page that asks
  // again and again starts no more work than two asks would.
  bool reading = false;
  // A read asked for while one runs, with the recipe list of the latest ask; null: none.
  SharedRecipes read_waiting;
  bool looking = false;
  bool look_waiting = false;
  bool fetching_shelves = false;
  // Changes to the list of shelves asked for while a shelves job runs, in the order
  // asked; each is made by a job of its own, which fetches the shelves afterwards too.
  std::vector<ShelfChange> shelf_changes_waiting;
  // A fetch without a change asked for while a shelves job runs.
  bool shelves_waiting = false;
};

// The event loop's own state.
struct TrayLoop {
  Shell& shell;
  EventPoster poster;
  JobStarter start_job;
  // Opens an address or a folder in the user's programs (the data folder, a lesson...).
  OpenFn open_address;
  // The operating-system word that picks the terminal and Podman Desktop.
  std::string os_word;
  bool open_window_at_start = false;
  // Absent until start-up has completed.
  std::optional<TrayState> tray;
  // The wake-up time last asked of the shell.
  std::optional<Clock::time_point> timer;
  // end_loop was called.
  bool ended = false;
  // The file in which this program says that it runs, when the tray that started it after
  // an update named one; none once said.
  std::optional<std::filesystem::path> started_file;
};

// The first line of the text that is not blank, trimmed of white space at both ends, cut
// to 90 characters with " ..." when it is longer; empty when every line is blank. Bytes
// that are not UTF-8 count as U+FFFD each.
std::string shorten_text(std::string_view text);

// "The tray menu could not be created: {}".
std::string tray_menu_error(std::string_view error);
// "The window could not be opened: {}".
std::string window_error(std::string_view error);

// The view of an app id, or nullptr.
AppView* find_view(TrayState& state, std::string_view app_id);

// Sets the note: the menu's note item shows it and the page state carries it.
void set_note(TrayLoop& loop, std::string text);

}  // namespace kuvo::tray
