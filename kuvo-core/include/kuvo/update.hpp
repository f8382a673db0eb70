#pragma once
// The self-update: read the maker's latest-version list, fetch and check the archive
// named there for this platform, and put the new programs in place of the old ones while
// the apps keep running. The command line and the tray share these steps.
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/host.hpp"
#include "kuvo/runner.hpp"

namespace kuvo {

// The largest archive the list may name (100 MiB).
inline constexpr std::uint64_t largest_update_size = 104'857'600;
inline constexpr std::uint64_t update_download_timeout_seconds = 900;
inline constexpr std::uint64_t update_unpack_timeout_seconds = 120;
// The most an archive may unpack to: 20 times its own size (the programs pack about 3 to
// 1, a bomb a thousand to one), and never more than 512 MiB, so that an archive cannot
// fill a disk with little free space either.
inline constexpr std::uint64_t unpacked_update_ratio = 20;
inline constexpr std::uint64_t largest_unpacked_update = 536'870'912;
std::uint64_t unpacked_update_bound(std::uint64_t archive_size);

// One line of the latest-version list: the archive for one platform.
struct UpdateEntry {
  std::string platform;
  std::string version;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string file_name;

  bool operator==(const UpdateEntry&) const = default;
};

struct Version {
  // The dotted numbers before the first "-"; a part that is not a number counts as 0,
  // and a number too large for 64 bits as the largest 64-bit number.
  std::vector<std::uint64_t> numbers;
  // The dotted parts after the first "-", if any.
  std::vector<std::string> pre_release;

  bool operator==(const Version&) const = default;
};

Version parse_version(std::string_view text);
// 1 to 40 bytes, an ASCII digit first, then ASCII letters, digits, "-" and ".".
bool is_version_number(std::string_view text);
bool texts_differ(std::string_view a, std::string_view b);
// Numbers first (a missing number is 0), then: no pre-release parts is newer than some;
// parts compare numerically when both are numbers, a number is lower than a word, words
// compare byte by byte; with every compared part equal, more parts is newer.
std::strong_ordering compare_versions(const Version& a, const Version& b);
// True when `candidate` is newer than `own`.
bool is_newer_version(std::string_view candidate, std::string_view own);

// Reads a latest-version list and gives the first entry for `platform` (newer or not),
// none when the list has no line for it, or the error sentence for a list this program
// cannot read.
std::expected<std::optional<UpdateEntry>, std::string> read_version_list(
    std::string_view text, std::string_view platform);

// KUVO_UPDATE_ADDRESS when it is set, valid UTF-8 and not empty; else the maker's list.
std::string find_update_address();

// The scheme and host of the list address, then "/downloads/" and the file name.
std::string update_download_address(std::string_view list_address, std::string_view file_name);

// The path of the running program, none when the system does not tell it.
std::optional<std::filesystem::path> running_program_path();

// "{} could not be written: {}. Unpack the newest Kuvo from {} over this folder yourself."
std::string tell_download_page(const std::filesystem::path& path, std::string_view error);

// The entry for `platform` when it is newer than this program, none when there is no
// entry or it is not newer, or an error sentence.
std::expected<std::optional<UpdateEntry>, std::string> look_for_update(
    const ProgramRunner& runner, const std::filesystem::path& data_folder,
    std::string_view platform);

// The checked archive of one download, in a folder of its own ("fetch-" and six
// characters, mode 0700) inside the data folder's "update" folder, which is the user's
// alone. That folder stays locked while this lives, so that no cleanup (the tray's, or
// another update's) removes it under the install; when this goes, the folder goes with
// everything in it, so an update keeps no archive once its install has ended. The archive
// stays open: the install unpacks what is read through the descriptor through which it
// was checked.
class FetchedUpdate {
 public:
  struct Hold;
  FetchedUpdate(std::filesystem::path archive, std::unique_ptr<Hold> hold);
  FetchedUpdate(FetchedUpdate&&) noexcept;
  FetchedUpdate& operator=(FetchedUpdate&&) noexcept;
  ~FetchedUpdate();

  const std::filesystem::path& archive() const { return archive_; }
  // The open archive, as it was checked.
  int archive_file() const;

 private:
  std::filesystem::path archive_;
  std::unique_ptr<Hold> hold_;
};

// Fetches the entry's archive into a new folder of its own inside the data folder's
// "update" folder, so that two updates at once never share a file, and checks its size
// and SHA-256. The "update" folder is made the user's alone first, or the update stops
// with the sentence that names the folder another user could change, and its mend (see
// the private update folder in the steps). curl writes the archive to its standard output, into a file this program
// made, and is stopped as soon as it sent more than the entry's size: a server that never
// ends its body fills no disk. A wrong file is deleted with its folder. Before, whatever
// no running update holds is cleared from the "update" folder (the folder of a download
// that was interrupted, say).
std::expected<FetchedUpdate, std::string> download_update(const ProgramRunner& runner,
                                                          const std::filesystem::path& data_folder,
                                                          const UpdateEntry& entry);

// Removes from the data folder's "update" folder everything that no running update uses:
// a fetch folder or a started file whose lock nobody holds (its update or its tray was
// interrupted or has crashed), and whatever else lies there. A folder or file in use is
// left alone; failures are ignored.
void clear_update_leftovers(const std::filesystem::path& data_folder);

// What a put-back did: every kept program is back, or another install has put programs
// of its own in place since (a "kuvo update" typed meanwhile), which were left as they are.
enum class PutBack : std::uint8_t { Done = 0, LeftToAnotherInstall = 1 };

// The programs that an install replaced, and its README, kept beside the new ones under
// hidden names (".kuvo.old-" and six characters) until it is known whether the new
// programs run. Each kept file stays locked while this lives, so that another install or
// a tray that starts clears it as a leftover only once nobody can put it back any more
// (its tray ended or crashed). When this goes without drop() or put_back(), the files
// stay for the next install or tray to clear.
class KeptPrograms {
 public:
  struct Files;
  explicit KeptPrograms(std::unique_ptr<Files> files);
  KeptPrograms(const KeptPrograms&) = delete;
  KeptPrograms& operator=(const KeptPrograms&) = delete;
  ~KeptPrograms();

