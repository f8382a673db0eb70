#pragma once
// The command engine: one command line in, one command run against the host context,
// success or one error sentence out. The command-line program calls it once per process;
// the tray calls it from its jobs with the same words.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kuvo/host.hpp"
#include "kuvo/output.hpp"  // write_line, which every command uses
#include "kuvo/recipe.hpp"

namespace kuvo {

// Every command has this shape: the host context and the whole command line (the command
// word first); everything it has to say goes to host.output, its failure is the sentence.
using CommandResult = std::expected<void, std::string>;
using CommandArm = CommandResult (*)(Host& host, std::span<const std::string> command_line);

// Runs the command named by the first word (no word at all: "help"). An unknown word
// gives "Unknown command "<word>"." followed by an empty line and the help text.
CommandResult run_command(Host& host, std::span<const std::string> command_line);

// The words of the engine, in the order they are tried, and the arm each one runs.
// Unused word places are empty and never match.
struct CommandRow {
  std::array<std::string_view, 3> words;
  CommandArm arm;
};
std::span<const CommandRow> command_table();

// The app a command names in its second word: "Usage: kuvo <word> <app>" when there is
// none (the word as typed), else find_app's answer for it.
std::expected<const Recipe*, std::string> app_argument(const Host& host,
                                                       std::span<const std::string> command_line);

// The help text, without a line feed after its last line.
std::string_view help_text();
// "kuvo" and the version this build says it is.
std::string version_line();

CommandResult show_help(Host& host, std::span<const std::string> command_line);
CommandResult show_version(Host& host, std::span<const std::string> command_line);

// Where the data lies: KUVO_HOME as it stands when it is set and not empty, else
// HOME/.vorlet when HOME is set and not empty, else nothing.
std::optional<std::filesystem::path> find_data_folder();

// Starts the system's opener program with the address as its one argument and standard
// input, output and error on the null device; does not wait for it. The error is the
// system's text when the program could not be started.
std::expected<void, std::string> open_address(const std::string& address);

}  // namespace kuvo
