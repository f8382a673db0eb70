#pragma once
// The one message type of the tray's event loop. Jobs, the menu, the tray icon and the
// dashboard page never touch the tray's state: they post one of these, and the main
// thread applies it in posting order.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kuvo/apps.hpp"
#include "kuvo/shelf.hpp"
#include "kuvo/update.hpp"

namespace kuvo::tray {

// A chosen menu item, by its id ("refresh", "open:n8n", ...).
struct MenuChosen {
  std::string id;
};

// One message text of the dashboard page.
struct PageMessageEvent {
  std::string text;
};

// A click on the tray icon, the pointer entering it, or the wake-up timer.
struct RefreshIfStale {};

// Open the dashboard window (at start-up with "--window").
struct OpenWindow {};

// What a state read found: the runtime's display name and one row per recipe of the list
// the read was started with, in list order.
struct StateReport {
  std::string runtime_name;
  std::vector<AppRow> apps;
};

struct StateRead {
  std::expected<StateReport, std::string> result;
};

struct ResumeDone {
  std::expected<void, std::string> result;
};

struct ShelvesFetched {
  std::vector<ShelfOutcome> reports;
  std::optional<std::string> problem;
};

struct UpdateLooked {
  std::expected<std::optional<UpdateEntry>, std::string> result;
  // True when the user asked; the daily watch changes no note.
  bool asked = false;
};

struct UpdateInstalled {
  std::expected<void, std::string> result;
  // The programs that the install replaced, kept until the new version is seen to run
  // (none: nothing was kept).
  std::shared_ptr<KeptPrograms> kept = nullptr;
  // The file in which the new version's program says that it runs.
  std::shared_ptr<StartedFile> started_file = nullptr;
};

// The app is carried by id (views are matched by it) and by name, so that an error can
// be told even when the app has left the list meanwhile.
struct AppActionDone {
  std::string app_id;
  std::string app_name;
  std::expected<void, std::string> result;
};

// One output line of an app's action while it runs.
struct Progress {
  std::string app_id;
  std::string line;
};

// After an update: the new version's program, started in place of this one, has said
// that it runs (the old programs kept are gone), or why this version stays (the old
// programs were put back).
struct NewVersionStarted {
  std::expected<void, std::string> result;
};

// Posted at start-up once the icon is shown: when it is handled, the event loop runs.
struct LoopRunning {};

// An update that was cut off half-way (between the renames of its programs) has been
// finished after start-up, and put a new version of this program in place.
struct CutUpdateFinished {};

// The kinds in this order; the index of a kind is its place here.
using UserEvent = std::variant<MenuChosen, PageMessageEvent, RefreshIfStale, OpenWindow, StateRead,
                               ResumeDone, ShelvesFetched, UpdateLooked, UpdateInstalled,
                               AppActionDone, Progress, NewVersionStarted, LoopRunning, CutUpdateFinished>;

}  // namespace kuvo::tray
