/*
 * Tests the per-app layer that sits over the data folder and the container runtime: folder layout,
 * the loopback address, reading an app's port from its settings file, deciding an app's state from
 * the container list plus one HTTP probe, and walking the apps left with a running marker. A
 * fixture then runs the list command against a fake runtime. It checks the table's padding, the
 * move from Podman to Docker and the sentence printed when no runtime answers, and that probes of
 * running apps happen side by side, once per app, with each answer landing on its own row.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine_host.hpp"
#include "fake_runtime.hpp"
#include "http_server.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/http.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/runtime.hpp"
#include "base/text.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using kuvo::AppState;
using kuvo::ContainerEntry;
using kuvo::ContainerList;
using kuvo::test::FakeAnswer;
using kuvo::test::FakeContainer;
using kuvo::test::FakeRuntime;
using kuvo::test::HttpReply;
using kuvo::test::HttpServer;
using kuvo::test::ListingStyle;
using kuvo::test::sample_recipe;
using kuvo::test::TempDir;
using kuvo::test::TestHost;
using kuvo::test::write_file;

namespace {

using Line = std::vector<std::string>;

// Each app has a folder under apps/ named by its id, holding the .env settings file and a
// "running" marker.
TEST(DataFolder, LayoutOfAnApp) {
  const fs::path data = "/home/ann/.vorlet";
  EXPECT_EQ(kuvo::apps_folder(data), fs::path("/home/ann/.vorlet/apps"));
  EXPECT_EQ(kuvo::build_settings_path(data, "n8n"), fs::path("/home/ann/.vorlet/apps/n8n/.env"));
  EXPECT_EQ(kuvo::build_running_marker_path(data, "open-webui"),
            fs::path("/home/ann/.vorlet/apps/open-webui/running"));
}

TEST(AppAddress, IsTheLoopbackAddressWithPortAndOpenPath) {
  EXPECT_EQ(kuvo::app_address(35678, "/"), "http://127.0.0.1:35678/");
  EXPECT_EQ(kuvo::app_address(1, "/setup?x=1"), "http://127.0.0.1:1/setup?x=1");
  EXPECT_EQ(kuvo::app_address(65535, "/a"), "http://127.0.0.1:65535/a");
}

TEST(AppState, ShownTexts) {
  EXPECT_EQ(AppState::not_there().shown_text(), "not installed");
  EXPECT_EQ(AppState::other("exited").shown_text(), "exited");
  EXPECT_EQ(AppState::other("partly running").shown_text(), "partly running");
  EXPECT_EQ(AppState::starting().shown_text(), "starting");
  EXPECT_EQ(AppState::ready().shown_text(), "ready");
}

TEST(AppContainerNames, AppFirstThenHelpersInOrder) {
  // The app container is "vorlet-" plus the id, followed by "vorlet-<id>-<helper>" for each helper
  // in order.
  EXPECT_EQ(kuvo::app_container_names(sample_recipe("gitea", 33000, {"db", "cache"})),
            (std::vector<std::string>{"vorlet-gitea", "vorlet-gitea-db", "vorlet-gitea-cache"}));
  EXPECT_EQ(kuvo::app_container_names(sample_recipe("n8n", 35678)), (std::vector<std::string>{"vorlet-n8n"}));
}

struct PortCase {
  const char* what;
  std::optional<std::string> settings;  // none: no settings file
  std::uint16_t expected;
};

// A value counts only when, after trimming blanks, it is a whole number from 1 to 65535; any other
// value, a missing line or an unreadable file falls back to the recipe's port. A file with bytes
// that are not UTF-8 is refused whole, even when its port line is valid.
TEST(ReadAppPort, TakesAUsableSettingElseTheRecipesPort) {
  const auto recipe = sample_recipe("gitea", 33000);
  const std::vector<PortCase> cases = {
      {"no settings file", std::nullopt, 33000},
      {"a usable port", "# Settings of gitea\nVORLET_PORT=8080\nOTHER=1\n", 8080},
      {"blanks around the value", "# Settings\nVORLET_PORT= 8080 \n", 8080},
      {"the highest port", "VORLET_PORT=65535\n", 65535},
      {"the lowest port", "VORLET_PORT=1\n", 1},
      {"port 0", "VORLET_PORT=0\n", 33000},
      {"above 65535", "VORLET_PORT=70000\n", 33000},
      {"letters", "VORLET_PORT=eighty\n", 33000},
      {"empty value", "VORLET_PORT=\n", 33000},
      {"no such line", "# Settings\nSECRET=x\n", 33000},
      {"an empty file", "", 33000},
      {"not UTF-8", "VORLET_PORT=8080\n\xff\xfe\n", 33000},
  };
  for (const PortCase& c : cases) {
    // Each case gets a fresh data folder, so no earlier case's file is left to be read.
    TempDir data;
    if (c.settings) write_file(kuvo::build_settings_path(data.path(), "gitea"), *c.settings);
    EXPECT_EQ(kuvo::read_app_port(data.path(), recipe), c.expected) << c.what;
  }
}

// A folder at the settings path cannot be read as a file, so the recipe's port is used.
TEST(ReadAppPort, ASettingsPathThatIsAFolderGivesTheRecipesPort) {
  TempDir data;
  fs::create_directories(kuvo::build_settings_path(data.path(), "gitea"));
  EXPECT_EQ(kuvo::read_app_port(data.path(), sample_recipe("gitea", 33000)), 33000);
}

// Opening a FIFO with no writer for reading blocks, so read_app_port must not wait on it and must
// return the recipe's port within two seconds.
TEST(ReadAppPort, APipeInPlaceOfTheSettingsFileIsNotWaitedOn) {
  TempDir data;
  const fs::path settings = kuvo::build_settings_path(data.path(), "gitea");
  fs::create_directories(settings.parent_path());
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  auto port = std::async(std::launch::async,
                         [&] { return kuvo::read_app_port(data.path(), sample_recipe("gitea", 33000)); });
  if (port.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    // Let the waiting reader go before failing, so the test ends.
    const int writer = ::open(settings.c_str(), O_WRONLY);
    if (writer >= 0) ::close(writer);
    FAIL() << "the port was read from a pipe that nobody writes to";
  }
  EXPECT_EQ(port.get(), 33000);
}

// probed says whether a probe of the ready path is expected at all.
struct StateCase {
  const char* what;
  ContainerList containers;
  std::optional<std::uint16_t> probe_status;  // the answer on the app's port
  AppState expected;
  bool probed;
};

// Builds a name-to-entry list in which every container carries the same id text; only the state
// matters to these tests.
ContainerList containers(std::initializer_list<std::pair<const char*, const char*>> entries) {
  ContainerList list;
  for (const auto& [name, state] : entries) list[name] = ContainerEntry{state, "0123456789abcdef"};
  return list;
}

// The app container's own state wins when it is not running, even while a helper runs. With the
// app running, a helper that is stopped or missing gives "partly running". Only when all
// containers run is the ready path probed, and only a 2xx status counts as ready: 200 and 299 are
// ready, while 199, 301, 404 and no answer all mean starting.
TEST(ReadAppState, FromTheContainerListAndTheProbe) {
  const std::vector<StateCase> cases = {
      {"no container", containers({{"vorlet-other", "running"}}), 200, AppState::not_there(), false},
      {"app exited", containers({{"vorlet-gitea", "exited"}, {"vorlet-gitea-db", "running"}}), 200,
       AppState::other("exited"), false},
      {"app created", containers({{"vorlet-gitea", "created"}}), 200, AppState::other("created"), false},
      {"app paused", containers({{"vorlet-gitea", "paused"}}), 200, AppState::other("paused"), false},
      {"helper exited", containers({{"vorlet-gitea", "running"}, {"vorlet-gitea-db", "exited"}}), 200,
       AppState::other("partly running"), false},
      {"helper missing", containers({{"vorlet-gitea", "running"}}), 200, AppState::other("partly running"),
       false},
      {"all run, 200", containers({{"vorlet-gitea", "running"}, {"vorlet-gitea-db", "running"}}), 200,
       AppState::ready(), true},
      {"all run, 299", containers({{"vorlet-gitea", "running"}, {"vorlet-gitea-db", "running"}}), 299,
       AppState::ready(), true},
      {"all run, 199", containers({{"vorlet-gitea", "running"}, {"vorlet-gitea-db", "running"}}), 199,
       AppState::starting(), true},
      {"all run, 301", containers({{"vorlet-gitea", "running"}, {"vorlet-gitea-db", "running"}}), 301,
       AppState::starting(), true},
      {"all run, 404", containers({{"vorlet-gitea", "running"}, {"vorlet-gitea-db", "running"}}), 404,
       AppState::starting(), true},
      {"all run, no answer", containers({{"vorlet-gitea", "running"}, {"vorlet-gitea-db", "running"}}),
       std::nullopt, AppState::starting(), true},
  };
  for (const StateCase& c : cases) {
    TempDir data;
    TestHost test(data.path(), {sample_recipe("gitea", 33000, {"db"}, "/api/healthz")});
    // Leaving a port out of probe_answers makes the probe come back with no answer.
    if (c.probe_status) test.probe_answers[33000] = *c.probe_status;
    kuvo::Host host = test.host();
    EXPECT_EQ(kuvo::read_app_state(host, test.recipes()[0], c.containers), c.expected) << c.what;
    if (c.probed) {
      EXPECT_EQ(test.probes, (std::vector<std::pair<std::uint16_t, std::string>>{{33000, "/api/healthz"}}))
          << c.what;
    } else {
      EXPECT_TRUE(test.probes.empty()) << c.what;
    }
  }
}

// The probe goes to the port in the settings file, 41000, not the recipe's 35678, and a 204 counts
// as ready.
TEST(ReadAppState, ProbesThePortOfTheSettingsFile) {
  TempDir data;
  TestHost test(data.path(), {sample_recipe("n8n", 35678, {}, "/healthz")});
  write_file(kuvo::build_settings_path(data.path(), "n8n"), "# Settings\nVORLET_PORT=41000\n");
  test.probe_answers[41000] = 204;
  kuvo::Host host = test.host();
  EXPECT_EQ(kuvo::read_app_state(host, test.recipes()[0], containers({{"vorlet-n8n", "running"}})),
            AppState::ready());
  EXPECT_EQ(test.probes, (std::vector<std::pair<std::uint16_t, std::string>>{{41000, "/healthz"}}));
}

TEST(NextAppLeftRunning, StepsThroughTheRecipesWithAMarker) {
  TempDir data;
  const std::vector<kuvo::Recipe> recipes = {sample_recipe("a1", 1001), sample_recipe("b2", 1002),
                                             sample_recipe("c3", 1003), sample_recipe("d4", 1004),
                                             sample_recipe("e5", 1005)};
  write_file(kuvo::build_running_marker_path(data.path(), "b2"), "");
  // Any kind of entry counts.
  fs::create_directories(kuvo::build_running_marker_path(data.path(), "d4"));
  // A marker whose metadata cannot be read does not: a link to nowhere.
  fs::create_directories(kuvo::build_running_marker_path(data.path(), "c3").parent_path());
  fs::create_symlink(data / "nowhere", kuvo::build_running_marker_path(data.path(), "c3"));
  // A settings file alone is no marker.
  write_file(kuvo::build_settings_path(data.path(), "a1"), "VORLET_PORT=1001\n");

  // Traced: a1 has only a settings file and is skipped, so b2 (recipes[1]) is returned. Then c3's
  // dangling link is skipped and d4's folder is returned. e5 has nothing, so the third call
  // returns nullptr with the span used up.
  std::span<const kuvo::Recipe> remaining = recipes;
  const kuvo::Recipe* first = kuvo::next_app_left_running(remaining, data.path());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, &recipes[1]);
  const kuvo::Recipe* second = kuvo::next_app_left_running(remaining, data.path());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second, &recipes[3]);
  EXPECT_EQ(kuvo::next_app_left_running(remaining, data.path()), nullptr);
  EXPECT_TRUE(remaining.empty());
  // On an empty span the call returns nullptr again rather than failing.
  EXPECT_EQ(kuvo::next_app_left_running(remaining, data.path()), nullptr);
}

TEST(NextAppLeftRunning, NoDataFolderMeansNoMarker) {
  const std::vector<kuvo::Recipe> recipes = {sample_recipe("a1", 1001)};
  std::span<const kuvo::Recipe> remaining = recipes;
  // A data folder that does not exist holds no markers, so nothing is found.
  EXPECT_EQ(kuvo::next_app_left_running(remaining, "/nonexistent/kuvo-data"), nullptr);
}

// ---------------------------------------------------------------------------------------
// The list command, against a fake runtime.

class ListApps : public ::testing::Test {
 protected:
  // Both runtimes are installed, so the tests can see whether Docker is consulted once Podman has
  // answered.
  void SetUp() override {
    fake.install("podman");
    fake.install("docker");
    fake.activate();
  }

  // Runs the given command word through run_command, expects success and returns everything
  // printed.
  std::string run_list(const std::string& word = "list") {
    kuvo::Host host = test.host();
    auto result = kuvo::run_command(host, Line{word});
    EXPECT_TRUE(result.has_value()) << result.error();
    return test.output();
  }

  FakeRuntime fake;
  TempDir data;
  // The second recipe has one helper, "db"; the third opens at "/auth", so its address differs
  // from its ready path.
  TestHost test{data.path(),
                {sample_recipe("n8n", 35678, {}, "/healthz"), sample_recipe("gitea", 33000, {"db"}),
                 sample_recipe("open-webui", 38080, {}, "/health", "/auth"), sample_recipe("ollama", 31434)}};
};

// Traced: the first app runs and its probe gives 200, so it is ready. The second runs, but its
// helper has exited, so it is partly running. The third's settings move it to 41000, where 503
// means starting, and its address uses 41000 and "/auth". The fourth has no container, so it is
// not installed. The "unrelated" container is ignored. Ids are padded to 12 characters and states
// to 14, each followed by one space.
TEST_F(ListApps, ShowsEveryAppWithItsStateAndAddress) {
  fake.answer_listing("podman", ListingStyle::podman_5,
                      {{"vorlet-n8n", "running", {{"vorlet.app", "n8n"}}},
                       {"vorlet-gitea", "running", {}},
                       {"vorlet-gitea-db", "exited", {}},
                       {"vorlet-open-webui", "running", {}},
                       {"unrelated", "running", {}}});
  test.probe_answers[35678] = 200;
  test.probe_answers[41000] = 503;
  write_file(kuvo::build_settings_path(data.path(), "open-webui"), "# Settings\nVORLET_PORT=41000\n");
  EXPECT_EQ(run_list(),
            "APP          STATE          ADDRESS\n"
            "n8n          ready          http://127.0.0.1:35678/\n"
            "gitea        partly running http://127.0.0.1:33000/\n"
            "open-webui   starting       http://127.0.0.1:41000/auth\n"
            "ollama       not installed  http://127.0.0.1:31434/\n");
  // Docker is not asked when Podman answers.
  EXPECT_TRUE(fake.calls("docker").empty());
}

// Podman 4 listings give the same states. Non-running states are shown as listed, and the running
// third app has no probe answer, so it is starting.
TEST_F(ListApps, ReadsPodman4StatesAndTheOtherWordsRunTheSameList) {
  fake.answer_listing("podman", ListingStyle::podman_4,
                      {{"vorlet-n8n", "exited", {}}, {"vorlet-ollama", "created", {}},
                       {"vorlet-open-webui", "running", {}}});
  const std::string expected =
      "APP          STATE          ADDRESS\n"
      "n8n          exited         http://127.0.0.1:35678/\n"
      "gitea        not installed  http://127.0.0.1:33000/\n"
      "open-webui   starting       http://127.0.0.1:38080/auth\n"
      "ollama       created        http://127.0.0.1:31434/\n";
  EXPECT_EQ(run_list("ls"), expected);
}

TEST_F(ListApps, StatusIsTheListToo) {
  // An empty Docker-style listing leaves every app not installed.
  fake.answer_listing("podman", ListingStyle::docker, {});
  EXPECT_TRUE(run_list("status").starts_with("APP          STATE          ADDRESS\nn8n          not installed"));
}

// Both runtimes fail to list, so every state is "unknown". A blank line and the sentence naming
// the cause follow the table, and no app is probed.
TEST_F(ListApps, WithoutARuntimeEveryStateIsUnknownAndTheSentenceFollows) {
  fake.answer("podman", {"ps"}, FakeAnswer::fails(125, "Error: cannot connect"));
  fake.answer("docker", {"ps"}, FakeAnswer::fails(1, "Cannot connect to the Docker daemon"));
  const std::string out = run_list();
  const std::string table =
      "APP          STATE          ADDRESS\n"
      "n8n          unknown        http://127.0.0.1:35678/\n"
      "gitea        unknown        http://127.0.0.1:33000/\n"
      "open-webui   unknown        http://127.0.0.1:38080/auth\n"
      "ollama       unknown        http://127.0.0.1:31434/\n"
      "\n";
  ASSERT_TRUE(out.starts_with(table)) << out;
  const std::string sentence = out.substr(table.size());
  EXPECT_TRUE(sentence.starts_with("No usable container runtime was found.\n  Podman is installed but not running."))
      << sentence;
  EXPECT_TRUE(sentence.ends_with("\nStart it and try again.\n")) << sentence;
  EXPECT_TRUE(test.probes.empty());
}

// Padding never cuts text: a 13-character id or a 15-character state runs past its column and
// pushes the rest of that row right. The single separating space is kept, while the 12-character
// id fits exactly.
TEST_F(ListApps, LongValuesPushTheColumnsRight) {
  test.recipes() = {sample_recipe("twelve-chars", 40001), sample_recipe("thirteen-char", 40002),
                    sample_recipe("short", 40003)};
  fake.answer_listing("podman", ListingStyle::podman_5,
                      {{"vorlet-twelve-chars", "restarting-now!", {}}, {"vorlet-thirteen-char", "exited", {}}});
  EXPECT_EQ(run_list(),
            "APP          STATE          ADDRESS\n"
            "twelve-chars restarting-now! http://127.0.0.1:40001/\n"
            "thirteen-char exited         http://127.0.0.1:40002/\n"
            "short        not installed  http://127.0.0.1:40003/\n");
}

// Apps that accept a connection and never answer cost the list one probe's time
// together, not one each: their probes go side by side, with the real probe against
// servers on 127.0.0.1, and every app keeps the state it had when they went one by one.
TEST_F(ListApps, ProbesTheRunningAppsSideBySide) {
  struct App {
    std::string id;
    HttpReply reply;
    std::string state;
  };
  std::vector<App> apps;
  // Ten servers accept connections and never reply, one answers 200 and one answers 503.
  for (int i = 0; i < 10; ++i) apps.push_back({"silent-" + std::to_string(i), HttpReply::silent(), "starting"});
  apps.push_back({"fine", HttpReply::with_body("ok"), "ready"});
  apps.push_back({"busy", HttpReply::with_body("wait", 503), "starting"});
  std::vector<std::unique_ptr<HttpServer>> servers;
  std::vector<FakeContainer> listed;
  std::string expected = "APP          STATE          ADDRESS\n";
  test.recipes().clear();
  for (const App& app : apps) {
    servers.push_back(std::make_unique<HttpServer>());
    servers.back()->serve("/ready", app.reply);
    // Each server listens on its own port, and the recipe is given that port, so every probe
    // reaches a distinct server.
    const std::uint16_t port = servers.back()->port();
    test.recipes().push_back(sample_recipe(app.id, port, {}, "/ready"));
    listed.push_back({"vorlet-" + app.id, "running", {}});
    // Each expected row is built with the same fill_to padding the command uses.
    expected += kuvo::fill_to(app.id, 12) + " " + kuvo::fill_to(app.state, 14) + " " + kuvo::app_address(port, "/") + "\n";
  }
  fake.answer_listing("podman", ListingStyle::podman_5, listed);
  kuvo::Host host = test.host();
  // The fake probe is swapped for the real HTTP probe so the silent servers make it wait out its
  // limit.
  host.probe = [](std::uint16_t port, std::string_view path, std::chrono::nanoseconds limit) {
    return kuvo::probe_http(port, path, limit);
  };
  const auto started = std::chrono::steady_clock::now();
  auto result = kuvo::run_command(host, Line{"list"});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(test.output(), expected);
  // One probe waits 3 s for a silent app; ten one after another took 30 s.
  EXPECT_GE(took, 2.9);
  // The upper bound leaves room for slow machines while staying well below the time of even two
  // probes in a row.
  EXPECT_LT(took, 5.0);
}

// The probes run on threads of their own; each app's state still lands on its own row,
// and an app is probed once, on the port of its settings file.
TEST_F(ListApps, EveryAppIsProbedOnceAndKeepsItsOwnAnswer) {
  test.recipes().clear();
  std::vector<FakeContainer> listed;
  // There are 100 apps on ports 42000+i, and every third (i = 0, 3, 6, …) answers 200.
  for (std::uint16_t i = 0; i < 100; ++i) {
    const std::string id = "app-" + std::to_string(i);
    test.recipes().push_back(sample_recipe(id, static_cast<std::uint16_t>(42000 + i)));
    listed.push_back({"vorlet-" + id, "running", {}});
    if (i % 3 == 0) test.probe_answers[static_cast<std::uint16_t>(42000 + i)] = 200;
  }
  // app-7's settings move it to 43007, which answers 204, so 42007 must never be probed.
  write_file(kuvo::build_settings_path(data.path(), "app-7"), "VORLET_PORT=43007\n");
  test.probe_answers[43007] = 204;
  fake.answer_listing("podman", ListingStyle::podman_5, listed);
  // Rows come back in recipe order whatever order the probe threads finish in.
  const kuvo::AppRows rows = kuvo::read_app_rows(test.host());
  ASSERT_EQ(rows.apps.size(), 100u);
  for (std::uint16_t i = 0; i < 100; ++i) {
    // For example, i = 7 is not a multiple of 3 but is ready through its settings port, while i =
    // 8 is starting.
    const bool ready = i % 3 == 0 || i == 7;
    EXPECT_EQ(rows.apps[i].state, ready ? AppState::ready() : AppState::starting()) << i;
  }
  auto probes = test.probes;
  // Probes are recorded in the order they finish, so they are sorted before counting.
  std::sort(probes.begin(), probes.end());
  ASSERT_EQ(probes.size(), 100u);
  for (std::uint16_t i = 0; i < 100; ++i) {
    const std::uint16_t port = i == 7 ? std::uint16_t{43007} : static_cast<std::uint16_t>(42000 + i);
    EXPECT_EQ(std::count(probes.begin(), probes.end(), std::pair<std::uint16_t, std::string>{port, "/"}), 1) << port;
  }
}

}  // namespace

// read_app_rows reports the runtime's shown name on success and the no-runtime sentence as the
// error otherwise. It still returns one row per recipe in both cases.
TEST_F(ListApps, AppRowsCarryTheRuntimeNameOrItsSentence) {
  fake.answer_listing("podman", ListingStyle::podman_5, {{"vorlet-n8n", "running", {}}});
  test.probe_answers[35678] = 200;
  kuvo::AppRows rows = kuvo::read_app_rows(test.host());
  ASSERT_TRUE(rows.runtime.has_value()) << rows.runtime.error();
  EXPECT_EQ(*rows.runtime, "Podman");
  ASSERT_EQ(rows.apps.size(), 4U);
  EXPECT_EQ(rows.apps[0].id, "n8n");
  EXPECT_EQ(rows.apps[0].state, kuvo::AppState::ready());
  EXPECT_EQ(rows.apps[0].address, "http://127.0.0.1:35678/");
  EXPECT_EQ(rows.apps[3].state, kuvo::AppState::not_there());

  // With both runtimes failing to list, the rows keep their ids and addresses but hold no state.
  fake.answer("podman", {"ps"}, FakeAnswer::fails(125, "Error: cannot connect"));
  fake.answer("docker", {"ps"}, FakeAnswer::fails(1, "Cannot connect to the Docker daemon"));
  rows = kuvo::read_app_rows(test.host());
  ASSERT_FALSE(rows.runtime.has_value());
  EXPECT_TRUE(rows.runtime.error().starts_with("No usable container runtime was found.")) << rows.runtime.error();
  ASSERT_EQ(rows.apps.size(), 4U);
  EXPECT_FALSE(rows.apps[1].state.has_value());
  // The address comes from the recipe and the settings file, so it is filled in even with no
  // runtime, including the open path.
  EXPECT_EQ(rows.apps[2].address, "http://127.0.0.1:38080/auth");
}
