/*
 * Drives the tray: startup, handling each UserEvent, and starting background jobs whose results
 * return as events. start_tray shows the menu and icon, then starts a state read, the resume job
 * and the update watch. handle dispatches each event by type to a handler that updates TrayState,
 * menu items, note and tooltip. After each event the page is rendered while the loop lives, and
 * apply_timer_rule keeps one refresh timer armed. Reads, update looks and shelf jobs run one at a
 * time; a request made meanwhile is remembered and started when the running one reports back.
 */
#include "kuvo/tray/tray.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

#include "kuvo/app_maintenance.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/platform.hpp"
#include "kuvo/recipe_folder.hpp"
#include "kuvo/runtime.hpp"
#include "kuvo/version.hpp"
#include "kuvo/tray/logo.hpp"
#include "kuvo/tray/menu.hpp"
#include "kuvo/tray/messages.hpp"
#include "kuvo/tray/page_json.hpp"

namespace kuvo::tray {

namespace {

using namespace std::chrono_literals;

// While the window is open a state read comes about every 10 s, and the loop never wakes
// sooner than 3 s ahead.
constexpr auto read_every = 10s;
constexpr auto wake_at_least_after = 3s;
// A refresh asked for within 3 s of the last read reads nothing.
constexpr std::chrono::seconds stale_after = 3s;

// After ended is set, handle_event ignores every event and the timer rule disarms the timer.
void end_loop(TrayLoop& loop, int status) {
  loop.shell.end_loop(status);
  loop.ended = true;
}

// The timer lives only while the loop runs, the tray exists and the window is open; otherwise an
// armed timer is disarmed. The wake time is the later of last_read+10 s and now+3 s. A read 2 s
// ago gives now+8 s; one 12 s ago gives now+3 s. The shell is re-armed only when the time changes.
void apply_timer_rule(TrayLoop& loop) {
  if (loop.ended || !loop.tray || !loop.shell.window_is_open()) {
    if (loop.timer) {
      loop.shell.disarm_timer();
      loop.timer.reset();
    }
    return;
  }
  const Clock::time_point when =
      std::max(loop.tray->last_read + read_every, loop.shell.now() + wake_at_least_after);
  if (loop.timer != when) {
    loop.shell.arm_timer(when);
    loop.timer = when;
  }
}

void refresh_if_stale(TrayLoop& loop) {
  const TrayState& state = *loop.tray;
  // While any app action runs, no read starts here; each action's completion starts one.
  if (std::ranges::any_of(state.apps, [](const AppView& view) { return view.busy.has_value(); })) return;
  // duration_cast truncates, so 2.9 s counts as 2 s and is skipped, while 3.2 s reads.
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(loop.shell.now() - state.last_read);
  if (since < stale_after) return;
  start_read(loop);
}

// Busy verbs of ended actions are cleared by the read that follows them.
void clear_finished_and_redraw(TrayLoop& loop) {
  for (AppView& view : loop.tray->apps) {
    if (view.finished) {
      view.finished = false;
      view.busy.reset();
      view.progress.clear();
    }
    // Every view is redrawn, finished or not, since the read may have changed its status.
    redraw_app(loop, view);
  }
}

// Runs when a state read job reports back. On failure, every status is dropped and the runtime is
// marked down. On success, rows are applied to their views, the address menu items and the note
// are updated, and the tooltip lists the Ready apps, as in "A, B running".
void state_read(TrayLoop& loop, StateRead& event) {
  TrayState& state = *loop.tray;
  // The read has ended: one asked for meanwhile starts now, with the latest recipe list.
  state.reading = false;
  // reading was just cleared, so this call starts a job instead of queueing again.
  if (SharedRecipes waiting = std::exchange(state.read_waiting, nullptr)) start_read(loop, std::move(waiting));
  if (!event.result) {
    for (AppView& view : state.apps) view.status.reset();
    clear_finished_and_redraw(loop);
    // While the resume runs its note stays: the runtime may still be coming up.
    if (!state.resume_running) {
      state.runtime_ok = false;
      // A standing note, if any, takes precedence over the read's own error line.
      set_note(loop, state.standing_note.value_or(shorten_text(reason_line(event.result.error()))));
    }
    loop.shell.set_tooltip(title_text());
    return;
  }
  StateReport& report = *event.result;
  for (AppRow& row : report.apps) {
    AppView* view = find_view(state, row.id);
    // Rows for ids with no view are ignored.
    if (!view) continue;
    view->status = std::move(row.state);
    view->address = std::move(row.address);
    MenuItem& item = state.menu.items.at(view->address_item);
    item.text = view->address;
    loop.shell.set_menu_item(view->address_item, item.text, false);
  }
  clear_finished_and_redraw(loop);
  // The first good read after a failed one drops the standing note. Otherwise a standing note,
  // such as an app action's error, outlasts later "is running" notes.
  if (state.runtime_ok == false) state.standing_note.reset();
  state.runtime_ok = true;
  state.runtime_name = std::move(report.runtime_name);
  set_note(loop, state.standing_note.value_or(state.runtime_name + " is running"));
  std::string running;
  for (const AppView& view : state.apps) {
    if (!view.status || view.status->kind != AppState::Kind::Ready) continue;
    running += running.empty() ? "" : ", ";
    running += view.recipe->name;
  }
  loop.shell.set_tooltip(running.empty() ? title_text() : title_text() + ": " + running + " running");
}

void resume_done(TrayLoop& loop, const ResumeDone& event) {
  TrayState& state = *loop.tray;
  state.resume_running = false;
  if (!event.result) {
    state.standing_note = shorten_text(reason_line(event.result.error()));
    set_note(loop, *state.standing_note);
  }
  start_read(loop);
}

// The look the user asked for has ended; one asked for meanwhile starts now.
void asked_look_ended(TrayLoop& loop) {
  TrayState& state = *loop.tray;
  state.looking = false;
  if (std::exchange(state.look_waiting, false)) start_update_look(loop);
}

void update_looked(TrayLoop& loop, UpdateLooked& event) {
  TrayState& state = *loop.tray;
  // asked marks a look the user asked for; only those set notes, and only those end the single
  // running look.
  if (event.asked) asked_look_ended(loop);
  if (!event.result) {
    if (event.asked) set_note(loop, shorten_text(event.result.error()));
    return;
  }
  // An empty inner value means no newer version exists.
  if (!*event.result) {
    if (event.asked) set_note(loop, "This is the newest version (" + std::string(version) + ").");
    return;
  }
  UpdateEntry& entry = **event.result;
  if (event.asked) set_note(loop, "Version " + entry.version + " is out.");
  // An install under way keeps the version it fetches.
  if (state.update && state.update->busy) return;
  state.update = UpdateOffer{std::move(entry), std::nullopt, false};
  redraw_update_item(loop);
}

// The update did not go through: the offer can be taken again, and says why.
void update_failed(TrayLoop& loop, const std::string& sentence) {
  TrayState& state = *loop.tray;
  if (state.update) {
    state.update->busy = false;
    state.update->problem = sentence;
  }
  redraw_update_item(loop);
  set_note(loop, shorten_text(sentence));
}

void update_installed(TrayLoop& loop, const UpdateInstalled& event) {
  if (event.result) {
    restart_after_update(loop, event.kept, event.started_file);
    return;
  }
  update_failed(loop, event.result.error());
}

// The new version runs: this one ends. Otherwise this one stays, and the offer with it.
void new_version_started(TrayLoop& loop, const NewVersionStarted& event) {
  if (event.result) {
    end_loop(loop, 0);
    return;
  }
  update_failed(loop, event.result.error());
}

// The view is only marked finished here; the read started at the end clears its busy verb, so the
// card stays busy until fresh status arrives. The verb is read first to pick the success note.
void app_action_done(TrayLoop& loop, const AppActionDone& event) {
  TrayState& state = *loop.tray;
  std::optional<std::string> verb;
  if (AppView* view = find_view(state, event.app_id)) {
    view->finished = true;
    verb = view->busy;
  }
  if (!event.result) {
    // Kept as the standing note, so later successful reads do not replace it.
    state.standing_note = event.app_name + ": " + shorten_text(reason_line(event.result.error()));
    set_note(loop, *state.standing_note);
  } else if (verb == "model") {
    set_note(loop, "The model " + std::string(default_model) +
                       " is ready. In Open WebUI, choose it at the top of a new chat.");
  } else if (verb == "backup") {
    set_note(loop, event.app_name +
                       " is backed up in the folder \"Veltmar AI Kuvo backups\" in your user folder.");
  }
  start_read(loop);
}

void shelves_fetched(TrayLoop& loop, ShelvesFetched& event) {
  TrayState& state = *loop.tray;
  state.fetching_shelves = false;
  // Origins of newly added recipes are written before the reports are stored and sent to the page.
  adopt_shelf_origins(loop, event.reports);
  state.shelves = std::move(event.reports);
  send_shelves(loop, event.problem);
  // What was asked for meanwhile: the next change (whose job fetches the shelves as
  // well), else the one fetch.
  if (!state.shelf_changes_waiting.empty()) {
    ShelfChange next = std::move(state.shelf_changes_waiting.front());
    // Changes are taken from the front, so they run in the order they were asked for.
    state.shelf_changes_waiting.erase(state.shelf_changes_waiting.begin());
    state.shelves_waiting = false;
    start_shelves_job(loop, std::move(next));
  } else if (std::exchange(state.shelves_waiting, false)) {
    start_shelves_job(loop, std::nullopt);
  }
}

// The icon is shown and the loop runs: the tray that started this program after an update
// is told so, once.
void loop_running(TrayLoop& loop) {
  // exchange empties started_file, so a repeated LoopRunning says nothing; say_started's result is
  // ignored.
  if (const auto file = std::exchange(loop.started_file, std::nullopt)) (void)say_started(*file);
}

void progress(TrayLoop& loop, const Progress& event) {
  AppView* view = find_view(*loop.tray, event.app_id);
  // Lines for an app with no action under way are dropped.
  if (view && view->busy) view->progress = shorten_text(event.line);
}

// Handles the event; false when the page is not to be rendered after it.
bool handle(TrayLoop& loop, UserEvent& event) {
  return std::visit(
      [&loop](auto& kind) -> bool {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, MenuChosen>) {
          // quit ends the loop and returns false so that nothing is rendered afterwards.
          if (kind.id == "quit") {
            end_loop(loop, 0);
            return false;
          }
          if (kind.id == "window") {
            open_dashboard(loop);
          } else {
            dispatch_message(loop, kind.id);
          }
        } else if constexpr (std::is_same_v<Kind, PageMessageEvent>) {
          if (kind.text == "ready") {
            // The page has loaded and asks for state, so the shelves known so far are resent;
            // nothing is sent when there are none.
            if (!loop.tray->shelves.empty()) send_shelves(loop, std::nullopt);
          } else {
            dispatch_message(loop, kind.text);
          }
        } else if constexpr (std::is_same_v<Kind, RefreshIfStale>) {
          refresh_if_stale(loop);
        } else if constexpr (std::is_same_v<Kind, OpenWindow>) {
          open_dashboard(loop);
        } else if constexpr (std::is_same_v<Kind, StateRead>) {
          state_read(loop, kind);
        } else if constexpr (std::is_same_v<Kind, ResumeDone>) {
          resume_done(loop, kind);
        } else if constexpr (std::is_same_v<Kind, ShelvesFetched>) {
          shelves_fetched(loop, kind);
        } else if constexpr (std::is_same_v<Kind, UpdateLooked>) {
          update_looked(loop, kind);
        } else if constexpr (std::is_same_v<Kind, UpdateInstalled>) {
          update_installed(loop, kind);
        } else if constexpr (std::is_same_v<Kind, AppActionDone>) {
          app_action_done(loop, kind);
        } else if constexpr (std::is_same_v<Kind, NewVersionStarted>) {
          new_version_started(loop, kind);
        } else if constexpr (std::is_same_v<Kind, LoopRunning>) {
          loop_running(loop);
        } else {
          // Every kind not matched above goes to progress.
          progress(loop, kind);
        }
        // A handler may have ended the loop, as new_version_started does; the page is then not
        // rendered.
        return !loop.ended;
      },
      event);
}

}  // namespace

