#pragma once
// The files of a backup folder, as backup writes them and restore reads them (not part of
// the public API).
//
// A backup folder holds "<volume>.tar" for each data volume of the app that existed when
// the backup was made, "settings.env" (a copy of the app's settings file, when it had
// one) and, written last, "volumes.txt": the volumes it holds a copy of, one a line. A
// backup is built in a hidden folder beside its place and renamed into place once every
// file and the folder itself are on the disk, so that a folder of that name is whole.
// Backups of older builds have no list; they are whole when no copy of theirs was cut off.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/posix.hpp"

namespace kuvo {

inline constexpr std::string_view saved_settings_name = "settings.env";
inline constexpr std::string_view volume_list_name = "volumes.txt";

// "<volume>.tar" in the folder.
std::filesystem::path volume_file(const std::filesystem::path& folder, const std::string& volume);

// Whether the name is that of the hidden folder a backup of the app is built in: "." +
// "<id>-<stamp>" + ".tmp-" and six characters.
bool is_backup_in_the_making(std::string_view name, std::string_view app_id);

// Opens a file without waiting (a named pipe is refused, not waited on) and checks through
// the descriptor that it is a regular file; `flags` may add O_NOFOLLOW. The descriptor, or
// the system's error number: EINVAL for anything but a regular file.
std::expected<posix::UniqueFd, int> open_regular_file(const std::filesystem::path& path, int flags);

// The bytes of an open settings file, or the system's error number: EFBIG for one larger
// than largest_settings_file.
std::expected<std::string, int> read_settings_bytes(int fd);

}  // namespace kuvo
