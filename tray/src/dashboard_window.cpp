#include "dashboard_window.hpp"

#include <unistd.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMetaObject>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QWebEngineProfile>
#include <QtGui/qtguiglobal.h>
#if QT_CONFIG(opengl)
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#endif

#include <array>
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

// The name of the OpenGL renderer behind the context that Qt shares with every web view,
// or none when there is no OpenGL to draw with.
std::optional<std::string> shared_gl_renderer() {
#if !QT_CONFIG(opengl)
  return std::nullopt;
#else
  QOpenGLContext* context = QOpenGLContext::globalShareContext();
  if (context == nullptr || !context->isValid()) return std::nullopt;
  QOffscreenSurface surface;
  surface.setFormat(context->format());
  surface.create();
  if (!surface.isValid() || !context->makeCurrent(&surface)) return std::nullopt;
  const auto* name = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER));
  std::optional<std::string> renderer;
  if (name != nullptr) renderer = name;
  context->doneCurrent();
  return renderer;
#endif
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

bool software_gl_renderer(std::string_view name) {
  static constexpr std::array<std::string_view, 7> software = {
      "llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "apple software renderer",
      "basic render driver"};
  const QString lower = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toLower();
  for (const std::string_view word : software) {
    if (lower.contains(QLatin1String(word.data(), static_cast<qsizetype>(word.size())))) return true;
  }
  return false;
}

std::string choose_web_view_drawing() {
  for (const char* variable : {"QT_QUICK_BACKEND", "QMLSCENE_DEVICE", "QSG_RHI_BACKEND"}) {
    if (qEnvironmentVariableIsSet(variable)) return std::string("as ") + variable + " says";
  }
  // Metal, Direct3D or Vulkan: a graphics card's own interface.
  if (QQuickWindow::graphicsApi() != QSGRendererInterface::OpenGL) return "the platform's graphics interface";
  const std::optional<std::string> renderer = shared_gl_renderer();
  if (renderer && !software_gl_renderer(*renderer)) return "OpenGL on " + *renderer;
  // The web engine sees this too and draws its pages without OpenGL ("--disable-gpu").
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  return "software, not OpenGL on " + renderer.value_or("nothing");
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
  // Built once: every message of the page is checked against it.
  static const QString prefix = prefix_text();
  if (message.startsWith(prefix)) {
    std::string text = message.mid(prefix.size()).toStdString();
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
