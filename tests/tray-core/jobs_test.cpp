// The background jobs run on the test's own thread (run_job) against a fake runtime, a
// data folder of the test's own and local web servers, with the events they post.
#include "kuvo/tray/jobs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_runtime.hpp"
#include "http_server.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/recipe_folder.hpp"
#include "kuvo/sha256.hpp"
#include "kuvo/shelf.hpp"
#include "recipe_texts.hpp"
#include "test_support.hpp"

namespace kuvo::tray {
namespace {

namespace fs = std::filesystem;
using kuvo::test::FakeAnswer;
using kuvo::test::FakeContainer;
using kuvo::test::FakeRuntime;
using kuvo::test::HttpReply;
using kuvo::test::HttpServer;
using kuvo::test::ListingStyle;
using kuvo::test::ScopedEnv;
using kuvo::test::TempDir;
using kuvo::test::write_file;

// Fixture that runs jobs synchronously: each test gets its own data folder through KUVO_HOME, an
// event queue with the poster that fills it, and JobTools whose probe, sleep, random fill and
// browser opener are fakes that record or answer at once instead of waiting or reaching out.
class Jobs : public testing::Test {
 protected:
  Jobs() {
    // Every probe is recorded and answers 200, so any app probed counts as answering; tests read
    // probed to see which ports were asked and in what order.
    tools.probe = [this](std::uint16_t port, std::string_view,
                         std::chrono::nanoseconds) -> std::optional<std::uint16_t> {
      // The state read probes its apps side by side.
      const std::lock_guard guard(probe_lock);
      // The lock above is needed because parallel probes push into this shared vector from several
      // threads.
      probed.push_back(port);
      return 200;
    };
    // Sleeps return at once and only record the pause, so watch and wait loops run at full speed
    // and tests can assert on the exact sequence of pauses.
    tools.sleep = [this](std::chrono::nanoseconds pause) { sleeps.push_back(pause); };
    // Fills every byte with 7, so anything drawn from the random source comes out the same on each
    // run.
    tools.fill_random = [](std::span<std::uint8_t> bytes) -> std::expected<void, std::string> {
      for (auto& byte : bytes) byte = 7;
      return {};
    };
    tools.open_in_browser = [](const std::string&) -> std::expected<void, std::string> { return {}; };
    tools.os_word = "linux";
    tools.update_platform = "linux-x86_64";
  }

  // Reloads recipes from the data folder on every call, so recipe files a test writes beforehand
  // are part of the list.
  SharedRecipes recipes() const { return std::make_shared<const RecipeList>(load_recipes(home.path())); }
  // The job runs on the test's own thread, so all the events it posts are already in the queue
  // when this returns.
  void run(const Job& job) { run_job(job, poster, tools); }
  std::vector<UserEvent> events() { return queue->take_all(); }
  template <typename Kind>
  Kind only_event() {
    auto all = events();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty() || !std::holds_alternative<Kind>(all.back())) throw std::runtime_error("no such event");
    return std::get<Kind>(all.back());
  }

