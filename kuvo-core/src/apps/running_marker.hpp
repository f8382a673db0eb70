#pragma once
// The running marker of an app, and how starts, stops and removals that run at the same
// moment (the tray resuming an app while the user removes it in a terminal) leave it
// saying what was done last (not part of the public API). A marker left behind by a start
// that lost to a removal would make the next resume install the removed app again.
//
// A start makes a pending marker of its own as it begins, under the app's lock: an empty
// hidden file beside the marker, named as write_file_atomically names its temporary
// files. A stop or a removal takes the app's lock, deletes the marker and every pending
// one, and changes the app's containers before it lets the lock go. The start makes each
// change of the app's containers, and at the end renames its pending marker to the
// marker, under the app's lock and only while its pending marker is still there: once a
// stop or a removal came, it changes nothing more. The lock is not held while the start
// waits for the app to answer or fetches an image over the REST interface, so a stop
// never waits minutes for a start.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/folder_lock.hpp"

namespace kuvo {

// A stop's or a removal's hold on one app: the app's lock, taken without making the app's
// folder, kept until the hold goes.
class AppHold {
 public:
  AppHold(const std::filesystem::path& data_folder, std::string_view app_id);

  // Deletes the app's running marker and the pending markers of its starts under way, so
  // that none of them leaves a marker. Without a folder of the app there is none.
  void forget_running_marker() const;

 private:
  std::filesystem::path marker_;
  std::expected<FolderLock, int> lock_;
};

// The pending marker of one start; deleted when it goes, unless it became the marker.
class PendingMarker {
 public:
  // Makes the pending marker; the caller holds the app's lock. When none can be made (a
  // folder that cannot be written), the start is not guarded and leaves no marker.
  PendingMarker(const std::filesystem::path& data_folder, std::string_view app_id);
  ~PendingMarker();
  PendingMarker(PendingMarker&& other) noexcept;
  PendingMarker& operator=(PendingMarker&&) = delete;
  PendingMarker(const PendingMarker&) = delete;
  PendingMarker& operator=(const PendingMarker&) = delete;

  // The app's lock, held for one change of the app's containers or its marker.
  struct Held {
    std::optional<FolderLock> lock;  // none when the folder cannot be locked
  };
  // Waits for the app's lock and gives it while the start is still wanted; none when a
  // stop or a removal of the app came since the start began.
  std::optional<Held> hold() const;

  // Under hold()'s lock: the pending marker takes the marker's place in one rename, so a
  // link, a pipe or an old file there is replaced and nothing is written through it.
  // When that fails (a folder in its place), the app has no marker: that costs a resume,
  // never the start.
  void settle();

 private:
  // Whether the pending marker is still there, the very file this start made: its name
  // may have been given again to another start's after a stop took it away.
  bool still_there() const;

  std::filesystem::path marker_;
  std::filesystem::path pending_;  // empty when none was made, or once it is the marker
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace kuvo
