#pragma once
// One lock and one token per app (not part of the public API): how starts, stops,
// removals, backups and resumes that run at the same moment (the tray resuming an app at
// login while the user types commands in a terminal) leave each app as the last command
// given says, and its running marker saying so.
//
// The lock. Whoever changes an app's containers, its networks, its running marker or its
// tokens holds the app's lock: the lock of the folder "apps", shared, and then the lock
// of the app's own folder. A command that ends every app (stop --all, remove
// --everything) takes the lock of "apps" alone, and alone: it then holds every app's
// lock with one open descriptor, however many apps there are. The lock is held for short
// steps only, each a fresh read of what the step depends on (the container listing, the
// networks, the token, the marker) and the change made on it. Waiting for an app to
// answer, fetching an image and copying volumes run without it: a stop never waits for
// them.
//
// The tokens. A command that acts over time leaves a token in the app's folder, under
// the lock, as it begins: a start leaves a pending marker (a hidden empty file named as
// write_file_atomically names its temporary files), a backup a backup token, a restore a
// restore token. A stop or a removal deletes every token and the marker under the lock.
// Before each later change, and at its end, the command takes the lock again and goes on
// only while its token is still there; a wait that finds its token gone ends there. A
// start's token takes the marker's place in one rename once every container of the app
// runs and answers. A start does not begin while a backup's or a restore's token is
// there: it would run the app over the volumes being copied or written.
//
// The restore mark. A restore leaves the file "restoring" in the app's folder, naming the
// backup folder, before it writes any volume, and deletes it once the volumes and the
// settings are back and on the disk. A restore that was killed (or cut off by a power
// loss) leaves it behind, so that no start makes new secrets over half the data: starts
// are refused until a restore has ended whole.
//
// A token lives as long as its command: the process that made it holds an flock on it,
// and whoever takes the app's lock removes the tokens that nobody holds (of a process
// that was killed). SIGINT, SIGTERM and SIGHUP remove the process's own tokens before it
// ends.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kuvo/recipe.hpp"
#include "base/folder_lock.hpp"
#include "base/posix.hpp"
#include "base/removed_at_signal.hpp"

namespace kuvo {

// The commands that leave a token while they act over time.
enum class TokenKind { start, backup, restore };

// One app's lock, held until it goes.
class AppLock {
 public:
  // Waits for the app's lock. With make_folder the app's folder is made first (with the
  // data folder and "apps", each new one the user's alone); without, nothing is made, and
  // an app that has no folder is held by the lock of "apps" alone (by none when there is
  // no folder "apps" either): it has no marker and no token, and a start makes its folder
  // under that lock. Tokens that nobody holds any more are removed. The lock, or the
  // system's error number.
  static std::expected<AppLock, int> take(const std::filesystem::path& data_folder, std::string_view app_id,
                                          bool make_folder);

  const std::filesystem::path& folder() const { return folder_; }
  // Whether the app has a folder (always, when it was made).
  bool has_folder() const { return own_.has_value(); }
  // Whether the running marker is there, whatever kind of entry it is.
  bool marker_present() const;
  // Whether a start, a backup or a restore of the app is under way: a token of that kind
  // that its process holds.
  bool under_way(TokenKind kind) const;
  // Deletes the running marker and every token: the starts, the backup and the restore
  // under way change nothing more. Without a folder there is none.
  void end_app() const;

  // When a restore of the app began and did not end whole: the backup folder its mark
  // names (empty when the mark cannot be read). None without a mark.
  std::optional<std::string> restore_cut_short() const;
  // Leaves the restore mark naming the backup folder, on the disk before it returns, or
  // deletes it (and flushes the folder). The system's error text on failure.
  std::expected<void, std::string> mark_restore(const std::filesystem::path& backup) const;
  std::expected<void, std::string> unmark_restore() const;

 private:
  AppLock(std::optional<FolderLock> every, std::optional<FolderLock> own, std::filesystem::path folder)
      : every_(std::move(every)), own_(std::move(own)), folder_(std::move(folder)) {}

  std::optional<FolderLock> every_;
  std::optional<FolderLock> own_;
  std::filesystem::path folder_;
};

// Every app's lock at once, held until it goes: no other command changes any app
// meanwhile.
class EveryAppLock {
 public:
  // Makes the folder "apps" (the user's alone) when it is missing. The lock, or the
  // system's error number.
  static std::expected<EveryAppLock, int> take(const std::filesystem::path& data_folder);

  // AppLock::end_app for one app.
  void end_app(std::string_view app_id) const;
  // Deletes the app's restore mark, once the data it guards is gone.
  void unmark_restore(std::string_view app_id) const;

 private:
  EveryAppLock(FolderLock every, std::filesystem::path apps) : every_(std::move(every)), apps_(std::move(apps)) {}

  FolderLock every_;
  std::filesystem::path apps_;
};

// A token of this process in one app's folder; deleted when it goes, unless it became
// the running marker.
class AppToken {
 public:
  // Makes the token under the app's lock, which was taken with a folder. The token, or
  // the system's error number.
  static std::expected<AppToken, int> make(const AppLock& lock, TokenKind kind);
  ~AppToken();
  AppToken(AppToken&& other) noexcept;
  AppToken& operator=(AppToken&&) = delete;
  AppToken(const AppToken&) = delete;
  AppToken& operator=(const AppToken&) = delete;

  // Whether the token is still there, the very file this command made (a stop or a
  // removal took it away otherwise). A look at the folder, without the lock.
  bool still_there() const;

  // A start's token, under the app's lock: takes the marker's place in one rename, so a
  // link, a pipe or an old file there is replaced and nothing is written through it. When
  // that fails (a folder in its place), the app has no marker: that costs a resume, never
  // the start.
  void settle();

 private:
  AppToken(std::filesystem::path path, std::filesystem::path marker, posix::UniqueFd held, dev_t device,
           ino_t inode);

  std::filesystem::path path_;  // empty once it is the marker
  std::filesystem::path marker_;
  posix::UniqueFd held_;  // holds the token's flock while the command lives
  dev_t device_ = 0;
  ino_t inode_ = 0;
  RemovedAtSignal listed_;
};

// The app's folder and the folders above it as a command may use them (check_private_folders):
// the sentence that refuses one that is not the user's alone. lock_app checks them; a
// command that takes AppLock itself checks them first.
std::expected<void, std::string> check_app_folder(const std::filesystem::path& data_folder, std::string_view app_id);

// The sentence for a lock that could not be taken, with the system's words.
std::string lock_refused(const std::filesystem::path& folder, int error);

// AppLock::take and EveryAppLock::take for a command, after the folders are checked: the
// lock, or the sentence that ends the command when it cannot be taken.
std::expected<AppLock, std::string> lock_app(const std::filesystem::path& data_folder, std::string_view app_id,
                                             bool make_folder);
std::expected<EveryAppLock, std::string> lock_every_app(const std::filesystem::path& data_folder);

// Under the app's lock, the token of a start that begins: refused, with the sentence that
// says so, while a backup or a restore of the app is under way, and after a restore that
// did not end whole.
std::expected<AppToken, std::string> make_start_token(const AppLock& lock, const Recipe& recipe);

// What a stop or a removal says when it ends what is under way and has nothing of the
// app's to stop or remove: the install under way (no container yet), the start, or the
// restore; none when nothing is under way. Asked under the app's lock before the tokens go.
std::optional<std::string> ended_sentence(const AppLock& lock, const Recipe& recipe, bool installed);

}  // namespace kuvo
