// Backup and restore of an app's data volumes and settings file, through Podman's volume
// export and import.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
#include "kuvo/start.hpp"
#include "kuvo/utf8.hpp"
#include "apps/app_lock.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "runtime/start_with_token.hpp"

namespace fs = std::filesystem;

namespace kuvo {

namespace {

constexpr const char* saved_settings_name = "settings.env";

fs::path volume_file(const fs::path& folder, const std::string& volume) { return folder / (volume + ".tar"); }

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The path without separators at its end: "backup/" names the entry "backup", which may
// be a link that the separator would have followed.
fs::path without_trailing_separators(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// The signals that arrived while a backup held them back, still held in this thread.
thread_local std::optional<sigset_t> held_over;

// Holds back SIGINT, SIGTERM and SIGHUP in the calling thread while it lives, so that
// Ctrl-C or a kill in the middle of a backup does not end the program with the app stopped
// and a copy half written. The backup looks at each step whether one arrived; if so it
// copies no further, removes the unfinished copy and starts the app again. When this goes
// the signal is still held, until the caller has written the backup's last sentence: then
// it is let through and does what it would have done at once, the command line ends by
// it. Only this thread's mask changes and no handler is set, so a program that
// takes these signals on another thread (the tray) keeps them as it set them. The
// programs the backup starts begin with no signal blocked: Ctrl-C, which the terminal
// sends them too, still ends an export at once, while a signal sent to this process alone
// waits for the running export to end. Signals that the process ignores, or that the
// calling thread held back already, are left alone.
class HeldInterruptions {
 public:
  HeldInterruptions() {
    sigemptyset(&held_);
    sigemptyset(&before_);
    if (::pthread_sigmask(SIG_SETMASK, nullptr, &before_) != 0) return;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction action {};
      if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
      if (sigismember(&before_, signal) == 1) continue;
      sigaddset(&held_, signal);
    }
    active_ = ::pthread_sigmask(SIG_BLOCK, &held_, nullptr) == 0;
  }
  ~HeldInterruptions() {
    if (!active_) return;
    // One that arrived stays held until the caller has written what the backup says, and
    // let_held_interruptions_through lets it through then.
    if (arrived()) {
      held_over = held_;
      return;
    }
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  HeldInterruptions(const HeldInterruptions&) = delete;
  HeldInterruptions& operator=(const HeldInterruptions&) = delete;

  // Whether one of the held signals waits to be let through.
  bool arrived() const {
    if (!active_) return false;
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) != 0) return false;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      if (sigismember(&held_, signal) == 1 && sigismember(&pending, signal) == 1) return true;
    }
    return false;
  }

 private:
  sigset_t held_;
  sigset_t before_;
  bool active_ = false;
};

