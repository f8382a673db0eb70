#pragma once
// The seam between the tray's core and the program that shows it. The core decides
// everything; the shell only carries it out with its toolkit: it builds the menu from a
// model, shows the icon, the window and the page, runs the event loop and starts outside
// programs. Every effect of the core outside its own memory goes through `Shell`, or,
// in a job, through the library's host operations, so a recording shell and a scripted
// clock drive the whole core in the tests.
//
// How a shell runs the core (all on its main thread):
//   auto queue = std::make_shared<EventQueue>([&] { /* wake the loop, non-blocking */ });
//   TrayLoop loop = make_tray_loop(shell, EventPoster(queue), arguments);
//   if (!start_tray(loop)) ...;                       // the loop's first turn
//   on wake:        for (auto& event : queue->take_all()) handle_event(loop, std::move(event));
//   menu item:      poster.post(MenuChosen{id});     page message: poster.post(PageMessageEvent{text});
//   icon click or pointer entering it:                poster.post(RefreshIfStale{});
//   timer expired:  timer_fired(loop);               window's close button: close_requested(loop);
//   once end_loop was called and the loop has ended:  queue->close(), then tear down.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/tray/events.hpp"

namespace kuvo::tray {

// The file name of the tray program. The update archive carries the new menu-bar program
// under this name and puts it in place of the file of that name beside `kuvo`; a program
// file of any other name would never be replaced and would restart as the old version.
inline constexpr std::string_view tray_program_file = "kuvo-tray";

using Clock = std::chrono::steady_clock;

// Whether a program that the shell started still runs; may be asked from any thread.
using StillRunning = std::function<bool()>;

// A program that the shell started. Both may be called from any thread.
struct RunningProgram {
  StillRunning still_running;
  // Sends the signal to it and the programs it started, while it has not ended.
  std::function<void(int)> send_signal;
};

// ---------------------------------------------------------------------------------------
// The menu as data.

// An item's place in MenuModel::items; stable for the life of one model.
using MenuHandle = std::size_t;

enum class MenuItemKind : std::uint8_t { Action = 0, Separator = 1, Submenu = 2 };

struct MenuItem {
  MenuItemKind kind = MenuItemKind::Action;
  // The submenu that holds the item; none for the top menu.
  std::optional<MenuHandle> parent;
  // What choosing the item posts as MenuChosen; empty for items that are never chosen
  // (the title, the note, an address). Separators and submenus have none.
  std::string id;
  std::string text;
  bool enabled = false;

  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// Every item in the order it is appended; an item comes after the submenu that holds it
// and after the items before it in that submenu.
struct MenuModel {
  std::vector<MenuItem> items;

  friend bool operator==(const MenuModel&, const MenuModel&) = default;
};

// ---------------------------------------------------------------------------------------
// What the shell builds.

struct TrayIconLook {
  std::string tooltip;
  // size x size x 4 bytes of RGBA, row by row from the top; in colour, not a template
  // image.
  std::vector<std::uint8_t> pixels;
  std::uint32_t size = 0;
};

struct WindowLook {
  std::string title;
  // Logical pixels.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t min_width = 0;
  std::uint32_t min_height = 0;
  // The window icon, as TrayIconLook::pixels.
  std::vector<std::uint8_t> icon_pixels;
  std::uint32_t icon_size = 0;
};

// ---------------------------------------------------------------------------------------
// The event loop's inbox.

// A queue of events that any thread may post to and the main thread takes from. Once
// closed it takes no more events, so a job that outlives the loop (jobs are never
// joined) posts into nothing instead of into freed memory.
class EventQueue {
 public:
  // `wake` runs on the posting thread after each accepted post, under the queue's lock,
  // and never after close() has returned: it must only nudge the loop, never block on it
  // or post again.
  explicit EventQueue(std::function<void()> wake = {});

  // False once the queue is closed; the event is then dropped.
  bool post(UserEvent event);
  // Every event posted so far, in posting order, and the queue left empty.
  std::vector<UserEvent> take_all();
  // The next event, waiting at most `limit` for one to arrive.
  std::optional<UserEvent> take_next(std::chrono::milliseconds limit);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<UserEvent> events_;
  std::function<void()> wake_;
  bool closed_ = false;
};

// What jobs and handlers hold to reach the loop: a copy shares the queue, so the queue
// lives as long as the last job that may post to it.
class EventPoster {
 public:
  explicit EventPoster(std::shared_ptr<EventQueue> queue);
  // False once the loop has ended.
  bool post(UserEvent event) const;

 private:
  std::shared_ptr<EventQueue> queue_;
};

// ---------------------------------------------------------------------------------------
// The shell. Every member is called on the main thread only.
class Shell {
 public:
  virtual ~Shell() = default;

  // Builds the tray menu from the model, in its order, in place of any menu before, and
  // attaches it to the tray icon. Fails with the menu library's error text when an item
  // cannot be appended; the menu shown before, if any, then stays.
  virtual std::expected<void, std::string> set_menu(const MenuModel& model) = 0;
  // Changes the text and enabling of one item of the model last set.
  virtual void set_menu_item(MenuHandle item, std::string_view text, bool enabled) = 0;

  // Shows the status-bar icon with the menu last set, opening it on a left click too;
  // fails with the library's error text.
  virtual std::expected<void, std::string> show_tray_icon(const TrayIconLook& look) = 0;
  virtual void set_tooltip(std::string_view text) = 0;

  // Opens the dashboard window with the dashboard page in a web view. Fails with the
  // library's error text, with nothing left open.
  virtual std::expected<void, std::string> open_window(const WindowLook& look) = 0;
  // Un-minimises the open window and gives it the focus.
  virtual void focus_window() = 0;
  virtual bool window_is_open() const = 0;
  // Closes the window and drops its page.
  virtual void close_window() = 0;
  // Runs the script text in the open page.
  virtual void run_script(std::string_view script) = 0;

  // Asks for one call of timer_fired at the time (replacing any earlier one), or for
  // none.
  virtual void arm_timer(Clock::time_point when) = 0;
  virtual void disarm_timer() = 0;
  // Ends the event loop; the process exits with the status.
  virtual void end_loop(int status) = 0;

  // Starts a program with the arguments and this process's environment, detached, in a
  // session of its own, without waiting for it; gives the way to ask later whether it
  // still runs and to end it, or fails with the system's error text.
  virtual std::expected<RunningProgram, std::string> start_program(
      const std::filesystem::path& program, const std::vector<std::string>& arguments) = 0;
  // The path of this program's file as it was read at start-up (none when the system did
  // not tell it). Read early: once an update has renamed a new file over it, the system's
  // own link names the old, deleted file.
  virtual std::optional<std::filesystem::path> program_path() const = 0;
  virtual Clock::time_point now() const = 0;
};

}  // namespace kuvo::tray
