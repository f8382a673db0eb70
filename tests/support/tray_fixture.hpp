#pragma once
// A shell that records what the tray core asks of it, with a clock the test moves, and a
// fixture that runs the core's event loop against it: jobs are recorded instead of
// started, the opener is recorded, and the data folder is a fresh folder of the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kuvo/tray/jobs.hpp"
#include "kuvo/tray/shell.hpp"
#include "kuvo/tray/state.hpp"
#include "kuvo/tray/tray.hpp"
#include "test_support.hpp"

namespace kuvo::tray::test {

using namespace std::chrono_literals;

class RecordingShell : public Shell {
 public:
  std::expected<void, std::string> set_menu(const MenuModel& model) override {
    if (menu_failure) return std::unexpected(*menu_failure);
    menu = model;
    ++menus_set;
    return {};
  }
  void set_menu_item(MenuHandle item, std::string_view text, bool enabled) override {
    MenuItem& shown = menu.items.at(item);
    shown.text = std::string(text);
    shown.enabled = enabled;
  }
  std::expected<void, std::string> show_tray_icon(const TrayIconLook& look) override {
    if (icon_failure) return std::unexpected(*icon_failure);
    icon = look;
    tooltip = look.tooltip;
    return {};
  }
  void set_tooltip(std::string_view text) override { tooltip = std::string(text); }
  std::expected<void, std::string> open_window(const WindowLook& look) override {
    if (window_failure) return std::unexpected(*window_failure);
    window = look;
    window_open = true;
    ++windows_opened;
    return {};
  }
  void focus_window() override { ++focused; }
  bool window_is_open() const override { return window_open; }
  void close_window() override { window_open = false; }
  void run_script(std::string_view script) override { scripts.emplace_back(script); }
  void arm_timer(Clock::time_point when) override { timer = when; }
  void disarm_timer() override { timer.reset(); }
  void end_loop(int status) override { ended = status; }
  std::expected<RunningProgram, std::string> start_program(const std::filesystem::path& path,
                                                           const std::vector<std::string>& arguments) override {
    started.emplace_back(path.string(), arguments);
    if (start_failure) return std::unexpected(*start_failure);
    return RunningProgram{[this] { return started_still_runs; }, [this](int number) { signals.push_back(number); }};
  }
  std::optional<std::filesystem::path> program_path() const override { return program; }
  Clock::time_point now() const override { return clock; }

  // The text of the first item with this id.
  const MenuItem& item(std::string_view id) const {
    for (const MenuItem& shown : menu.items) {
      if (shown.id == id) return shown;
    }
    throw std::runtime_error("no menu item " + std::string(id));
  }
  // The scripts run that call the page function `name`, without the call around them.
  std::vector<std::string> calls_of(std::string_view name) const {
    std::vector<std::string> found;
    const std::string start = std::string(name) + "(";
    for (const std::string& script : scripts) {
      if (script.starts_with(start) && script.ends_with(")")) {
        found.push_back(script.substr(start.size(), script.size() - start.size() - 1));
      }
    }
    return found;
  }

  MenuModel menu;
  int menus_set = 0;
  std::optional<TrayIconLook> icon;
  std::string tooltip;
  std::optional<WindowLook> window;
  bool window_open = false;
  int windows_opened = 0;
  int focused = 0;
  std::vector<std::string> scripts;
  std::optional<Clock::time_point> timer;
  std::optional<int> ended;
  std::vector<std::pair<std::string, std::vector<std::string>>> started;
  std::optional<std::filesystem::path> program = std::filesystem::path("/opt/kuvo/kuvo-tray");
  Clock::time_point clock = Clock::time_point{} + 1000h;

  std::optional<std::string> menu_failure;
  std::optional<std::string> icon_failure;
  std::optional<std::string> window_failure;
  std::optional<std::string> start_failure;
  // What a program started here answers when asked whether it still runs.
  bool started_still_runs = true;
  // The signals sent to programs started here.
  std::vector<int> signals;
};

// Whether the text is JSON, as Python's own reader sees it.
inline bool is_json(const std::string& text) {
  kuvo::test::TempDir folder;
  kuvo::test::write_file(folder / "value.json", text);
  const std::string command = "python3 -c 'import json,sys; json.load(sys.stdin)' < '" +
                              (folder / "value.json").string() + "'";
  return std::system(command.c_str()) == 0;
}

// The tray's event loop against a RecordingShell, in a data folder of its own (KUVO_HOME),
// with HOME in a folder of its own too.
class TrayFixture : public testing::Test {
 protected:
  TrayFixture()
      : loop_{shell,
              EventPoster(queue),
              [this](Job job) { jobs.push_back(std::move(job)); },
              [this](const std::string& address) -> std::expected<void, std::string> {
                opened.push_back(address);
                if (open_failure) return std::unexpected(*open_failure);
                return {};
              },
              "linux",
              false,
              std::nullopt,
              std::nullopt,
              false,
              std::nullopt} {}

  TrayLoop& loop() { return loop_; }
  TrayState& state() { return *loop_.tray; }

  // Start-up, then every event it posted.
  void start(bool window = false) {
    loop_.open_window_at_start = window;
    ASSERT_TRUE(start_tray(loop_).has_value());
    pump();
  }
  // Handles every event posted so far, and those they post in turn.
  void pump() {
    for (int round = 0; round < 10; ++round) {
      auto events = queue->take_all();
      if (events.empty()) return;
      for (UserEvent& event : events) handle_event(loop_, std::move(event));
    }
  }
  void handle(UserEvent event) { handle_event(loop_, std::move(event)); }
  void message(const std::string& text) { handle(PageMessageEvent{text}); }

  // The jobs started since the last call, and the record emptied.
  std::vector<Job> take_jobs() { return std::exchange(jobs, {}); }
  template <typename Kind>
  std::vector<Kind> jobs_of() const {
    std::vector<Kind> found;
    for (const Job& job : jobs) {
      if (const Kind* kind = std::get_if<Kind>(&job)) found.push_back(*kind);
    }
    return found;
  }

  // A successful state read with these states (every other app not installed).
  StateRead read_with(const std::vector<std::pair<std::string, std::optional<AppState>>>& states,
                      const std::string& runtime = "Podman") {
    StateReport report{runtime, {}};
    for (const AppView& view : state().apps) {
      std::optional<AppState> status = AppState::not_there();
      for (const auto& [id, given] : states) {
        if (id == view.recipe->id) status = given;
      }
      report.apps.push_back(AppRow{view.recipe->id, status, "http://127.0.0.1:1/" + view.recipe->id});
    }
    return StateRead{std::move(report)};
  }

  // A file in the data folder in which a new program can say that it runs.
  std::shared_ptr<StartedFile> started_file() {
    auto made = StartedFile::make(home.path());
    if (!made) throw std::runtime_error(made.error());
    return std::make_shared<StartedFile>(std::move(*made));
  }

  const AppView& view(const std::string& id) {
    AppView* found = find_view(state(), id);
    if (!found) throw std::runtime_error("no view " + id);
    return *found;
  }

  kuvo::test::TempDir home;
  kuvo::test::TempDir user_home;
  kuvo::test::ScopedEnv kuvo_home{"KUVO_HOME", home.path().string()};
  kuvo::test::ScopedEnv home_env{"HOME", user_home.path().string()};
  RecordingShell shell;
  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  std::vector<Job> jobs;
  std::vector<std::string> opened;
  std::optional<std::string> open_failure;

 private:
  TrayLoop loop_;
};

}  // namespace kuvo::tray::test
