// Backup of an app's data volumes and settings file, through Podman's volume export.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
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
#include "apps/backup_files.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "runtime/start_with_token.hpp"

namespace fs = std::filesystem;

namespace kuvo {

namespace {

// How many names a backup of one minute tries: "<id>-<stamp>", then "-2" and on.
constexpr int backup_names = 99;

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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

// Whether the error of a lock says that the file system has no locks.
bool no_locks(int error) { return error == EOPNOTSUPP || error == ENOTSUP || error == ENOLCK; }

// Where a backup goes: the base folder, named on the command line or beside the data
// folder, and the name it takes there, "<id>-<stamp>".
struct BackupPlace {
  fs::path base;
  std::string name;
};

// The hidden folder a backup is built in, beside the place it takes once it is whole. The
// process holds an flock on it while it lives, so that the next backup of the app tells
// it from one that a killed backup left. Removed with what it holds when it goes, unless
// it was put in place.
class FolderInTheMaking {
 public:
  // Made anew (mkdtemp: readable by its owner only, no earlier entry of its name taken),
  // under the app's lock, so that no other backup of the app takes it for a leftover
  // before it is held. The folder, or the system's error number.
  static std::expected<FolderInTheMaking, int> make(const BackupPlace& place) {
    std::string path = (place.base / ("." + place.name + ".tmp-XXXXXX")).native();
    if (::mkdtemp(path.data()) == nullptr) return std::unexpected(errno);
    FolderInTheMaking made(path);
    auto opened = posix::open_file(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!opened) return std::unexpected(opened.error());
    // A file system without locks (some network shares) holds none: the next backup then
    // leaves the folder alone, since it cannot tell.
    if (::flock(opened->get(), LOCK_EX | LOCK_NB) != 0 && !no_locks(errno)) return std::unexpected(errno);
    made.held_ = std::move(*opened);
    return made;
  }
  ~FolderInTheMaking() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  FolderInTheMaking(FolderInTheMaking&& other) noexcept
      : path_(std::exchange(other.path_, {})), held_(std::move(other.held_)) {}
  FolderInTheMaking& operator=(FolderInTheMaking&&) = delete;
  FolderInTheMaking(const FolderInTheMaking&) = delete;
  FolderInTheMaking& operator=(const FolderInTheMaking&) = delete;

  const fs::path& path() const { return path_; }

  // Renames the whole folder, on the disk already, to the first name of "<name>",
  // "<name>-2", ... that nothing in the base folder has: a finished backup of the same
  // minute is never changed. The place it took, or the sentence of the failure.
  std::expected<fs::path, std::string> put_in_place(const BackupPlace& place, std::string_view app_id) {
    for (int n = 1; n <= backup_names; ++n) {
      const fs::path target = place.base / (n == 1 ? place.name : place.name + "-" + std::to_string(n));
      struct stat entry {};
      if (::lstat(target.c_str(), &entry) == 0) continue;
      if (errno != ENOENT)
        return std::unexpected(visible_text(target.native()) + " could not be made: " + os_error_text(errno));
      if (::rename(path_.c_str(), target.c_str()) == 0) {
        path_.clear();
        flush_folder(place.base);
        return target;
      }
      // Made by someone else since the look: the next name.
      if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR) {
        return std::unexpected(visible_text(target.native()) + " could not be made: " + os_error_text(errno));
      }
    }
    return std::unexpected(
        visible_text((place.base / place.name).native()) + " and the " + std::to_string(backup_names - 1) +
        " names after it are taken. Name another folder: kuvo backup " + std::string(app_id) + " <folder>");
  }

 private:
  explicit FolderInTheMaking(fs::path path) : path_(std::move(path)) {}