// Only an exact "--window" argument counts.
bool wants_window_at_start(std::span<const std::string> arguments) {
  return std::ranges::any_of(arguments, [](const std::string& argument) { return argument == "--window"; });
}

// The first argument that starts with the prefix and has text after it wins; the bare prefix alone
// is ignored.
std::optional<std::filesystem::path> started_file_at_start(std::span<const std::string> arguments) {
  for (const std::string& argument : arguments) {
    if (argument.starts_with(started_file_argument) && argument.size() > started_file_argument.size()) {
      return std::filesystem::path(argument.substr(started_file_argument.size()));
    }
  }
  return std::nullopt;
}

// tray stays empty until start_tray succeeds, and handle_event ignores events until then.
TrayLoop make_tray_loop(Shell& shell, EventPoster poster, const std::vector<std::string>& arguments) {
  JobStarter starter = job_spawner(poster, default_job_tools());
  return TrayLoop{
      .shell = shell,
      .poster = std::move(poster),
      .start_job = std::move(starter),
      .open_address = kuvo::open_address,
      .os_word = std::string(platform::os_word),
      .open_window_at_start = wants_window_at_start(arguments),
      .tray = std::nullopt,
      .timer = std::nullopt,
      .ended = false,
      .started_file = started_file_at_start(arguments),
  };
}

