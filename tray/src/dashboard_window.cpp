#include "dashboard_window.hpp"

#include <unistd.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMetaObject>
#include <QWebEngineProfile>

#include <cstdlib>
#include <utility>

#include "trace.hpp"

namespace kuvo::tray::qt {

namespace {

constexpr std::string_view no_sandbox = "--no-sandbox";

QString prefix_text() { return QString::fromUtf8(bridge_prefix.data(), static_cast<qsizetype>(bridge_prefix.size())); }

// A JavaScript string literal of the prefix: its one control byte as an escape.
QString prefix_literal() {
  QString literal = "'";
  for (const QChar character : prefix_text()) {
    if (character.unicode() < 0x20) {
      literal += QString("\\x%1").arg(character.unicode(), 2, 16, QChar('0'));
    } else {
      literal += character;
    }
  }
  return literal + "'";
}

}  // namespace

QString bridge_script() {
  return "(() => {\n"
         "  const log = console.log.bind(console);\n"
         "  const prefix = " + prefix_literal() + ";\n"
         "  const ipc = Object.freeze({ postMessage(message) { log(prefix + String(message)); } });\n"
         "  Object.defineProperty(window, 'ipc', { value: ipc, writable: false, configurable: false });\n"
         "})();\n";
}

bool allow_navigation(const QUrl& address) {
  return !address.toString(QUrl::FullyEncoded).startsWith(QLatin1String("http"));
}

std::optional<std::string> web_view_refusal(bool root, const char* disable_sandbox,
                                            const char* chromium_flags,
                                            const QStringList& arguments) {
  if (!root || disable_sandbox != nullptr) return std::nullopt;
  if (chromium_flags != nullptr) {
    const QStringList flags = QString::fromLocal8Bit(chromium_flags).split(' ', Qt::SkipEmptyParts);
    if (flags.contains(QLatin1String(no_sandbox.data()))) return std::nullopt;
  }
  const qsizetype engine_arguments = arguments.indexOf(QLatin1String("--webEngineArgs"));
  if (engine_arguments >= 0 &&
      arguments.indexOf(QLatin1String(no_sandbox.data()), engine_arguments + 1) >= 0) {
    return std::nullopt;
  }
  return "The web view does not run as the root user.";
}

std::optional<std::string> web_view_refusal() {
  return web_view_refusal(::geteuid() == 0, std::getenv("QTWEBENGINE_DISABLE_SANDBOX"),
                          std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"), QCoreApplication::arguments());
}

DashboardPage::DashboardPage(QWebEngineProfile* profile, std::function<void(std::string)> on_message)
    : QWebEnginePage(profile), on_message_(std::move(on_message)) {}

bool DashboardPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  const bool allowed = allow_navigation(url);
  if (!allowed) trace("navigation-refused", url.toString().toStdString());
  return allowed;
}

QWebEnginePage* DashboardPage::createWindow(WebWindowType) {
  trace("window-refused");
  return nullptr;
}

void DashboardPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message,
                                             int line, const QString&) {
  if (message.startsWith(prefix_text())) {
    std::string text = message.mid(prefix_text().size()).toStdString();
    if (tracing()) trace("ipc", text.substr(0, 200));
    on_message_(std::move(text));
    return;
  }
  // The page's own messages (and the script errors of a render sent before the page had
  // loaded) are kept out of the user's terminal.
  if (tracing()) trace("console", std::to_string(line) + " " + message.toStdString());
}

DashboardWindow::DashboardWindow(std::function<void()> on_close) : on_close_(std::move(on_close)) {}

void DashboardWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  // Later, so that the window is never deleted inside its own event handler.
  QMetaObject::invokeMethod(this, [this] { on_close_(); }, Qt::QueuedConnection);
}

}  // namespace kuvo::tray::qt
