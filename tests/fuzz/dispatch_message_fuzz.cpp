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

namespace {

using namespace kuvo::tray;

void require(bool holds) {
  if (!holds) std::abort();
}

// A shell whose window is open and which does nothing else.
class QuietShell : public Shell {
 public:
  std::expected<void, std::string> set_menu(const MenuModel&) override { return {}; }
  void set_menu_item(MenuHandle, std::string_view, bool) override {}
  std::expected<void, std::string> show_tray_icon(const TrayIconLook&) override { return {}; }
  void set_tooltip(std::string_view) override {}
  std::expected<void, std::string> open_window(const WindowLook&) override { return {}; }
  void focus_window() override {}
  bool window_is_open() const override { return true; }
  void close_window() override {}
  void run_script(std::string_view) override {}
  void arm_timer(Clock::time_point) override {}
  void disarm_timer() override {}
  void end_loop(int) override {}
  std::expected<void, std::string> start_program(const std::filesystem::path&,
                                                 const std::vector<std::string>&) override {
    return {};
  }
  std::optional<std::filesystem::path> program_path() const override { return std::nullopt; }
  Clock::time_point now() const override { return Clock::time_point{}; }
};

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
                false};
  static const SharedRecipes recipes = read_app_views();
  TrayMenu menu = build_tray_menu(*recipes, "");
  TrayState state;
  state.recipes = recipes;
  state.apps = std::move(menu.apps);
  state.menu = std::move(menu.model);
  state.note_item = menu.note_item;
  state.update_item = menu.update_item;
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
