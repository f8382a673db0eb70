#pragma once
// An advisory lock on a folder (not part of the public API). The tray and the commands
// the user types run side by side; whatever reads a file, changes it and writes it back
// (the settings of an app, the recipes folder, the list of shelves) or replaces the
// programs holds the lock of the folder meanwhile, so that no change of one program is
// lost to another's. Readers that only read take no lock: every file is replaced whole.
#include <expected>
#include <filesystem>
#include <optional>

#include "base/posix.hpp"

namespace kuvo {

// Holds the lock of a folder until it goes; ending the program releases it too, so a
// program that crashes never leaves the folder locked.
class FolderLock {
 public:
  explicit FolderLock(posix::UniqueFd folder) : folder_(std::move(folder)) {}

 private:
  posix::UniqueFd folder_;
};

// Takes the lock of a folder or a file that is there, without waiting: none when another
// holder has it. A link is not followed, and opening never waits (a named pipe, say).
// The lock, none, or the system's error number.
std::expected<std::optional<FolderLock>, int> try_lock_entry(const std::filesystem::path& path);

// Makes the folder with its parents when it is missing, each one the user's alone
// (make_private_folders: the folders the Kuvo locks hold what it keeps of the user's),
// then waits until no other holder
// of its lock is left (in this program or another) and takes the lock. The sections it
// guards are short and never wait on the network, so the wait is too, with one exception:
// an app's folder is also held while one of the app's containers is changed, and a run
// may fetch its image first. The lock, or the system's error number.
std::expected<FolderLock, int> lock_folder(const std::filesystem::path& folder);

// The same for a folder that is there, which it does not make: ENOENT when there is none.
std::expected<FolderLock, int> lock_existing_folder(const std::filesystem::path& folder);

}  // namespace kuvo
