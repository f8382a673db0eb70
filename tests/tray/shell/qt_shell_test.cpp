// The Qt shell's own rules, on Qt's offscreen platform: the menu as built from the core's
// model, the navigation rule, the web engine's root check, the detached start and the
// queue after the loop has ended. The rest (icon, window, page, loop) is shown end to end
// in tests/tray/program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QStringList>
#include <QTextDocument>
#include <QUrl>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dashboard_window.hpp"
#include "detached_start.hpp"
#include "kuvo/tray/menu.hpp"
#include "kuvo/tray/tray.hpp"
#include "qt_shell.hpp"
#include "test_support.hpp"

namespace kuvo::tray::qt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QtShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "qt_shell_test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    (void)application;
  }
};

// The actions of a menu and its submenus, depth first: "text|id|enabled", separators "-".
void list_actions(const QMenu& menu, const std::string& indent, std::vector<std::string>& out) {
  for (QAction* action : menu.actions()) {
    if (action->isSeparator()) {
      out.push_back(indent + "-");
      continue;
    }
    out.push_back(indent + action->text().toStdString() + "|" + action->data().toString().toStdString() + "|" +
                  (action->isEnabled() ? "on" : "off"));
    if (action->menu() != nullptr) list_actions(*action->menu(), indent + "  ", out);
  }
}

TEST_F(QtShellTest, TheMenuIsTheModelWithItsIdsAndLiteralTexts) {
  QtShell shell;
  TrayLoop loop = make_tray_loop(shell, EventPoster(shell.queue()), {});
  shell.attach(loop);
  MenuModel model;
  model.items = {
      {MenuItemKind::Action, std::nullopt, "", "Title & more", false},
      {MenuItemKind::Action, std::nullopt, "window", "Open the Kuvo", true},
      {MenuItemKind::Separator, std::nullopt, "", "", false},
      {MenuItemKind::Submenu, std::nullopt, "", "R&D\tapp", true},
      {MenuItemKind::Action, 3, "open:rd", "Start and open", false},
      {MenuItemKind::Separator, 3, "", "", false},
      {MenuItemKind::Action, 3, "", "http://127.0.0.1:8080/", false},
      {MenuItemKind::Action, std::nullopt, "quit", "Quit (apps keep running)", true},
  };
  ASSERT_TRUE(shell.set_menu(model));
  std::vector<std::string> shown;
  list_actions(*shell.menu(), "", shown);
  // "&" is doubled so that Qt shows it instead of marking a shortcut; a tab would start a
  // shortcut column.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "Title && more||off",
                       "Open the Kuvo|window|on",
                       "-",
                       "R&&D app||on",
                       "  Start and open|open:rd|off",
                       "  -",
                       "  http://127.0.0.1:8080/||off",
                       "Quit (apps keep running)|quit|on",
                   }));

  shell.set_menu_item(3, "R&D  -  running", true);
  shell.set_menu_item(4, "Open", true);
  shown.clear();
  list_actions(*shell.menu(), "", shown);
  EXPECT_EQ(shown.at(3), "R&&D  -  running||on");
  EXPECT_EQ(shown.at(4), "  Open|open:rd|on");

  // Choosing an item posts its id for the loop; items without an id post nothing.
  shell.menu()->actions().at(1)->trigger();
  shell.menu()->actions().at(0)->trigger();
  shell.menu()->actions().at(3)->menu()->actions().at(0)->trigger();
  const auto posted = shell.queue()->take_all();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(std::get<MenuChosen>(posted[0]).id, "window");
  EXPECT_EQ(std::get<MenuChosen>(posted[1]).id, "open:rd");
}

TEST_F(QtShellTest, ATooltipThatLooksLikeMarkupIsShownAsItsText) {
  const std::string title = "Veltmar AI Kuvo 0.2.0-alpha.15";
  EXPECT_EQ(tooltip_text(title + ": Gitea running").toStdString(), title + ": Gitea running");
  // Shown through Qt's rich text, it reads as the text given, not as markup.
  const std::string named = title + ": <b>Bold</b> & <img src=x> running";
  QTextDocument shown;
  shown.setHtml(tooltip_text(named));
  EXPECT_EQ(shown.toPlainText().toStdString(), named);
}

TEST_F(QtShellTest, AModelWhoseItemIsPlacedInANonSubmenuIsRefusedAndTheMenuStays) {
  QtShell shell;
  MenuModel good;
  good.items = {{MenuItemKind::Action, std::nullopt, "quit", "Quit (apps keep running)", true}};
  ASSERT_TRUE(shell.set_menu(good));
  QMenu* before = shell.menu();
  for (const std::optional<MenuHandle> parent : {std::optional<MenuHandle>(0), std::optional<MenuHandle>(5)}) {
    MenuModel bad;
    bad.items = {{MenuItemKind::Action, std::nullopt, "refresh", "Refresh", true},
                 {MenuItemKind::Action, parent, "data", "Open the data folder", true}};
    const auto set = shell.set_menu(bad);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "item 1 is placed in item " + std::to_string(*parent) + ", which is not a submenu before it");
    EXPECT_EQ(shell.menu(), before);
  }
}

