// The start sequence of an app against a fake runtime on PATH: settings and secrets, the
// disk check, what happens to each container, networks, the fallback image and the wait.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/mount.h>
#endif
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "engine_host.hpp"
#include "fake_runtime.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/host.hpp"
#include "kuvo/http.hpp"
#include "kuvo/pull.hpp"
#include "kuvo/start.hpp"
#include "apps/app_lock.hpp"
#include "maintenance_fixture.hpp"
#include "test_support.hpp"

namespace kuvo {
namespace {

namespace fs = std::filesystem;
using test::FakeAnswer;
using test::FakeContainer;
using test::FakeRuntime;
using test::ListingStyle;

const char alpha_text[] = R"(services:
  alpha:
    image: 127.0.0.1:5000/kuvo-test:1
    ports:
      - "127.0.0.1:${VORLET_PORT}:8080"
    environment:
      TOKEN: "${ALPHA_TOKEN}"
      MODE: "${MODE:-fast}"
      URL: "http://127.0.0.1:${VORLET_PORT}/"
    volumes:
      - data:/data
    networks:
      - apps
volumes:
  data:
    name: vorlet-alpha-data
networks:
  apps:
    name: vorlet-alpha
x-kuvo:
  format: 1
  id: alpha
  name: Alpha
  category: Test
  summary: "A test app."
  port: 41001
  ready: /health
  open: /ui
  secrets:
    ALPHA_TOKEN: 24
)";

// Helpers before and after the app; one secret shared by the app and a helper.
const char bravo_text[] = R"(services:
  db:
    image: 127.0.0.1:5000/kuvo-test:1
    command:
      - sleep
      - "1000"
    environment:
      PASSWORD: "${BRAVO_DB}"
  bravo:
    image: 127.0.0.1:5000/kuvo-test:1
    depends_on:
      - db
    ports:
      - "127.0.0.1:${VORLET_PORT}:8080"
    environment:
      DB_URL: "postgres://u:${BRAVO_DB}@db/x"
  worker:
    image: 127.0.0.1:5000/kuvo-test:1
    depends_on:
      - bravo
x-kuvo:
  format: 2
  id: bravo
  name: Bravo
  category: Test
  summary: "A test app with helpers."
  port: 41002
  ready: /health
  secrets:
    BRAVO_DB: 16
)";

const char charlie_text[] = R"(services:
  charlie:
    image: 127.0.0.1:5000/kuvo-missing:1
    ports:
      - "127.0.0.1:${VORLET_PORT}:8080"
x-kuvo:
  format: 1
  id: charlie
  name: Charlie
  category: Test
  summary: "A test app whose image may not arrive."
  port: 41003
  ready: /health
  disk-mb: 1000
  fallback-image: 127.0.0.1:5000/kuvo-test-fallback:1
)";

// Uses alpha, which opens its network.
const char delta_text[] = R"(services:
  delta:
    image: 127.0.0.1:5000/kuvo-test:1
    ports:
      - "127.0.0.1:${VORLET_PORT}:8080"
    networks:
      - shared
networks:
  shared:
    name: vorlet-alpha
    external: true
x-kuvo:
  format: 1
  id: delta
  name: Delta
  category: Test
  summary: "A test app that uses alpha."
  port: 41004
  ready: /health
)";

Recipe parsed(std::string_view text) {
  auto recipe = parse_recipe(text);
  if (!recipe) throw std::runtime_error(recipe.error());
  return *recipe;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}


class StartTest : public ::testing::Test {
 protected:
  StartTest()
      : test_host_(dir_.path() / "data",
                   {parsed(alpha_text), parsed(bravo_text), parsed(charlie_text), parsed(delta_text)}),
        host_(test_host_.host()) {
    fake_.install("podman");
    // No REST socket: the image arrives through the run itself.
    fake_.answer("podman", {"info"}, FakeAnswer::fails(125, "no socket"));
    fake_.answer("podman", {"image", "exists"}, FakeAnswer::fails(1, ""));
    fake_.answer("podman", {"network", "inspect"}, FakeAnswer::fails(125, "network not found"));
    fake_.keep_containers("podman");
    fake_.record_env({"TOKEN", "DB_URL", "PASSWORD"});
    fake_.activate();
    host_.sleep = [this](std::chrono::nanoseconds pause) { sleeps_.push_back(pause); };
  }

  const Recipe& recipe(std::string_view id) { return **find_app(host_.recipes, id); }
  fs::path settings_path(std::string_view id) const {
    return build_settings_path(dir_.path() / "data", id);
  }
  std::string settings(std::string_view id) const { return test::read_file(settings_path(id)); }
  // The runtime as chosen, with these containers, which the fake Podman keeps too.
  RuntimeChoice podman(ContainerList containers = {}) {
    for (const auto& [name, entry] : containers) {
      fake_.put_container("podman", {name, entry.state, {{"vorlet.recipe", entry.fingerprint}}});
    }
    return RuntimeChoice{runtime_kinds[0], std::move(containers)};
  }
  // The fingerprint the app container gets with these settings.
  std::string app_fingerprint(std::string_view id, std::uint16_t port) {
    return build_app_run_args(recipe(id), port, settings(id))->fingerprint;
  }
  std::vector<std::string> joined_calls() const { return test::call_lines(fake_.calls("podman")); }
  // The calls but the container listings.
  std::vector<std::string> changes() const {
    std::vector<std::string> found = joined_calls();
    std::erase(found, test::listing_call);
    return found;
  }
  std::vector<test::FakeCall> runs() const {
    std::vector<test::FakeCall> found;
    for (const auto& call : fake_.calls("podman")) {
      if (!call.args.empty() && call.args[0] == "run") found.push_back(call);
    }
    return found;
  }