// If the menu or the icon fails, the loop ends with status 1 and tray stays empty. tray must be
// set before start_read, which dereferences it. OpenWindow and LoopRunning are posted, not handled
// here, so they run on the loop after startup.
std::expected<void, std::string> start_tray(TrayLoop& loop) {
  SharedRecipes recipes = read_app_views();
  TrayMenu menu = build_tray_menu(*recipes, starting_note);
  if (auto set = loop.shell.set_menu(menu.model); !set) {
    end_loop(loop, 1);
    return std::unexpected(tray_menu_error(set.error()));
  }
  if (auto shown = loop.shell.show_tray_icon(TrayIconLook{title_text(), draw_logo(32), 32}); !shown) {
    end_loop(loop, 1);
    return std::unexpected(tray_menu_error(shown.error()));
  }
  loop.tray = tray_state_from(recipes, std::move(menu));
  start_read(loop);
  loop.start_job(ResumeJob{recipes});
  loop.start_job(UpdateWatchJob{loop.shell.program_path()});
  if (loop.open_window_at_start) (void)loop.poster.post(OpenWindow{});
  if (loop.started_file) (void)loop.poster.post(LoopRunning{});
  apply_timer_rule(loop);
  return {};
}

void handle_event(TrayLoop& loop, UserEvent event) {
  if (loop.ended || !loop.tray) return;
  if (handle(loop, event)) render_state(loop);
  apply_timer_rule(loop);
}