TEST_F(QtShellTest, OnceTheLoopHasEndedPostsFail) {
  QtShell shell;
  const EventPoster poster(shell.queue());
  EXPECT_TRUE(poster.post(RefreshIfStale{}));
  shell.tear_down();
  // A job that outlives the loop posts into nothing, from any thread.
  bool posted = true;
  std::thread([&] { posted = poster.post(Progress{"app", "line"}); }).join();
  EXPECT_FALSE(posted);
}

TEST_F(QtShellTest, OnlyAddressesThatDoNotBeginWithHttpAreLoaded) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.org/", false},
      {"http://127.0.0.1:8080/", false},
      {"HTTPS://EXAMPLE.ORG/", false},
      {"data:text/html;charset=UTF-8,%3C!DOCTYPE%20html%3E", true},
      {"about:blank", true},
  };
  for (const auto& [address, allowed] : cases) {
    EXPECT_EQ(allow_navigation(QUrl(QString::fromStdString(address))), allowed) << address;
  }
}

TEST_F(QtShellTest, AsRootTheWebViewNeedsItsSandboxSwitchedOff) {
  const std::string refused = "The web view does not run as the root user.";
  struct Case {
    bool root;
    const char* disable;
    const char* flags;
    QStringList arguments;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {false, nullptr, nullptr, {"kuvo-tray"}, std::nullopt},
      {true, nullptr, nullptr, {"kuvo-tray", "--no-sandbox"}, refused},
      {true, "1", nullptr, {"kuvo-tray"}, std::nullopt},
      // Qt takes the variable as set even when it is empty.
      {true, "", nullptr, {"kuvo-tray"}, std::nullopt},
      {true, nullptr, "--disable-gpu --no-sandbox", {"kuvo-tray"}, std::nullopt},
      {true, nullptr, "--no-sandboxing", {"kuvo-tray"}, refused},
      {true, nullptr, nullptr, {"kuvo-tray", "--webEngineArgs", "--no-sandbox"}, std::nullopt},
      {true, nullptr, nullptr, {"kuvo-tray", "--no-sandbox", "--webEngineArgs"}, refused},
  };
  for (const Case& one : cases) {
    EXPECT_EQ(web_view_refusal(one.root, one.disable, one.flags, one.arguments), one.expected)
        << one.root << " " << (one.disable ? one.disable : "-") << " " << (one.flags ? one.flags : "-") << " "
        << one.arguments.join(' ').toStdString();
  }
}

TEST_F(QtShellTest, WebViewsAreDrawnInSoftwareOnlyWhereOpenGLIsSoftwareToo) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Google SwiftShader", true},
      {"Apple Software Renderer", true},
      {"D3D12 (Microsoft Basic Render Driver)", true},
      // Graphics cards; Mesa names the shader compiler of AMD's driver, LLVM, too.
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce GTX 1660/PCIe/SSE2", false},
      {"Apple M1", false},
      {"virgl (NVIDIA GeForce RTX 3070)", false},
      {"", false},
  };
  for (const auto& [name, software] : cases) EXPECT_EQ(software_gl_renderer(name), software) << name;
}

// Waits until the file has a whole line.
std::string line_of(const fs::path& file) {
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line) && in.good()) return line;
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

TEST_F(QtShellTest, AStartedProgramRunsDetachedWithSigpipeAtItsDefault) {
  kuvo::test::TempDir temp;
  const fs::path said = temp.path() / "said";
  // As the web engine leaves the tray's own process.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  const auto started = start_detached(
      "sh", {"-c", "echo \"$(cut -d' ' -f6 /proc/self/stat) $(grep SigIgn /proc/self/status | cut -f2)\" > \"$0\"",
             said.string()});
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(started) << started.error();
  std::istringstream words(line_of(said));
  long session = 0;
  std::string ignored;
  words >> session >> ignored;
  // A session of its own, not this one.
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
  // SIGPIPE is signal 13: bit 12 of the ignored set.
  ASSERT_FALSE(ignored.empty());
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << 12), 0u) << ignored;
}

TEST_F(QtShellTest, AProgramThatIsNotThereIsNotStarted) {
  const auto started = start_detached("/nonexistent/kuvo-tray", {"--window"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kuvo::tray::qt
