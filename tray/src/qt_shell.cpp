#include "qt_shell.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "dashboard_page.hpp"
#include "dashboard_window.hpp"
#include "detached_start.hpp"
#include "kuvo/tray/tray.hpp"
#include "kuvo/update.hpp"
#include "trace.hpp"

namespace kuvo::tray::qt {

namespace {

const QEvent::Type wake_type = static_cast<QEvent::Type>(QEvent::registerEventType());

// The UserEvent kinds in their order, for the trace.
constexpr std::array<std::string_view, std::variant_size_v<UserEvent>> event_names = {
    "MenuChosen",   "PageMessage", "RefreshIfStale", "OpenWindow",      "StateRead",     "ResumeDone",
    "ShelvesFetched", "UpdateLooked", "UpdateInstalled", "AppActionDone", "Progress",
    "NewVersionStarted", "LoopRunning", "CutUpdateFinished"};

QString from_utf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::optional<QIcon> icon_from(const std::vector<std::uint8_t>& pixels, std::uint32_t size) {
  if (size == 0 || size > 4096 || pixels.size() != std::size_t{size} * size * 4) return std::nullopt;
  const int side = static_cast<int>(size);
  // copy(): the image must own its pixels once the buffer is gone.
  const QImage image =
      QImage(pixels.data(), side, side, side * 4, QImage::Format_RGBA8888).copy();
  return QIcon(QPixmap::fromImage(image));
}

// "event <name> <microseconds>": how long one event, or one step of opening the window,
// held the main thread since `started`.
void trace_held(std::string_view name, Clock::time_point started) {
  if (!tracing()) return;
  const auto held = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  trace("event", std::string(name) + " " + std::to_string(held.count()));
}

void trace_actions(const QMenu& menu, int depth) {
  for (QAction* action : menu.actions()) {
    const char* kind = action->isSeparator() ? "separator" : action->menu() != nullptr ? "submenu" : "item";
    QString text = action->text();
    text.replace("&&", "&");
    trace("menu-item", std::to_string(depth) + "\t" + kind + "\t" + (action->isEnabled() ? "1" : "0") + "\t" +
                           action->data().toString().toStdString() + "\t" + text.toStdString());
    if (QMenu* submenu = action->menu()) trace_actions(*submenu, depth + 1);
  }
}

}  // namespace

QString menu_text(std::string_view text) {
  QString shown = from_utf8(text);
  shown.replace('&', QLatin1String("&&"));
  shown.replace('\t', ' ');
  return shown;
}

QString tooltip_text(std::string_view text) {
  const QString plain = from_utf8(text);
  return Qt::mightBeRichText(plain) ? Qt::convertFromPlainText(plain, Qt::WhiteSpaceNormal) : plain;
}

bool QtShell::Waker::event(QEvent* event) {
  if (event->type() != wake_type) return QObject::event(event);
  shell_.handle_posted_events();
  return true;
}

QtShell::QtShell()
    // Read now: once an update has renamed a new file over it, the system's own link
    // names the old, deleted file.
    : program_path_(running_program_path()),
      queue_(std::make_shared<EventQueue>([this] { wake(); })) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::CoarseTimer);
  QObject::connect(&timer_, &QTimer::timeout, &waker_, [this] {
    trace("timer-fired");
    if (loop_ != nullptr) timer_fired(*loop_);
  });
  opening_timer_.setSingleShot(true);
  opening_timer_.setInterval(0);
  QObject::connect(&opening_timer_, &QTimer::timeout, &waker_, [this] { next_opening_step(); });
}

QtShell::~QtShell() { tear_down(); }

void QtShell::attach(TrayLoop& loop) { loop_ = &loop; }

void QtShell::tear_down() {
  queue_->close();
  loop_ = nullptr;
  timer_.stop();
  close_window();
  if (icon_ != nullptr) {
    icon_->hide();
    delete icon_;
    icon_ = nullptr;
  }
  delete menu_;
  menu_ = nullptr;
  actions_.clear();
}

// Called on any thread, under the queue's lock: only nudges the main thread. One
// wake-up waits at a time; it takes every event posted until it runs.
void QtShell::wake() {
  if (!wake_pending_.exchange(true)) QCoreApplication::postEvent(&waker_, new QEvent(wake_type));
}

void QtShell::handle_posted_events() {
  wake_pending_ = false;
  for (UserEvent& event : queue_->take_all()) {
    if (loop_ == nullptr) return;
    const std::size_t kind = event.index();
    const auto started = Clock::now();
    handle_event(*loop_, std::move(event));
    trace_held(event_names.at(kind), started);
  }
}

void QtShell::post(UserEvent event) const {
  // A failed post (the loop has ended) is dropped.
  if (loop_ != nullptr) (void)loop_->poster.post(std::move(event));
}

