// Restore of a backup folder into an app without data, through Podman's volume import.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kuvo/app_maintenance.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/files.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/runtime.hpp"
#include "kuvo/utf8.hpp"
#include "apps/app_lock.hpp"
#include "apps/backup_files.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace kuvo {

namespace {

// More than a list of any app's volumes.
constexpr std::size_t largest_volume_list = 64 * 1024;

// The path without separators at its end: "backup/" names the entry "backup", which may
// be a link that the separator would have followed.
fs::path without_trailing_separators(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// What a backup folder holds for one app, opened and checked before anything is changed:
// for each data volume the descriptor of its copy (none when the folder has no copy of
// it), and the bytes of the saved settings file when there is one.
struct BackupFiles {
  std::vector<posix::UniqueFd> copies;
  std::optional<std::string> settings;
};

std::string not_a_regular_file(const fs::path& folder, const Recipe& recipe, const std::string& name) {
  return visible_text(folder.native()) + " is not a backup of " + recipe.name + ": " + name +
         " is not a regular file. Put the backup's own files in the folder, not links to them, and restore again.";
}

std::string not_whole(const fs::path& folder, const Recipe& recipe, const std::string& why) {
  return visible_text(folder.native()) + " is not a whole backup of " + recipe.name + ": " + why +
         ". Nothing was restored. Restore another backup: kuvo restore " + recipe.id + " <folder>";
}

// Opens one file of a backup folder without following a link, and checks that it is a
// regular file: its descriptor, none when there is no such file, or the error sentence.
std::expected<posix::UniqueFd, std::string> open_backup_file(const fs::path& folder, const Recipe& recipe,
                                                             const std::string& name) {
  const fs::path path = folder / name;
  auto file = open_regular_file(path, O_NOFOLLOW);
  if (file) return std::move(*file);
  // ELOOP (EMLINK on some systems) is a link.
  const int error = file.error();
  if (error == ENOENT || error == ENOTDIR) return posix::UniqueFd();
  if (error == EINVAL || error == ELOOP || error == EMLINK) {
    return std::unexpected(not_a_regular_file(folder, recipe, name));
  }
  return std::unexpected(visible_text(path.native()) + " could not be read: " + os_error_text(error));
}

// Whether the path names, without a link, the very file that is open: Podman opens the
// copy by its name, so the name is looked at again right before.
bool names_the_open_file(const fs::path& path, int fd) {
  struct stat named {};
  struct stat opened {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 && S_ISREG(named.st_mode) &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// The folder itself: a real folder, not a link (a link would put another folder's files
// into this app), and there.
std::expected<void, std::string> check_backup_folder(const fs::path& folder, const Recipe& recipe) {
  const auto name_one = [&](const std::string& what) {
    return std::unexpected(visible_text(folder.native()) + " " + what + ". Name the folder of a backup of " +
                           recipe.name + ": kuvo restore " + recipe.id + " <folder>");
  };
  struct stat entry {};
  if (::lstat(without_trailing_separators(folder).c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
    return std::unexpected(visible_text(folder.native()) +
                           " is a link, and a backup is read only from a folder itself. Name the folder it leads "
                           "to: kuvo restore " +
                           recipe.id + " <folder>");
  }
  if (::stat(folder.c_str(), &entry) != 0) {
    if (errno == ENOENT) return name_one("is not there");
    if (errno == ENOTDIR) return name_one("is not a folder");
    return std::unexpected(visible_text(folder.native()) + " could not be read: " + os_error_text(errno));
  }
  if (!S_ISDIR(entry.st_mode)) return name_one("is not a folder");
  return {};
}

// The volumes the backup's list names, none for a backup of an older build, which has no
// list.
std::expected<std::optional<std::vector<std::string>>, std::string> read_volume_list(const fs::path& folder,
                                                                                     const Recipe& recipe) {
  auto file = open_backup_file(folder, recipe, std::string(volume_list_name));
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->get() < 0) return std::nullopt;
  auto text = posix::read_all(file->get(), largest_volume_list);
  if (!text) return std::unexpected(visible_text((folder / volume_list_name).native()) + " could not be read: " +
                                    os_error_text(text.error()));
  std::vector<std::string> listed;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    if (end > 0) listed.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return listed;
}

// Why a backup without a list, as older builds and a backup cut off before it was whole
// leave one, is not whole: it is the hidden folder a backup was being built in, or a copy
// or the settings were cut off while they were written (their temporary file is there).
// Empty when it is whole.
std::string why_not_whole(const fs::path& folder, const Recipe& recipe, const std::vector<std::string>& volumes) {
  const std::string own_name = without_trailing_separators(folder).filename().native();
  if (is_backup_in_the_making(own_name, recipe.id)) return "it was cut off before it was whole";
  std::vector<std::string> files;
  for (const std::string& volume : volumes) files.push_back(volume + ".tar");
  files.emplace_back(saved_settings_name);
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    for (const std::string& file : files) {
      if (is_temporary_file_of(it->path().filename().native(), file)) {
        return file + " was still being written when the backup was cut off";
      }
    }
  }
  return {};
}

// Opens and checks every file of the backup folder that the restore reads, and whether
// the backup is whole. Links are not followed, neither for the folder itself nor for a
// file in it: a link would put another file's content (another app's settings, a file of
// the system) into this app.
std::expected<BackupFiles, std::string> open_backup(const fs::path& folder, const Recipe& recipe,
                                                    const std::vector<std::string>& volumes) {
  if (auto checked = check_backup_folder(folder, recipe); !checked) return std::unexpected(checked.error());
  auto listed = read_volume_list(folder, recipe);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!*listed) {
    if (const std::string why = why_not_whole(folder, recipe, volumes); !why.empty()) {
      return std::unexpected(not_whole(folder, recipe, why));
    }
  }
  BackupFiles files;
  bool any_copy = false;
  for (const std::string& volume : volumes) {
    // A backup holds a copy of each volume that existed when it was made, as its list says.
    const bool in_list = !*listed || std::find((*listed)->begin(), (*listed)->end(), volume) != (*listed)->end();
    auto copy = in_list ? open_backup_file(folder, recipe, volume + ".tar") : posix::UniqueFd();
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (*listed && in_list && copy->get() < 0) {
      return std::unexpected(not_whole(folder, recipe, volume + ".tar is missing"));
    }
    any_copy = any_copy || copy->get() >= 0;
    files.copies.push_back(std::move(*copy));
  }
  // A folder without any copy of this app is not a backup of it.
  if (!any_copy) {
    std::vector<std::string> missing;
    for (const std::string& volume : volumes) missing.push_back(volume + ".tar");
    return std::unexpected(visible_text(folder.native()) + " is not a backup of " + recipe.name + ": " +
                           joined(missing, ", ") + " is missing.");
  }
  auto settings = open_backup_file(folder, recipe, std::string(saved_settings_name));
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (settings->get() >= 0) {
    auto bytes = read_settings_bytes(settings->get());
    if (!bytes) return std::unexpected("The settings could not be put back: " + os_error_text(bytes.error()));
    files.settings = std::move(*bytes);
  }
  return files;
}

// How the data that an app has is replaced by a backup's.
std::string replace_hint(const Recipe& recipe, const std::vector<std::string>& volumes) {
  return "To replace the data: kuvo remove " + recipe.id + ", then \"podman volume rm " + joined(volumes, " ") +
         "\", then restore again.";
}

std::string not_into(const Recipe& recipe, const std::vector<std::string>& volumes, const std::string& what) {
  return recipe.name + " " + what + ", so nothing is restored into it. A backup goes back only into an app without "
                                    "data. " + replace_hint(recipe, volumes);
}

// Why a restore does not begin, under the app's lock: a command of the app under way.
std::optional<std::string> restore_refused(const AppLock& lock, const Recipe& recipe,
                                           const std::vector<std::string>& volumes) {
  if (lock.under_way(TokenKind::restore)) {
    return recipe.name + " is being restored already. Wait until that restore has ended, then start it: kuvo "
           "start " + recipe.id;
  }
  if (lock.under_way(TokenKind::start)) return not_into(recipe, volumes, "is starting right now");
  if (lock.under_way(TokenKind::backup)) return not_into(recipe, volumes, "is being backed up right now");
  return std::nullopt;
}

// Under the app's lock, on what is there now: refused while a command of the app is under
// way, while a container of the app exists or while it has data; else the restore's token
// and its mark, which no start passes until the restore has ended whole. The data that a
// restore cut short left is cleared.
std::expected<AppToken, std::string> begin_restore(Host& host, const Recipe& recipe,
                                                   const std::vector<std::string>& volumes, const fs::path& folder) {
  const auto lock = lock_app(host.data_folder, recipe.id, true);
  if (!lock) return std::unexpected(lock.error());
  if (auto refused = restore_refused(*lock, recipe, volumes)) return std::unexpected(std::move(*refused));
  auto choice = require_podman(host.runner);
  if (!choice) return std::unexpected(std::move(choice.error()));
  const std::string program(choice->kind.program);
  const bool cut_short = lock->restore_cut_short().has_value();
  std::vector<std::string> left;
  std::span<const std::string> remaining = volumes;
  while (auto existing = check_volume_exists(remaining, host.runner, program)) {
    if (!cut_short) {
      return std::unexpected(recipe.name + " still has data on this computer, in " + *existing +
                             ". A backup goes back only into an app without data, so nothing is written over. " +
                             replace_hint(recipe, volumes));
    }
    left.push_back(*existing);
  }
  for (const std::string& name : app_container_names(recipe)) {
    if (choice->containers.contains(name)) return std::unexpected(not_into(recipe, volumes, "is installed"));
  }
  auto token = AppToken::make(*lock, TokenKind::restore);
  if (!token) return std::unexpected(lock_refused(lock->folder(), token.error()));
  std::error_code error;
  const fs::path named = fs::absolute(folder, error);
  if (auto marked = lock->mark_restore(error ? folder : named); !marked) {
    return std::unexpected("The restore could not be noted in " + visible_text(lock->folder().native()) + ": " +
                           marked.error() + ". Nothing was restored. Try again: kuvo restore " + recipe.id + " " +
                           visible_text(folder.native()));
  }
  for (const std::string& volume : left) {
    write_line(host.output, "Clearing " + volume + ", which a restore that was cut short left half written ...");
    if (auto removed = run_runtime_command(host.runner, program, runtime_args::volume_remove(volume)); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
  }
  return std::move(*token);
}

// The app's lock for the restore's next change, while its token is still there; a stop or
// a removal of the app took it away otherwise, and the restore changes nothing more.
std::expected<AppLock, std::string> hold_restore(const Host& host, const Recipe& recipe, const AppToken& token,
                                                 const fs::path& folder) {
  auto lock = lock_app(host.data_folder, recipe.id, false);
  if (!lock) return std::unexpected(lock.error());
  if (!token.still_there()) {
    return std::unexpected(recipe.name +
                           " was stopped or removed during the restore, so the restore ends here, "
                           "before it was whole. To restore it: kuvo restore " +
                           recipe.id + " " + visible_text(folder.native()));
  }
  return std::move(*lock);
}

// Makes the volume under the app's lock and fills it from its copy without the lock.
CommandResult put_back(Host& host, const Recipe& recipe, const std::string& program, const AppToken& token,
                       const fs::path& folder, const std::string& volume, int copy) {
  write_line(host.output, "Putting back " + volume + " ...");
  {
    const auto held = hold_restore(host, recipe, token, folder);
    if (!held) return std::unexpected(held.error());
    if (auto created = run_runtime_command(host.runner, program, runtime_args::volume_create(volume)); !created) {
      return created;
    }
  }
  const fs::path file = volume_file(folder, volume);
  if (!names_the_open_file(file, copy)) return std::unexpected(not_a_regular_file(folder, recipe, volume + ".tar"));
  return run_attached_checked(host.runner, program, runtime_args::volume_import(volume, file.string()));
}

// Flushes the file system that holds the folder; every file system when the folder cannot
// be opened. The system's error number, or 0.
int flush_file_system(const std::string& folder) {
#if defined(__linux__)
  if (auto opened = posix::open_file(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    return ::syncfs(opened->get()) == 0 ? 0 : errno;
  }
#else
  (void)folder;
#endif
  ::sync();
  return 0;
}

// Where Podman keeps the volume's files; empty when it does not say.
std::string mount_point(const Host& host, const std::string& program, const std::string& volume) {
  const auto said = run_runtime_query(host.runner, program, runtime_args::volume_mount_point(volume));
  return said ? std::string(ascii::trim(*said)) : std::string();
}

// The volumes put back, on the disk before the restore says so: Podman's import does not
// flush them. In Podman's machine they lie on the machine's disk, and are flushed there.
CommandResult flush_volumes(const Host& host, const Recipe& recipe, const std::string& program,
                            const std::vector<std::string>& volumes, const fs::path& folder) {
  const auto not_on_disk = [&](const std::string& what, const std::string& why) {
    return std::unexpected(what + " was put back, but could not be written to the disk: " + why +
                           ". Run the restore again: kuvo restore " + recipe.id + " " + visible_text(folder.native()));
  };
  if (needs_podman_machine(host.os_word)) {
    auto synced = run_runtime_command(host.runner, program, runtime_args::machine_sync());
    if (!synced) return not_on_disk("The data of " + recipe.name, synced.error());
    return {};
  }
  for (const std::string& volume : volumes) {
    const int error = flush_file_system(mount_point(host, program, volume));
    if (error != 0) return not_on_disk(volume, os_error_text(error));
  }
  return {};
}

// The last step, under the app's lock while the restore's token is there: the settings
// go back, and the mark goes, which lets the app start.
CommandResult finish_restore(const Host& host, const Recipe& recipe, const AppToken& token, const fs::path& folder,
                             const std::optional<std::string>& settings) {
  const auto held = hold_restore(host, recipe, token, folder);
  if (!held) return std::unexpected(held.error());
  if (settings) {
    auto put = write_file_atomically(build_settings_path(host.data_folder, recipe.id), *settings, S_IRUSR | S_IWUSR);
    if (!put) return std::unexpected("The settings could not be put back: " + put.error());
  }
  if (auto unmarked = held->unmark_restore(); !unmarked) {
    return std::unexpected("The end of the restore could not be noted in " + visible_text(held->folder().native()) +
                           ": " + unmarked.error() + ". Run the restore again: kuvo restore " + recipe.id + " " +
                           visible_text(folder.native()));
  }
  return {};
}

}  // namespace

CommandResult restore_app(Host& host, std::span<const std::string> command_line) {
  // An empty folder names no backup: it would be looked for in the working folder.
  if (command_line.size() < 3 || command_line[2].empty()) {
    return std::unexpected(std::string("Usage: kuvo restore <app> <folder>"));
  }
  auto app = app_argument(host, command_line);
  if (!app) return std::unexpected(std::move(app.error()));
  const Recipe& recipe = **app;
  const fs::path folder = command_line[2];

  auto choice = require_podman(host.runner);
  if (!choice) return std::unexpected(std::move(choice.error()));
  const std::string program(choice->kind.program);

  const std::vector<std::string> volumes = app_data_volumes(recipe);
  if (volumes.empty()) {
    return std::unexpected(recipe.name + " keeps no data in volumes, so there is no backup of it to restore.");
  }
  auto backup = open_backup(folder, recipe, volumes);
  if (!backup) return std::unexpected(std::move(backup.error()));

  auto token = begin_restore(host, recipe, volumes, folder);
  if (!token) return std::unexpected(std::move(token.error()));
  std::vector<std::string> put;
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    const int copy = backup->copies[i].get();
    if (copy < 0) {
      write_line(host.output, volumes[i] + " has no copy in this backup, so the next start makes it empty.");
      continue;
    }
    if (auto done = put_back(host, recipe, program, *token, folder, volumes[i], copy); !done) return done;
    put.push_back(volumes[i]);
  }
  if (auto flushed = flush_volumes(host, recipe, program, put, folder); !flushed) return flushed;
  if (auto finished = finish_restore(host, recipe, *token, folder, backup->settings); !finished) return finished;

  write_line(host.output, recipe.name + " is restored. Start it: kuvo start " + recipe.id);
  return {};
}

}  // namespace kuvo