// Posts rather than reading directly, so the check goes through handle_event, renders the page and
// re-applies the rule like any other event.
void timer_fired(TrayLoop& loop) {
  // The shell's timer fires once; the rule arms it again.
  loop.timer.reset();
  (void)loop.poster.post(RefreshIfStale{});
  apply_timer_rule(loop);
}

void close_requested(TrayLoop& loop) {
  if (loop.tray && loop.shell.window_is_open()) loop.shell.close_window();
  apply_timer_rule(loop);
}

WindowLook dashboard_window_look() {
  return WindowLook{title_text(), 1120, 760, 560, 480, draw_logo(64), 64};
}

// A window already open is focused. A failure to open appears as the note.
void open_dashboard(TrayLoop& loop) {
  if (loop.shell.window_is_open()) {
    loop.shell.focus_window();
    return;
  }
  if (auto opened = loop.shell.open_window(dashboard_window_look()); !opened) {
    set_note(loop, shorten_text(window_error(opened.error())));
  }
}

void start_read(TrayLoop& loop) { start_read(loop, loop.tray->recipes); }

// last_read is stamped even when the request is queued, so staleness and the timer count from the
// latest request. While a read runs, only the newest recipe list is kept.
void start_read(TrayLoop& loop, SharedRecipes recipes) {
  TrayState& state = *loop.tray;
  state.last_read = loop.shell.now();
  if (state.reading) {
    state.read_waiting = std::move(recipes);
    return;
  }
  state.reading = true;
  loop.start_job(StateReadJob{std::move(recipes)});
}

