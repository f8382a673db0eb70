// kuvo-tray: the menu-bar program. The tray core decides everything; this file gives it a
// Qt shell, runs the event loop and ends the process with the loop's status.
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMetaEnum>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kuvo/tray/state.hpp"
#include "kuvo/tray/tray.hpp"
#include "qt_shell.hpp"
#include "trace.hpp"

namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Qt's X11 and Wayland platforms end the process with an abort when there is no display
// to connect to; with neither named (and no other platform chosen) the program says so
// instead.
bool no_desktop() {
#if defined(__linux__)
  return !set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM");
#else
  return false;
#endif
}

// Ends the process without running static destructors: jobs are detached and never
// joined, and one that is still running (an app's start, say) may use the library's
// static data, which a normal exit would destroy under it.
[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The application, which with the trace on also times each event that Qt delivers on the
// main thread, its own and the web engine's besides the tray's: "held <type>@<receiver>
// <microseconds>" for each that held the thread for 8 ms or more (events delivered inside
// another count within it only).
class TimedApplication final : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    if (!kuvo::tray::qt::tracing() || depth_ > 0) return QApplication::notify(receiver, event);
    // Read now: the event or its receiver may be gone once delivered.
    const QEvent::Type type = event->type();
    const char* receiver_class = receiver->metaObject()->className();
    QElapsedTimer held;
    held.start();
    ++depth_;
    const bool handled = QApplication::notify(receiver, event);
    --depth_;
    const qint64 microseconds = held.nsecsElapsed() / 1000;
    if (microseconds >= 8000) {
      const char* name = QMetaEnum::fromType<QEvent::Type>().valueToKey(type);
      kuvo::tray::qt::trace("held", (name != nullptr ? std::string(name) : std::to_string(type)) + "@" +
                                        receiver_class + " " + std::to_string(microseconds));
    }
    return handled;
  }

 private:
  int depth_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  kuvo::tray::qt::open_trace();
  if (no_desktop()) {
    const std::string sentence =
        kuvo::tray::tray_menu_error("No desktop was found: neither DISPLAY nor WAYLAND_DISPLAY is set.");
    std::fprintf(stderr, "%s\n", sentence.c_str());
    finish(1);
  }

  int status = 1;
  {
    TimedApplication application(argc, argv);
    // The tray stays when its window closes; only "quit" and a restart end it.
    QApplication::setQuitOnLastWindowClosed(false);
    kuvo::tray::qt::QtShell shell;
    kuvo::tray::TrayLoop loop =
        kuvo::tray::make_tray_loop(shell, kuvo::tray::EventPoster(shell.queue()), arguments);
    shell.attach(loop);
    kuvo::tray::qt::trace("start", shell.program_path().value_or("").string());
    if (auto started = kuvo::tray::start_tray(loop); !started) {
      shell.tear_down();
      std::fprintf(stderr, "%s\n", started.error().c_str());
    } else {
      status = QApplication::exec();
      shell.tear_down();
    }
  }
  finish(status);
}