  TempDir home;
  ScopedEnv kuvo_home{"KUVO_HOME", home.path().string()};
  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  EventPoster poster{queue};
  JobTools tools;
  std::mutex probe_lock;
  std::vector<std::uint16_t> probed;
  std::vector<std::chrono::nanoseconds> sleeps;
};

// Every Progress line posted, in order.
std::vector<std::string> progress_lines(const std::vector<UserEvent>& events) {
  std::vector<std::string> lines;
  for (const UserEvent& event : events) {
    if (const auto* line = std::get_if<Progress>(&event)) lines.push_back(line->line);
  }
  return lines;
}

// CRLF and LF both end a line, and empty or whitespace-only lines are dropped. A byte that is not
// valid UTF-8 becomes U+FFFD. The trailing 'c', which has no newline, is never posted, even after
// the flush and the writer's destruction.
TEST_F(Jobs, OutputWriterPostsEachFilledLineOnce) {
  {
    JobOutputWriter writer(poster, "n8n");
    std::ostream output(&writer);
    output << "a\r\nb\n" << '\n' << "   \n" << "bad \xff" << '\n';
    output.put('c');
    output.flush();
  }
  const auto posted = events();
  EXPECT_EQ(progress_lines(posted), (std::vector<std::string>{"a", "b", "bad \ufffd"}));
  // Each line carries the app id the writer was made with.
  EXPECT_EQ(std::get<Progress>(posted[0]).app_id, "n8n");
  // Once the loop has ended, lines go nowhere.
  queue->close();
  // After close, a new writer's lines are dropped without error and nothing reaches the queue.
  JobOutputWriter writer(poster, "n8n");
  std::ostream(&writer) << "late\n";
  EXPECT_TRUE(events().empty());
}

// Both runtimes are installed in the fake, but docker ps fails as if no daemon were running, so
// the jobs end up reporting Podman.
class RuntimeJobs : public Jobs {
 protected:
  void SetUp() override {
    fake.install("podman");
    fake.install("docker");
    fake.answer("docker", {"ps"}, FakeAnswer::fails(1, "Cannot connect to the Docker daemon"));
    fake.activate();
  }
  FakeRuntime fake;
};

TEST_F(RuntimeJobs, StateReadGivesTheRuntimeAndEveryAppInListOrder) {
  write_file(home / "recipes" / "whoami.yaml", kuvo::test::RecipeText{.id = "whoami", .port = 34201}.text());
  // The build settings override the recipe's port, so whoami's address reads 34999 rather than its
  // recipe's 34201.
  write_file(build_settings_path(home.path(), "whoami"), "VORLET_PORT=34999\n");
  fake.answer_listing("podman", ListingStyle::podman_5,
                      {{"vorlet-n8n", "running", {}}, {"vorlet-gitea", "exited", {}}});
  run(StateReadJob{recipes()});
  const auto read = only_event<StateRead>();
  ASSERT_TRUE(read.result) << read.result.error();
  EXPECT_EQ(read.result->runtime_name, "Podman");
  std::vector<std::string> rows;
  for (const AppRow& row : read.result->apps) {
    rows.push_back(row.id + " " + (row.state ? row.state->shown_text() : "-") + " " + row.address);
  }
  // Built-in apps come first in their own order, then the folder's recipe. A running container
  // whose probe answers is ready, an exited one is exited, and unlisted ones are not installed.
  EXPECT_EQ(rows, (std::vector<std::string>{"n8n ready http://127.0.0.1:35678/", "gitea exited http://127.0.0.1:33009/",
                                            "open-webui not installed http://127.0.0.1:33000/",
                                            "ollama not installed http://127.0.0.1:31434/",
                                            "whoami not installed http://127.0.0.1:34999/"}));
  // Only the running n8n is probed; exited and absent apps get no probe.
  EXPECT_EQ(probed, (std::vector<std::uint16_t>{35678}));
}

// The state read asks its running apps side by side: ten apps whose probe takes half a
// second each cost it about half a second, not five.
TEST_F(RuntimeJobs, StateReadProbesTheRunningAppsSideBySide) {
  std::vector<FakeContainer> listed;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "slow" + std::to_string(i);
    write_file(home / "recipes" / (id + ".yaml"),
               kuvo::test::RecipeText{.id = id, .port = static_cast<std::uint16_t>(34400 + i)}.text());
    listed.push_back({"vorlet-" + id, "running", {}});
  }
  fake.answer_listing("podman", ListingStyle::podman_5, listed);
  // Each probe blocks for 500 ms. Even ports answer 200 and odd ones 503, so slow0 (port 34400)
  // reads ready and slow1 (port 34401) reads starting.
  tools.probe = [](std::uint16_t port, std::string_view, std::chrono::nanoseconds) -> std::optional<std::uint16_t> {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return port % 2 == 0 ? 200 : 503;
  };
  const auto started = std::chrono::steady_clock::now();
  run(StateReadJob{recipes()});
  // Ten probes one after another would take about 5 s; staying under 2.5 s shows they overlap,
  // while leaving room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  const auto read = only_event<StateRead>();
  ASSERT_TRUE(read.result) << read.result.error();
  std::vector<std::string> states;
  for (const AppRow& row : read.result->apps) {
    if (row.id.starts_with("slow")) states.push_back(row.id + " " + row.state->shown_text());
  }
  EXPECT_EQ(states, (std::vector<std::string>{"slow0 ready", "slow1 starting", "slow2 ready", "slow3 starting",
                                              "slow4 ready", "slow5 starting", "slow6 ready", "slow7 starting",
                                              "slow8 ready", "slow9 starting"}));
}

TEST_F(RuntimeJobs, StateReadWithoutARuntimeGivesTheSentence) {
  // podman ps fails here as well, and docker already fails, so no runtime is usable.
  fake.answer("podman", {"ps"}, FakeAnswer::fails(125, "cannot connect to Podman"));
  run(StateReadJob{recipes()});
  const auto read = only_event<StateRead>();
  ASSERT_FALSE(read.result);
  EXPECT_TRUE(read.result.error().starts_with("No usable container runtime was found.")) << read.result.error();
}