void start_update_look(TrayLoop& loop) {
  TrayState& state = *loop.tray;
  // Repeated asks during a look collapse into one waiting look.
  if (state.looking) {
    state.look_waiting = true;
    return;
  }
  state.looking = true;
  loop.start_job(UpdateLookJob{});
}

// A plain fetch during a job only sets a flag. A change is queued unless it equals the last queued
// one: adding address X twice in a row queues one change, but X, Y, X queues three.
void start_shelves_job(TrayLoop& loop, std::optional<ShelfChange> change) {
  TrayState& state = *loop.tray;
  if (state.fetching_shelves) {
    if (!change) {
      state.shelves_waiting = true;
      return;
    }
    // The same change twice in a row leaves the list as once does.
    std::vector<ShelfChange>& waiting = state.shelf_changes_waiting;
    const bool repeated = !waiting.empty() && waiting.back().kind == change->kind &&
                          waiting.back().address == change->address;
    if (!repeated) waiting.push_back(std::move(*change));
    return;
  }
  state.fetching_shelves = true;
  loop.start_job(ShelvesJob{state.recipes, std::move(change)});
}

// Only offers reported as Added have their origin written. The tray is refreshed once, and only
// when at least one was written.
void adopt_shelf_origins(TrayLoop& loop, const std::vector<ShelfOutcome>& reports) {
  const auto data_folder = find_data_folder();
  if (!data_folder) return;
  bool written = false;
  for (const ShelfOutcome& shelf : reports) {
    if (!shelf.result) continue;
    for (const OfferOutcome& offer : shelf.result->offers) {
      if (!offer.result || offer.result->state != OfferState::Added) continue;
      if (adopt_recipe_origin(*data_folder, offer.result->vetted.recipe.id, offer.result->text,
                              offer.entry.address)) {
        written = true;
      }
    }
  }
  if (written) refresh_tray(loop);
}

void restart_after_update(TrayLoop& loop, std::shared_ptr<KeptPrograms> kept,
                          std::shared_ptr<StartedFile> started_file) {
  // This program ends only once the new one has said that it runs; until then the
  // programs it replaced are kept, to be put back when it does not. The offer stays busy
  // meanwhile. A new program that could not be told where to say so is not started.
  NewVersionCheckJob check{std::nullopt, std::move(kept), std::move(started_file)};
  const auto program = loop.shell.program_path();
  // Without the program path or a started file, no program is started.
  if (program && check.started_file) {
    std::vector<std::string> arguments;
    if (loop.shell.window_is_open()) arguments.emplace_back("--window");
    arguments.push_back(std::string(started_file_argument) + check.started_file->path().string());
    if (auto started = loop.shell.start_program(*program, arguments)) check.started = std::move(*started);
  }
  // The check job runs if a program started or if there are kept programs to restore. Otherwise
  // the offer is dropped and the user is asked to restart.
  if (check.started || check.kept) {
    loop.start_job(std::move(check));
    return;
  }
  loop.tray->update.reset();
  redraw_update_item(loop);
  set_note(loop, "The new version is in place. Quit the Kuvo and start it again.");
}

}  // namespace kuvo::tray
