#pragma once
// The tray core's shell in Qt: the status-bar icon and its menu, the dashboard window
// with the page in a web view, the event loop's wake-ups and timer, and starting other
// programs. It decides nothing; the core (kuvo/tray/tray.hpp) does.
#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kuvo/tray/shell.hpp"
#include "kuvo/tray/state.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWebEngineProfile;
class QWebEngineView;

namespace kuvo::tray::qt {

class DashboardPage;
class DashboardWindow;

// A menu text as Qt shows it literally: "&" would mark a shortcut letter and a tab would
// start a shortcut column.
QString menu_text(std::string_view text);
// A tooltip text as Qt shows it literally: a text that looks like markup (an app's name
// from a shelf may hold "<") would otherwise be drawn as rich text.
QString tooltip_text(std::string_view text);

class QtShell final : public Shell {
 public:
  QtShell();
  ~QtShell() override;
  QtShell(const QtShell&) = delete;
  QtShell& operator=(const QtShell&) = delete;

  // The queue that the loop's poster posts to; each post wakes the main thread.
  const std::shared_ptr<EventQueue>& queue() const { return queue_; }
  // The loop this shell serves: the menu, the icon, the page, the window's close button
  // and the timer reach it from here on. Call before start_tray.
  void attach(TrayLoop& loop);
  // Once the event loop has ended: the queue takes no more events (a job that is still
  // running posts into nothing), then the window, the icon and the menu go, while the
  // QApplication still exists.
  void tear_down();

  std::expected<void, std::string> set_menu(const MenuModel& model) override;
  void set_menu_item(MenuHandle item, std::string_view text, bool enabled) override;
  std::expected<void, std::string> show_tray_icon(const TrayIconLook& look) override;
  void set_tooltip(std::string_view text) override;
  std::expected<void, std::string> open_window(const WindowLook& look) override;
  void focus_window() override;
  bool window_is_open() const override;
  void close_window() override;
  void run_script(std::string_view script) override;
  void arm_timer(Clock::time_point when) override;
  void disarm_timer() override;
  void end_loop(int status) override;
  std::expected<RunningProgram, std::string> start_program(const std::filesystem::path& program,
                                                         const std::vector<std::string>& arguments) override;
  std::optional<std::filesystem::path> program_path() const override;
  Clock::time_point now() const override;

  // The menu now attached to the icon (for the tests).
  QMenu* menu() const { return menu_; }

 private:
  // Receives the wake-ups that posts from any thread send to the main thread.
  class Waker final : public QObject {
   public:
    explicit Waker(QtShell& shell) : shell_(shell) {}
    bool event(QEvent* event) override;

   private:
    QtShell& shell_;
  };

  // One part of opening the window; each runs on a turn of the event loop of its own.
  struct OpeningStep {
    std::string_view name;
    void (QtShell::*run)();
  };
  void next_opening_step();
  void make_page();
  void load_page();
  void make_view();
  void show_window();

  void wake();
  void handle_posted_events();
  void post(UserEvent event) const;
  void menu_opening();
  void trace_menu() const;

  std::optional<std::filesystem::path> program_path_;
  Waker waker_{*this};
  std::atomic<bool> wake_pending_{false};
  std::shared_ptr<EventQueue> queue_;
  TrayLoop* loop_ = nullptr;

  QMenu* menu_ = nullptr;
  // Per model item: its action (a submenu's own action for a submenu).
  std::vector<QAction*> actions_;
  QSystemTrayIcon* icon_ = nullptr;

  DashboardWindow* window_ = nullptr;
  QWebEngineView* view_ = nullptr;
  DashboardPage* page_ = nullptr;
  QWebEngineProfile* profile_ = nullptr;
  // Whether the page has sent a message yet, which shows that its script has run: until
  // then its functions are not there, and a script calling them would only fail.
  bool page_ready_ = false;
  std::deque<OpeningStep> opening_steps_;
  // Starts the next opening step once the events waiting now have been handled.
  QTimer opening_timer_;

  QTimer timer_;
};

}  // namespace kuvo::tray::qt
