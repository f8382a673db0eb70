// Unpacking a fetched archive with tar into a folder of its own, and finding the folder
// that holds the programs.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kuvo/update.hpp"
#include "kuvo/utf8.hpp"
#include "update/update_steps.hpp"

namespace kuvo::update_steps {
namespace fs = std::filesystem;

namespace {

// The one folder the archive unpacks into. Links are not followed, so an archive cannot
// point the install at a folder elsewhere; with several folders the first by name is taken.
std::optional<fs::path> unpacked_folder(const fs::path& unpacked) {
  std::vector<fs::path> folders;
  std::error_code error;
  for (fs::directory_iterator it(unpacked, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == fs::file_type::directory) folders.push_back(it->path());
  }
  if (folders.empty()) return std::nullopt;
  return *std::min_element(folders.begin(), folders.end());
}

}  // namespace

UnpackedArchive::~UnpackedArchive() {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

std::expected<std::unique_ptr<UnpackedArchive>, std::string> unpack_update(const ProgramRunner& runner,
                                                                           const fs::path& archive) {
  std::string own = (archive.parent_path() / "unpacked-XXXXXX").string();
  if (::mkdtemp(own.data()) == nullptr) {
    return std::unexpected((archive.parent_path() / "unpacked").string() + " could not be created: " +
                           os_error_text(errno));
  }
  auto unpacked = std::make_unique<UnpackedArchive>(own);
  const auto run = runner.run_program("tar", {"-xzf", archive.string(), "-C", unpacked->folder.string()},
                                      update_unpack_timeout_seconds);
  if (!run) {
    return std::unexpected("The archive could not be unpacked (" + describe_run_error(run.error()) + ").");
  }
  if (!run->exited_normally || run->code != 0) {
    return std::unexpected("The archive could not be unpacked." + said_line(run->error_output));
  }
  const std::optional<fs::path> source = unpacked_folder(unpacked->folder);
  if (!source) return std::unexpected(std::string("The fetched file has no folder."));
  unpacked->source = *source;
  return unpacked;
}

}  // namespace kuvo::update_steps
