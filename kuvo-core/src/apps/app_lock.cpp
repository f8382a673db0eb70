#include "apps/app_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "kuvo/apps.hpp"
#include "kuvo/files.hpp"
#include "kuvo/utf8.hpp"
#include "base/private_entries.hpp"

namespace kuvo {

namespace fs = std::filesystem;

namespace {

// The names the tokens are made beside: a start's pending marker is named after the
// marker it becomes.
constexpr std::string_view marker_name = "running";
constexpr std::string_view backup_name = "backup";
constexpr std::string_view restore_name = "restore";
constexpr std::string_view restore_mark_name = "restoring";
// More than any path a backup folder has.
constexpr std::size_t largest_restore_mark = 64 * 1024;

std::string_view token_base(TokenKind kind) {
  switch (kind) {
    case TokenKind::start:
      return marker_name;
    case TokenKind::backup:
      return backup_name;
    case TokenKind::restore:
      break;
  }
  return restore_name;
}

// Calls fn with the path of every token in the folder whose name is made beside one of
// the bases, as make_temporary_file names its files.
template <typename Fn>
void for_each_token(const fs::path& folder, std::initializer_list<std::string_view> bases, Fn fn) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().native();
    for (const std::string_view base : bases) {
      if (is_temporary_file_of(name, base)) fn(it->path());
    }
  }
}

// Whether the token's process still lives: it holds the token's flock. A token that no
// one holds is removed, and so is a link or another entry of that name, which no command
// made; one that cannot be looked at (no descriptor left) is left as it is.
bool token_lives(const fs::path& token) {
  const auto held = try_lock_entry(token);
  if (held && !*held) return true;
  if (held || held.error() == ELOOP || held.error() == EMLINK) {
    (void)::unlink(token.c_str());
    return false;
  }
  return held.error() != ENOENT;
}

// Takes the lock of the folder "apps" (shared, or alone). With `make`, the folder is made
// when it is missing; without, a missing folder means that no app has a folder, and
// nothing is locked or made. remove --everything deletes the data folder with it under its
// lock: a command that waited meanwhile then holds the lock of a folder that is gone, and
// takes the lock of the one that is there now.
std::expected<std::optional<FolderLock>, int> lock_apps(const fs::path& apps, int how, bool make) {
  for (;;) {
    if (make) {
      if (auto made = make_private_folders(apps); !made) return std::unexpected(made.error());
    }
    auto opened = posix::open_file(apps.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!opened) {
      if (opened.error() != ENOENT) return std::unexpected(opened.error());
      if (!make) return std::optional<FolderLock>();
      continue;
    }
    while (::flock(opened->get(), how) != 0) {
      if (errno != EINTR) return std::unexpected(errno);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(opened->get(), &held) != 0) return std::unexpected(errno);
    if (::stat(apps.c_str(), &named) != 0) {
      if (errno != ENOENT) return std::unexpected(errno);
      if (!make) return std::optional<FolderLock>();
      continue;
    }
    if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) return FolderLock(std::move(*opened));
  }
}

void end_app_in(const fs::path& folder) {
  for_each_token(folder, {marker_name, backup_name, restore_name},
                 [](const fs::path& token) { (void)::unlink(token.c_str()); });
  std::error_code ignored;
  // On the disk at once: a power loss must not bring back an app that was stopped.
  if (fs::remove(folder / marker_name, ignored)) flush_folder(folder);
}

}  // namespace

std::expected<AppLock, int> AppLock::take(const fs::path& data_folder, std::string_view app_id, bool make_folder) {
  auto every = lock_apps(apps_folder(data_folder), LOCK_SH, make_folder);
  if (!every) return std::unexpected(every.error());
  fs::path folder = apps_folder(data_folder) / std::string(app_id);
  std::optional<FolderLock> held;
  // Without a folder "apps" when it was looked at, no app had a folder then.
  if (*every) {
    auto own = make_folder ? lock_folder(folder) : lock_existing_folder(folder);
    if (!own && (make_folder || (own.error() != ENOENT && own.error() != ENOTDIR))) {
      return std::unexpected(own.error());
    }
    if (own) {
      held = std::move(*own);
      // The tokens of commands that ended without removing them (a process killed).
      for_each_token(folder, {marker_name, backup_name, restore_name},
                     [](const fs::path& token) { (void)token_lives(token); });
    }
  }
  return AppLock(std::move(*every), std::move(held), std::move(folder));
}

bool AppLock::marker_present() const {
  struct stat info {};
  return own_ && ::lstat((folder_ / marker_name).c_str(), &info) == 0;
}

bool AppLock::under_way(TokenKind kind) const {
  bool found = false;
  if (!own_) return false;
  for_each_token(folder_, {token_base(kind)}, [&found](const fs::path& token) { found = token_lives(token) || found; });
  return found;
}

std::optional<std::string> AppLock::restore_cut_short() const {
  const fs::path mark = folder_ / restore_mark_name;
  struct stat info {};
  if (!own_ || ::lstat(mark.c_str(), &info) != 0) return std::nullopt;
  auto named = read_small_file(mark, largest_restore_mark, true);
  return named ? std::move(*named) : std::string();
}

std::expected<void, std::string> AppLock::mark_restore(const fs::path& backup) const {
  return write_file_atomically(folder_ / restore_mark_name, backup.native(), S_IRUSR | S_IWUSR);
}