// The model action is asked of open-webui but runs the pull in the ollama container; every
// progress line and the done event still carry open-webui and its display name.
TEST_F(RuntimeJobs, ModelFetchesTheDefaultModelWhicheverAppAsked) {
  fake.answer_listing("podman", ListingStyle::podman_5, {{"vorlet-ollama", "running", {}}});
  run(AppActionJob{"model", "open-webui", recipes()});
  const auto posted = events();
  ASSERT_FALSE(posted.empty());
  const auto& done = std::get<AppActionDone>(posted.back());
  EXPECT_EQ(done.app_id, "open-webui");
  EXPECT_EQ(done.app_name, "Open WebUI");
  EXPECT_TRUE(done.result) << done.result.error();
  const auto pulls = fake.calls("podman");
  // The last podman call is the pull of the default model inside the running ollama container.
  EXPECT_EQ(pulls.back().joined(), "exec vorlet-ollama ollama pull llama3.2:3b");
  const auto lines = progress_lines(posted);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "The model llama3.2:3b is ready. In Open WebUI, choose it at the top of a new chat.");
  for (const UserEvent& event : posted) {
    if (const auto* line = std::get_if<Progress>(&event)) {
      EXPECT_EQ(line->app_id, "open-webui");
    }
  }
}

TEST_F(RuntimeJobs, StopPostsItsLinesAndItsEnd) {
  fake.answer_listing("podman", ListingStyle::podman_5, {{"vorlet-gitea", "running", {}}});
  run(AppActionJob{"stop", "gitea", recipes()});
  const auto posted = events();
  ASSERT_FALSE(posted.empty());
  EXPECT_TRUE(std::get<AppActionDone>(posted.back()).result);
  EXPECT_FALSE(progress_lines(posted).empty());
  // The stop goes to the app's container, named with the vorlet- prefix.
  EXPECT_EQ(fake.calls("podman").back().joined(), "stop vorlet-gitea");
}

TEST_F(RuntimeJobs, ResumeRunsTheResumeCommand) {
  // An empty listing leaves nothing to resume, and the job still succeeds.
  fake.answer_listing("podman", ListingStyle::podman_5, {});
  run(ResumeJob{recipes()});
  const auto done = only_event<ResumeDone>();
  EXPECT_TRUE(done.result) << done.result.error();
}

