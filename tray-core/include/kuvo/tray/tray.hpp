#pragma once
// The tray's event loop: the start-up on the loop's first turn and the handling of every
// event on the main thread, each followed by a render of the open page and the timer
// rule (while the window is open the loop wakes to keep the states fresh; while it is
// closed it sleeps until an event comes).
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kuvo/tray/shell.hpp"
#include "kuvo/tray/state.hpp"

namespace kuvo::tray {

// True when any argument, the program's path included, is exactly "--window".
bool wants_window_at_start(std::span<const std::string> arguments);

// The argument with which a tray that starts this program after an update names the
// file in which it is to say that it runs: "--started-file=" and the path.
inline constexpr std::string_view started_file_argument = "--started-file=";
// The path of the first such argument, if any.
std::optional<std::filesystem::path> started_file_at_start(std::span<const std::string> arguments);

// A loop with the real jobs (job_spawner with default_job_tools), the library's opener,
// this build's operating-system word, the window opened at start when the arguments ask
// for it, and the started file they name.
TrayLoop make_tray_loop(Shell& shell, EventPoster poster, const std::vector<std::string>& arguments);

// The start-up: the recipe list, the menu, the tray icon, the state, the first state read,
// the resume and the update watch, OpenWindow posted with "--window", and LoopRunning
// posted when there is a started file. When the menu or the icon cannot be made the loop
// ends with status 1 and the sentence is returned.
std::expected<void, std::string> start_tray(TrayLoop& loop);

// One event: handled (dropped before start-up), then the page rendered (not after "quit"
// or a restart) and the timer rule applied.
void handle_event(TrayLoop& loop, UserEvent event);

// The wake-up time has come: RefreshIfStale is posted.
void timer_fired(TrayLoop& loop);

// The window's close button: the window closes, the program stays in the menu bar.
void close_requested(TrayLoop& loop);

// Focuses an open window, or opens one; a failure becomes the note.
void open_dashboard(TrayLoop& loop);

// How the dashboard window looks: the title, 1120 x 760 (at least 560 x 480), the logo.
WindowLook dashboard_window_look();

// Sets `last_read` to now and starts a state read with the recipe list. While a read runs,
// the new one waits instead and starts once that read has ended; any number of asks
// meanwhile make that one read, with the recipe list of the last ask.
void start_read(TrayLoop& loop);
void start_read(TrayLoop& loop, SharedRecipes recipes);

// Starts the update look the user asked for; while one runs, one more follows it.
void start_update_look(TrayLoop& loop);

// Whether work that acts on apps is under way: the resume, or an app's action that has
// not ended. The tray's own update waits for it: this program ends once the new version
// runs, and work cut off there would leave an app half started, half stopped or half
// backed up.
bool work_under_way(const TrayState& state);

// Starts the install of the offered version, whose offer becomes busy: at once, or, while
// work is under way, once it has ended (the offer waits meanwhile, and the note says so).
// While the offer is busy no app's action begins (see start_action).
void start_update_install(TrayLoop& loop);
// The install that waits starts once no work is under way any more.
void start_waiting_update(TrayLoop& loop);

// Starts the shelves job with the change, if any. While one runs, a change waits its turn
// (one identical to the last that waits is made once), and a plain fetch is done once
// after it, unless a change's job fetches the shelves meanwhile.
void start_shelves_job(TrayLoop& loop, std::optional<ShelfChange> change);

// Records the origin of each recipe that was added from a shelf without one (the offer is
// "added" and the kept file is its text), then refreshes the tray when any was written.
void adopt_shelf_origins(TrayLoop& loop, const std::vector<ShelfOutcome>& reports);

// Starts this program's file again (with "--window" when the window is open, and the
// started file), then a job that waits for it to say that it runs: the loop ends once it
// has; when it does not, the programs the update replaced (`kept`) are put back and the
// note says so. With nothing started and nothing kept, the note tells the user to start
// the program again.
void restart_after_update(TrayLoop& loop, std::shared_ptr<KeptPrograms> kept = nullptr,
                          std::shared_ptr<StartedFile> started_file = nullptr);

}  // namespace kuvo::tray
