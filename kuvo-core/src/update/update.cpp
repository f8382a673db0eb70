// The command "update" and "update look", and what the steps share about the running
// program.
#include <algorithm>
#include <cstring>
#include <ostream>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "kuvo/addresses.hpp"
#include "kuvo/output.hpp"
#include "kuvo/platform.hpp"
#include "kuvo/update.hpp"
#include "kuvo/version.hpp"
#include "kuvo/utf8.hpp"

namespace kuvo {
namespace fs = std::filesystem;

// The path of the running program's own file, or nullopt on any failure. On Apple platforms it is
// asked for and resolved to its real file. Elsewhere it is read from /proc/self/exe, and only an
// absolute path is taken.
std::optional<fs::path> running_program_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // The first call, with no buffer, only learns how many bytes the path needs.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  // The reported size may count the terminating NUL, so the string is cut at the first NUL.
  buffer.resize(std::strlen(buffer.c_str()));
  // The real file, not a link to it: the new program must take the real file's place.
  std::error_code error;
  const fs::path real = fs::canonical(buffer, error);
  if (error || real.empty()) return std::nullopt;
  return real;
#else
  std::error_code error;
  // /proc/self/exe is a link whose target is the running program's file. A relative target is
  // refused, since it could not be placed in a folder.
  const fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error || path.empty() || !path.is_absolute()) return std::nullopt;
  return path;
#endif
}

// The sentence given when a file in the program's folder could not be put in place. It sends the
// user to unpack the download by hand.
std::string tell_download_page(const fs::path& path, std::string_view error) {
  return visible_text(path.native()) + " could not be written: " + std::string(error) +
         ". Unpack the newest Kuvo from " + std::string(addresses::download_page) +
         " over this folder yourself.";
}

std::expected<void, std::string> update_command(Host& host, std::span<const std::string> args,
                                                std::string_view platform,
                                                const std::optional<fs::path>& program_path) {
  // Only a second word of exactly "look" is accepted, and any other second word gets the usage
  // line. Words after "look" are not looked at.
  const bool look_only = args.size() >= 2 && args[1] == "look";
  if (args.size() >= 2 && !look_only) {
    return std::unexpected(std::string("Usage: kuvo update, or: kuvo update look"));
  }
  // An install that was cut off is finished before anything is fetched, and only when the
  // program's folder is known.
  if (program_path && program_path->has_parent_path()) {
    const auto finished = finish_cut_install(program_path->parent_path());
    if (!finished) return std::unexpected(finished.error());
    // A finished README alone is not reported. Only a finished program means kuvo and kuvo-tray
    // were of two versions.
    if (std::ranges::any_of(*finished, [](const std::string& name) { return name != "README.txt"; })) {
      write_line(host.output,
                 "An update that was cut off half-way is finished: kuvo and kuvo-tray are of one version again.");
    }
  }
  const std::string own(version);
  const auto found = look_for_update(host.runner, host.data_folder, platform);
  if (!found) return std::unexpected(found.error());
  // An empty result means no newer version is listed.
  if (!*found) {
    write_line(host.output, "This Kuvo is version " + own + ", the newest.");
    return {};
  }
  const UpdateEntry& entry = **found;
  write_line(host.output, "Version " + entry.version + " is out. This Kuvo is version " + own + ".");
  if (look_only) {
    write_line(host.output,
               "\"kuvo update\" fetches it and puts it in place. The apps keep running.");
    return {};
  }
  {
    // The fetched archive goes once its install has ended, whatever the outcome.
    const auto fetched = download_update(host.runner, host.data_folder, entry);
    if (!fetched) return std::unexpected(fetched.error());
    write_line(host.output, "Fetched and checked: size and SHA-256 are the ones the website names.");
    // Ending the block drops the fetched update and its folder before the closing sentence is
    // written, whether the install succeeded or not.
    const auto installed = install_update(host.runner, *fetched, program_path);
    if (!installed) return std::unexpected(installed.error());
  }
  // The tray note is added only when os_word is "macos".
  const std::string suffix =
      texts_differ(host.os_word, "macos")
          ? std::string()
          : std::string(" A menu in the menu bar is the old version until it is quit and started "
                        "again.");
  write_line(host.output, "The Kuvo is now version " + entry.version + ". The apps kept running." +
                              suffix);
  return {};
}

// The other overload takes the platform and program path as arguments; this one fills them from
// the running program.
std::expected<void, std::string> update_command(Host& host, std::span<const std::string> args) {
  return update_command(host, args, platform::update_platform, running_program_path());
}

}  // namespace kuvo
