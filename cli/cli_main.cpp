#include "cli_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kuvo/app_maintenance.hpp"
#include "kuvo/host.hpp"
#include "kuvo/http.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/platform.hpp"
#include "kuvo/recipe_folder.hpp"
#include "kuvo/runner.hpp"

namespace kuvo {

namespace {

// Writes the whole text to standard error; a failure is ignored, there is nowhere else
// to tell it.
void tell(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sleep_for(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace

void prepare_process() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // The lowest free descriptor is taken, which is this one while the lower ones are
    // open; should it be another, move it into place.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
}

int cli_main(int argc, char** argv) {
  std::vector<std::string> command_line;
  for (int i = 1; i < argc; ++i) command_line.emplace_back(argv[i]);

  const std::optional<std::filesystem::path> data_folder = find_data_folder();
  if (!data_folder) {
    tell("kuvo: no home directory was found. Set KUVO_HOME.\n");
    return 1;
  }

  const RecipeList list = load_recipes(*data_folder);
  for (const std::string& problem : list.problems) tell("kuvo: " + problem + "\n");

  const ProgramRunner runner{false};
  Host host{
      .data_folder = *data_folder,
      .recipes = list.recipes,
      .runner = runner,
      .output = std::cout,
      .probe = probe_http,
      .sleep = sleep_for,
      .fill_random = read_random_bytes,
      .open_in_browser = open_address,
      .os_word = std::string(platform::os_word),
      .recipe_marks = &list.marks,
  };
  auto result = run_command(host, command_line);
  std::cout.flush();
  if (!result) tell("kuvo: " + result.error() + "\n");
  // A signal that cut a backup short was held until its sentence was out: it ends the
  // program now, as it would have at once.
  let_held_interruptions_through();
  return result ? 0 : 1;
}

}  // namespace kuvo
