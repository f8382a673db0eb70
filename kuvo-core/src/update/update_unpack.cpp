// Unpacking a fetched archive with tar into a folder of its own, within a bound on what it
// unpacks to, and finding the one folder that holds the programs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kuvo/update.hpp"
#include "kuvo/utf8.hpp"
#include "base/posix.hpp"
#include "update/update_steps.hpp"

namespace kuvo {
namespace fs = std::filesystem;

namespace {

// The lines with which tar ends after a failure; they name no cause. GNU tar's, and
// bsdtar's as macOS has it.
bool is_closing_line(std::string_view line) {
  static constexpr std::array<std::string_view, 4> closings = {
      "Exiting with failure status due to previous errors",
      "Error is not recoverable: exiting now",
      "Error exit delayed from previous errors.",
      "Child returned status ",
  };
  return std::ranges::any_of(closings, [line](std::string_view closing) {
    return line.find(closing) != std::string_view::npos;
  });
}

// What tar said, for a sentence: its first line that is not one of its closing lines,
// which names the cause ("Cannot write: No space left on device", "not in gzip format");
// with none, its last line.
std::string tar_said(std::string_view error_output) {
  for (std::string_view rest = error_output; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = utf8::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && !is_closing_line(line)) return said_line(line);
  }
  return said_line(error_output);
}

// The sentence of a tar run that did not end well, or none.
std::optional<std::string> tar_failure(const std::expected<RunOutput, RunError>& run) {
  if (!run) return "The archive could not be unpacked (" + describe_run_error(run.error()) + ").";
  if (!run->exited_normally || run->code != 0) {
    return "The archive could not be unpacked." + tar_said(run->error_output);
  }
  return std::nullopt;
}

// The archive's descriptor back at its first byte, for tar to read it whole; the sentence
// of a failure otherwise.
std::expected<void, std::string> rewind(int archive) {
  if (::lseek(archive, 0, SEEK_SET) != 0) {
    return std::unexpected("The archive could not be unpacked (" + os_error_text(errno) + ").");
  }
  return {};
}

// Reads the whole archive with tar, its files' bytes going nowhere, and stops tar as soon
// as they pass the bound: an archive that would unpack to more (a bomb, a sparse file of
// many gigabytes) is refused before anything of it is written.
std::expected<void, std::string> check_unpacked_size(const ProgramRunner& runner, int archive) {
  struct stat info {};
  if (::fstat(archive, &info) != 0) {
    return std::unexpected("The archive could not be unpacked (" + os_error_text(errno) + ").");
  }
  const std::uint64_t bound = unpacked_update_bound(static_cast<std::uint64_t>(info.st_size));
  const auto nowhere = posix::open_file("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!nowhere) return std::unexpected("The archive could not be unpacked (" + os_error_text(nowhere.error()) + ").");
  if (auto start = rewind(archive); !start) return start;
  const auto run = runner.run_program("tar", {"-xzOf", "-"}, update_unpack_timeout_seconds, 0,
                                      OutputLimit{.most = bound, .file = nowhere->get()}, archive);
  if (run && run->output_cut) {
    return std::unexpected("The archive would unpack to more than " + std::to_string(bound) +
                           " bytes, more than an update of its size holds, so it was refused before anything "
                           "of it was written, and nothing was changed. " +
                           update_steps::get_the_newest());
  }
  if (auto failed = tar_failure(run)) return std::unexpected(std::move(*failed));
  return {};
}

// The one folder the archive unpacks into. An update archive holds one folder and nothing
// beside it; one that holds more is refused, so no other folder is ever taken for the
// update's. Links are not followed, so an archive cannot point the install at a folder
// elsewhere.
std::expected<fs::path, std::string> unpacked_folder(const fs::path& unpacked) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(unpacked, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  if (entries.size() > 1) {
    return std::unexpected(
        "The archive holds more than one folder or file at its top, where an update holds one folder, so "
        "nothing was changed. " +
        update_steps::get_the_newest());
  }
  std::error_code ignored;
  if (entries.empty() || fs::symlink_status(entries.front(), ignored).type() != fs::file_type::directory) {
    return std::unexpected(std::string("The fetched file has no folder."));
  }
  return entries.front();
}

}  // namespace

std::uint64_t unpacked_update_bound(std::uint64_t archive_size) {
  if (archive_size > largest_unpacked_update / unpacked_update_ratio) return largest_unpacked_update;
  return archive_size * unpacked_update_ratio;
}

namespace update_steps {

UnpackedArchive::~UnpackedArchive() {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

std::expected<std::unique_ptr<UnpackedArchive>, std::string> unpack_update(const ProgramRunner& runner, int archive,
                                                                           const fs::path& folder) {
  if (auto checked = check_unpacked_size(runner, archive); !checked) return std::unexpected(checked.error());
  std::string own = (folder / "unpacked-XXXXXX").string();
  if (::mkdtemp(own.data()) == nullptr) {
    return std::unexpected(visible_text((folder / "unpacked").native()) +
                           " could not be created: " + os_error_text(errno));
  }
  auto unpacked = std::make_unique<UnpackedArchive>(own);
  if (auto start = rewind(archive); !start) return std::unexpected(start.error());
  const auto run = runner.run_program("tar", {"-xzf", "-", "-C", unpacked->folder.string()},
                                      update_unpack_timeout_seconds, 0, OutputLimit{}, archive);
  if (auto failed = tar_failure(run)) return std::unexpected(std::move(*failed));
  auto source = unpacked_folder(unpacked->folder);
  if (!source) return std::unexpected(std::move(source.error()));
  unpacked->source = std::move(*source);
  return unpacked;
}

}  // namespace update_steps
}  // namespace kuvo
