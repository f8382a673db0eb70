// Feeds any bytes to the tray as one page message, against a state with a few apps in
// different states (one of them busy). It must never crash, and it must never start an
// action for an app that is unknown or busy, nor remove an app that is not stopped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/apps.hpp"
#include "kuvo/tray/menu.hpp"
#include "kuvo/tray/messages.hpp"
#include "kuvo/tray/shell.hpp"
#include "kuvo/tray/state.hpp"
#include "../tray-core/quiet_shell.hpp"

namespace {

using namespace kuvo::tray;

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No data folder: nothing the messages keep or forget reaches the disk.
  ::unsetenv("KUVO_HOME");
  ::unsetenv("HOME");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);

  QuietShell shell;
  std::vector<Job> jobs;
  TrayLoop loop{shell,
                EventPoster(std::make_shared<EventQueue>()),
                [&jobs](Job job) { jobs.push_back(std::move(job)); },
                [](const std::string&) -> std::expected<void, std::string> { return {}; },
                "linux",
                false,
                std::nullopt,
                std::nullopt,
                false,
                std::nullopt};
  static const SharedRecipes recipes = read_app_views();
  TrayState state = tray_state_from(recipes, build_tray_menu(*recipes, ""));
  state.apps[0].status = kuvo::AppState::ready();         // n8n
  state.apps[1].status = kuvo::AppState::other("exited");  // gitea
  state.apps[3].status = kuvo::AppState::ready();          // ollama, busy
  state.apps[3].busy = "open";
  loop.tray = std::move(state);

  std::vector<std::optional<std::string>> busy_before;
  std::vector<std::optional<kuvo::AppState>> status_before;
  for (const AppView& view : loop.tray->apps) {
    busy_before.push_back(view.busy);
    status_before.push_back(view.status);
  }

  dispatch_message(loop, message);

  for (const Job& job : jobs) {
    const auto* action = std::get_if<AppActionJob>(&job);
    if (!action) continue;
    bool known = false;
    for (std::size_t i = 0; i < loop.tray->apps.size(); ++i) {
      const AppView& view = loop.tray->apps[i];
      if (view.recipe->id != action->app_id) continue;
      known = true;
      require(!busy_before[i]);
      require(view.busy == action->verb);
      if (action->verb == "remove") {
        require(status_before[i] && status_before[i]->kind == kuvo::AppState::Kind::Other);
      }
    }
    require(known);
  }
  return 0;
}
