#pragma once
// The messages of the dashboard page and the menu: one small text protocol, run on the
// main thread against the tray's state. A message is a whole word ("refresh") or a verb,
// a colon and an argument ("open:n8n"); anything else is ignored.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/runner.hpp"
#include "kuvo/tray/state.hpp"

namespace kuvo::tray {

// Runs one message. "ready", "window" and "quit" are the event loop's own and do nothing
// here; the loop renders the page afterwards.
void dispatch_message(TrayLoop& loop, std::string_view message);

// Reads the recipe list anew, builds the menu anew (views keep their state by app id),
// shows the first problem of an added recipe as the note and starts a state read.
void refresh_tray(TrayLoop& loop);

// Keeps the recipe of the last shelf report's offer at `address`, marks the offers of the
// same app, and with `install` starts the app.
void install_from_shelf(TrayLoop& loop, std::string_view address, bool install);

// kind "preview" vets the text against the recipe list; kind "add" keeps it. The outcome
// goes to the open page.
void preview_recipe(TrayLoop& loop, std::string_view kind, std::string_view text);

// Where Podman Desktop is installed. On "macos" the application folder in /Applications
// or in Applications under HOME; elsewhere its Flatpak export (the system's, then the
// user's under HOME) or "podman-desktop" on PATH. `system_root` stands before the fixed
// system paths (tests point it at a folder of their own).
std::optional<std::filesystem::path> find_podman_desktop(
    std::string_view os_word, const std::filesystem::path& system_root = "/");

// The page's Podman Desktop offer: for Podman "open" when it is installed, else "page";
// for any other runtime an empty text.
std::string podman_desktop_offer(std::string_view runtime_name, std::string_view os_word,
                                 const std::filesystem::path& system_root = "/");

// The program that opens a terminal showing the runtime's containers: on "macos" Terminal
// through osascript; elsewhere the system's terminal (x-terminal-emulator) with a shell
// that runs the listing and then stays open. The program word is "docker" when the
// runtime's name is Docker in any letter case, else "podman".
ChildCommand terminal_command(std::string_view os_word, std::string_view runtime_name);

// The program that starts Podman Desktop found at `found`: "open" with it on "macos",
// the found program itself elsewhere.
ChildCommand desktop_command(std::string_view os_word, const std::filesystem::path& found);

}  // namespace kuvo::tray