  test::TempDir dir_;
  FakeRuntime fake_;
  test::TestHost test_host_;
  Host host_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

TEST(SetSettingTest, ReplacesTheFirstMatchingLineOrAppends) {
  struct Case {
    std::string text, name, value, expected;
  };
  const std::vector<Case> cases = {
      {"A=1\nB=2\n", "A", "9", "A=9\nB=2\n"},
      {"A=1\nA=2\n", "A", "9", "A=9\nA=2\n"},      // later lines stay
      {"AB=1\n", "A", "9", "AB=1\nA=9\n"},         // another name that begins with it
      {" A=1\n", "A", "9", " A=1\nA=9\n"},         // a blank before the name
      {"A =1\n", "A", "9", "A =1\nA=9\n"},
      {"# c\nA=\n", "A", "x", "# c\nA=x\n"},
      {"A=1", "B", "2", "A=1\nB=2\n"},             // a last line without a line feed
      {"A=1\r\nB=2\r\n", "B", "3", "A=1\nB=3\n"},  // carriage returns go
      {"", "A", "1", "A=1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_setting(c.text, c.name, c.value), c.expected) << c.text;
  }
}

TEST_F(StartTest, SecretsAreHexOfTheRandomBytes) {
  EXPECT_EQ(make_secret(host_, 3), "5a5a5a");
  host_.fill_random = [](std::span<std::uint8_t> bytes) -> std::expected<void, std::string> {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
    return {};
  };
  EXPECT_EQ(make_secret(host_, 17), "00112233445566778899aabbccddeeff10");
  EXPECT_EQ(make_secret(host_, 0), "");
  host_.fill_random = [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No such device (os error 19)"));
  };
  EXPECT_EQ(make_secret(host_, 16).error(), "No such device (os error 19)");
}

TEST_F(StartTest, FirstStartInstallsWritesSettingsAndWaits) {
  host_.fill_random = [](std::span<std::uint8_t> bytes) { return read_random_bytes(bytes); };
  test_host_.probe_answers[41001] = 200;
  const auto started = start_app(host_, podman(), recipe("alpha"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, 41001);
  EXPECT_EQ(test_host_.output(),
            "Installing Alpha with Podman ...\n"
            "Waiting for Alpha to answer on port 41001 ...\n"
            "Alpha is ready: http://127.0.0.1:41001/ui\n");

  const std::string text = settings("alpha");
  const auto secret = find_setting(text, "ALPHA_TOKEN");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 48u);
  EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text, "# Settings of Alpha. The Kuvo reads this file when it starts the app.\n"
                  "VORLET_PORT=41001\nALPHA_TOKEN=" + *secret + "\nMODE=fast\n");
  struct stat info {};
  ASSERT_EQ(::stat(settings_path("alpha").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Nothing but the settings file and the marker is left in the app's folder.
  EXPECT_EQ(test::names_in(settings_path("alpha").parent_path()), (std::vector<std::string>{".env", "running"}));

  // The container list is read as the start begins, then under the app's lock before
  // each change (before the image is fetched and after), and before the marker. The
  // app's own network is made, isolated, before the image is fetched; the networks are
  // read again before the run, for a pair network that an app which uses this one (delta)
  // made meanwhile.
  const std::string fingerprint = app_fingerprint("alpha", 41001);
  EXPECT_EQ(joined_calls(),
            (std::vector<std::string>{
                test::listing_call, test::listing_call, test::network_listing_call,
                "network create --opt isolate=true vorlet-alpha_home",
                "image exists 127.0.0.1:5000/kuvo-test:1",
                "info --format {{.Host.RemoteSocket.Exists}} {{.Host.RemoteSocket.Path}}",
                test::listing_call, test::network_listing_call,
                "run -d --name vorlet-alpha --restart unless-stopped --network vorlet-alpha_home -p 127.0.0.1:41001:8080 "
                "-v vorlet-alpha-data:/data -e TOKEN -e MODE=fast -e URL=http://127.0.0.1:41001/ "
                "--label vorlet.app=alpha --label vorlet.recipe=" + fingerprint +
                    " 127.0.0.1:5000/kuvo-test:1",
                test::listing_call}));
  // The secret reached the runtime through its environment, never its command line.
  const auto run = runs().at(0);
  EXPECT_EQ(run.env.at("TOKEN"), *secret);
  for (const auto& call : fake_.calls()) {
    for (const auto& arg : call.args) EXPECT_EQ(arg.find(*secret), std::string::npos) << arg;
  }
}

TEST_F(StartTest, SecondStartOfARunningAppRunsNothing) {
  test_host_.probe_answers[41001] = 200;
  ASSERT_TRUE(start_app(host_, podman(), recipe("alpha")));
  const auto before = fs::last_write_time(settings_path("alpha"));
  fake_.clear_calls();
  test_host_.probes.clear();
  const std::string shown_before = test_host_.output();

  const auto again =
      start_app(host_, podman({{"vorlet-alpha", {"running", app_fingerprint("alpha", 41001)}}}), recipe("alpha"));
  ASSERT_TRUE(again) << again.error();
  // Only the listing as the start begins: with nothing changed, it still holds for the
  // marker.
  EXPECT_EQ(joined_calls(), std::vector<std::string>{test::listing_call});
  EXPECT_EQ(test_host_.probes.size(), 1u);
  EXPECT_EQ(test_host_.output().substr(shown_before.size()),
            "Waiting for Alpha to answer on port 41001 ...\n"
            "Alpha is ready: http://127.0.0.1:41001/ui\n");
  EXPECT_EQ(fs::last_write_time(settings_path("alpha")), before);
}

TEST_F(StartTest, AChangedPortUpdatesTheContainer) {
  test_host_.probe_answers[41001] = 200;
  ASSERT_TRUE(start_app(host_, podman(), recipe("alpha")));
  const std::string old_fingerprint = app_fingerprint("alpha", 41001);
  std::string text = settings("alpha");
  text.replace(text.find("VORLET_PORT=41001"), 17, "VORLET_PORT=41011");
  test::write_file(settings_path("alpha"), text);
  ::chmod(settings_path("alpha").c_str(), 0644);
  fake_.clear_calls();
  test_host_.probe_answers[41011] = 204;

  const auto started =
      start_app(host_, podman({{"vorlet-alpha", {"running", old_fingerprint}}}), recipe("alpha"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, 41011);
  EXPECT_NE(test_host_.output().find("Updating Alpha to the current recipe and settings. Its data is kept.\n"
                                     "Waiting for Alpha to answer on port 41011 ...\n"
                                     "Alpha is ready: http://127.0.0.1:41011/ui\n"),
            std::string::npos)
      << test_host_.output();
  const auto calls = changes();
  // rm, the networks, then image exists and info of the pull, the networks again, then run
  ASSERT_EQ(calls.size(), 7u) << testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "rm -f -v vorlet-alpha");
  EXPECT_NE(calls[6].find("-p 127.0.0.1:41011:8080"), std::string::npos);
  EXPECT_NE(calls[6].find("vorlet.recipe=" + app_fingerprint("alpha", 41011)), std::string::npos);
  // The user's text was complete: not written again, so its permissions stay.
  EXPECT_EQ(settings("alpha"), text);
  struct stat info {};
  ASSERT_EQ(::stat(settings_path("alpha").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(StartTest, AStoppedContainerIsStartedAgain) {
  test_host_.probe_answers[41001] = 200;
  ASSERT_TRUE(start_app(host_, podman(), recipe("alpha")));
  fake_.clear_calls();
  const auto started =
      start_app(host_, podman({{"vorlet-alpha", {"exited", app_fingerprint("alpha", 41001)}}}), recipe("alpha"));
  ASSERT_TRUE(started);
  EXPECT_NE(test_host_.output().find("Starting Alpha with Podman ...\nWaiting for Alpha"), std::string::npos);
  EXPECT_EQ(changes(), std::vector<std::string>{"start vorlet-alpha"});
}

TEST_F(StartTest, EachChangeIsDecidedOnTheContainersAsTheyAreNow) {
  // The caller listed the containers before another start installed the app: the start
  // runs nothing, since it looks again once it holds the app's lock.
  test_host_.probe_answers[41001] = 200;
  ASSERT_TRUE(start_app(host_, podman(), recipe("alpha")));
  fake_.clear_calls();
  const auto again = start_app(host_, RuntimeChoice{runtime_kinds[0], {}}, recipe("alpha"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(changes(), std::vector<std::string>{});
  EXPECT_EQ(fake_.kept_state("podman", "vorlet-alpha"), "running");
}

TEST_F(StartTest, AWaitThatIsNoLongerWantedEndsAtItsNextTry) {
  test_host_.probe_answers[41001] = 503;
  const auto waited = wait_until_answers(host_, runtime_kinds[0], recipe("alpha"), 41001, [] { return false; });
  EXPECT_EQ(waited.error(), "Alpha was stopped or removed while it was starting, so the start ends here. "
                            "To start it again: kuvo start alpha");
  EXPECT_EQ(test_host_.probes.size(), 1u);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(StartTest, NoStartWhileABackupCopiesTheApp) {
  std::optional<AppToken> backup;
  {
    const auto lock = AppLock::take(host_.data_folder, "alpha", true);
    ASSERT_TRUE(lock);
    auto made = AppToken::make(*lock, TokenKind::backup);
    ASSERT_TRUE(made);
    backup.emplace(std::move(*made));
  }
  const auto refused = start_app(host_, podman(), recipe("alpha"));
  EXPECT_EQ(refused.error(), "Alpha is being backed up right now, so it is not started over the data being copied. "
                             "Start it once the backup has ended: kuvo start alpha");
  EXPECT_TRUE(fake_.calls().empty());
  // Once the backup has ended, its token is gone and the start goes ahead.
  backup.reset();
  test_host_.probe_answers[41001] = 200;
  const auto started = start_app(host_, podman(), recipe("alpha"));
  EXPECT_TRUE(started) << started.error();
}

TEST_F(StartTest, SettingsKeepValuesAndFillOnlyWhatIsMissing) {
  struct Case {
    std::string name, before, after;
    bool written;
  };
  const std::string head = "# Settings of Alpha. The Kuvo reads this file when it starts the app.\n";
  const std::string made = repeated("5a", 24);
  const std::vector<Case> cases = {
      {"complete", head + "VORLET_PORT=41001\nALPHA_TOKEN=kept\nMODE=slow\n",
       head + "VORLET_PORT=41001\nALPHA_TOKEN=kept\nMODE=slow\n", false},
      {"empty secret", head + "VORLET_PORT=41001\nALPHA_TOKEN=\n",
       head + "VORLET_PORT=41001\nALPHA_TOKEN=" + made + "\n", true},
      {"blank secret", "ALPHA_TOKEN=   \nVORLET_PORT=41001\n",
       "ALPHA_TOKEN=" + made + "\nVORLET_PORT=41001\n", true},
      {"no port, unreadable port", "VORLET_PORT=0\nALPHA_TOKEN=x\n", "VORLET_PORT=41001\nALPHA_TOKEN=x\n", true},
      {"no port line", "ALPHA_TOKEN=x\n", "ALPHA_TOKEN=x\nVORLET_PORT=41001\n", true},
      {"carriage returns", "VORLET_PORT=41001\r\nALPHA_TOKEN=x\r\n", "VORLET_PORT=41001\nALPHA_TOKEN=x\n", true},
      {"no last line feed", "VORLET_PORT=41001\nALPHA_TOKEN=x", "VORLET_PORT=41001\nALPHA_TOKEN=x\n", true},
      {"empty file", "", "ALPHA_TOKEN=" + made + "\nVORLET_PORT=41001\n", true},
  };
  test_host_.probe_answers[41001] = 200;
  for (const auto& c : cases) {
    test::write_file(settings_path("alpha"), c.before);
    ::chmod(settings_path("alpha").c_str(), 0640);
    struct stat before {};
    ::stat(settings_path("alpha").c_str(), &before);
    const auto started = start_app(host_, podman(), recipe("alpha"));
    ASSERT_TRUE(started) << c.name << ": " << started.error();
    EXPECT_EQ(settings("alpha"), c.after) << c.name;
    struct stat after {};
    ::stat(settings_path("alpha").c_str(), &after);
    // A changed text is a new file, put in place by a rename, 0600.
    EXPECT_EQ(after.st_ino != before.st_ino, c.written) << c.name;
    EXPECT_EQ(after.st_mode & 0777, c.written ? 0600u : 0640u) << c.name;
  }
}

TEST_F(StartTest, SettingsThatCannotBeReadOrMadeStopTheStart) {
  fs::create_directories(settings_path("alpha"));  // a folder where the file should be
  auto started = start_app(host_, podman(), recipe("alpha"));
  EXPECT_EQ(started.error(), "The settings of Alpha could not be written: Is a directory (os error 21)");
  fs::remove(settings_path("alpha"));

  // Not UTF-8: unreadable, as for the list, and left as it is.
  const std::string latin1 = "VORLET_PORT=41011\nALPHA_TOKEN=caf\xe9\n";
  test::write_file(settings_path("alpha"), latin1);
  started = start_app(host_, podman(), recipe("alpha"));
  EXPECT_EQ(started.error(), "The settings of Alpha could not be written: " + os_error_text(EILSEQ));
  EXPECT_EQ(settings("alpha"), latin1);
  fs::remove(settings_path("alpha"));

  host_.fill_random = [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No such device (os error 19)"));
  };
  started = start_app(host_, podman(), recipe("alpha"));
  EXPECT_EQ(started.error(), "The settings of Alpha could not be written: No such device (os error 19)");
  EXPECT_FALSE(fs::exists(settings_path("alpha")));
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(StartTest, SettingsThatAreNoRegularFileOrTooLargeAreNotRead) {
  const fs::path path = settings_path("alpha");
  const std::string next_step = " Put the app's settings file there (a backup holds one as settings.env) and try again.";
  const std::string not_regular =
      "The settings of Alpha were not read: " + path.string() + " is not a regular file." + next_step;
  const std::string too_large = "The settings of Alpha were not read: " + path.string() +
                                " is larger than 1 MB, far more than a settings file holds." + next_step;
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, not_regular},
      {"link to a device without end", [&] { fs::create_symlink("/dev/zero", path); }, not_regular},
      {"huge file", [&] { test::write_file(path, "VORLET_PORT=41001\n#" + std::string(1 << 20, 'x')); }, too_large},
  };
  for (const Case& c : cases) {
    fs::remove_all(path.parent_path());
    fs::create_directories(path.parent_path());
    c.make();
    const auto type = fs::symlink_status(path).type();
    const auto started = start_app(host_, podman(), recipe("alpha"));
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
    // Left as it was, and nothing was run.
    EXPECT_EQ(fs::symlink_status(path).type(), type) << c.name;
    EXPECT_TRUE(fake_.calls().empty()) << c.name;
  }
}

TEST_F(StartTest, WhatLiesInPlaceOfTheMarkerIsReplacedNeverWrittenThrough) {
  test::write_file(settings_path("alpha"), "VORLET_PORT=41001\nALPHA_TOKEN=x\n");
  test_host_.probe_answers[41001] = 200;
  const fs::path marker = build_running_marker_path(host_.data_folder, "alpha");
  const fs::path outside = dir_.path() / "outside";
  const fs::path nowhere = dir_.path() / "nowhere";
  test::write_file(outside, "kept as it is\n");
  ::chmod(outside.c_str(), 0640);
  const auto outside_before = fs::last_write_time(outside);
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a link to a file outside", [&] { fs::create_symlink(outside, marker); }},
      {"a link to where nothing is", [&] { fs::create_symlink(nowhere, marker); }},
      {"a named pipe, not waited on", [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    fs::remove(marker);
    c.make();
    const auto started = start_app(host_, podman(), recipe("alpha"));
    ASSERT_TRUE(started) << c.name << ": " << started.error();
    EXPECT_EQ(*started, 41001);
    EXPECT_EQ(fs::symlink_status(marker).type(), fs::file_type::regular) << c.name;
    EXPECT_EQ(fs::file_size(marker), 0u) << c.name;
    EXPECT_EQ(test::read_file(outside), "kept as it is\n") << c.name;
    EXPECT_EQ(test::mode_of(outside), 0640u) << c.name;
    EXPECT_EQ(fs::last_write_time(outside), outside_before) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere))) << c.name;
    EXPECT_EQ(test::names_in(marker.parent_path()), (std::vector<std::string>{".env", "running"})) << c.name;
  }

  // A folder cannot be replaced: the app has no marker then, and starts all the same.
  fs::remove(marker);
  fs::create_directories(marker / "kept");
  const auto started = start_app(host_, podman(), recipe("alpha"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(fs::exists(marker / "kept"));
  EXPECT_EQ(test::names_in(marker.parent_path()), (std::vector<std::string>{".env", "running"}));
}

TEST_F(StartTest, TemporarySettingsLeftByAStartThatEndedAreRemoved) {
  // A start ended between writing the new settings (a hidden file named after ".env") and
  // renaming them. Other files of the folder stay.
  const fs::path folder = settings_path("alpha").parent_path();
  test::write_file(folder / "..env.tmp-Q2x9Za", "ALPHA_TOKEN=made-by-the-start-that-ended\n");
  test::write_file(folder / "..env.tmp-notes", "not one of them\n");
  test_host_.probe_answers[41001] = 200;
  const auto started = start_app(host_, podman(), recipe("alpha"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(test::names_in(folder), (std::vector<std::string>{"..env.tmp-notes", ".env", "running"}));
}

// An app larger than any disk: refused wherever it is measured.
Recipe larger_than_any_disk(Recipe recipe) {
  recipe.disk_mb = 4'000'000'000;  // 4 PB
  return recipe;
}

TEST_F(StartTest, DiskSpaceIsCheckedOnlyBeforeAFirstDownload) {
  const Recipe huge = larger_than_any_disk(recipe("charlie"));
  auto started = start_app(host_, podman(), huge);
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().starts_with("Charlie takes about 3906250.0 GB on disk once downloaded, and only "))
      << started.error();
  EXPECT_TRUE(runs().empty());

  // An installed app, or an image that is there: no measuring.
  test_host_.probe_answers[41003] = 200;
  EXPECT_TRUE(start_app(host_, podman({{"vorlet-charlie", {"exited", "0000000000000000"}}}), huge));
  fake_.answer("podman", {"image", "exists"}, FakeAnswer::prints(""));
  EXPECT_TRUE(start_app(host_, podman(), huge));
}

TEST_F(StartTest, ADataFolderThatBeginsWithADashIsMeasured) {
  Host host = host_;
  host.data_folder = "-h";
  test::WorkingFolder working(dir_.path());
  const auto started = start_app(host, podman(), larger_than_any_disk(recipe("charlie")));
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().starts_with("Charlie takes about 3906250.0 GB on disk once downloaded, and only "))
      << started.error();
  EXPECT_TRUE(runs().empty());
}

// A tmpfs of the given name and size mounted on a fresh folder until the end of the
// scope, or a reason why none could be.
class Tmpfs {
 public:
  Tmpfs(const fs::path& folder, const std::string& name, const std::string& size) : folder_(folder) {
    fs::create_directories(folder_);
#if defined(__linux__)
    const std::string options = "size=" + size;
    if (::mount(name.c_str(), folder_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_not_ = "a tmpfs cannot be mounted here (" + os_error_text(errno) + "); it needs root";
    }
#else
    (void)name;
    (void)size;
    why_not_ = "the test mounts a tmpfs only on Linux";
#endif
  }
  ~Tmpfs() {
#if defined(__linux__)
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
#endif
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  const std::string& why_not() const { return why_not_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::string why_not_;
};

TEST_F(StartTest, FreeSpaceIsTheDisksWhateverItsNameHolds) {
  // A network home folder's name has blanks in it, and so may anything else's; df, as
  // on any machine, is on PATH.
  fake_.link_tool("df");
  struct Case {
    std::string name, size;
    std::optional<std::string> refused;
  };
  const std::vector<Case> cases = {
      // 8 GB free for an app of 1 GB.
      {"//server/home folder", "8g", std::nullopt},
      // 2,929 MB free: 3,048 MB are needed. The name's fourth word is a number where df's
      // line has the free space when the name has no blank.
      {"//server/share 2 of 999999999", "3000000k",
       "Charlie takes about 1.0 GB on disk once downloaded, and only 2.9 GB are free on this disk. "
       "Free at least 0.1 GB more and try again."},
  };
  for (const Case& c : cases) {
    const fs::path mounted = dir_.path() / "home folder";
    const Tmpfs disk(mounted, c.name, c.size);
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    Host host = host_;
    host.data_folder = mounted / "data";
    fake_.keep_containers("podman");
    fake_.clear_calls();
    test_host_.probe_answers[41003] = 200;
    const auto started = start_app(host, podman(), recipe("charlie"));
    if (c.refused) {
      EXPECT_EQ(started ? "started" : started.error(), *c.refused) << c.name;
      EXPECT_TRUE(runs().empty()) << c.name;
    } else {
      EXPECT_TRUE(started) << c.name << ": " << started.error();
      EXPECT_EQ(runs().size(), 1u) << c.name;
    }
  }
}

TEST_F(StartTest, AnAppWithoutDiskSizeIsNotMeasuredNorSized) {
  // On a disk of 1 MB, where a measured app would be refused for the 2 GB kept spare
  // (where no tmpfs can be mounted, on the test's own disk).
  Host host = host_;
  const Tmpfs disk(dir_.path() / "small", "small", "1m");
  if (disk.why_not().empty()) host.data_folder = dir_.path() / "small" / "data";
  test_host_.probe_answers[41001] = 200;
  const auto started = start_app(host, podman(), recipe("alpha"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(test_host_.output().find("; it takes about"), std::string::npos);
}

TEST_F(StartTest, TheFallbackImageIsRunWhenTheImageDidNotArrive) {
  fake_.answer_in_turn("podman", {"run"}, {FakeAnswer::fails(125, "Error: manifest unknown"), FakeAnswer::prints("")});
  test_host_.probe_answers[41003] = 200;
  const auto started = start_app(host_, podman(), recipe("charlie"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(test_host_.output(),
            "Installing Charlie with Podman; it takes about 1.0 GB on disk ...\n"
            "The image did not arrive from 127.0.0.1:5000. Trying 127.0.0.1:5000/kuvo-test-fallback:1 ...\n"
            "Waiting for Charlie to answer on port 41003 ...\n"
            "Charlie is ready: http://127.0.0.1:41003/\n");
  const auto made = runs();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].args.back(), "127.0.0.1:5000/kuvo-missing:1");
  EXPECT_EQ(made[1].args.back(), "127.0.0.1:5000/kuvo-test-fallback:1");
  // Same arguments otherwise, labels included: the fingerprint is the recipe's.
  EXPECT_TRUE(std::equal(made[0].args.begin(), made[0].args.end() - 1, made[1].args.begin()));
}

TEST_F(StartTest, AFailedRunWithTheContainerMadeIsNotTriedAgain) {
  fake_.answer("podman", {"run"}, FakeAnswer::fails(126, "Error: cannot start"));
  fake_.answer_listing("podman", ListingStyle::podman_4, {{"vorlet-charlie", "created", {}}});
  const auto started = start_app(host_, podman(), recipe("charlie"));
  EXPECT_EQ(started.error(),
            "Charlie could not be started: \"podman run\" failed (exit code 126); see the output above.");
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(StartTest, RunFailuresNameTheContainer) {
  const std::vector<std::string> args = {"run", "-d", "x:1"};
  fake_.answer("podman", {"run"}, FakeAnswer::killed_by(9));
  EXPECT_EQ(run_app_container(host_.runner, runtime_kinds[0], args, {}, "Bravo's helper \"db\"").error(),
            "Bravo's helper \"db\" could not be started: \"podman run\" failed (stopped by a signal).");
  EXPECT_EQ(run_app_container(host_.runner, RuntimeKind{"kuvo-no-such-runtime", "None"}, args, {}, "Alpha").error(),
            "Alpha could not be started: \"kuvo-no-such-runtime run\" failed (the program was not found).");
  fake_.answer("podman", {"run"}, FakeAnswer::prints(""));
  EXPECT_TRUE(run_app_container(host_.runner, runtime_kinds[0], args, {{"TOKEN", "s3cret"}}, "Alpha"));
  EXPECT_EQ(runs().back().env.at("TOKEN"), "s3cret");
}

// The runtime as chosen when only Docker is there; it keeps its containers.
class DockerStartTest : public StartTest {
 protected:
  DockerStartTest() {
    fake_.uninstall("podman");
    fake_.install("docker");
    // Each app's network of its own is there already: these tests are about its image.
    fake_.answer("docker", {"network", "ls"},
                 FakeAnswer::prints("a\tvorlet-alpha_home\nb\tvorlet-bravo_home\nc\tvorlet-charlie_home\n"));
    fake_.keep_containers("docker");
  }
  static RuntimeChoice docker() { return RuntimeChoice{runtime_kinds[1], {}}; }
  // Docker's calls but the listings of its containers and its networks.
  std::vector<std::string> docker_calls() const {
    std::vector<std::string> found = test::call_lines(fake_.calls("docker"));
    std::erase(found, test::listing_call);
    std::erase_if(found, [](const std::string& call) { return call.starts_with("network ls "); });
    return found;
  }
};

// Docker has no "image exists": it is asked with "image inspect". A missing image is
// fetched with "docker pull" before the run, the fallback when the image does not come,
// and an image that is there is neither fetched nor measured for.
TEST_F(DockerStartTest, AMissingImageIsPulledBeforeTheRunAndOneThatIsThereIsNot) {
  const std::string image = "127.0.0.1:5000/kuvo-missing:1";
  const std::string fallback = "127.0.0.1:5000/kuvo-test-fallback:1";
  struct Case {
    std::string name;
    FakeAnswer inspect, pull;
    std::vector<std::string> fetching;  // the calls before the run
    std::string ran, trying;
  };
  const std::string trying = "The image did not arrive from 127.0.0.1:5000. Trying " + fallback + " ...\n";
  const Case cases[] = {
      {"there", FakeAnswer::prints("[{}]"), FakeAnswer::fails(1, "not asked"), {"image inspect " + image}, image, ""},
      {"pulled", FakeAnswer::fails(1, "Error: No such image"), FakeAnswer::prints(""),
       {"image inspect " + image, "pull " + image}, image, ""},
      {"fallback", FakeAnswer::fails(1, "Error: No such image"), FakeAnswer::fails(1, "Error response from daemon: x"),
       {"image inspect " + image, "pull " + image, "image inspect " + fallback, "pull " + fallback}, fallback, trying},
  };
  for (const Case& c : cases) {
    fake_.clear_calls();
    fake_.keep_containers("docker");
    fake_.answer("docker", {"image", "inspect"}, c.inspect);
    fake_.answer("docker", {"pull"}, c.pull);
    if (c.name == "fallback") fake_.answer("docker", {"pull", fallback}, FakeAnswer::prints(""));
    test_host_.probe_answers[41003] = 200;
    const std::size_t shown_before = test_host_.output().size();
    // So large that any disk would refuse it, were it measured: only when the image is there.
    Recipe charlie = recipe("charlie");
    if (c.name == "there") charlie = larger_than_any_disk(charlie);
    const auto started = start_app(host_, docker(), charlie);
    ASSERT_TRUE(started) << c.name << ": " << started.error();
    std::vector<std::string> calls = docker_calls();
    // The disk check's question, then the fetch, then the run.
    ASSERT_EQ(calls.size(), c.fetching.size() + 2) << c.name;
    EXPECT_EQ(calls[0], "image inspect " + image) << c.name;
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end() - 1), c.fetching) << c.name;
    EXPECT_TRUE(calls.back().starts_with("run ")) << calls.back();
    EXPECT_TRUE(calls.back().ends_with(" " + c.ran)) << calls.back();
    EXPECT_EQ(test_host_.output().substr(shown_before),
              "Installing Charlie with Docker; it takes about " + (c.name == "there" ? std::string("3906250.0 GB") : "1.0 GB") +
                  " on disk ...\n" + c.trying + "Waiting for Charlie to answer on port 41003 ...\n"
                  "Charlie is ready: http://127.0.0.1:41003/\n")
        << c.name;
  }
}

// Docker's fallback image is tried by the fetch before the run, outside the app's lock,
// and only there: a run that then fails, whichever image it had, is not made again with
// the fallback under the lock, where Docker would fetch it once more.
TEST_F(DockerStartTest, ARunThatFailsIsNotTriedAgainWithTheFallbackUnderTheLock) {
  const std::string image = "127.0.0.1:5000/kuvo-missing:1";
  const std::string fallback = "127.0.0.1:5000/kuvo-test-fallback:1";
  const std::string trying = "The image did not arrive from 127.0.0.1:5000. Trying " + fallback + " ...\n";
  struct Case {
    std::string name;
    FakeAnswer inspect, pull;
    std::string ran, trying;
  };
  const Case cases[] = {
      {"the image is there", FakeAnswer::prints("[{}]"), FakeAnswer::prints(""), image, ""},
      {"neither came", FakeAnswer::fails(1, "Error: No such image"),
       FakeAnswer::fails(1, "Error response from daemon: manifest unknown"), image, trying},
  };
  for (const Case& c : cases) {
    fake_.clear_calls();
    fake_.keep_containers("docker");
    fake_.answer("docker", {"image", "inspect"}, c.inspect);
    fake_.answer("docker", {"pull"}, c.pull);
    fake_.answer("docker", {"run"}, FakeAnswer::exits(125, "", "docker: Error response from daemon: it failed.\n"));
    const std::size_t shown_before = test_host_.output().size();
    const auto started = start_app(host_, docker(), recipe("charlie"));
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(),
              "Charlie could not be started: \"docker run\" failed (exit code 125).\n"
              "    It said: docker: Error response from daemon: it failed.")
        << c.name;
    std::vector<std::string> ran;
    for (const std::string& call : docker_calls()) {
      if (call.starts_with("run ")) ran.push_back(call.substr(call.rfind(' ') + 1));
    }
    EXPECT_EQ(ran, std::vector<std::string>{c.ran}) << c.name;
    EXPECT_EQ(test_host_.output().substr(shown_before),
              "Installing Charlie with Docker; it takes about 1.0 GB on disk ...\n" + c.trying)
        << c.name;
  }
}

// A helper's image is fetched before its run too: Docker's run would fetch it under the
// app's lock.
TEST_F(DockerStartTest, AHelpersMissingImageIsPulledBeforeItsRun) {
  fake_.answer("docker", {"image", "inspect"}, FakeAnswer::fails(1, "Error: No such image"));
  test_host_.probe_answers[41002] = 200;
  const auto started = start_app(host_, docker(), recipe("bravo"));
  ASSERT_TRUE(started) << started.error();
  std::vector<std::string> fetched_then_run;
  for (const std::string& call : docker_calls()) {
    if (call.starts_with("pull ") || call.starts_with("run ")) {
      fetched_then_run.push_back(call.substr(0, call.find(' ', call.find(' ') + 1)));
    }
  }
  EXPECT_EQ(fetched_then_run, (std::vector<std::string>{"pull 127.0.0.1:5000/kuvo-test:1", "run -d", "pull 127.0.0.1:5000/kuvo-test:1",
                                                        "run -d", "pull 127.0.0.1:5000/kuvo-test:1", "run -d"}));
}

// Docker writes the cause of a failed run in its "Error response from daemon" line, and
// closes with a line that only names the command: the sentence quotes the cause, also
// from a quiet runner (the tray's), where nothing reaches a terminal.
TEST_F(DockerStartTest, AFailedRunQuotesDockersCause) {
  const std::string said =
      "docker: Error response from daemon: driver failed programming external connectivity on endpoint vorlet-alpha: "
      "listen tcp4 127.0.0.1:41001: bind: address already in use.";
  fake_.answer("docker", {"run"}, FakeAnswer::exits(125, "", said + "\n\nRun 'docker run --help' for more information\n"));
  for (const bool quiet : {false, true}) {
    const ProgramRunner runner{quiet};
    EXPECT_EQ(run_app_container(runner, runtime_kinds[1], {"run", "-d", "x:1"}, {}, "Alpha").error(),
              "Alpha could not be started: \"docker run\" failed (exit code 125).\n    It said: " + said);
  }
  // Nothing on its error output: the sentence stays as it was.
  fake_.answer("docker", {"run"}, FakeAnswer::exits(125));
  EXPECT_EQ(run_app_container(host_.runner, runtime_kinds[1], {"run", "-d", "x:1"}, {{"TOKEN", "t"}}, "Alpha").error(),
            "Alpha could not be started: \"docker run\" failed (exit code 125); see the output above.");
  EXPECT_EQ(fake_.calls("docker").back().env.at("TOKEN"), "t");
}

TEST_F(StartTest, HelpersStartInOrderOnTheAppsOwnNetwork) {
  test_host_.probe_answers[41002] = 200;
  const auto started = start_app(host_, podman(), recipe("bravo"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(test_host_.output(),
            "Installing Bravo's helper \"db\" with Podman ...\n"
            "Installing Bravo with Podman ...\n"
            "Installing Bravo's helper \"worker\" with Podman ...\n"
            "Waiting for Bravo to answer on port 41002 ...\n"
            "Bravo is ready: http://127.0.0.1:41002/\n");
  const auto made = runs();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0].args[3], "vorlet-bravo-db");
  EXPECT_EQ(made[1].args[3], "vorlet-bravo");
  EXPECT_EQ(made[2].args[3], "vorlet-bravo-worker");
  EXPECT_NE(made[1].joined().find("--network vorlet-bravo_home --network-alias bravo -p 127.0.0.1:41002:8080 -e DB_URL "),
            std::string::npos)
      << made[1].joined();
  EXPECT_NE(made[0].joined().find("--network vorlet-bravo_home --network-alias db -e PASSWORD "), std::string::npos);
  const std::string secret = *find_setting(settings("bravo"), "BRAVO_DB");
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(made[0].env.at("PASSWORD"), secret);
  EXPECT_EQ(made[1].env.at("DB_URL"), "postgres://u:" + secret + "@db/x");
  for (const auto& call : fake_.calls()) {
    for (const auto& arg : call.args) EXPECT_EQ(arg.find(secret), std::string::npos) << arg;
  }
  // Each container is run after the app's networks are made sure of.
  const auto calls = changes();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "network create --opt isolate=true vorlet-bravo_home"), 3);
  EXPECT_EQ(calls[0], test::network_listing_call);
}

TEST_F(StartTest, ANetworkThatCannotBeMadeStopsTheStart) {
  fake_.answer("podman", {"network", "create"}, FakeAnswer::fails(125, "Error: boom"));
  const auto started = start_app(host_, podman(), recipe("bravo"));
  EXPECT_EQ(started.error(),
            "\"podman network create --opt isolate=true vorlet-bravo_home\" failed.\n    It said: Error: boom");
  EXPECT_TRUE(runs().empty());
  fake_.answer("podman", {"network", "ls"}, FakeAnswer::prints("1234\tvorlet-bravo_home\n"));
  fake_.clear_calls();
  test_host_.probe_answers[41002] = 200;
  EXPECT_TRUE(start_app(host_, podman(), recipe("bravo")));
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(StartTest, AContainerThatStopsIsReportedAtTheFirstCheck) {
  fake_.answer_listing("podman", ListingStyle::podman_4, {{"vorlet-alpha", "exited", {}}});
  const auto started = start_app(host_, podman(), recipe("alpha"));
  EXPECT_EQ(started.error(), "Alpha stopped right after it was started. See: kuvo logs alpha");
  EXPECT_EQ(test_host_.probes.size(), 5u);
  EXPECT_EQ(sleeps_.size(), 4u);
  EXPECT_EQ(test_host_.probes[0], (std::pair<std::uint16_t, std::string>{41001, "/health"}));
}

TEST_F(StartTest, WithHelpersOnlyTwoChecksInARowFail) {
  const std::vector<FakeContainer> all_run = {
      {"vorlet-bravo", "running", {}}, {"vorlet-bravo-db", "running", {}}, {"vorlet-bravo-worker", "running", {}}};
  std::vector<FakeContainer> worker_down = all_run;
  worker_down[2].state = "exited";
  std::vector<FakeContainer> app_down = all_run;
  app_down[0].state = "exited";
  auto listing = [](const std::vector<FakeContainer>& containers) {
    return FakeAnswer::prints(test::listing_output(ListingStyle::podman_4, containers));
  };
  // One listing per check.
  fake_.answer_in_turn("podman", {"ps"}, {listing(worker_down), listing(all_run), listing(worker_down), listing(worker_down)});
  auto started = wait_until_answers(host_, runtime_kinds[0], recipe("bravo"), 41002);
  EXPECT_EQ(started.error(), "Bravo's helper \"worker\" does not stay running. See: kuvo logs bravo worker");
  EXPECT_EQ(test_host_.probes.size(), 20u);

  fake_.clear_calls();
  test_host_.probes.clear();
  fake_.answer_in_turn("podman", {"ps"}, {listing(app_down), listing(app_down)});
  started = wait_until_answers(host_, runtime_kinds[0], recipe("bravo"), 41002);
  EXPECT_EQ(started.error(), "Bravo does not stay running. See: kuvo logs bravo");
  EXPECT_EQ(test_host_.probes.size(), 10u);
}

TEST_F(StartTest, AnAppThatNeverAnswersGivesUpAfterFourMinutes) {
  test_host_.probe_answers[41001] = 503;
  const auto started = start_app(host_, podman(), recipe("alpha"));
  EXPECT_EQ(started.error(),
            "Alpha was started but did not answer on http://127.0.0.1:41001/health within 240 seconds. "
            "See: kuvo logs alpha");
  EXPECT_EQ(test_host_.probes.size(), 120u);
  ASSERT_EQ(sleeps_.size(), 120u);
  EXPECT_EQ(sleeps_[0], std::chrono::seconds(2));
  // Three listings, the networks' listing and creation, image exists, info, the
  // networks' listing, run; a listing per fifth try.
  EXPECT_EQ(fake_.calls("podman").size(), 9u + 24u);
  EXPECT_FALSE(fs::exists(build_running_marker_path(host_.data_folder, "alpha")));
}

// The wait ends 240 s after its first probe however long each probe takes, and each probe
// gets no more time than is left, so that its sentence is true. The probe and the sleep
// run in made-up time: a probe costs its app's answer time, or its whole limit for an app
// that accepts and never answers.
TEST_F(StartTest, TheWaitEndsFourMinutesAfterItsFirstProbe) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    std::string what;
    std::optional<milliseconds> answer_after;  // none: never answers within the limit
    std::optional<std::uint16_t> status;
    std::size_t probes;
  };
  const std::vector<Case> cases = {
      {"nothing listens", milliseconds(0), std::nullopt, 120},
      {"accepts and never answers", std::nullopt, std::nullopt, 48},
      {"answers 503 after 2.5 s", milliseconds(2500), 503, 54},
  };
  fake_.answer_listing("podman", ListingStyle::podman_4, {{"vorlet-alpha", "running", {}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto origin = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    nanoseconds made_up_time{0};
    struct Probe {
      nanoseconds at;
      nanoseconds limit;
    };
    std::vector<Probe> probes;
    host_.now = [&] { return origin + made_up_time; };
    host_.probe = [&](std::uint16_t, std::string_view, nanoseconds limit) -> std::optional<std::uint16_t> {
      probes.push_back({made_up_time, limit});
      made_up_time += c.answer_after ? std::min<nanoseconds>(*c.answer_after, limit) : limit;
      return c.answer_after && *c.answer_after <= limit ? c.status : std::nullopt;
    };
    host_.sleep = [&](nanoseconds pause) { made_up_time += pause; };
    const auto started = start_app(host_, podman(), recipe("alpha"));
    EXPECT_EQ(started.error(),
              "Alpha was started but did not answer on http://127.0.0.1:41001/health within 240 seconds. "
              "See: kuvo logs alpha");
    ASSERT_FALSE(probes.empty());
    EXPECT_EQ(made_up_time - probes.front().at, std::chrono::seconds(240));
    EXPECT_EQ(probes.size(), c.probes);
    for (const Probe& probe : probes) {
      EXPECT_EQ(probe.limit, std::min<nanoseconds>(std::chrono::seconds(3), std::chrono::seconds(240) - probe.at));
    }
  }
}

TEST_F(StartTest, UsedAppsStartFirstWhenNotReady) {
  test_host_.probe_answers[41001] = 200;
  test_host_.probe_answers[41004] = 200;
  const auto started = start_app_with_uses(host_, podman(), recipe("delta"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(test_host_.output(),
            "Delta uses Alpha. Starting Alpha first ...\n"
            "Installing Alpha with Podman ...\n"
            "Waiting for Alpha to answer on port 41001 ...\n"
            "Alpha is ready: http://127.0.0.1:41001/ui\n"
            "Installing Delta with Podman ...\n"
            "Waiting for Delta to answer on port 41004 ...\n"
            "Delta is ready: http://127.0.0.1:41004/\n");
  const auto made = runs();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].args[3], "vorlet-alpha");
  EXPECT_NE(made[1].joined().find("--network vorlet-delta_home --network vorlet-delta_to_alpha -p 127.0.0.1:41004:8080"),
            std::string::npos)
      << made[1].joined();
}

// Each app that uses another shares a network with it that nobody else joins. The used
// app is joined to it whichever of the two is made first: by its own run when the
// network is there, else by the user's start when the used app's container is.
TEST_F(StartTest, AUsedAppJoinsTheUsersNetworkWhicheverComesFirst) {
  test_host_.probe_answers[41001] = 200;
  test_host_.probe_answers[41004] = 200;
  std::string text = delta_text;
  text += "  starts-used: false\n";
  std::vector<Recipe> recipes = {parsed(alpha_text), parsed(text)};
  host_.recipes = recipes;
  ASSERT_TRUE(start_app_with_uses(host_, podman(), recipes[1]));
  auto calls = changes();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "network create --opt isolate=true vorlet-delta_to_alpha"),
            calls.end());

  // Alpha comes second: its run puts it on delta's network too, where it answers to its id.
  fake_.answer("podman", {"network", "ls"}, FakeAnswer::prints("p\tvorlet-delta_to_alpha\nh\tvorlet-delta_home\n"));
  fake_.clear_calls();
  ASSERT_TRUE(start_app(host_, podman(), recipes[0]));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_NE(runs()[0].joined().find("--network vorlet-alpha_home --network vorlet-delta_to_alpha:alias=alpha -p "),
            std::string::npos)
      << runs()[0].joined();
  // ... and that does not change what its container is: its next start leaves it alone.
  EXPECT_NE(runs()[0].joined().find("vorlet.recipe=" + app_fingerprint("alpha", 41001)), std::string::npos);

  // Delta made anew while alpha's container is there: alpha is joined to it before delta
  // runs.
  ASSERT_TRUE(run_runtime_command(host_.runner, "podman", runtime_args::remove_container("vorlet-delta")));
  fake_.answer("podman", {"container", "inspect"}, FakeAnswer::prints("vorlet-alpha_home\n"));
  fake_.clear_calls();
  ASSERT_TRUE(start_app_with_uses(host_, podman(), recipes[1]));
  calls = changes();
  const auto joined = std::find(calls.begin(), calls.end(), "network connect --alias alpha vorlet-delta_to_alpha vorlet-alpha");
  ASSERT_NE(joined, calls.end()) << testing::PrintToString(calls);
  EXPECT_LT(joined - calls.begin(), std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
                                      return call.starts_with("run ");
                                    }) - calls.begin());
  // Already on it: nothing to join.
  fake_.answer("podman", {"container", "inspect"}, FakeAnswer::prints("vorlet-alpha_home\nvorlet-delta_to_alpha\n"));
  ASSERT_TRUE(run_runtime_command(host_.runner, "podman", runtime_args::remove_container("vorlet-delta")));
  fake_.clear_calls();
  ASSERT_TRUE(start_app_with_uses(host_, podman(), recipes[1]));
  calls = changes();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& call) { return call.starts_with("network connect"); }), 0);
}

// A start at the same moment (another app's, or one of another data folder) made the
// network just before: this start's create is refused, and the network is there.
TEST_F(StartTest, ANetworkThatAnotherStartMadeMeanwhileServes) {
  fake_.answer("podman", {"network", "create"},
               FakeAnswer::fails(125, "Error: network name vorlet-alpha_home already used: network already exists"));
  fake_.answer_in_turn("podman", {"network", "ls"}, {FakeAnswer::prints(""), FakeAnswer::prints("n1\tvorlet-alpha_home\n")});
  test_host_.probe_answers[41001] = 200;
  const auto started = start_app(host_, podman(), recipe("alpha"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(runs().size(), 1u);
}

// The networks that earlier versions made for the app were shared with the apps that used
// it and not isolated: once the app runs on networks of its own, they are taken apart.
TEST_F(StartTest, TheNetworksOfEarlierVersionsGoOnceTheAppRunsAnew) {
  fake_.answer("podman", {"network", "ls"}, FakeAnswer::prints("f1\tvorlet-alpha\nf2\tvorlet-alpha_default\n"));
  fake_.answer("podman", {"ps", "-a", "--filter"}, FakeAnswer::prints(""));
  fake_.answer("podman", {"ps", "-a", "--filter", "network=vorlet-alpha"}, FakeAnswer::prints("vorlet-delta\n"));
  test_host_.probe_answers[41001] = 200;
  ASSERT_TRUE(start_app(host_, podman(), recipe("alpha")));
  const auto calls = changes();
  const auto run = std::find_if(calls.begin(), calls.end(), [](const std::string& call) { return call.starts_with("run "); });
  ASSERT_NE(run, calls.end());
  EXPECT_EQ(std::vector<std::string>(run + 1, calls.end()),
            (std::vector<std::string>{"ps -a --filter network=vorlet-alpha --format {{.Names}}",
                                      "network disconnect f1 vorlet-delta", "network rm f1",
                                      "ps -a --filter network=vorlet-alpha_default --format {{.Names}}",
                                      "network rm f2"}));
}

// Docker's run takes one network: a container on more is created on its own network,
// joined to the others (with an alias where it has one) and started. One that a start
// which ended half-way left created, perhaps short of a network, is made anew.
TEST_F(StartTest, DockerJoinsTheOtherNetworksBeforeTheContainerStarts) {
  fake_.install("docker");
  fake_.keep_containers("docker");
  fake_.answer("docker", {"network", "ls"}, FakeAnswer::prints("p\tvorlet-delta_to_alpha\nh\tvorlet-alpha_home\n"));
  test_host_.probe_answers[41001] = 200;
  const RuntimeChoice docker{runtime_kinds[1], {}};
  ASSERT_TRUE(start_app(host_, docker, recipe("alpha")));
  const std::string fingerprint = app_fingerprint("alpha", 41001);
  const std::vector<std::string> made = {
      "create --name vorlet-alpha --restart unless-stopped --network vorlet-alpha_home -p 127.0.0.1:41001:8080 "
      "-v vorlet-alpha-data:/data -e TOKEN -e MODE=fast -e URL=http://127.0.0.1:41001/ --label vorlet.app=alpha "
      "--label vorlet.recipe=" + fingerprint + " 127.0.0.1:5000/kuvo-test:1",
      "network connect --alias alpha vorlet-delta_to_alpha vorlet-alpha", "start vorlet-alpha"};
  auto calls = test::call_lines(fake_.calls("docker"));
  const auto created = std::find(calls.begin(), calls.end(), made[0]);
  ASSERT_NE(created, calls.end()) << testing::PrintToString(calls);
  EXPECT_EQ(std::vector<std::string>(created, created + 3), made);

  fake_.put_container("docker", {"vorlet-alpha", "created", {{"vorlet.recipe", fingerprint}}});
  fake_.clear_calls();
  ASSERT_TRUE(start_app(host_, docker, recipe("alpha")));
  calls = test::call_lines(fake_.calls("docker"));
  const auto removed = std::find(calls.begin(), calls.end(), "rm -f -v vorlet-alpha");
  ASSERT_NE(removed, calls.end()) << testing::PrintToString(calls);
  EXPECT_NE(std::find(removed, calls.end(), made[1]), calls.end());
  EXPECT_NE(test_host_.output().rfind("Installing Alpha with Docker ...\n"), std::string::npos);
}

TEST_F(StartTest, AReadyUsedAppIsLeftAlone) {
  test_host_.probe_answers[41001] = 200;
  test_host_.probe_answers[41004] = 200;
  const auto started =
      start_app_with_uses(host_, podman({{"vorlet-alpha", {"running", "0000000000000000"}}}), recipe("delta"));
  ASSERT_TRUE(started);
  EXPECT_EQ(test_host_.output().find("Alpha"), std::string::npos);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(StartTest, AnUnknownUsedAppIsOneWarning) {
  std::vector<Recipe> only_delta = {parsed(delta_text)};
  host_.recipes = only_delta;
  test_host_.probe_answers[41004] = 200;
  ASSERT_TRUE(start_app_with_uses(host_, podman(), only_delta[0]));
  EXPECT_TRUE(test_host_.output().starts_with(
      "Delta uses the app \"alpha\", which is not on this Kuvo. It starts without it.\nInstalling Delta"));
}

TEST_F(StartTest, AUsedAppThatFailsStopsTheStart) {
  fake_.answer("podman", {"run"}, FakeAnswer::fails(125, "no"));
  const auto started = start_app_with_uses(host_, podman(), recipe("delta"));
  EXPECT_EQ(started.error(),
            "Delta uses Alpha, which could not be started. "
            "Alpha could not be started: \"podman run\" failed (exit code 125); see the output above.");
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(StartTest, AUsedAppIsNotStartedWhenTheRecipeSaysSo) {
  std::string text = delta_text;
  text += "  starts-used: false\n";
  std::vector<Recipe> recipes = {parsed(alpha_text), parsed(text)};
  host_.recipes = recipes;
  test_host_.probe_answers[41004] = 200;
  ASSERT_TRUE(start_app_with_uses(host_, podman(), recipes[1]));
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_TRUE(test_host_.output().starts_with("Installing Delta with Podman ...\n"));
}

}  // namespace
}  // namespace kuvo