// With neither KUVO_HOME nor HOME set, each job that needs a data folder posts exactly one event
// carrying the same sentence. The shelves job reports it as its problem, with no reports.
TEST_F(Jobs, WithoutADataFolderEveryJobButTheLooksSaysSo) {
  ScopedEnv no_kuvo_home("KUVO_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  const auto list = recipes();
  run(StateReadJob{list});
  run(ResumeJob{list});
  run(AppActionJob{"open", "n8n", list});
  run(ShelvesJob{list, ShelfChange{ShelfChangeKind::Add, "http://127.0.0.1:9/s.yaml"}});
  run(UpdateInstallJob{UpdateEntry{"linux-x86_64", "0.3.0", 1, std::string(64, 'a'), "k.tar.gz"}, std::nullopt});
  const auto posted = events();
  // One event per job, posted in the order the jobs ran.
  ASSERT_EQ(posted.size(), 5u);
  const std::string sentence = "No home directory was found.";
  EXPECT_EQ(std::get<StateRead>(posted[0]).result.error(), sentence);
  EXPECT_EQ(std::get<ResumeDone>(posted[1]).result.error(), sentence);
  EXPECT_EQ(std::get<AppActionDone>(posted[2]).result.error(), sentence);
  EXPECT_TRUE(std::get<ShelvesFetched>(posted[3]).reports.empty());
  EXPECT_EQ(std::get<ShelvesFetched>(posted[3]).problem, sentence);
  EXPECT_EQ(std::get<UpdateInstalled>(posted[4]).result.error(), sentence);
}

// ---------------------------------------------------------------------------------------
// Shelves, against a server on 127.0.0.1 and the real curl.

class ShelvesJobs : public Jobs {
 protected:
  // Shelf a lists a recipe the server serves, shelf b lists one it does not, and a fourth path
  // serves HTML that parses as no shelf.
  void SetUp() override {
    server.serve("/a/shelf.yaml", HttpReply::with_body("shelf: 1\nname: Lab A\nrecipes:\n  - clock.yaml\n"));
    server.serve("/a/clock.yaml", HttpReply::with_body(kuvo::test::RecipeText{.id = "clock", .port = 34301, .name = "Clock"}.text()));
    server.serve("/b/shelf.yaml", HttpReply::with_body("shelf: 1\nname: Lab B\nrecipes:\n  - missing.yaml\n"));
    server.serve("/not-a-shelf.yaml", HttpReply::with_body("<html>hello</html>\n"));
  }
  // ASSERT inside a void helper only returns from the helper, so a failed write does not by itself
  // stop the calling test.
  void list(const std::vector<std::string>& addresses) { ASSERT_TRUE(write_shelf_list(home.path(), addresses)); }
  ShelvesFetched change(ShelfChangeKind kind, const std::string& address) {
    run(ShelvesJob{recipes(), ShelfChange{kind, address}});
    return only_event<ShelvesFetched>();
  }
  std::vector<std::string> names(const ShelvesFetched& fetched) {
    std::vector<std::string> out;
    // A shelf that failed shows its error text in place of its name.
    for (const ShelfOutcome& shelf : fetched.reports) out.push_back(shelf.result ? shelf.result->name : shelf.result.error());
    return out;
  }

  HttpServer server;
  // Declared after server, so the server already exists when these addresses are built.
  const std::string a = server.address("/a/shelf.yaml");
  const std::string b = server.address("/b/shelf.yaml");
};

// With no change, the listed shelves are fetched in list order, and the clock recipe on shelf a is
// offered as new.
TEST_F(ShelvesJobs, NoChangeFetchesTheListedShelves) {
  list({a, b});
  run(ShelvesJob{recipes(), std::nullopt});
  const auto fetched = only_event<ShelvesFetched>();
  EXPECT_FALSE(fetched.problem);
  EXPECT_EQ(names(fetched), (std::vector<std::string>{"Lab A", "Lab B"}));
  ASSERT_TRUE(fetched.reports[0].result->offers[0].result);
  EXPECT_EQ(fetched.reports[0].result->offers[0].result->state, OfferState::New);
}

// Each add of a requests its shelf twice, once to prove it is a shelf and once in the fetch of all
// listed shelves, so two adds make four requests.
TEST_F(ShelvesJobs, AddAppendsAShelfOnceAndFetchesAll) {
  list({b});
  auto fetched = change(ShelfChangeKind::Add, a);
  EXPECT_FALSE(fetched.problem);
  // Add appends at the end, after the shelves already listed.
  EXPECT_EQ(read_shelf_list(home.path()), (std::vector<std::string>{b, a}));
  EXPECT_EQ(names(fetched), (std::vector<std::string>{"Lab B", "Lab A"}));
  // Listed already: the file is not written again, and there is no problem.
  const auto written = fs::last_write_time(shelf_list_path(home.path()));
  fetched = change(ShelfChangeKind::Add, a);
  EXPECT_FALSE(fetched.problem);
  EXPECT_EQ(fs::last_write_time(shelf_list_path(home.path())), written);
  EXPECT_EQ(kuvo::test::read_file(shelf_list_path(home.path())), b + "\n" + a + "\n");
  EXPECT_EQ(server.requests("/a/shelf.yaml"), 4u);  // proved and fetched, twice
}

// Content that is not a shelf gives a problem starting with shelf_hint(), and an unserved address
// gives one naming the 404. Either way the list stays as it was, and the listed shelves are still
// fetched.
TEST_F(ShelvesJobs, AddThatIsNoShelfOrCannotBeFetchedChangesNothing) {
  list({b});
  auto fetched = change(ShelfChangeKind::Add, server.address("/not-a-shelf.yaml"));
  ASSERT_TRUE(fetched.problem);
  EXPECT_TRUE(fetched.problem->starts_with(std::string(shelf_hint()))) << *fetched.problem;
  fetched = change(ShelfChangeKind::Add, server.address("/nowhere.yaml"));
  ASSERT_TRUE(fetched.problem);
  EXPECT_NE(fetched.problem->find("404"), std::string::npos) << *fetched.problem;
  EXPECT_EQ(read_shelf_list(home.path()), (std::vector<std::string>{b}));
  EXPECT_EQ(names(fetched), (std::vector<std::string>{"Lab B"}));
}

TEST_F(ShelvesJobs, TheEleventhShelfIsRefusedAndTheTenAreStillFetched) {
  std::vector<std::string> ten;
  // The ten addresses differ only in their query strings, so they count as ten separate shelves
  // against the limit of ten.
  for (int i = 0; i < 10; ++i) ten.push_back(server.address("/b/shelf.yaml?" + std::to_string(i)));
  list(ten);
  const auto fetched = change(ShelfChangeKind::Add, a);
  EXPECT_EQ(fetched.problem, "This Kuvo remembers 10 shelves. Take one out first: kuvo shelf forget <address>");
  EXPECT_EQ(read_shelf_list(home.path()), ten);
  // The refused add still fetches the ten listed shelves.
  EXPECT_EQ(fetched.reports.size(), 10u);
}

// Forget removes every copy of an address at once; forgetting one no longer listed is a problem
// and does not rewrite the file.
TEST_F(ShelvesJobs, ForgetTakesOutEveryCopyOrSaysItIsNotListed) {
  list({a, b, a});
  auto fetched = change(ShelfChangeKind::Forget, a);
  EXPECT_FALSE(fetched.problem);
  EXPECT_EQ(read_shelf_list(home.path()), (std::vector<std::string>{b}));
  EXPECT_EQ(names(fetched), (std::vector<std::string>{"Lab B"}));
  const auto written = fs::last_write_time(shelf_list_path(home.path()));
  fetched = change(ShelfChangeKind::Forget, a);
  EXPECT_EQ(fetched.problem, "\"" + a + "\" is not among this Kuvo's shelves.");
  EXPECT_EQ(fs::last_write_time(shelf_list_path(home.path())), written);
}

// ---------------------------------------------------------------------------------------
// The update, against a list and an archive served on 127.0.0.1.

class UpdateJobs : public Jobs {
 protected:
  // programs holds old scripts for both programs, the files an install is to replace.
  void SetUp() override {
    programs = root.path() / "programs";
    fs::create_directories(programs);
    kuvo::test::write_script(programs / "kuvo", "#!/bin/sh\necho old kuvo\n");
    kuvo::test::write_script(programs / "kuvo-tray", "#!/bin/sh\necho old tray\n");
  }
  // Serves a .tar.gz holding one folder with a new kuvo and kuvo-tray, and a list naming it.
  UpdateEntry publish(const std::string& version = "0.3.0") {
    const fs::path staging = root.path() / "staging" / "kuvo";
    kuvo::test::write_script(staging / "kuvo", "#!/bin/sh\necho new kuvo\n");
    kuvo::test::write_script(staging / "kuvo-tray", "#!/bin/sh\necho new tray\n");
    const fs::path archive = root.path() / "k.tar.gz";
    // -C makes the archive hold one top-level folder that contains both new scripts.
    const std::string command = "tar -czf '" + archive.string() + "' -C '" + (root.path() / "staging").string() + "' kuvo";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string bytes = kuvo::test::read_file(archive);
    server.serve("/downloads/k.tar.gz", HttpReply::with_body(bytes));
    // Size and hash come from the bytes actually served, so an install of this entry passes its
    // download checks.
    const UpdateEntry entry{"linux-x86_64", version, bytes.size(), sha256_hex(bytes), "k.tar.gz"};
    // The list line gives platform, version, size, hash and file name in the same order as the
    // entry's fields.
    server.serve("/kuvo/latest.txt",
                 HttpReply::with_body("format 1\nlinux-x86_64 " + version + " " + std::to_string(entry.size) +
                                      " " + entry.sha256 + " k.tar.gz\n"));
    return entry;
  }

  HttpServer server;
  // Declared after server so its address exists; it points every update look of the test at this
  // server's list.
  ScopedEnv list_address{"KUVO_UPDATE_ADDRESS", server.address("/kuvo/latest.txt")};
  TempDir root;
  fs::path programs;
};

// 0.3.0 comes back as the newer entry. 0.2.0-alpha.15 gives a successful but empty result, meaning
// no newer entry. A 500 from the list gives an error.
TEST_F(UpdateJobs, LookFindsTheNewerEntryOrNone) {
  const UpdateEntry entry = publish();
  run(UpdateLookJob{});
  auto looked = only_event<UpdateLooked>();
  // A look run on its own is marked as asked; the watch's look is not.
  EXPECT_TRUE(looked.asked);
  ASSERT_TRUE(looked.result) << looked.result.error();
  EXPECT_EQ(*looked.result, entry);
  publish("0.2.0-alpha.15");
  run(UpdateLookJob{});
  looked = only_event<UpdateLooked>();
  ASSERT_TRUE(looked.result);
  EXPECT_FALSE(*looked.result);
  server.serve("/kuvo/latest.txt", HttpReply::with_body("nope", 500));
  run(UpdateLookJob{});
  EXPECT_FALSE(only_event<UpdateLooked>().result);
}

TEST_F(UpdateJobs, InstallReplacesTheProgramsBesideTheGivenPath) {
  const UpdateEntry entry = publish();
  // The given path only locates the program folder; both programs beside it are replaced.
  run(UpdateInstallJob{entry, programs / "kuvo-tray"});
  const auto installed = only_event<UpdateInstalled>();
  ASSERT_TRUE(installed.result) << installed.result.error();
  EXPECT_EQ(kuvo::test::read_file(programs / "kuvo-tray"), "#!/bin/sh\necho new tray\n");
  EXPECT_EQ(kuvo::test::read_file(programs / "kuvo"), "#!/bin/sh\necho new kuvo\n");
}

TEST_F(UpdateJobs, InstallOfAWrongFileChangesNothing) {
  UpdateEntry entry = publish();
  // A hash that does not match the served bytes makes the install fail and leaves the old programs
  // in place.
  entry.sha256 = std::string(64, 'b');
  run(UpdateInstallJob{entry, programs / "kuvo-tray"});
  const auto installed = only_event<UpdateInstalled>();
  ASSERT_FALSE(installed.result);
  EXPECT_EQ(kuvo::test::read_file(programs / "kuvo-tray"), "#!/bin/sh\necho old tray\n");
}

TEST_F(UpdateJobs, WatchClearsTheOldDownloadsThenLooksDailyUntilTheLoopEnds) {
  publish();
  const fs::path update = home / "update";
  write_file(update / "old.tar.gz", "old");
  write_file(update / "fetch-abandoned" / "k.tar.gz", "half");
  // An update under way holds the lock of its folder: the watch leaves that one alone.
  write_file(update / "fetch-busy" / "k.tar.gz", "still coming");
  // An exclusive flock on fetch-busy imitates an install under way; the descriptor stays open
  // until the watch job has returned.
  const int busy = ::open((update / "fetch-busy").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);
  // The third pause is the day between looks: the loop ends meanwhile.
  tools.sleep = [&](std::chrono::nanoseconds pause) {
    sleeps.push_back(pause);
    if (sleeps.size() == 1) {
      EXPECT_TRUE(fs::exists(update / "old.tar.gz"));
      EXPECT_TRUE(fs::exists(update / "fetch-abandoned"));
    }
    if (sleeps.size() == 2) {
      EXPECT_EQ(kuvo::test::names_in(update), std::vector<std::string>{"fetch-busy"});
      EXPECT_EQ(kuvo::test::read_file(update / "fetch-busy" / "k.tar.gz"), "still coming");
    }
    if (sleeps.size() == 3) queue->close();
  };
  run(UpdateWatchJob{});
  ::close(busy);
  using std::chrono::seconds;
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{seconds(5), seconds(25), seconds(86'400)}));
  const auto looked = only_event<UpdateLooked>();
  EXPECT_FALSE(looked.asked);
  // The one look posted found the newer entry and is marked as not asked.
  EXPECT_TRUE(looked.result && *looked.result);
  EXPECT_EQ(server.requests("/kuvo/latest.txt"), 2u);
}

TEST_F(UpdateJobs, WatchFinishesAnUpdateCutOffBetweenItsRenames) {
  // What an install killed between its two renames leaves: the new kuvo in place, the new
  // kuvo-tray still beside the old one with the old kuvo kept, and the record of the
  // renames.
  kuvo::test::write_script(programs / "kuvo", "#!/bin/sh\necho new kuvo\n");
  kuvo::test::write_script(programs / ".kuvo-tray.new-AbC123", "#!/bin/sh\necho new tray\n");
  kuvo::test::write_script(programs / ".kuvo.old-XyZ789", "#!/bin/sh\necho old kuvo\n");
  // The record pairs each temporary name with its final name, tab separated, one pair per line;
  // the first source no longer exists because that rename already happened.
  write_file(programs / ".kuvo.renames", ".kuvo.new-QwE456\tkuvo\n.kuvo-tray.new-AbC123\tkuvo-tray\n");
  tools.sleep = [this](std::chrono::nanoseconds pause) {
    sleeps.push_back(pause);
    // Closing the queue on the second pause ends the watch once the recovery has run.
    if (sleeps.size() == 2) queue->close();
  };
  run(UpdateWatchJob{programs / "kuvo-tray"});
  EXPECT_EQ(kuvo::test::read_file(programs / "kuvo-tray"), "#!/bin/sh\necho new tray\n");
  EXPECT_EQ(kuvo::test::read_file(programs / "kuvo"), "#!/bin/sh\necho new kuvo\n");
  // Recovery leaves no hidden files: the kept old copy and the record are gone too.
  EXPECT_EQ(kuvo::test::names_in(programs), (std::vector<std::string>{"kuvo", "kuvo-tray"}));
  // This program's file is a new version now: the tray says so.
  (void)only_event<CutUpdateFinished>();
}

// A new program as the check after an update waits for it.
struct NewProgramCase {
  std::string name;
  // Whether the check is handed a running program at all; false means it has nothing to ask.
  bool started;
  // The look (a question whether it still runs) on which the new program says that it
  // runs, and the one on which it ends by itself; 0: never.
  int says_at;
  int ends_at;
  bool ends_on_sigterm;
  // Another install puts its own programs in place on this look; 0: none does.
  int other_install_at;
  // How many new_version_look_every pauses the check is expected to take.
  int pauses;
  // The signals the check is expected to send, in order.
  std::vector<int> signals;
  // The expected error text; empty means the check succeeds and keeps the new version.
  std::string said;
};

// The new program of a case: it says that it runs into `said_in`, ends, and has another
// install replace the programs in `programs` on the looks the case names, and keeps the
// signals it was sent.
struct FakeNewProgram {
  // Held by reference, so the case must outlive the fake.
  const NewProgramCase& c;
  fs::path said_in;
  fs::path programs;
  int looks = 0;
  bool ended = false;
  std::vector<int> signals;

  // The first lambda answers whether the program still runs, counting looks and acting on those
  // the case names; the second receives signals.
  RunningProgram program() {
    return RunningProgram{[this] {
                            ++looks;
                            if (looks == c.says_at) {
                              EXPECT_TRUE(say_started(said_in));
                            }
                            if (looks == c.other_install_at) {
                              for (const char* name : {"kuvo", "kuvo-tray"}) {
                                // Writing under a hidden name and then renaming it over each
                                // program imitates another install putting its own files in place.
                                kuvo::test::write_script(programs / ".other", "#!/bin/sh\necho 0.5.0\n");
                                fs::rename(programs / ".other", programs / name);
                              }
                            }
                            if (looks == c.ends_at) ended = true;
                            return !ended;
                          },
                          [this](int number) {
                            // A program that has already ended ignores further signals, and they
                            // are not recorded.
                            if (ended) return;
                            signals.push_back(number);
                            // SIGKILL always ends it; SIGTERM ends it only when the case says so.
                            if (number == SIGKILL || c.ends_on_sigterm) ended = true;
                          }};
  }
};

TEST_F(UpdateJobs, NewVersionCheckWaitsForItsWordThenDropsOrPutsBack) {
  const UpdateEntry entry = publish();
  const std::string old_kuvo = kuvo::test::read_file(programs / "kuvo");
  const std::string old_tray = kuvo::test::read_file(programs / "kuvo-tray");
  const std::string did_not_start =
      "The new version did not start, so the one before was put back. Try again later, or get "
      "the newest Kuvo from https://kuvo.veltmar.ai/download";
  const std::string replaced_meanwhile =
      "The new version did not start, and another update has put its own programs in place since, so they were "
      "left as they are. Quit the Kuvo and start it again.";
  // One that runs without saying so is not one that did not start.
  const std::string silent =
      "The new version did not say it was running within 1 second and was ended, so the one before was put "
      "back. Try again later, or get the newest Kuvo from https://kuvo.veltmar.ai/download";
  // The check waits up to one second for the new program's word before ending a silent one.
  tools.new_version_wait = std::chrono::seconds(1);
  // Traced: "says on its third look" writes the started file on look 3, so the check pauses three
  // times, sends nothing and keeps the new version. "ends before it says" ends on look 2 after one
  // pause, so the old programs go back with the did-not-start text. "says nothing and stays"
  // ignores SIGTERM, so SIGKILL follows.
  const NewProgramCase cases[] = {
      {"says on its third look", true, 3, 0, true, 0, 3, {}, ""},
      {"ends before it says", true, 0, 2, true, 0, 1, {}, did_not_start},
      {"says nothing in time", true, 0, 0, true, 0, 10, {SIGTERM}, silent},
      {"says nothing and stays", true, 0, 0, false, 0, 30, {SIGTERM, SIGKILL}, silent},
      {"not started", false, 0, 0, true, 0, 0, {}, did_not_start},
      {"replaced meanwhile", true, 0, 3, true, 2, 2, {}, replaced_meanwhile},
  };
  for (const NewProgramCase& c : cases) {
    // The install keeps what it replaced, hidden beside the new programs, and leaves no
    // archive behind: only the file in which the new program is to say that it runs.
    run(UpdateInstallJob{entry, programs / "kuvo-tray"});
    auto installed = only_event<UpdateInstalled>();
    ASSERT_TRUE(installed.result) << installed.result.error();
    ASSERT_TRUE(installed.kept && installed.started_file);
    EXPECT_EQ(kuvo::test::read_file(programs / "kuvo-tray"), "#!/bin/sh\necho new tray\n");
    // Four entries: the two new programs plus the two hidden old copies the install kept.
    EXPECT_EQ(kuvo::test::names_in(programs).size(), 4u);
    EXPECT_EQ(kuvo::test::names_in(home / "update"),
              std::vector<std::string>{installed.started_file->path().filename().string()});

    sleeps.clear();
    FakeNewProgram fake{c, installed.started_file->path(), programs, 0, false, {}};
    NewVersionCheckJob check{std::nullopt, installed.kept, installed.started_file};
    // Without a started program, the check must conclude that the new version did not start.
    if (c.started) check.started = fake.program();
    run(check);
    const auto checked = only_event<NewVersionStarted>();
    // Every pause is exactly new_version_look_every, and their number shows how many looks the
    // check made.
    EXPECT_EQ(sleeps, std::vector<std::chrono::nanoseconds>(c.pauses, new_version_look_every)) << c.name;
    EXPECT_EQ(fake.signals, c.signals) << c.name;
    // Whatever the outcome, the hidden copies are cleared and only the two programs remain.
    EXPECT_EQ(kuvo::test::names_in(programs), (std::vector<std::string>{"kuvo", "kuvo-tray"})) << c.name;
    // The started file is removed too, leaving the update folder empty.
    EXPECT_TRUE(kuvo::test::names_in(home / "update").empty()) << c.name;
    if (c.said.empty()) {
      EXPECT_TRUE(checked.result) << c.name;
      EXPECT_EQ(kuvo::test::read_file(programs / "kuvo-tray"), "#!/bin/sh\necho new tray\n");
      EXPECT_EQ(kuvo::test::read_file(programs / "kuvo"), "#!/bin/sh\necho new kuvo\n");
    } else {
      ASSERT_FALSE(checked.result) << c.name;
      EXPECT_EQ(checked.result.error(), c.said) << c.name;
      // When another install replaced the programs, its files are left as they are; otherwise the
      // kept old ones are back.
      const std::string kuvo_now = c.other_install_at ? "#!/bin/sh\necho 0.5.0\n" : old_kuvo;
      EXPECT_EQ(kuvo::test::read_file(programs / "kuvo"), kuvo_now) << c.name;
      EXPECT_EQ(kuvo::test::read_file(programs / "kuvo-tray"), c.other_install_at ? kuvo_now : old_tray) << c.name;
      // The program put back has mode 0755, so it can still be run.
      EXPECT_EQ(kuvo::test::mode_of(programs / "kuvo-tray"), 0755u);
    }
    // The old ones back for the next case.
    kuvo::test::write_script(programs / "kuvo", old_kuvo);
    kuvo::test::write_script(programs / "kuvo-tray", old_tray);
  }
}

// The look and the watch work with no data folder; the watch only skips clearing old downloads.
TEST_F(UpdateJobs, TheLooksNeedNoDataFolder) {
  const UpdateEntry entry = publish();
  ScopedEnv no_kuvo_home("KUVO_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  run(UpdateLookJob{});
  auto looked = only_event<UpdateLooked>();
  ASSERT_TRUE(looked.result) << looked.result.error();
  EXPECT_EQ(*looked.result, std::optional<UpdateEntry>(entry));
  // The watch skips the removal alone and keeps its pauses and its look.
  tools.sleep = [this](std::chrono::nanoseconds pause) {
    sleeps.push_back(pause);
    if (sleeps.size() == 3) queue->close();
  };
  run(UpdateWatchJob{});
  using std::chrono::seconds;
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{seconds(5), seconds(25), seconds(86'400)}));
  looked = only_event<UpdateLooked>();
  EXPECT_FALSE(looked.asked);
  ASSERT_TRUE(looked.result) << looked.result.error();
  EXPECT_EQ(*looked.result, std::optional<UpdateEntry>(entry));
}

// job_spawner runs the job off the test's thread, so the test waits up to 30 s on take_next for
// its single event instead of reading the queue at once.
TEST_F(Jobs, SpawnedJobsRunOnTheirOwnThreadAndPostTheirEvent) {
  ScopedEnv no_kuvo_home("KUVO_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  const JobStarter start = job_spawner(poster, tools);
  start(StateReadJob{recipes()});
  auto event = queue->take_next(std::chrono::seconds(30));
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<StateRead>(*event).result.error(), "No home directory was found.");
}

}  // namespace
}  // namespace kuvo::tray
