#pragma once
// The dashboard window's pieces: the window itself, the web page with its bridge and
// navigation rule, and the check that keeps the web engine from ending the program.
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QCloseEvent;
class QWebEngineProfile;

namespace kuvo::tray::qt {

// What the page's window.ipc.postMessage sends, before the message text, as a console
// message; console messages without it are the page's own.
inline constexpr std::string_view bridge_prefix = "kuvo-ipc\x1f";

// The script that defines window.ipc in the page's own world before any of the page's
// scripts runs. It keeps console.log as it was at that moment, so that a page script
// that replaces console.log cannot take the messages.
QString bridge_script();

// False for every address that begins with "http" (both http and https): the web view
// only ever shows the carried page, and links are for the user's own browser.
bool allow_navigation(const QUrl& address);

// Why no web view can be made in this process, or none. Run as root with its sandbox
// on, the web engine ends the whole process when the first view is made; the sandbox is
// off only through QTWEBENGINE_DISABLE_SANDBOX, "--no-sandbox" among
// QTWEBENGINE_CHROMIUM_FLAGS, or "--no-sandbox" after "--webEngineArgs" on the command
// line.
std::optional<std::string> web_view_refusal(bool root, const char* disable_sandbox,
                                            const char* chromium_flags,
                                            const QStringList& arguments);
// The same for this process.
std::optional<std::string> web_view_refusal();

// True when the OpenGL renderer's name (GL_RENDERER) is one that draws on the processor:
// Mesa's llvmpipe, softpipe and swrast, SwiftShader, Apple's and Microsoft's software
// renderers.
bool software_gl_renderer(std::string_view name);

// Picks how web views are drawn, before the first one is made (later it changes nothing).
// Where OpenGL draws on the processor anyway, as on a machine without a graphics card or
// on a virtual X server, Qt Quick's own software drawing is used: the OpenGL path there
// composes every frame of the window through the processor a second time, and each
// such frame held the main thread for 5-50 ms. A renderer chosen by the user
// (QT_QUICK_BACKEND, QSG_RHI_BACKEND) is kept. Returns what was chosen, for the trace.
std::string choose_web_view_drawing();

// The page: messages of its bridge go to `on_message`, navigation follows
// allow_navigation, and no other window is ever opened from it.
class DashboardPage final : public QWebEnginePage {
 public:
  DashboardPage(QWebEngineProfile* profile, std::function<void(std::string)> on_message);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;

 private:
  std::function<void(std::string)> on_message_;
};

// The top-level window; its close button calls `on_close` (later, from the event loop)
// instead of closing it, so that the tray decides what closes.
class DashboardWindow final : public QWidget {
 public:
  explicit DashboardWindow(std::function<void()> on_close);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> on_close_;
};

}  // namespace kuvo::tray::qt
