// The tray core against the real Podman or Docker: its state read and an app's "open" then "stop",
// each run as the tray runs them (on detached job threads), with the events they post
// handled by the event loop as they arrive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "kuvo/apps.hpp"
#include "kuvo/tray/jobs.hpp"
#include "kuvo/tray/messages.hpp"
#include "e2e_engine.hpp"
#include "podman_env.hpp"
#include "podman_helpers.hpp"
#include "recipe_texts.hpp"
#include "tray_fixture.hpp"

namespace kuvo::tray::test {
namespace {

class TrayOnRuntime : public TrayFixture {
 protected:
  void SetUp() override {
    KUVO_REQUIRE_E2E();
    id_ = "tray" + std::to_string(::getpid() % 100000);
    port_ = kuvo::test::free_port();
    ASSERT_NE(port_, 0);
    kuvo::test::write_recipe(home.path(), id_,
                             kuvo::test::RecipeText{.id = id_,
                                                    .port = port_,
                                                    .name = "Tray test",
                                                    .category = "Test",
                                                    .summary = "\"Made by the tray test.\"",
                                                    .image = kuvo::test::kTestImage,
                                                    .inner_port = 8080,
                                                    .ready = "/health",
                                                    .container_name = false,
                                                    .data_volume = false}
                                 .text());
    start();
    const std::vector<Job> started = take_jobs();
    // From here on, jobs run for real; the browser is only recorded.
    JobTools tools = default_job_tools();
    tools.open_in_browser = [this](const std::string& address) -> std::expected<void, std::string> {
      const std::lock_guard lock(browser_mutex_);
      browser_.push_back(address);
      return {};
    };
    loop().start_job = job_spawner(EventPoster(queue), tools);
    // The start-up's state read was only recorded: it runs now, since the tray reads again
    // only once it has ended. The resume and the update watch are left out.
    for (const Job& job : started) {
      if (std::holds_alternative<StateReadJob>(job)) loop().start_job(job);
    }
  }

  void TearDown() override {
    if (!id_.empty()) {
      kuvo::test::remove_from_runtime(runner_, kuvo::test::e2e_engine().program, {"vorlet-" + id_}, {},
                                      kuvo::test::app_network_names(id_));
    }
  }

  // Handles events as they arrive until one of the kind has been handled; the events
  // handled, in order.
  template <typename Kind>
  std::vector<UserEvent> handle_until() {
    std::vector<UserEvent> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = queue->take_next(std::chrono::seconds(5));
      if (!event) continue;
      seen.push_back(*event);
      const bool last = std::holds_alternative<Kind>(*event);
      handle(std::move(*event));
      if (last) return seen;
    }
    ADD_FAILURE() << "no event of the kind arrived";
    return seen;
  }

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  std::string id_;
  std::uint16_t port_ = 0;
  kuvo::ProgramRunner runner_{true};
  std::mutex browser_mutex_;
  std::vector<std::string> browser_;
};

TEST_F(TrayOnRuntime, StateReadThenOpenThenStop) {
  shell.clock += 5s;
  handle(RefreshIfStale{});
  handle_until<StateRead>();
  EXPECT_EQ(state().runtime_ok, true);
  EXPECT_EQ(state().note, std::string(kuvo::test::e2e_engine().display_name) + " is running");
  EXPECT_EQ(view(id_).status, AppState::not_there());
  EXPECT_EQ(view(id_).address, address());
  EXPECT_EQ(shell.item("open:" + id_).text, "Install and open");

  message("open:" + id_);
  EXPECT_EQ(view(id_).busy, "open");
  auto seen = handle_until<AppActionDone>();
  const auto& done = std::get<AppActionDone>(seen.back());
  ASSERT_TRUE(done.result) << done.result.error();
  bool progressed = false;
  for (const UserEvent& event : seen) progressed = progressed || std::holds_alternative<Progress>(event);
  EXPECT_TRUE(progressed);
  // Busy until the read that the end started.
  EXPECT_EQ(view(id_).busy, "open");
  handle_until<StateRead>();
  EXPECT_FALSE(view(id_).busy);
  EXPECT_EQ(view(id_).status, AppState::ready());
  EXPECT_EQ(shell.item("open:" + id_).text, "Open");
  EXPECT_TRUE(shell.item("stop:" + id_).enabled);
  EXPECT_EQ(shell.tooltip, "Veltmar AI Kuvo 0.2.0-alpha.15: Tray test running");
  {
    const std::lock_guard lock(browser_mutex_);
    EXPECT_EQ(browser_, (std::vector<std::string>{address()}));
  }

  handle(MenuChosen{"stop:" + id_});
  EXPECT_EQ(view(id_).busy, "stop");
  seen = handle_until<AppActionDone>();
  ASSERT_TRUE(std::get<AppActionDone>(seen.back()).result);
  handle_until<StateRead>();
  EXPECT_FALSE(view(id_).busy);
  ASSERT_TRUE(view(id_).status);
  EXPECT_EQ(view(id_).status->kind, AppState::Kind::Other);
  EXPECT_EQ(shell.menu.items.at(view(id_).submenu).text, "Tray test  -  stopped");
  EXPECT_EQ(shell.tooltip, "Veltmar AI Kuvo 0.2.0-alpha.15");
}

}  // namespace
}  // namespace kuvo::tray::test