  fs::path path_;
  posix::UniqueFd held_;
};

// What backups of the app that were killed, or cut off by a power loss, left in the base
// folder: their hidden folders that no process holds any more, each held now by this
// backup until it has removed them. Only folders of this user are taken.
class Leftovers {
 public:
  // Under the app's lock, like FolderInTheMaking::make.
  static Leftovers find(const fs::path& base, std::string_view app_id) {
    Leftovers found;
    std::error_code error;
    for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
      if (!is_backup_in_the_making(it->path().filename().native(), app_id)) continue;
      auto opened =
          posix::open_file(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      struct stat info {};
      if (!opened || ::fstat(opened->get(), &info) != 0 || info.st_uid != ::geteuid()) continue;
      if (::flock(opened->get(), LOCK_EX | LOCK_NB) != 0) continue;  // a backup under way
      found.held_.emplace_back(it->path(), std::move(*opened));
    }
    return found;
  }

  // Removes them, without the app's lock: a copy can be gigabytes.
  void remove() {
    for (const auto& [path, held] : held_) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    held_.clear();
  }

 private:
  std::vector<std::pair<fs::path, posix::UniqueFd>> held_;
};

// The file a volume's copy is written to, made anew and private before Podman's export
// fills it through its path, so that it is flushed through this descriptor afterwards.
std::expected<posix::UniqueFd, int> make_copy_file(const fs::path& file) {
  const int fd =
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return std::unexpected(errno);
  return posix::UniqueFd(fd);
}

// The copy on the disk, private again whatever the export did to it.
std::expected<void, int> flush_copy(int fd) {
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return std::unexpected(errno);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

// How a copy loop ended: whole, at a failure, or at an interruption.
struct CopyEnd {
  std::expected<void, std::string> result;
  bool interrupted = false;
};

// Exports each volume into the folder in the making, each copy flushed to the disk; the
// first failure, or an interruption, ends the copy.
CopyEnd export_volumes(Host& host, const std::string& program, const std::vector<std::string>& volumes,
                       const fs::path& folder, const HeldInterruptions& interruptions) {
  for (const std::string& volume : volumes) {
    if (interruptions.arrived()) return {{}, true};
    write_line(host.output, "Copying " + volume + " ...");
    const fs::path file = volume_file(folder, volume);
    const auto cannot_make = [&file](int error) {
      return CopyEnd{std::unexpected(visible_text(file.native()) + " could not be made: " + os_error_text(error))};
    };
    auto copy = make_copy_file(file);
    if (!copy) return cannot_make(copy.error());
    auto exported = run_attached_checked(host.runner, program, runtime_args::volume_export(volume, file.string()));
    if (interruptions.arrived()) return {{}, true};
    if (!exported) return {std::move(exported)};
    if (auto flushed = flush_copy(copy->get()); !flushed) return cannot_make(flushed.error());
  }
  return {};
}

// The list of the volumes copied, written last and flushed with the folder: the backup is
// whole once it is there.
std::expected<void, std::string> write_volume_list(const fs::path& folder, const std::vector<std::string>& volumes) {
  const fs::path list = folder / volume_list_name;
  auto written = write_file_atomically(list, joined(volumes, "\n") + "\n", S_IRUSR | S_IWUSR);
  if (!written) return std::unexpected(visible_text(list.native()) + " could not be made: " + written.error());
  return {};
}

std::string interrupted_backup(const Recipe& recipe) {
  return "The backup of " + recipe.name + " was interrupted and is not whole. Run it again: kuvo backup " +
         recipe.id;
}

std::expected<BackupPlace, std::string> name_backup_folder(const Host& host, const Recipe& recipe,
                                                          std::span<const std::string> command_line) {
  fs::path base;
  if (command_line.size() >= 3) {
    base = command_line[2];
  } else if (auto found = default_backups_folder(host.data_folder)) {
    base = *found;
  } else {
    return std::unexpected(std::string("No folder for backups was found. Name one: kuvo backup <app> <folder>"));
  }
  return BackupPlace{std::move(base), recipe.id + "-" + backup_stamp(seconds_now())};
}

// The base folder with any missing parents; a failure names the backup's folder.
std::expected<void, std::string> make_base_folder(const BackupPlace& place) {
  std::error_code error;
  fs::create_directories(place.base, error);
  if (error) {
    return std::unexpected(visible_text((place.base / place.name).native()) +
                           " could not be made: " + os_error_text(error.value()));
  }
  return {};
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
// app during the copy takes away, whether the app ran before (then it is started again
// afterwards, while the token is still there), and the folder the backup is built in.
struct Paused {
  std::optional<AppToken> token;
  std::optional<FolderInTheMaking> folder;
  Leftovers leftovers;
  bool was_running = false;
  bool interrupted = false;  // by a signal while its containers were stopped
};

// Why a backup does not begin, under the app's lock: another backup, a start or a restore
// of the app under way, or a restore that did not end whole (its data is half written).
std::optional<std::string> backup_refused(const AppLock& lock, const Recipe& recipe) {
  if (lock.under_way(TokenKind::backup)) {
    return recipe.name + " is being backed up already. Wait until that backup has ended, then try again: kuvo "
           "backup " + recipe.id;
  }
  if (lock.under_way(TokenKind::start)) {
    return recipe.name + " is starting right now, so it is not backed up. Back it up once it is ready: kuvo "
           "backup " + recipe.id;
  }
  if (lock.under_way(TokenKind::restore)) {
    return recipe.name + " is being restored right now, so it is not backed up. Back it up once the restore has "
           "ended: kuvo backup " + recipe.id;
  }
  if (const auto backup = lock.restore_cut_short()) {
    return recipe.name + " was not fully restored, so its data is not backed up. Run the restore again: kuvo "
           "restore " + recipe.id + " " + (backup->empty() ? std::string("<folder>") : *backup);
  }
  return std::nullopt;
}

// Stops the containers that run now, in order; an interruption ends the stops.
std::expected<void, std::string> stop_for_copy(Host& host, const Recipe& recipe, const RuntimeChoice& choice,
                                               Paused& paused, const HeldInterruptions& interruptions) {
  std::vector<std::string> running;
  for (const std::string& name : app_container_names(recipe)) {
    auto found = choice.containers.find(name);
    if (found != choice.containers.end() && found->second.state == "running") running.push_back(name);
  }
  paused.was_running = !running.empty();
  if (running.empty()) return {};
  write_line(host.output, "Stopping " + recipe.name + " for the copy ...");
  for (const std::string& name : running) {
    auto stopped = run_runtime_command(host.runner, std::string(choice.kind.program), runtime_args::stop(name));
    // A stop cut off by Ctrl-C is an interruption; any other failure ends the backup
    // with the app as it is.
    if (interruptions.arrived()) {
      paused.interrupted = true;
      break;
    }
    if (!stopped) return stopped;
  }
  return {};
}

// Under the app's lock: leaves the backup's token, makes the folder the backup is built
// in (finding the leftovers of killed backups beside it), copies the settings and stops
// the containers that run now, so that no start runs the app over the volumes being
// copied. Refused while another backup, a start or a restore of the app is under way.
std::expected<Paused, std::string> pause_for_copy(Host& host, const Recipe& recipe, const BackupPlace& place,
                                                  const HeldInterruptions& interruptions) {
  const auto lock = lock_app(host.data_folder, recipe.id, true);
  if (!lock) return std::unexpected(lock.error());
  if (auto refused = backup_refused(*lock, recipe)) return std::unexpected(std::move(*refused));
  auto choice = require_podman(host.runner);
  if (!choice) return std::unexpected(std::move(choice.error()));
  auto token = AppToken::make(*lock, TokenKind::backup);
  if (!token) return std::unexpected(lock_refused(lock->folder(), token.error()));
  Paused paused;
  paused.token.emplace(std::move(*token));
  paused.leftovers = Leftovers::find(place.base, recipe.id);
  auto folder = FolderInTheMaking::make(place);
  if (!folder) {
    return std::unexpected(visible_text((place.base / place.name).native()) +
                           " could not be made: " + os_error_text(folder.error()));
  }
  paused.folder.emplace(std::move(*folder));
  if (auto copied = copy_settings(host, recipe, paused.folder->path()); !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  if (auto stopped = stop_for_copy(host, recipe, *choice, paused, interruptions); !stopped) {
    return std::unexpected(std::move(stopped.error()));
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

// Copies the volumes and, when the copy is whole, lists them and puts the folder in place.
// The place it took, or how the copy ended.
std::expected<fs::path, CopyEnd> copy_whole(Host& host, const std::string& program, const std::string& recipe_id,
                                            const std::vector<std::string>& volumes, const BackupPlace& place,
                                            Paused& paused, const HeldInterruptions& interruptions) {
  if (paused.interrupted) return std::unexpected(CopyEnd{{}, true});
  const fs::path& folder = paused.folder->path();
  CopyEnd copied = export_volumes(host, program, volumes, folder, interruptions);
  if (copied.interrupted || !copied.result) return std::unexpected(std::move(copied));
  if (auto listed = write_volume_list(folder, volumes); !listed) return std::unexpected(CopyEnd{std::move(listed)});
  auto placed = paused.folder->put_in_place(place, recipe_id);
  if (!placed) return std::unexpected(CopyEnd{std::unexpected(std::move(placed.error()))});
  return std::move(*placed);
}

}  // namespace

fs::path volume_file(const fs::path& folder, const std::string& volume) { return folder / (volume + ".tar"); }

bool is_backup_in_the_making(std::string_view name, std::string_view app_id) {
  // "." + "<id>-" + a stamp "YYYY-MM-DD-HHMM" + ".tmp-" and six characters.
  constexpr std::string_view stamp_shape = "0000-00-00-0000";
  const std::size_t base_size = app_id.size() + 1 + stamp_shape.size();
  if (name.size() <= base_size || !name.substr(1).starts_with(app_id) || name[1 + app_id.size()] != '-') {
    return false;
  }
  const std::string_view stamp = name.substr(2 + app_id.size(), stamp_shape.size());
  for (std::size_t i = 0; i < stamp_shape.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (stamp_shape[i] == '0' ? !digit : stamp[i] != '-') return false;
  }
  return is_temporary_file_of(name, name.substr(1, base_size));
}

std::expected<posix::UniqueFd, int> open_regular_file(const fs::path& path, int flags) {
  auto file = posix::open_file(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (!file) return std::unexpected(file.error());
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
  return std::move(*file);
}

std::expected<std::string, int> read_settings_bytes(int fd) {
  auto bytes = posix::read_all(fd, largest_settings_file + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > largest_settings_file) return std::unexpected(EFBIG);
  return std::move(*bytes);
}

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

  const auto place = name_backup_folder(host, recipe, command_line);
  if (!place) return std::unexpected(place.error());
  if (interruptions.arrived()) return std::unexpected(interrupted_backup(recipe));
  if (auto made = make_base_folder(*place); !made) return made;

  auto paused = pause_for_copy(host, recipe, *place, interruptions);
  if (!paused) return std::unexpected(std::move(paused.error()));
  paused->leftovers.remove();
  auto copied = copy_whole(host, program, recipe.id, kept, *place, *paused, interruptions);
  paused->folder.reset();

  if (auto again = start_again(host, recipe, *paused); !again) return again;
  if (!copied && copied.error().interrupted) return std::unexpected(interrupted_backup(recipe));
  if (!copied) return copied.error().result;

  write_line(host.output, recipe.name + " is backed up in " + visible_text(copied->native()) +
                              ". Keep the whole folder: it holds the app's data and its passwords.");
  return {};
}

}  // namespace kuvo
