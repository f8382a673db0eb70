// The last log lines of an app or of one of its helpers.
#include <string>
#include <vector>

#include "kuvo/app_maintenance.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/runtime.hpp"
#include "kuvo/utf8.hpp"

namespace kuvo {

namespace {

// Joins each helper's service name with the separator, adding none before the first or after the
// last, so a recipe without helpers gives an empty string and two helpers "db" and "cache" with "
// | " give "db | cache".
std::string helper_names(const Recipe& recipe, std::string_view separator) {
  std::string out;
  for (const RecipeService& helper : recipe.helpers) {
    if (!out.empty()) out += separator;
    out += helper.service_name;
  }
  return out;
}

}  // namespace

CommandResult show_logs(Host& host, std::span<const std::string> command_line) {
  auto app = app_argument(host, command_line);
  if (!app) return std::unexpected(std::move(app.error()));
  const Recipe& recipe = **app;

  std::string container = recipe.app.container_name;
  // A third word on the command line names a helper, and any further words are not looked at.
  const bool helper_named = command_line.size() >= 3;
  if (helper_named) {
    const std::string& wanted = command_line[2];
    if (recipe.helpers.empty()) {
      return std::unexpected(recipe.name + " has no helpers. Its logs: kuvo logs " + recipe.id);
    }
    const RecipeService* found = nullptr;
    for (const RecipeService& helper : recipe.helpers) {
      if (helper.service_name == wanted) {
        found = &helper;
        break;
      }
    }
    if (found == nullptr) {
      return std::unexpected(recipe.name + " has no helper \"" + visible_text(wanted) +
                             "\". It has: " + helper_names(recipe, ", ") + ".");
    }
    container = found->container_name;
  }

  auto choice = find_runtime(host.runner);
  if (!choice) return std::unexpected(std::move(choice.error()));
  // Whether something is installed is judged only by the runtime's container list, so a helper
  // whose container is gone gets the same message as a missing app.
  if (!choice->containers.contains(container)) return std::unexpected(recipe.name + " is not installed.");

  auto status = host.runner.run_program_attached(std::string(choice->kind.program), runtime_args::logs(container), {},
                                                 AttachMode::Shown);
  // A run error, an abnormal exit and a nonzero exit code all end in this one message.
  if (!status || !status->exited_normally || status->code != 0) {
    return std::unexpected("The logs of " + recipe.name + " could not be read.");
  }

  // The hint about helpers is printed only after the app's own logs, and only when the app has
  // helpers to name.
  if (!helper_named && !recipe.helpers.empty()) {
    write_line(host.output, "\nThese are the logs of " + recipe.name + " itself. Its helpers: kuvo logs " + recipe.id +
                                " <" + helper_names(recipe, " | ") + ">");
  }
  return {};
}

}  // namespace kuvo
