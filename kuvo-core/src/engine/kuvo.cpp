/*
 * Maps the first word of a command line to its handler through a fixed table, and holds the help
 * and version texts and two helpers that handlers and startup use. run_command passes the whole
 * command line, command word included, to the chosen handler, so handlers read their arguments
 * from index 1 on, as app_argument does. An empty line runs the help handler, and an unknown word
 * returns the help text inside the error. find_data_folder picks the data folder from the
 * environment.
 */
#include "kuvo/kuvo.hpp"

#include <cstdlib>

#include "kuvo/app_commands.hpp"
#include "kuvo/app_maintenance.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/doctor.hpp"
#include "kuvo/names.hpp"
#include "kuvo/recipe_commands.hpp"
#include "kuvo/update.hpp"
#include "kuvo/utf8.hpp"
#include "kuvo/version.hpp"

namespace kuvo {

namespace {

// Printed by the help command and appended after an unknown-command error.
constexpr std::string_view help =
    "kuvo - run curated containers like apps\n"
    "\n"
    "  kuvo list            apps and their state\n"
    "  kuvo start <app>     install if needed, start, wait until the app answers\n"
    "  kuvo open <app>      start if needed, then open the app in the browser\n"
    "  kuvo stop <app>      stop the app, keep everything (--all: every app)\n"
    "  kuvo remove <app>    remove the container, keep data and settings\n"
    "                       (kuvo remove --everything: every app, all its data and the data folder)\n"
    "  kuvo resume          start again what was running before a restart\n"
    "  kuvo logs <app>      last 200 log lines\n"
    "  kuvo model [name]    fetch a language model into Ollama (llama3.2:3b if none is named)\n"
    "  kuvo backup <app> [folder]    copy the app's data and settings into a folder\n"
    "  kuvo restore <app> <folder>   put a backup back, into an app without data\n"
    "  kuvo doctor          check the container runtime\n"
    "  kuvo setup           install Podman if it is missing and get it running\n"
    "  kuvo update          fetch a newer Kuvo if there is one; the apps keep running\n"
    "                       (kuvo update look: only says whether there is one)\n"
    "  kuvo check <file>    read an app's recipe and say what it would run\n"
    "  kuvo add <file>      take a recipe into the list of apps\n"
    "  kuvo forget <app>    take an added app out of the list, keep its data\n"
    "  kuvo shelf           fetch the shelves you named and list their recipes\n"
    "  kuvo shelf add <address>      name a shelf: a list of recipes on the web\n"
    "  kuvo shelf forget <address>   take a shelf out, keep the apps added from it\n"
    "\n"
    "  <file> can be a web address that starts with https://";

// ---------------------------------------------------------------------------------------
// The command words, tried row by row in this order; the first row with an equal word
// (exact, case-sensitive) runs.

const CommandRow rows[] = {
    {{"list", "ls", "status"}, list_apps},
    {{"start", "install"}, start_command},
    {{"open"}, open_app},
    {{"stop"}, stop_app},
    {{"remove"}, remove_command},
    {{"resume"}, resume_apps},
    {{"logs"}, show_logs},
    {{"model"}, fetch_model},
    {{"backup"}, back_up_app},
    {{"restore"}, restore_app},
    {{"doctor"}, doctor_command},
    {{"setup"}, setup_command},
    {{"update"}, update_command},
    {{"check"}, check_command},
    {{"add"}, add_command},
    {{"forget"}, forget_command},
    {{"shelf"}, shelf_command},
    {{"help", "--help", "-h"}, show_help},
    {{"version", "--version"}, show_version},
};

// A linear scan in table order; a word listed in two rows would reach only the earlier one. Empty
// candidates are skipped, so an empty typed word matches no row.
const CommandRow* find_row(std::string_view word) {
  for (const CommandRow& row : rows) {
    for (std::string_view candidate : row.words) {
      if (!candidate.empty() && candidate == word) return &row;
    }
  }
  return nullptr;
}

}  // namespace

// The same rows find_row searches, in the same order.
std::span<const CommandRow> command_table() { return rows; }

std::string_view help_text() { return help; }

std::string version_line() { return "kuvo " + std::string(version); }

CommandResult show_help(Host& host, std::span<const std::string>) {
  write_line(host.output, help);
  return {};
}

CommandResult show_version(Host& host, std::span<const std::string>) {
  write_line(host.output, version_line());
  return {};
}

CommandResult run_command(Host& host, std::span<const std::string> command_line) {
  static const std::string help_word = "help";
  // help_word is static so the one-element span still points to a live string while show_help
  // runs.
  if (command_line.empty()) return show_help(host, std::span<const std::string>(&help_word, 1));
  const std::string& word = command_line.front();
  if (const CommandRow* row = find_row(word)) return row->arm(host, command_line);
  // The typed word passes through visible_text, so control characters in it reach the terminal
  // escaped.
  return std::unexpected("Unknown command \"" + visible_text(word) + "\".\n\n" + std::string(help));
}

// Fewer than two words gives a usage line naming the command word, e.g. ["logs"] gives "Usage:
// kuvo logs <app>". Words after the second are ignored, and find_app decides whether the name is
// known.
std::expected<const Recipe*, std::string> app_argument(const Host& host,
                                                       std::span<const std::string> command_line) {
  if (command_line.size() < 2) {
    std::string word = command_line.empty() ? std::string() : command_line.front();
    return std::unexpected("Usage: kuvo " + word + " <app>");
  }
  return find_app(host.recipes, command_line[1]);
}

// KUVO_HOME, when set and non-empty, is used as the folder itself; otherwise data_folder_name is
// joined under HOME. An empty variable counts as unset, and with neither set there is no folder.
std::optional<std::filesystem::path> find_data_folder() {
  const char* kuvo_home = std::getenv("KUVO_HOME");
  if (kuvo_home != nullptr && *kuvo_home != '\0') return std::filesystem::path(kuvo_home);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / data_folder_name;
  return std::nullopt;
}

}  // namespace kuvo