  // The new programs stay: the kept ones are removed.
  void drop();
  // Under the lock of the program folder, puts every kept file back in place of the new
  // one (one that was not there before is removed), but only where the file in place is
  // still the very one this install wrote (the same device and inode): where another
  // install has replaced it since, that one stays and the kept file goes. The first
  // failure is the sentence of tell_download_page; what could be put back is back.
  std::expected<PutBack, std::string> put_back();

 private:
  std::unique_ptr<Files> files_;
};

// Finishes, under the program folder's lock, an install (or a put-back of kept programs)
// that was cut off between the renames of its programs (killed, or the power gone), so
// that "kuvo" and "kuvo-tray" are of one version again: every install records its renames
// in the folder before the first of them, and the record goes after the last. Then
// removes what installs left there that nobody holds any more: new programs that an
// install which ended half-way wrote beside the old ones, and kept programs whose tray has
// ended or crashed (what a running tray keeps stays). The names of the files put in place
// (none: nothing was cut off), or the sentence of tell_download_page for a rename that
// failed, and then nothing is removed. A folder that cannot be locked is left as it is.
std::expected<std::vector<std::string>, std::string> finish_cut_install(
    const std::filesystem::path& program_folder);

// The same, failures ignored: what could not be finished is left for the next try.
std::vector<std::string> clear_install_leftovers(const std::filesystem::path& program_folder);

// Unpacks the archive into a new folder of its own beside it (removed again at the end)
// and puts "kuvo" and "kuvo-tray" in place of the programs in the folder of
// `program_path` (none: that folder is not known). An archive whose files would unpack to
// more than unpacked_update_bound of its size is refused before anything of it is
// written, and one that holds more than one thing at its top (an update archive holds
// one folder) before any program is replaced. Each new program is written beside the
// old one under a name of its own, proven whole (read back, it has the length and the
// SHA-256 of the unpacked file) and then renamed over it, so the program file is never
// missing or half-written; nothing is replaced unless every program in the archive was
// written beside its old one first. An archive whose "kuvo" or "kuvo-tray" is there but
// is no plain file (a folder, a link) is refused whole. One install at a time puts
// programs in place. The programs and the README replaced are kept (see KeptPrograms).
std::expected<std::shared_ptr<KeptPrograms>, std::string> install_update_keeping(
    const ProgramRunner& runner, const std::filesystem::path& archive,
    const std::optional<std::filesystem::path>& program_path);
// The same for a download: tar reads the archive through the descriptor through which it
// was checked, and it is unpacked inside the download's own folder.
std::expected<std::shared_ptr<KeptPrograms>, std::string> install_update_keeping(
    const ProgramRunner& runner, const FetchedUpdate& fetched,
    const std::optional<std::filesystem::path>& program_path);
// The same, and the programs replaced are removed at once.
std::expected<void, std::string> install_update(
    const ProgramRunner& runner, const std::filesystem::path& archive,
    const std::optional<std::filesystem::path>& program_path);
std::expected<void, std::string> install_update(
    const ProgramRunner& runner, const FetchedUpdate& fetched,
    const std::optional<std::filesystem::path>& program_path);
// The same for the running program.
std::expected<void, std::string> install_update(const ProgramRunner& runner,
                                                const std::filesystem::path& archive);

// The file through which a tray program that an update started says that it runs. The
// tray that starts it makes the file in the data folder's "update" folder ("started-" and
// six characters) and names it to the new program, which writes one line into it once its
// icon is shown and its event loop runs. The file stays locked while this lives, so that
// no cleanup takes it for a leftover; it goes with this.
class StartedFile {
 public:
  struct Held;
  static std::expected<StartedFile, std::string> make(const std::filesystem::path& data_folder);
  explicit StartedFile(std::unique_ptr<Held> held);
  StartedFile(StartedFile&&) noexcept;
  StartedFile& operator=(StartedFile&&) noexcept;
  ~StartedFile();

  const std::filesystem::path& path() const;
  // Whether the new program has written its line; false once removed.
  bool said() const;
  // The file goes now, rather than with this.
  void remove();

 private:
  std::unique_ptr<Held> held_;
};

// Writes the line into the file that the tray which started this program named: only an
// empty plain file that is there, as the waiting tray made it (when it has gone, that
// tray has given up). Whether the line was written.
bool say_started(const std::filesystem::path& file);

// The command "update" and "update look"; `args` is the command line with the command
// word first. `platform` picks the list's entry and `program_path` the programs that are
// replaced. An update of those programs that was cut off half-way is finished first (see
// finish_cut_install), with a line that says so.
std::expected<void, std::string> update_command(
    Host& host, std::span<const std::string> args, std::string_view platform,
    const std::optional<std::filesystem::path>& program_path);
// The same for this build's platform and the running program.
std::expected<void, std::string> update_command(Host& host, std::span<const std::string> args);

}  // namespace kuvo