std::expected<void, std::string> QtShell::set_menu(const MenuModel& model) {
  auto menu = std::make_unique<QMenu>();
  std::vector<QAction*> actions(model.items.size(), nullptr);
  std::vector<QMenu*> submenus(model.items.size(), nullptr);
  for (std::size_t index = 0; index < model.items.size(); ++index) {
    const MenuItem& item = model.items[index];
    QMenu* parent = menu.get();
    if (item.parent) {
      if (*item.parent >= index || submenus[*item.parent] == nullptr) {
        return std::unexpected("item " + std::to_string(index) + " is placed in item " +
                               std::to_string(*item.parent) + ", which is not a submenu before it");
      }
      parent = submenus[*item.parent];
    }
    QAction* action = nullptr;
    switch (item.kind) {
      case MenuItemKind::Separator:
        action = parent->addSeparator();
        break;
      case MenuItemKind::Submenu: {
        QMenu* submenu = parent->addMenu(menu_text(item.text));
        submenus[index] = submenu;
        action = submenu->menuAction();
        action->setEnabled(item.enabled);
        break;
      }
      case MenuItemKind::Action:
        action = parent->addAction(menu_text(item.text));
        action->setEnabled(item.enabled);
        if (!item.id.empty()) {
          QObject::connect(action, &QAction::triggered, &waker_,
                           [this, id = item.id] { post(MenuChosen{id}); });
        }
        break;
    }
    action->setData(from_utf8(item.id));
    actions[index] = action;
  }
  QObject::connect(menu.get(), &QMenu::aboutToShow, &waker_, [this] { menu_opening(); });
  if (icon_ != nullptr) icon_->setContextMenu(menu.get());
  // Later: the old menu may be the one on screen, inside its own event handling.
  if (menu_ != nullptr) menu_->deleteLater();
  menu_ = menu.release();
  actions_ = std::move(actions);
  if (tracing()) {
    trace("menu-set");
    trace_menu();
  }
  return {};
}

void QtShell::set_menu_item(MenuHandle item, std::string_view text, bool enabled) {
  if (item >= actions_.size()) return;
  actions_[item]->setText(menu_text(text));
  actions_[item]->setEnabled(enabled);
  if (tracing()) trace("menu-change", std::to_string(item) + "\t" + (enabled ? "1" : "0") + "\t" + std::string(text));
}

void QtShell::menu_opening() {
  post(RefreshIfStale{});
  trace_menu();
}

void QtShell::trace_menu() const {
  if (!tracing() || menu_ == nullptr) return;
  trace("menu-begin");
  trace_actions(*menu_, 0);
  trace("menu-end");
}

std::expected<void, std::string> QtShell::show_tray_icon(const TrayIconLook& look) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    return std::unexpected("This desktop has no tray to show the icon in.");
  }
  const auto icon = icon_from(look.pixels, look.size);
  if (!icon) return std::unexpected("The icon's pixels do not fill its size.");
  if (icon_ == nullptr) {
    icon_ = new QSystemTrayIcon();
    QObject::connect(icon_, &QSystemTrayIcon::activated, &waker_,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       trace("icon-activated", std::to_string(static_cast<int>(reason)));
                       // A click of any button; a double click adds nothing to its first click.
                       if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Unknown) return;
                       post(RefreshIfStale{});
#if !defined(Q_OS_MACOS)
                       // The right button opens the menu by itself; the left one opens it
                       // here, where the desktop lets a program place a menu.
                       if (reason == QSystemTrayIcon::Trigger && menu_ != nullptr) menu_->popup(QCursor::pos());
#endif
                     });
  }
  icon_->setIcon(*icon);
  icon_->setToolTip(tooltip_text(look.tooltip));
  icon_->setContextMenu(menu_);
  icon_->show();
  trace("icon-shown");
  return {};
}

void QtShell::set_tooltip(std::string_view text) {
  if (icon_ != nullptr) icon_->setToolTip(tooltip_text(text));
  if (tracing()) trace("tooltip", text);
}

