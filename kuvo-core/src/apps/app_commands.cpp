#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "kuvo/app_commands.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/runtime.hpp"
#include "kuvo/start.hpp"
#include "kuvo/utf8.hpp"
#include "apps/app_lock.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "runtime/start_with_token.hpp"

namespace kuvo {

namespace {

// A container in one of these states has nothing to stop.
bool is_stopped_state(std::string_view state) {
  return state == "exited" || state == "created" || state == "stopped";
}

// The app's containers that exist and are not stopped, in start order.
std::vector<std::string> running_containers(const Recipe& recipe, const ContainerList& containers) {
  std::vector<std::string> running;
  for (std::string& name : app_container_names(recipe)) {
    const auto found = containers.find(name);
    if (found != containers.end() && !is_stopped_state(found->second.state)) running.push_back(std::move(name));
  }
  return running;
}

CommandResult stop_containers(const Host& host, const RuntimeKind& runtime,
                              const std::vector<std::string>& names) {
  const std::string program(runtime.program);
  for (const std::string& name : names) {
    if (auto stopped = run_runtime_command(host.runner, program, runtime_args::stop(name)); !stopped) {
      return stopped;
    }
  }
  return {};
}

CommandResult stop_one_app(Host& host, std::span<const std::string> command_line) {
  const auto app = app_argument(host, command_line);
  if (!app) return std::unexpected(app.error());
  const Recipe& recipe = **app;
  // Under the app's lock from the listing on: a start at the same moment has either made
  // its changes before (the listing shows them and they are stopped) or makes none after.
  const auto lock = lock_app(host.data_folder, recipe.id, false);
  if (!lock) return std::unexpected(lock.error());
  const auto runtime = find_runtime(host.runner);
  if (!runtime) return std::unexpected(runtime.error());
  // The stop stays wanted even when a container then refuses to stop, so the marker and
  // every token go first, whatever the listing shows; a marker that is not there is what
  // was wanted anyway.
  bool installed = false;
  for (const std::string& name : app_container_names(recipe)) {
    installed = installed || runtime->containers.contains(name);
  }
  const std::optional<std::string> ended = ended_sentence(*lock, recipe, installed);
  lock->end_app();

  const std::vector<std::string> running = running_containers(recipe, runtime->containers);
  if (running.empty()) {
    if (ended) {
      write_line(host.output, *ended);
      return {};
    }
    if (!installed) return std::unexpected(recipe.name + " is not installed.");
    write_line(host.output, recipe.name + " is already stopped.");
    return {};
  }
  if (auto stopped = stop_containers(host, runtime->kind, running); !stopped) return stopped;
  write_line(host.output, recipe.name + " is stopped.");
  return {};
}

CommandResult stop_every_app(Host& host) {
  // Every app's lock at once, on one descriptor however many apps there are, as a stop of
  // one app holds its own: no start changes a container meanwhile.
  const auto lock = lock_every_app(host.data_folder);
  if (!lock) return std::unexpected(lock.error());
  for (const Recipe& recipe : host.recipes) lock->end_app(recipe.id);
  const auto runtime = look_for_runtime(host.runner);
  if (!runtime) {
    // A runtime that this program could not ask may well run apps.
    if (const int refused = refused_error(runtime.error()); refused != 0) {
      return std::unexpected("No app was stopped: the system refuses this program the open files or the process "
                             "that asking the container runtime takes (" +
                             os_error_text(refused) + "). Raise the limit of open files (ulimit -n) or close other "
                             "programs, then try again: kuvo stop --all");
    }
    write_line(host.output, "No container runtime answers, so no app is running.");
    return {};
  }
  std::vector<std::string> stopped_apps;
  for (const Recipe& recipe : host.recipes) {
    const std::vector<std::string> running = running_containers(recipe, runtime->containers);
    if (running.empty()) continue;
    if (auto stopped = stop_containers(host, runtime->kind, running); !stopped) return stopped;
    stopped_apps.push_back(recipe.name);
  }
  if (stopped_apps.empty()) {
    write_line(host.output, "No app was running.");
  } else {
    write_line(host.output, "Stopped: " + joined(stopped_apps, ", ") + ". Their data stays.");
  }
  return {};
}

// Under the app's lock, right before the app is resumed: the token of its start while
// its marker is still there, none when a stop or a removal came since resume looked.
std::expected<std::optional<AppToken>, std::string> claim_resume(const Host& host, const Recipe& recipe) {
  const auto lock = lock_app(host.data_folder, recipe.id, false);
  if (!lock) return std::unexpected(lock.error());
  if (!lock->marker_present()) return std::optional<AppToken>();
  auto token = make_start_token(*lock, recipe);
  if (!token) return std::unexpected(token.error());
  return std::optional<AppToken>(std::move(*token));
}

}  // namespace

CommandResult start_command(Host& host, std::span<const std::string> command_line) {
  const auto app = app_argument(host, command_line);
  if (!app) return std::unexpected(app.error());
  // The token comes first: a stop given after this start, even while the runtime is
  // still being asked, ends it.
  auto token = make_token_of_start(host, **app);
  if (!token) return std::unexpected(token.error());
  const auto runtime = prepare_runtime(host);
  if (!runtime) return std::unexpected(runtime.error());
  auto started = start_app_with_uses(host, *runtime, **app, std::move(*token), ListedAfterToken::yes);
  if (!started) return std::unexpected(std::move(started.error().sentence));
  return {};
}

CommandResult open_app(Host& host, std::span<const std::string> command_line) {
  const auto app = app_argument(host, command_line);
  if (!app) return std::unexpected(app.error());
  const Recipe& recipe = **app;
  const auto ready = ready_app(host, recipe);
  if (!ready) return std::unexpected(ready.error());
  const std::string address = app_address(ready->port, recipe.open_path);
  if (auto opened = host.open_in_browser(address); !opened) {
    return std::unexpected(address + " could not be opened in the browser: " + opened.error());
  }
  write_line(host.output, "Opened " + address);
  return {};
}

CommandResult stop_app(Host& host, std::span<const std::string> command_line) {
  if (command_line.size() >= 2 && command_line[1] == "--all") return stop_every_app(host);
  return stop_one_app(host, command_line);
}

CommandResult resume_apps(Host& host, std::span<const std::string>) {
  std::vector<const Recipe*> left_running;
  std::span<const Recipe> remaining = host.recipes;
  while (const Recipe* recipe = next_app_left_running(remaining, host.data_folder)) {
    left_running.push_back(recipe);
  }
  if (left_running.empty()) {
    write_line(host.output, "No app was left running, so there is nothing to bring back.");
    return {};
  }
  const auto runtime = prepare_runtime(host);
  if (!runtime) return std::unexpected(runtime.error());

  // The apps not brought back, and why: the sentence names them, then says why for each,
  // the first on its first line (all the tray's note shows).
  std::vector<std::string> not_back;
  std::vector<std::string> reasons;
  for (const Recipe* recipe : left_running) {
    if (read_app_state(host, *recipe, runtime->containers).kind == AppState::Kind::Ready) continue;
    auto claimed = claim_resume(host, *recipe);
    if (claimed && !*claimed) continue;  // stopped or removed meanwhile: left alone
    if (!claimed) {
      not_back.push_back(recipe->name);
      reasons.push_back(claimed.error());
      continue;
    }
    if (auto started = start_app_with_uses(host, *runtime, *recipe, std::move(**claimed)); !started) {
      if (started.error().overtaken) {
        write_line(host.output, started.error().sentence);
      } else {
        not_back.push_back(recipe->name);
        reasons.push_back(started.error().sentence);
      }
    }
  }
  if (!not_back.empty()) {
    return std::unexpected("Not brought back: " + joined(not_back, ", ") + ". " + joined(reasons, "\n"));
  }
  return {};
}

}  // namespace kuvo
