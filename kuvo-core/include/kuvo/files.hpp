#pragma once
// Whole-file reads and writes of the data folder's small text files (recipes, origin
// files, settings files, the list of shelves). A file is either read whole and as valid
// UTF-8, or not at all; a file is replaced whole, never left half-written.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kuvo {

// Writes `text` to `path` so that anyone reading `path` sees either its old content or
// the whole new text, never a part: the text goes into a new file in the same folder,
// is flushed to the disk, and then takes the place of `path` in one rename. The new file
// gets exactly the permissions `mode` (not reduced by the process's umask).
// On failure (full disk, missing folder, `path` a folder...) the old file is left as it
// was, the temporary file is removed, and the error is the system's text for the failed
// call, as os_error_text gives it. The folder must exist.
// The temporary file is named "." + the file name + ".tmp-" and six characters, so it is
// hidden and never ends in the target's extension.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view text, mode_t mode);

// A file that make_temporary_file made: its path, and a descriptor of it open for reading
// and writing (closed on exec), which the caller closes.
struct MadeFile {
  std::filesystem::path path;
  int fd = -1;
};

// A new empty file beside `path`, readable and writable by its owner only, named as
// write_file_atomically names its temporary files, for a writer that fills the file some
// other way and then renames it over `path`. No other call gets the same name, and the
// file is made anew (never an earlier file or a link of that name). The file and its
// descriptor, or the system's error number.
std::expected<MadeFile, int> make_temporary_file(const std::filesystem::path& path);

// Whether `name` is that of a temporary file made beside a file named `base`: "." + base +
// ".tmp-" and six characters.
bool is_temporary_file_of(std::string_view name, std::string_view base);

// Removes the temporary files of `path` that write_file_atomically leaves behind when a
// program ends between writing one and renaming it (they may hold a secret). Only for a
// caller that holds the lock every writer of `path` takes: otherwise the file a running
// writer is filling would go too. Files that cannot be removed stay.
void remove_stale_temporary_files(const std::filesystem::path& path);

// Writes all of `text` to the descriptor, in chunks that every system accepts, going on
// after an interrupted or partial write. The system's error number, or 0.
int write_all(int fd, std::string_view text);

// Flushes the folder itself to the disk, so that a rename into it lasts across a crash. A
// folder that cannot be flushed (some file systems refuse) is left as it is: the file is
// in place already.
void flush_folder(const std::filesystem::path& folder);

// The whole content of `path` (links followed), which must be valid UTF-8, or the system's
// error number: EILSEQ for a text that is not UTF-8, EISDIR for a folder, EFBIG for a file
// that grows beyond `max_bytes` while it is read, and, with `regular_only`, EINVAL for
// anything but a regular file. The file is opened without waiting: a named pipe without a
// writer reads as empty (or, with `regular_only`, is not read at all).
std::expected<std::string, int> read_small_file(const std::filesystem::path& path,
                                                std::size_t max_bytes, bool regular_only = false);

// The whole content of `path` (links followed), which must be valid UTF-8. Errors are the
// system's text for the failed call; a file that is not UTF-8 gives the text of EILSEQ,
// a folder that of EISDIR, and a file that grows beyond `max_bytes` while it is read
// that of EFBIG. A named pipe is not waited on: without a writer it reads as empty.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes);

}  // namespace kuvo
