#pragma once
// A shell whose window is open and which does nothing: for driving the tray core where
// only the core's own work counts (the fuzz target, the benchmarks).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/tray/shell.hpp"

namespace kuvo::tray {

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
  std::expected<RunningProgram, std::string> start_program(const std::filesystem::path&,
                                                           const std::vector<std::string>&) override {
    return RunningProgram{[] { return true; }, [](int) {}};
  }
  std::optional<std::filesystem::path> program_path() const override { return std::nullopt; }
  Clock::time_point now() const override { return Clock::now(); }
};

}  // namespace kuvo::tray