std::expected<void, std::string> QtShell::open_window(const WindowLook& look) {
  trace("window-opening");
  if (window_ != nullptr) return {};
  // Made anyway, the first web view would end the whole program, tray and all.
  if (auto refused = web_view_refusal()) return std::unexpected(*refused);
  const auto icon = icon_from(look.icon_pixels, look.icon_size);
  if (!icon) return std::unexpected("The window icon's pixels do not fill its size.");

  window_ = new DashboardWindow([this] {
    trace("window-close-button");
    if (loop_ != nullptr) close_requested(*loop_);
  });
  window_->setWindowTitle(from_utf8(look.title));
  window_->setWindowIcon(*icon);
  window_->resize(static_cast<int>(look.width), static_cast<int>(look.height));
  window_->setMinimumSize(static_cast<int>(look.min_width), static_cast<int>(look.min_height));
  auto* layout = new QVBoxLayout(window_);
  layout->setContentsMargins(0, 0, 0, 0);

  // The rest, one step per turn of the event loop: made in one go, the window held the
  // main thread for 20-30 ms (80 ms the first time), and the menu, the icon and the page
  // stood still for as long. The window counts as open from here on; closing it drops the
  // steps not yet run. The page loads last, into a view already shown at its size: the
  // window is on the screen sooner, and the page is laid out once.
  opening_steps_ = {{"page", &QtShell::make_page},
                    {"view", &QtShell::make_view},
                    {"show", &QtShell::show_window},
                    {"load", &QtShell::load_page}};
  opening_timer_.start();
  return {};
}

void QtShell::next_opening_step() {
  if (opening_steps_.empty()) return;
  const OpeningStep step = opening_steps_.front();
  opening_steps_.pop_front();
  const auto started = Clock::now();
  (this->*step.run)();
  if (tracing()) trace_held("OpenWindow." + std::string(step.name), started);
  if (!opening_steps_.empty()) opening_timer_.start();
}

void QtShell::make_page() {
  // Once per process, before the first web view: how web views are drawn.
  static const std::string drawing = choose_web_view_drawing();
  if (tracing()) trace("web-view-drawing", drawing);
  // A profile of this window's own, kept in memory only; deleting it with the page ends
  // the page's renderer process while the window is closed. The first one starts the web
  // engine (about 50 ms); later ones take under a millisecond.
  profile_ = new QWebEngineProfile();
  page_ready_ = false;
  page_ = new DashboardPage(profile_, [this](std::string text) {
    page_ready_ = true;
    post(PageMessageEvent{std::move(text)});
  });
  QWebEngineScript bridge;
  bridge.setName(QStringLiteral("kuvo-ipc"));
  bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
  bridge.setWorldId(QWebEngineScript::MainWorld);
  bridge.setRunsOnSubFrames(false);
  bridge.setSourceCode(bridge_script());
  page_->scripts().insert(bridge);
}

void QtShell::load_page() { page_->setHtml(from_utf8(dashboard_page())); }

void QtShell::make_view() {
  view_ = new QWebEngineView(window_);
  view_->setPage(page_);
  window_->layout()->addWidget(view_);
}

void QtShell::show_window() {
  window_->show();
  trace("window-opened");
}

void QtShell::focus_window() {
  // A window not shown yet is shown by a step of its opening that is still to run.
  if (window_ == nullptr || !window_->isVisible()) return;
  if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->activateWindow();
  trace("window-focused");
}

bool QtShell::window_is_open() const { return window_ != nullptr; }

void QtShell::close_window() {
  if (window_ == nullptr) return;
  opening_timer_.stop();
  opening_steps_.clear();
  window_->hide();
  // The view first, then its page, then the profile: so the web engine lets the page's
  // renderer process go.
  delete view_;
  view_ = nullptr;
  delete page_;
  page_ = nullptr;
  delete profile_;
  profile_ = nullptr;
  delete window_;
  window_ = nullptr;
  trace("window-closed");
}

void QtShell::run_script(std::string_view script) {
  if (page_ == nullptr) return;
  // A script that comes while the page is still loading (a render after a state read, say)
  // would only fail there: the page's first message says that it can take them, and the
  // page is rendered then.
  if (!page_ready_) {
    if (tracing()) trace("script-dropped", script.substr(0, script.find('(')));
    return;
  }
  page_->runJavaScript(from_utf8(script));
}

void QtShell::arm_timer(Clock::time_point when) {
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  const int milliseconds = static_cast<int>(std::clamp<long long>(delay, 0, std::numeric_limits<int>::max()));
  timer_.start(milliseconds);
  if (tracing()) trace("timer-armed", std::to_string(milliseconds));
}

void QtShell::disarm_timer() {
  timer_.stop();
  trace("timer-disarmed");
}

void QtShell::end_loop(int status) {
  trace("end", std::to_string(status));
  QCoreApplication::exit(status);
}

std::expected<RunningProgram, std::string> QtShell::start_program(const std::filesystem::path& program,
                                                                const std::vector<std::string>& arguments) {
  auto started = start_detached(program, arguments);
  if (tracing()) trace(started ? "started" : "start-failed", program.string());
  return started;
}

std::optional<std::filesystem::path> QtShell::program_path() const { return program_path_; }

Clock::time_point QtShell::now() const { return Clock::now(); }

}  // namespace kuvo::tray::qt
