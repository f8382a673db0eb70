#pragma once
// What the steps of the self-update share (not part of the public API): the list's
// archive names, reading a file through its hash, the unpack and the sentences that send
// the user to the download page.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/runner.hpp"
#include "kuvo/sha256.hpp"

namespace kuvo::update_steps {

inline constexpr std::string_view cannot_read_list =
    "The list of versions on the website is not one this Kuvo can read.";

// A file name the list may give an archive: 1 to 120 ASCII letters, digits, ".", "_" and
// "-", not starting with "." or "-", so that it stays a name inside its folder.
bool is_archive_file_name(std::string_view name);

// "Get the newest Kuvo from {}" with the download page.
std::string get_the_newest();

// The data folder's "update" folder (by its real path), made when it is missing, and the
// user's alone: mode 0700, and the data folder writable by the user alone. Every folder
// above belongs to the user or the system, and others cannot write in it unless its
// sticky bit keeps them from what is not theirs, so that no other user of the computer
// can put anything in the place of what is fetched and unpacked there. Otherwise the
// sentence that names the folder and the mend; nothing is changed above the data folder.
std::expected<std::filesystem::path, std::string> private_update_folder(const std::filesystem::path& data_folder);

// Reads the rest of `fd` into `hash`; the number of bytes, or the errno value of a read
// that failed. With `copy_to`, every byte is written there too (a failed write gives its
// errno value as well).
std::expected<std::uint64_t, int> hash_rest(int fd, Sha256& hash, int copy_to = -1);

// One rename of a set that puts programs in place: a hidden file of the program folder
// over a program (or the README).
struct RecordedRename {
  std::filesystem::path from;
  std::filesystem::path to;
};

// Records the set in the program folder (written whole and flushed), in place of any
// earlier record, before the first of its renames is made; the sentence of
// tell_download_page when it cannot be. The caller holds the folder's lock.
std::expected<void, std::string> record_renames(const std::filesystem::path& folder,
                                                std::span<const RecordedRename> renames);
// Removes the record once its last rename is made.
void drop_record(const std::filesystem::path& folder);
// Makes the renames of a record that a program left when it was cut off between two of
// them (those whose file is still there), then removes the record: the names put in
// place, or the sentence of tell_download_page for a rename that failed (the record stays
// for the next try). The caller holds the folder's lock.
std::expected<std::vector<std::string>, std::string> finish_recorded_renames(const std::filesystem::path& folder);

// An archive unpacked into a folder of its own beside it, so that another install at the
// same time never unpacks over the files this one copies; the folder goes with this.
struct UnpackedArchive {
  std::filesystem::path folder;
  // The one folder inside it that holds the programs.
  std::filesystem::path source;
  explicit UnpackedArchive(std::filesystem::path made) : folder(std::move(made)) {}
  UnpackedArchive(const UnpackedArchive&) = delete;
  UnpackedArchive& operator=(const UnpackedArchive&) = delete;
  ~UnpackedArchive();
};

// Unpacks the archive that `archive` reads (tar reads it from its standard input, so it
// unpacks exactly the bytes read through that descriptor, whatever happened to the file's
// name) into a new folder inside `folder`, and finds the folder it unpacks into; or the
// sentence of why it could not be.
std::expected<std::unique_ptr<UnpackedArchive>, std::string> unpack_update(const ProgramRunner& runner, int archive,
                                                                           const std::filesystem::path& folder);

}  // namespace kuvo::update_steps