// A temporary file that is removed when it goes, unless it took its target's name. It is
// made anew (no earlier file or link of its name is taken) and then written by another
// program through its path: Podman's export opens it and writes into it. The descriptor
// of the file as it was made finishes it, so nothing is opened by that name again; in the
// backup folder, which is this user's alone, no one else can put anything there meanwhile.
class TemporaryFile {
 public:
  explicit TemporaryFile(MadeFile made) : path_(std::move(made.path)), file_(made.fd) {}
  ~TemporaryFile() {
    std::error_code ignored;
    if (!placed_) fs::remove(path_, ignored);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const fs::path& path() const { return path_; }

  // Gives the finished file the target's name in one rename, so that the target is either
  // the earlier whole copy or the new whole copy. The file is made private again and is
  // on the disk before it takes the name. The system's error number on failure.
  std::expected<void, int> put_in_place(const fs::path& target) {
    if (::fchmod(file_.get(), S_IRUSR | S_IWUSR) != 0) return std::unexpected(errno);
    while (::fsync(file_.get()) != 0) {
      if (errno != EINTR) return std::unexpected(errno);
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(errno);
    placed_ = true;
    flush_folder(target.parent_path());
    return {};
  }

 private:
  fs::path path_;
  posix::UniqueFd file_;
  bool placed_ = false;
};

// Opens a file without waiting (a named pipe is refused, not waited on) and checks through
// the descriptor that it is a regular file; `flags` may add O_NOFOLLOW. The descriptor, or
// the system's error number: EINVAL for anything but a regular file.
std::expected<posix::UniqueFd, int> open_regular_file(const fs::path& path, int flags) {
  auto file = posix::open_file(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (!file) return std::unexpected(file.error());
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
  return std::move(*file);
}

// The bytes of an open settings file, or the system's error number: EFBIG for one larger
// than largest_settings_file.
std::expected<std::string, int> read_settings_bytes(int fd) {
  auto bytes = posix::read_all(fd, largest_settings_file + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > largest_settings_file) return std::unexpected(EFBIG);
  return std::move(*bytes);
}

std::string not_private_folder(const fs::path& folder, const std::string& app_id) {
  return visible_text(folder.native()) +
         " is there already and is not a private folder of yours, so the backup is not written into it. Move it "
         "away, or name another folder: kuvo backup " +
         app_id + " <folder>";
}

// Makes the backup folder, readable by its owner only, with any missing parents; true when
// this call made it. A folder of that name that is there already is used only when it is
// like one this program makes: a real folder (not a link) of this user that no one else
// may open. Another user could have made it in a shared folder such as /tmp, to read the
// copies or to swap them for links to files of theirs; in a folder of this user's alone,
// no one else can.
std::expected<bool, std::string> make_backup_folder(const fs::path& folder, const std::string& app_id) {
  const auto cannot_make = [&folder](int error) {
    return std::unexpected(visible_text(folder.native()) + " could not be made: " + os_error_text(error));
  };
  std::error_code error;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
  if (error) return cannot_make(error.value());
  const bool made = ::mkdir(folder.c_str(), S_IRWXU) == 0;
  if (!made && errno != EEXIST) return cannot_make(errno);
  // Looked at through the folder itself, not its name: what is checked is what is open.
  const auto opened = posix::open_file(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!opened) {
    struct stat entry {};
    if (::lstat(folder.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
      return std::unexpected(not_private_folder(folder, app_id));
    }
    return cannot_make(opened.error());
  }
  // Made just now, it is this user's (some file systems, such as FAT, show every folder
  // with the same owner and mode, whatever was asked for).
  if (made) return true;
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0) return cannot_make(errno);
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return std::unexpected(not_private_folder(folder, app_id));
  }
  return false;
}

// The folder a backup made, removed with what it holds when it goes, unless the copy in it
// became whole first: a restore takes any folder with a copy of the app, so a backup that
// failed or was cut short must not leave one that looks like a backup. An earlier backup's
// folder of the same minute is not this backup's to remove.
class FolderUntilWhole {
 public:
  explicit FolderUntilWhole(fs::path folder) : folder_(std::move(folder)) {}
  ~FolderUntilWhole() {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }
  FolderUntilWhole(const FolderUntilWhole&) = delete;
  FolderUntilWhole& operator=(const FolderUntilWhole&) = delete;

  void keep() { folder_.clear(); }

 private:
  fs::path folder_;
};

// How a copy loop ended: whole, at a failure, or at an interruption.
struct CopyEnd {
  std::expected<void, std::string> result;
  bool interrupted = false;
};

// Exports each volume into the backup folder; the first failure, or an interruption, ends
// the copy. Each copy is written under a temporary name and takes the volume's name only
// when it is whole, so a failed or interrupted copy leaves the copy an earlier backup of
// the same minute made.
CopyEnd export_volumes(Host& host, const std::string& program, const std::vector<std::string>& volumes,
                       const fs::path& folder, const HeldInterruptions& interruptions) {
  for (const std::string& volume : volumes) {
    if (interruptions.arrived()) return {{}, true};
    write_line(host.output, "Copying " + volume + " ...");
    const fs::path file = volume_file(folder, volume);
    const auto cannot_make = [&file](int error) {
      return CopyEnd{std::unexpected(visible_text(file.native()) + " could not be made: " + os_error_text(error))};
    };
    auto made = make_temporary_file(file);
    if (!made) return cannot_make(made.error());
    TemporaryFile temporary(std::move(*made));
    auto exported =
        run_attached_checked(host.runner, program, runtime_args::volume_export(volume, temporary.path().string()));
    if (interruptions.arrived()) return {{}, true};
    if (!exported) return {std::move(exported)};
    if (auto placed = temporary.put_in_place(file); !placed) return cannot_make(placed.error());
  }
  return {};
}

std::string interrupted_backup(const Recipe& recipe) {
  return "The backup of " + recipe.name + " was interrupted and is not whole. Run it again: kuvo backup " +
         recipe.id;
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

// Opens and checks every file of the backup folder that the restore reads. Links are not
// followed, neither for the folder itself nor for a file in it: a link would put another
// file's content (another app's settings, a file of the system) into this app.
std::expected<BackupFiles, std::string> open_backup(const fs::path& folder, const Recipe& recipe,
                                                    const std::vector<std::string>& volumes) {
  struct stat entry {};
  if (::lstat(without_trailing_separators(folder).c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
    return std::unexpected(visible_text(folder.native()) +
                           " is a link, and a backup is read only from a folder itself. Name the folder it leads "
                           "to: kuvo restore " +
                           recipe.id + " <folder>");
  }
  BackupFiles files;
  for (const std::string& volume : volumes) {
    auto copy = open_backup_file(folder, recipe, volume + ".tar");
    if (!copy) return std::unexpected(std::move(copy.error()));
    files.copies.push_back(std::move(*copy));
  }
  auto settings = open_backup_file(folder, recipe, saved_settings_name);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (settings->get() >= 0) {
    auto bytes = read_settings_bytes(settings->get());
    if (!bytes) return std::unexpected("The settings could not be put back: " + os_error_text(bytes.error()));
    files.settings = std::move(*bytes);
  }
  return files;
}

// The folder of this backup: "<id>-<stamp>" in the folder named on the command line, or
// in the backups folder beside the data folder.
std::expected<fs::path, std::string> name_backup_folder(const Host& host, const Recipe& recipe,
                                                        std::span<const std::string> command_line) {
  fs::path base;
  if (command_line.size() >= 3) {
    base = command_line[2];
  } else if (auto found = default_backups_folder(host.data_folder)) {
    base = *found;
  } else {
    return std::unexpected(std::string("No folder for backups was found. Name one: kuvo backup <app> <folder>"));
  }
  return base / (recipe.id + "-" + backup_stamp(seconds_now()));
}

// A copy of the app's settings file when it is a regular file, written through the
// descriptor of the file that was made for it, never to another file of that name.
std::expected<void, std::string> copy_settings(const Host& host, const Recipe& recipe, const fs::path& folder) {
  auto settings = open_regular_file(build_settings_path(host.data_folder, recipe.id), 0);
  if (!settings) {
    if (settings.error() == ENOENT || settings.error() == ENOTDIR || settings.error() == EINVAL) return {};
    return std::unexpected("The settings could not be copied: " + os_error_text(settings.error()));
  }
  auto bytes = read_settings_bytes(settings->get());
  if (!bytes) return std::unexpected("The settings could not be copied: " + os_error_text(bytes.error()));
  auto copied = write_file_atomically(folder / saved_settings_name, *bytes, S_IRUSR | S_IWUSR);
  if (!copied) return std::unexpected("The settings could not be copied: " + copied.error());
  return {};
}

// The app held still for the copy: the backup's token, which a stop or a removal of the
// app during the copy takes away, and whether the app ran before (then it is started
// again afterwards, while the token is still there).
struct Paused {
  std::optional<AppToken> token;
  bool was_running = false;
  bool interrupted = false;  // by a signal while its containers were stopped
};

// Under the app's lock: leaves the backup's token and stops the containers that run now,
// so that no start runs the app over the volumes being copied. Refused while another
// backup or a start of the app is under way.
std::expected<Paused, std::string> pause_for_copy(Host& host, const Recipe& recipe,
                                                  const HeldInterruptions& interruptions) {
  const auto lock = lock_app(host.data_folder, recipe.id, true);
  if (!lock) return std::unexpected(lock.error());
  if (lock->under_way(TokenKind::backup)) {
    return std::unexpected(recipe.name + " is being backed up already. Wait until that backup has ended, then "
                           "try again: kuvo backup " + recipe.id);
  }
  if (lock->under_way(TokenKind::start)) {
    return std::unexpected(recipe.name + " is starting right now, so it is not backed up. Back it up once it is "
                           "ready: kuvo backup " + recipe.id);
  }
  auto choice = require_podman(host.runner);
  if (!choice) return std::unexpected(std::move(choice.error()));
  auto token = AppToken::make(*lock, TokenKind::backup);
  if (!token) return std::unexpected(lock_refused(lock->folder(), token.error()));
  Paused paused{std::move(*token)};
  std::vector<std::string> running;
  for (const std::string& name : app_container_names(recipe)) {
    auto found = choice->containers.find(name);
    if (found != choice->containers.end() && found->second.state == "running") running.push_back(name);
  }
  paused.was_running = !running.empty();
  if (running.empty()) return paused;
  write_line(host.output, "Stopping " + recipe.name + " for the copy ...");
  for (const std::string& name : running) {
    auto stopped = run_runtime_command(host.runner, std::string(choice->kind.program), runtime_args::stop(name));
    // A stop cut off by Ctrl-C is an interruption; any other failure ends the backup
    // with the app as it is.
    if (interruptions.arrived()) {
      paused.interrupted = true;
      break;
    }
    if (!stopped) return std::unexpected(std::move(stopped.error()));
  }
  return paused;
}

// After the copy, whether or not it worked: the app runs again when it ran before, unless
// a stop or a removal came meanwhile, which the backup then says in one line. The
// backup's token gives way to the start's under one hold of the lock, so that a stop
// after it overtakes the start.
CommandResult start_again(Host& host, const Recipe& recipe, Paused& paused) {
  if (!paused.was_running) return {};
  std::optional<AppToken> token;
  {
    const auto lock = lock_app(host.data_folder, recipe.id, false);
    if (!lock) return std::unexpected(lock.error());
    if (!paused.token->still_there()) {
      write_line(host.output, recipe.name + " was stopped or removed during the backup, so the backup does not "
                              "start it again. To start it: kuvo start " + recipe.id);
      return {};
    }
    paused.token.reset();
    auto made = make_start_token(*lock, recipe);
    if (!made) return std::unexpected(std::move(made.error()));
    token.emplace(std::move(*made));
  }
  auto again = find_runtime(host.runner);
  if (!again) return std::unexpected(std::move(again.error()));
  auto started = start_app_with_uses(host, *again, recipe, std::move(*token));
  if (started) return {};
  // Overtaken by a stop or a removal after the copy: the copy stands, and so does the stop.
  if (started.error().overtaken) {
    write_line(host.output, started.error().sentence);
    return {};
  }
  return std::unexpected(std::move(started.error().sentence));
}

}  // namespace

void let_held_interruptions_through() {
  if (!held_over) return;
  const sigset_t held = *held_over;
  held_over.reset();
  ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}

CommandResult back_up_app(Host& host, std::span<const std::string> command_line) {
  // An empty folder names none: the backup would land in the working folder.
  if (command_line.size() >= 3 && command_line[2].empty()) {
    return std::unexpected(std::string("Usage: kuvo backup <app> [folder]"));
  }
  auto app = app_argument(host, command_line);
  if (!app) return std::unexpected(std::move(app.error()));
  const Recipe& recipe = **app;

  // From here on, Ctrl-C or a kill ends the backup only where it leaves nothing behind;
  // every thread the backup starts takes the mask with it.
  const HeldInterruptions interruptions;

  auto choice = require_podman(host.runner);
  if (!choice) return std::unexpected(std::move(choice.error()));
  const std::string program(choice->kind.program);

  std::vector<std::string> volumes = app_data_volumes(recipe);
  std::vector<std::string> kept;
  std::span<const std::string> remaining = volumes;
  while (auto volume = check_volume_exists(remaining, host.runner, program)) kept.push_back(*volume);
  if (kept.empty()) return std::unexpected(recipe.name + " has no data on this computer yet.");

  const auto folder = name_backup_folder(host, recipe, command_line);
  if (!folder) return std::unexpected(folder.error());
  if (interruptions.arrived()) return std::unexpected(interrupted_backup(recipe));
  const auto made = make_backup_folder(*folder, recipe.id);
  if (!made) return std::unexpected(made.error());
  FolderUntilWhole partial(*made ? *folder : fs::path());
  if (auto copied = copy_settings(host, recipe, *folder); !copied) return copied;
  if (interruptions.arrived()) return std::unexpected(interrupted_backup(recipe));

  auto paused = pause_for_copy(host, recipe, interruptions);
  if (!paused) return std::unexpected(std::move(paused.error()));
  CopyEnd copied{{}, paused->interrupted};
  if (!copied.interrupted) copied = export_volumes(host, program, kept, *folder, interruptions);
  if (!copied.interrupted && copied.result) partial.keep();

  if (auto again = start_again(host, recipe, *paused); !again) return again;
  if (copied.interrupted) return std::unexpected(interrupted_backup(recipe));
  if (!copied.result) return copied.result;

  write_line(host.output, recipe.name + " is backed up in " + visible_text(folder->native()) +
                              ". Keep the whole folder: it holds the app's data and its passwords.");
  return {};
}

CommandResult restore_app(Host& host, std::span<const std::string> command_line) {
  // An empty folder names no backup: it would be looked for in the working folder.
  if (command_line.size() < 3 || command_line[2].empty()) {
    return std::unexpected(std::string("Usage: kuvo restore <app> <folder>"));
  }
  auto app = app_argument(host, command_line);
  if (!app) return std::unexpected(std::move(app.error()));
  const Recipe& recipe = **app;
  const fs::path folder = command_line[2];
  // The settings go into the app's folder: one that is not the user's alone is refused
  // before anything is put back.
  if (auto checked = check_app_folder(host.data_folder, recipe.id); !checked) return checked;

  auto choice = require_podman(host.runner);
  if (!choice) return std::unexpected(std::move(choice.error()));
  const std::string program(choice->kind.program);

  const std::vector<std::string> volumes = app_data_volumes(recipe);
  auto backup = open_backup(folder, recipe, volumes);
  if (!backup) return std::unexpected(std::move(backup.error()));
  // A backup holds a copy of each volume that existed when it was made, so a volume the
  // app had not made yet has none; the next start makes it. A folder without any copy of
  // this app is not a backup of it.
  bool any_copy = false;
  for (const posix::UniqueFd& copy : backup->copies) any_copy = any_copy || copy.get() >= 0;
  if (!any_copy) {
    std::vector<std::string> missing;
    for (const std::string& volume : volumes) missing.push_back(volume + ".tar");
    return std::unexpected(visible_text(folder.native()) + " is not a backup of " + recipe.name + ": " +
                           joined(missing, ", ") + " is missing.");
  }

  std::span<const std::string> remaining = volumes;
  if (auto existing = check_volume_exists(remaining, host.runner, program)) {
    return std::unexpected(recipe.name + " still has data on this computer, in " + *existing +
                           ". A backup goes back only into an app without data, so nothing is written over. To "
                           "replace the data: kuvo remove " +
                           recipe.id + ", then \"podman volume rm " + joined(volumes, " ") + "\", then restore again.");
  }

  for (std::size_t i = 0; i < volumes.size(); ++i) {
    const std::string& volume = volumes[i];
    const int copy = backup->copies[i].get();
    if (copy < 0) {
      write_line(host.output, volume + " has no copy in this backup, so the next start makes it empty.");
      continue;
    }
    write_line(host.output, "Putting back " + volume + " ...");
    if (auto created = run_runtime_command(host.runner, program, runtime_args::volume_create(volume)); !created) {
      return created;
    }
    const fs::path file = volume_file(folder, volume);
    if (!names_the_open_file(file, copy)) return std::unexpected(not_a_regular_file(folder, recipe, volume + ".tar"));
    auto imported = run_attached_checked(host.runner, program, runtime_args::volume_import(volume, file.string()));
    if (!imported) return imported;
  }

  if (backup->settings) {
    const fs::path settings = build_settings_path(host.data_folder, recipe.id);
    // Under the app's lock, as a start settles the settings: a start at the same moment
    // neither takes this file's temporary copy for a stale one nor writes secrets between.
    const auto lock = AppLock::take(host.data_folder, recipe.id, true);
    if (!lock) return std::unexpected("The settings could not be put back: " + os_error_text(lock.error()));
    if (auto put = write_file_atomically(settings, *backup->settings, S_IRUSR | S_IWUSR); !put) {
      return std::unexpected("The settings could not be put back: " + put.error());
    }
  }

  write_line(host.output, recipe.name + " is restored. Start it: kuvo start " + recipe.id);
  return {};
}

}  // namespace kuvo
