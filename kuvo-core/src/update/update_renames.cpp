// The record of the renames that put one install's programs in place, or put the kept
// ones back: written whole before the first of them and removed after the last. An
// install cut off between two of them (killed, or the power gone) leaves "kuvo" of one
// version and "kuvo-tray" of another; whoever next takes the program folder's lock finds
// the record and makes the renames that are left, so the two are of one version again.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "kuvo/files.hpp"
#include "kuvo/update.hpp"
#include "update/update_steps.hpp"

namespace kuvo::update_steps {
namespace fs = std::filesystem;

namespace {

// The record, beside the programs.
constexpr std::string_view record_name = ".kuvo.renames";
// A record holds a few lines; anything larger is no record of this program's.
constexpr std::size_t largest_record = 4096;

bool is_program_name(std::string_view name) {
  return name == "kuvo" || name == "kuvo-tray" || name == "README.txt";
}

// One line of a record: "<from>\t<to>", the hidden name of a file in the folder and the
// name of a program (or the README) that it takes the place of.
std::optional<RecordedRename> read_line(const fs::path& folder, std::string_view line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const std::string_view from = line.substr(0, tab);
  const std::string_view to = line.substr(tab + 1);
  if (!is_program_name(to) || from.size() < 2 || !from.starts_with('.') || from.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return RecordedRename{folder / from, folder / to};
}

// The renames of the record in the folder, in order; none when there is no record, or it
// is not one this program wrote (it is then ignored as a whole).
std::vector<RecordedRename> read_record(const fs::path& folder) {
  const auto text = read_small_file(folder / record_name, largest_record, true);
  if (!text) return {};
  std::vector<RecordedRename> renames;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return {};
    const auto rename = read_line(folder, rest.substr(0, end));
    if (!rename) return {};
    renames.push_back(*rename);
    rest.remove_prefix(end + 1);
  }
  return renames;
}

}  // namespace

std::expected<void, std::string> record_renames(const fs::path& folder, std::span<const RecordedRename> renames) {
  std::string text;
  for (const RecordedRename& rename : renames) {
    text += rename.from.filename().native() + "\t" + rename.to.filename().native() + "\n";
  }
  const fs::path record = folder / record_name;
  if (auto written = write_file_atomically(record, text, 0600); !written) {
    return std::unexpected(tell_download_page(record, written.error()));
  }
  return {};
}

void drop_record(const fs::path& folder) {
  if (::unlink((folder / record_name).c_str()) == 0) flush_folder(folder);
}

std::expected<std::vector<std::string>, std::string> finish_recorded_renames(const fs::path& folder) {
  std::vector<std::string> placed;
  const std::vector<RecordedRename> renames = read_record(folder);
  for (const RecordedRename& rename : renames) {
    // One whose file is no longer there was made before the cut.
    struct stat info {};
    if (::lstat(rename.from.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::rename(rename.from.c_str(), rename.to.c_str()) != 0) {
      return std::unexpected(tell_download_page(rename.to, os_error_text(errno)));
    }
    placed.push_back(rename.to.filename().native());
  }
  if (!placed.empty()) flush_folder(folder);
  drop_record(folder);
  // A record that was being written when the program ended.
  remove_stale_temporary_files(folder / record_name);
  return placed;
}

}  // namespace kuvo::update_steps