std::expected<void, std::string> AppLock::unmark_restore() const {
  if (::unlink((folder_ / restore_mark_name).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(os_error_text(errno));
  }
  flush_folder(folder_);
  return {};
}

void AppLock::end_app() const {
  if (own_) end_app_in(folder_);
}

std::expected<EveryAppLock, int> EveryAppLock::take(const fs::path& data_folder) {
  auto every = lock_apps(apps_folder(data_folder), LOCK_EX, true);
  if (!every) return std::unexpected(every.error());
  return EveryAppLock(std::move(**every), apps_folder(data_folder));
}

void EveryAppLock::end_app(std::string_view app_id) const { end_app_in(apps_ / std::string(app_id)); }

void EveryAppLock::unmark_restore(std::string_view app_id) const {
  (void)::unlink((apps_ / std::string(app_id) / restore_mark_name).c_str());
}

AppToken::AppToken(fs::path path, fs::path marker, posix::UniqueFd held, dev_t device, ino_t inode)
    : path_(std::move(path)),
      marker_(std::move(marker)),
      held_(std::move(held)),
      device_(device),
      inode_(inode),
      listed_(path_, device, inode) {}

std::expected<AppToken, int> AppToken::make(const AppLock& lock, TokenKind kind) {
  if (!lock.has_folder()) return std::unexpected(ENOENT);
  // Ctrl-C right after the file is made would leave it behind.
  const EndingSignalsHeld held_back;
  auto made = make_temporary_file(lock.folder() / token_base(kind));
  if (!made) return std::unexpected(made.error());
  posix::UniqueFd file(made->fd);
  struct stat info {};
  // A file no one else has seen yet: its flock is free.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(file.get(), &info) != 0) {
    const int error = errno;
    (void)::unlink(made->path.c_str());
    return std::unexpected(error);
  }
  return AppToken(std::move(made->path), lock.folder() / marker_name, std::move(file), info.st_dev, info.st_ino);
}

AppToken::~AppToken() {
  if (!path_.empty() && still_there()) (void)::unlink(path_.c_str());
}

AppToken::AppToken(AppToken&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      marker_(std::move(other.marker_)),
      held_(std::move(other.held_)),
      device_(other.device_),
      inode_(other.inode_),
      listed_(std::move(other.listed_)) {}

bool AppToken::still_there() const {
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) return errno != ENOENT && errno != ENOTDIR;
  return info.st_dev == device_ && info.st_ino == inode_;
}

void AppToken::settle() {
  if (path_.empty()) return;
  if (::rename(path_.c_str(), marker_.c_str()) != 0) return;
  path_.clear();
  listed_ = RemovedAtSignal();
  // On the disk at once: a power loss must not leave a running app without its marker.
  flush_folder(marker_.parent_path());
}

std::expected<void, std::string> check_app_folder(const fs::path& data_folder, std::string_view app_id) {
  return check_private_folders(data_folder, fs::path("apps") / std::string(app_id));
}

std::string lock_refused(const fs::path& folder, int error) {
  return "The lock of " + visible_text(folder.native()) + " could not be taken: " + os_error_text(error) +
         ". Nothing more was changed. Try again.";
}

std::expected<AppLock, std::string> lock_app(const fs::path& data_folder, std::string_view app_id,
                                             bool make_folder) {
  if (auto checked = check_app_folder(data_folder, app_id); !checked) return std::unexpected(checked.error());
  auto lock = AppLock::take(data_folder, app_id, make_folder);
  if (!lock) return std::unexpected(lock_refused(apps_folder(data_folder) / app_id, lock.error()));
  return std::move(*lock);
}

std::expected<EveryAppLock, std::string> lock_every_app(const fs::path& data_folder) {
  if (auto checked = check_private_folders(data_folder, "apps"); !checked) return std::unexpected(checked.error());
  auto lock = EveryAppLock::take(data_folder);
  if (!lock) return std::unexpected(lock_refused(apps_folder(data_folder), lock.error()));
  return std::move(*lock);
}

std::expected<AppToken, std::string> make_start_token(const AppLock& lock, const Recipe& recipe) {
  if (lock.under_way(TokenKind::backup)) {
    return std::unexpected(recipe.name + " is being backed up right now, so it is not started over the data being "
                           "copied. Start it once the backup has ended: kuvo start " + recipe.id);
  }
  if (lock.under_way(TokenKind::restore)) {
    return std::unexpected(recipe.name + " is being restored right now, so it is not started over the data being "
                           "written. Start it once the restore has ended: kuvo start " + recipe.id);
  }
  if (const auto backup = lock.restore_cut_short()) {
    return std::unexpected(recipe.name + " was not fully restored. Run the restore again: kuvo restore " + recipe.id +
                           " " + (backup->empty() ? std::string("<folder>") : *backup));
  }
  auto token = AppToken::make(lock, TokenKind::start);
  if (!token) {
    return std::unexpected(recipe.name + " was not started, since its start could not be noted in " +
                           visible_text(lock.folder().native()) + ": " + os_error_text(token.error()) +
                           ". Try again: kuvo start " + recipe.id);
  }
  return std::move(*token);
}

std::optional<std::string> ended_sentence(const AppLock& lock, const Recipe& recipe, bool installed) {
  if (lock.under_way(TokenKind::restore)) return recipe.name + " was being restored; that is ended.";
  if (!lock.under_way(TokenKind::start)) return std::nullopt;
  return recipe.name + (installed ? " was being started; that is ended." : " was being installed; that is ended.");
}

}  // namespace kuvo
