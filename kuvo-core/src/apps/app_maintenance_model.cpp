// Fetching a language model into the ollama app.
#include <string>

#include "kuvo/app_maintenance.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/runtime.hpp"
#include "kuvo/start.hpp"
#include "kuvo/utf8.hpp"
#include "runtime/start_with_token.hpp"

namespace kuvo {

namespace {

constexpr std::string_view model_app = "ollama";

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '/' || c == '-';
}

}  // namespace

bool check_model_name(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  // The name is the last word of the model program's command line; one that starts with
  // "-" would be taken as an option of that program.
  if (name.front() == '-') return false;
  for (char c : name) {
    if (!is_name_character(c)) return false;
  }
  return true;
}

CommandResult fetch_model(Host& host, std::span<const std::string> command_line) {
  const bool named = command_line.size() >= 2;
  const std::string model = named ? command_line[1] : std::string(default_model);
  if (!check_model_name(model)) {
    return std::unexpected("\"" + visible_text(model) + "\" is not the name of a model. Names look like " +
                           std::string(default_model) + ".");
  }

  auto app = find_app(host.recipes, model_app);
  if (!app) return std::unexpected(std::move(app.error()));
  const Recipe& recipe = **app;

  // As a start does: a stop given after this command ends the start it may make.
  const auto ready = ready_app(host, recipe);
  if (!ready) return std::unexpected(ready.error());

  write_line(host.output, named ? "Fetching the model " + model + " into Ollama ..."
                                : "Fetching the model " + model + " into Ollama, about 2 GB the first time ...");
  auto status = host.runner.run_program_attached(
      std::string(ready->runtime.kind.program), runtime_args::ollama_pull(recipe.app.container_name, model), {},
      AttachMode::Shown);
  if (!status) return std::unexpected("Fetching " + model + " failed: " + describe_run_error(status.error()) + ".");
  if (!status->exited_normally) return std::unexpected("Fetching " + model + " was stopped.");
  if (status->code != 0) {
    return std::unexpected("Ollama could not fetch " + model + " (exit code " + std::to_string(status->code) +
                           "). Check the name and the connection. See: kuvo logs ollama");
  }
  write_line(host.output, "The model " + model + " is ready. In Open WebUI, choose it at the top of a new chat.");
  return {};
}

}  // namespace kuvo
