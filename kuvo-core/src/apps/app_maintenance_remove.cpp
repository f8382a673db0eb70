// Removing one app's containers, or every app with its data.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kuvo/app_maintenance.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/names.hpp"
#include "kuvo/networks.hpp"
#include "kuvo/pull.hpp"
#include "kuvo/runtime.hpp"
#include "kuvo/utf8.hpp"
#include "apps/app_lock.hpp"

namespace kuvo {

namespace {

void add_once(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

std::expected<void, std::string> run_each(const ProgramRunner& runner, const std::string& program,
                                          const std::vector<std::vector<std::string>>& calls) {
  for (const auto& args : calls) {
    if (auto done = run_runtime_command(runner, program, args); !done) return done;
  }
  return {};
}

// Every network the Kuvo makes for the app, or made in earlier versions.
std::vector<std::string> kuvo_networks(const Recipe& recipe) {
  std::vector<std::string> networks = app_networks(recipe);
  for (std::string& former : former_network_names(recipe)) networks.push_back(std::move(former));
  return networks;
}

// What remove --everything removes of the runtime's: the apps' containers that are
// there, in any state, and their data volumes that exist. Each name once: two recipes
// could name the same volume, and a second removal of a container that is gone would
// fail the whole command.
struct Everything {
  std::vector<std::string> containers;
  std::vector<std::string> volumes;
};

Everything list_everything(const Host& host, const RuntimeChoice& choice) {
  const std::string program(choice.kind.program);
  Everything everything;
  for (const Recipe& recipe : host.recipes) {
    for (const std::string& name : app_container_names(recipe)) {
      if (choice.containers.contains(name)) add_once(everything.containers, name);
    }
  }
  for (const Recipe& recipe : host.recipes) {
    std::vector<std::string> declared = app_data_volumes(recipe);
    std::span<const std::string> remaining = declared;
    while (auto volume = check_volume_exists(remaining, host.runner, program)) add_once(everything.volumes, *volume);
  }
  return everything;
}

// Images and networks may be shared with other programs or already gone: their outcome
// does not stop the removal.
void remove_images_and_networks(const Host& host, const std::string& program) {
  for (const Recipe& recipe : host.recipes) {
    if (!recipe.app.image.empty()) {
      (void)run_runtime_command(host.runner, program, runtime_args::remove_image(recipe.app.image));
    }
    for (const RecipeService& helper : recipe.helpers) {
      if (!helper.image.empty()) {
        (void)run_runtime_command(host.runner, program, runtime_args::remove_image(helper.image));
      }
    }
  }
  std::vector<std::string> networks;
  for (const Recipe& recipe : host.recipes) {
    for (const std::string& network : kuvo_networks(recipe)) add_once(networks, network);
  }
  if (const auto listed = list_networks(host.runner, program)) take_networks_away(host.runner, program, *listed, networks);
}

// What remove --everything deletes of the data folder: the folder with everything in it
// and, when the data folder's name is a link (users move the folder to another disk and
// link it back), the link after it.
struct DataFolderPlace {
  std::filesystem::path folder;
  std::optional<std::filesystem::path> link;
};

// Whether `inner` is `outer` or lies within it; both are canonical.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

// Where the data folder lies, through its link when it is one. A link that leads nowhere
// is deleted alone. A link to a folder that holds the link itself (the home folder, or the
// root) is refused: deleting that would delete far more than the Kuvo's data.
std::expected<DataFolderPlace, std::string> find_data_folder(const std::filesystem::path& data_folder) {
  std::filesystem::path named = data_folder;
  while (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  struct stat entry {};
  if (::lstat(named.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) return DataFolderPlace{data_folder, {}};
  std::error_code error;
  const std::filesystem::path target = std::filesystem::canonical(named, error);
  if (error) return DataFolderPlace{named, {}};
  const std::filesystem::path parent = named.has_parent_path() ? named.parent_path() : ".";
  const std::filesystem::path beside = std::filesystem::canonical(parent, error);
  if (error || lies_within(beside, target)) {
    return std::unexpected(visible_text(named.native()) + " leads to " + visible_text(target.native()) +
                           ", a folder that holds " + visible_text(named.native()) +
                           " itself, so deleting it would delete far more than the Kuvo's data. "
                           "Nothing was removed. Let " + visible_text(named.native()) +
                           " lead to a folder that holds only the Kuvo's data, then try again: "
                           "kuvo remove --everything");
  }
  return DataFolderPlace{target, named};
}

// Deletes the data folder, and then the link that led to it. A folder already gone counts
// as deleted.
std::expected<void, std::string> delete_data_folder(const Host& host, const DataFolderPlace& place) {
  std::error_code error;
  std::filesystem::remove_all(place.folder, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(visible_text(place.folder.native()) +
                           " could not be deleted: " + os_error_text(error.value()));
  }
  if (!place.link) return {};
  std::filesystem::remove(*place.link, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(visible_text(place.link->native()) +
                           " could not be deleted: " + os_error_text(error.value()));
  }
  write_line(host.output, "The data folder " + visible_text(place.folder.native()) + ", which " +
                              visible_text(place.link->native()) + " led to, is deleted, and so is the link.");
  return {};
}

}  // namespace

bool data_folder_is_removable(const std::filesystem::path& data_folder) {
  std::filesystem::path last = data_folder.filename();
  if (last.empty() && data_folder.has_relative_path()) last = data_folder.parent_path().filename();
  return last == data_folder_name;
}

CommandResult remove_command(Host& host, std::span<const std::string> command_line) {
  if (command_line.size() >= 2 && command_line[1] == "--everything") return remove_everything(host, command_line);
  return remove_app(host, command_line);
}

CommandResult remove_app(Host& host, std::span<const std::string> command_line) {
  auto app = app_argument(host, command_line);
  if (!app) return std::unexpected(std::move(app.error()));
  const Recipe& recipe = **app;

  // Under the app's lock from the listing on: a start at the same moment has either made
  // its containers before (the listing shows them and they go) or makes none after, and
  // leaves no marker.
  const auto lock = lock_app(host.data_folder, recipe.id, false);
  if (!lock) return std::unexpected(lock.error());
  auto choice = find_runtime(host.runner);
  if (!choice) return std::unexpected(std::move(choice.error()));

  // The marker and every token go first, whatever the listing shows: a start under way
  // ends, and an app whose containers are gone (installing still, or removed behind the
  // Kuvo's back) is not started again by resume, even when a removal below fails.
  std::vector<std::string> present;
  for (const std::string& name : app_container_names(recipe)) {
    if (choice->containers.contains(name)) present.push_back(name);
  }
  const std::optional<std::string> ended = ended_sentence(*lock, recipe, !present.empty());
  lock->end_app();
  if (present.empty() && ended) {
    write_line(host.output, *ended);
    return {};
  }
  if (present.empty()) return std::unexpected(recipe.name + " is not installed.");

  const std::string program(choice->kind.program);
  for (const std::string& name : present) {
    if (auto removed = run_runtime_command(host.runner, program, runtime_args::remove_container(name)); !removed) {
      return removed;
    }
  }
  // Its networks go with it: none is shared with another app. An app that it uses is
  // taken off their pair network first.
  if (const auto listed = list_networks(host.runner, program)) {
    take_networks_away(host.runner, program, *listed, kuvo_networks(recipe));
  }
  write_line(host.output, recipe.name + " is removed. Its data volumes and settings are kept.");
  return {};
}

CommandResult remove_everything(Host& host, std::span<const std::string> command_line) {
  const bool confirmed = command_line.size() >= 3 && command_line[2] == "--yes";
  // Where the data folder lies is known before anything is made or removed: the lock
  // below makes the folder "apps" in it.
  std::optional<DataFolderPlace> place;
  if (data_folder_is_removable(host.data_folder)) {
    auto found = find_data_folder(host.data_folder);
    if (!found) return std::unexpected(std::move(found.error()));
    place.emplace(std::move(*found));
  }
  // Every app's lock, held to the end, before anything is listed: a start at the same
  // moment has either made its changes before (they are listed and go) or finds itself
  // overtaken, and changes nothing more. Only counting needs no lock.
  std::optional<EveryAppLock> lock;
  if (confirmed) {
    auto taken = lock_every_app(host.data_folder);
    if (!taken) return std::unexpected(taken.error());
    lock.emplace(std::move(*taken));
  }

  auto choice = find_runtime(host.runner);
  if (!choice) return std::unexpected(std::move(choice.error()));
  const std::string program(choice->kind.program);
  const Everything everything = list_everything(host, *choice);

  if (!confirmed) {
    std::string folder_part;
    if (place) folder_part = ", and the folder " + visible_text(place->folder.native());
    if (place && place->link) folder_part += " that " + visible_text(place->link->native()) + " leads to";
    write_line(host.output, "This removes for good: " + std::to_string(everything.containers.size()) +
                                " containers and " + std::to_string(everything.volumes.size()) +
                                " data volumes with everything saved in the apps" + folder_part +
                                ".\nBack up what you want to keep first: kuvo backup <app>\n"
                                "To go ahead: kuvo remove --everything --yes");
    return {};
  }

  // The markers and the tokens go first, as a removal of one app does: no resume brings
  // back an app whose containers and data are gone, even when a removal below fails.
  for (const Recipe& recipe : host.recipes) lock->end_app(recipe.id);
  std::vector<std::vector<std::string>> calls;
  for (const std::string& name : everything.containers) calls.push_back(runtime_args::remove_container(name));
  for (const std::string& name : everything.volumes) calls.push_back(runtime_args::volume_remove(name));
  if (auto removed = run_each(host.runner, program, calls); !removed) return removed;
  // With the volumes gone, a restore cut short has left nothing for a start to misread.
  for (const Recipe& recipe : host.recipes) lock->unmark_restore(recipe.id);
  remove_images_and_networks(host, program);

  if (place) {
    if (auto deleted = delete_data_folder(host, *place); !deleted) return deleted;
  } else {
    write_line(host.output, "The data folder " + visible_text(host.data_folder.native()) +
                                " was named with KUVO_HOME, so it is left for you to delete.");
  }

  if (needs_podman_machine(host.os_word) && choice->kind.program == "podman") {
    write_line(host.output,
               "Every app and its data are removed. Podman's machine still takes disk space: \"podman machine rm\" "
               "gives it back. Then uninstall the Kuvo and Podman in the list of installed apps.");
  } else {
    write_line(host.output,
               "Every app and its data are removed. Uninstall the Kuvo, and Podman if nothing else needs it, the way "
               "you installed them.");
  }
  return {};
}

}  // namespace kuvo
