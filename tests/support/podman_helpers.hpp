#pragma once
// Helpers of the end-to-end tests that drive the real Podman: a free port for an app,
// the recipe files of a data folder, the lines of `kuvo list`, and the clean-up of what
// a test made.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kuvo/runner.hpp"

namespace kuvo::test {

// A port on 127.0.0.1 that nothing listens on right now; 0 when none could be had.
std::uint16_t free_port();

// Writes a recipe text as "<id>.yaml" in the recipes folder of a data folder.
void write_recipe(const std::filesystem::path& data_folder, const std::string& id, const std::string& text);

// The list line of one app, as `kuvo list` writes it: id and state in their columns,
// then the address.
std::string list_line(const std::string& id, const std::string& state, const std::string& address);

// The networks that the Kuvo makes for the app of this id, and those of earlier versions,
// for a test's clean-up; the networks it shares with the apps it uses are the test's to name.
std::vector<std::string> app_network_names(const std::string& id);

// Removes, as far as it can and saying nothing, the named containers (with their
// anonymous volumes), volumes and networks from the runtime of the program word
// ("podman" or "docker"), or from the real Podman.
void remove_from_runtime(const kuvo::ProgramRunner& runner, const std::string& program,
                         const std::vector<std::string>& containers, const std::vector<std::string>& volumes,
                         const std::vector<std::string>& networks);
void remove_from_podman(const kuvo::ProgramRunner& runner, const std::vector<std::string>& containers,
                        const std::vector<std::string>& volumes, const std::vector<std::string>& networks);

}  // namespace kuvo::test
