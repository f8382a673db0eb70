// logs <app> [helper] against a fake runtime on PATH. The end-to-end test shows the lines
// of a real container on the terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine_host.hpp"
#include "fake_runtime.hpp"
#include "kuvo/app_maintenance.hpp"
#include "kuvo/kuvo.hpp"
#include "maintenance_fixture.hpp"
#include "test_support.hpp"

namespace kuvo {
namespace {

using test::call_lines;
using test::FakeAnswer;
using test::listing_call;
using test::ListingStyle;
using test::recipe_with_volumes;

using Line = std::vector<std::string>;
using Calls = std::vector<std::string>;

// Three recipes that differ only in their helpers: alpha has db and cache, beta has none, and
// gamma has db alone, as the helper lines and refusals below show.
std::vector<Recipe> apps() {
  return {
      recipe_with_volumes("alpha", 31001, {"db", "cache"}, {"vorlet-alpha-data"}),
      recipe_with_volumes("beta", 31002, {}, {"vorlet-beta-data"}),
      recipe_with_volumes("gamma", 31003, {"db"}, {}),
  };
}

class LogsTest : public test::FakePodmanTest {
 protected:
  void SetUp() override {
    FakePodmanTest::SetUp();
    // The fake runtime lists no vorlet-alpha-cache and no vorlet-gamma-db, so those two helpers
    // are named by their recipes but count as not installed. A helper that exited, such as
    // vorlet-alpha-db, still has logs to show.
    fake.answer_listing("podman", ListingStyle::podman_4,
                        test::containers_in({{"vorlet-alpha", "running"},
                                             {"vorlet-alpha-db", "exited"},
                                             {"vorlet-beta", "running"},
                                             {"vorlet-gamma", "running"}}));
  }

  // Each call builds a new host from the data folder and the three recipes. The tests then read
  // what it wrote through test_host->output().
  std::expected<void, std::string> run(const Line& line) {
    Host host = new_host(data.path(), apps()).host();
    return run_command(host, line);
  }
};

TEST_F(LogsTest, ShowsTheLastLinesOfTheAppOrOfAHelper) {
  struct Case {
    Line line;
    std::string call;
    std::string output;
  };
  // Every case asks for the last 200 lines. The helper hint follows only the app's own logs, and
  // only when the app has helpers: beta has none, so it prints nothing more. Words after the
  // helper name are ignored, as "more" shows.
  const std::vector<Case> cases = {
      {{"logs", "alpha"}, "logs --tail 200 vorlet-alpha",
       "\nThese are the logs of The alpha itself. Its helpers: kuvo logs alpha <db | cache>\n"},
      {{"logs", "alpha", "db"}, "logs --tail 200 vorlet-alpha-db", ""},
      {{"logs", "alpha", "db", "more"}, "logs --tail 200 vorlet-alpha-db", ""},
      {{"logs", "beta"}, "logs --tail 200 vorlet-beta", ""},
      {{"logs", "gamma"}, "logs --tail 200 vorlet-gamma",
       "\nThese are the logs of The gamma itself. Its helpers: kuvo logs gamma <db>\n"},
  };
  for (const Case& c : cases) {
    fake.clear_calls();
    auto result = run(c.line);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(test_host->output(), c.output) << c.call;
    // Each run makes exactly two runtime calls: the container listing, then one logs call for the
    // chosen container.
    EXPECT_EQ(call_lines(fake.calls("podman")), (Calls{listing_call, c.call}));
  }
}

TEST_F(LogsTest, Refusals) {
  struct Case {
    Line line;
    std::string error;
    bool runtime_asked;
  };
  // Errors decided from the recipes alone, such as a missing app word, an unknown app or an
  // unknown helper, ask the runtime nothing. A helper the recipe names but whose container is not
  // listed is refused only after the listing. Helper names are matched case by case, so "DB" is
  // refused.
  const std::vector<Case> cases = {
      {{"logs"}, "Usage: kuvo logs <app>", false},
      {{"logs", "delta"}, "Unknown app \"delta\". Choose: alpha, beta, gamma.", false},
      {{"logs", "alpha", "DB"}, "The alpha has no helper \"DB\". It has: db, cache.", false},
      {{"logs", "alpha", ""}, "The alpha has no helper \"\". It has: db, cache.", false},
      // As typed, with its control characters written out.
      {{"logs", "alpha", "db\x1b[2J"}, "The alpha has no helper \"db\\x1b[2J\". It has: db, cache.", false},
      // The app container's own service name is not a helper.
      {{"logs", "alpha", "alpha"}, "The alpha has no helper \"alpha\". It has: db, cache.", false},
      {{"logs", "beta", "db"}, "The beta has no helpers. Its logs: kuvo logs beta", false},
      {{"logs", "alpha", "cache"}, "The alpha is not installed.", true},
      {{"logs", "gamma", "db"}, "The gamma is not installed.", true},
  };
  for (const Case& c : cases) {
    fake.clear_calls();
    auto result = run(c.line);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(test_host->output(), "");
    // The runtime is asked for its listing only in the cases marked runtime_asked.
    EXPECT_EQ(call_lines(fake.calls("podman")), c.runtime_asked ? Calls{listing_call} : Calls{}) << c.error;
  }
}

// An exit code of 125 and a kill by signal 15 both end in the same single sentence, with nothing
// written before it.
TEST_F(LogsTest, EveryFailureOfTheLogRunIsOneSentence) {
  for (const FakeAnswer& answer : {FakeAnswer::fails(125, "Error: no such container"), FakeAnswer::killed_by(15)}) {
    // Answers any podman call that begins with "logs", so the listing still succeeds and the
    // failure comes from the log run alone.
    fake.answer("podman", {"logs"}, answer);
    auto result = run(Line{"logs", "alpha"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "The logs of The alpha could not be read.");
    // The helper line follows only logs that were shown.
    EXPECT_EQ(test_host->output(), "");
  }
}

TEST_F(LogsTest, WithoutARuntimeTheRuntimeSentenceIsReturned) {
  // The listing itself fails here, so the command stops before any container is looked up. Only
  // the opening of the runtime sentence is checked.
  fake.answer("podman", {"ps"}, FakeAnswer::fails(125, "Error: no connection"));
  auto result = run(Line{"logs", "alpha"});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("No usable container runtime was found.\n")) << result.error();
}

}  // namespace
}  // namespace kuvo
