// Every page and menu message against the tray's state, with a recording shell, recorded
// jobs and a data folder of the test's own.
#include "kuvo/tray/messages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kuvo/apps.hpp"
#include "kuvo/recipe_folder.hpp"
#include "kuvo/shelf.hpp"
#include "kuvo/tray/page_json.hpp"
#include "recipe_texts.hpp"
#include "test_support.hpp"
#include "tray_fixture.hpp"

namespace kuvo::tray::test {
namespace {

namespace fs = std::filesystem;
using kuvo::AppState;
using kuvo::test::RecipeText;
using kuvo::test::write_file;

// An added recipe whose app takes two generated secrets.
std::string secret_recipe_text(const std::string& id, std::uint16_t port) {
  // The name holds quotes, so the page JSON must escape them. The file also carries a port
  // placeholder and a ZONE default next to the two keys listed under secrets; the passwords test
  // relies on only the listed keys being shown.
  return "services:\n"
         "  " + id + ":\n"
         "    image: docker.io/traefik/whoami:v1.10\n"
         "    container_name: vorlet-" + id + "\n"
         "    ports:\n"
         "      - \"127.0.0.1:${VORLET_PORT}:80\"\n"
         "    environment:\n"
         "      TOKEN: \"${VAULT_TOKEN}\"\n"
         "      SALT: \"${VAULT_SALT}\"\n"
         "      ZONE: \"${ZONE:-UTC}\"\n"
         "x-kuvo:\n"
         "  format: 1\n"
         "  id: " + id + "\n"
         "  name: Vault \"" + id + "\"\n"
         "  category: Secrets\n"
         "  summary: Keeps secrets.\n"
         "  port: " + std::to_string(port) + "\n"
         "  ready: /\n"
         "  secrets:\n"
         "    VAULT_TOKEN: 32\n"
         "    VAULT_SALT: 16\n";
}

// SetUp writes one added recipe, whoami, starts the tray and drops the jobs the start queued. It
// then hands in a read where n8n is ready, gitea exited, ollama starting and whoami not there,
// while open-webui gets no state. This gives five views: four built-in apps and whoami.
class Messages : public TrayFixture {
 protected:
  void SetUp() override {
    write_file(home / "recipes" / "whoami.yaml", RecipeText{.id = "whoami", .port = 34101, .name = "Whoami"}.text());
    start();
    take_jobs();
    handle(read_with({{"n8n", AppState::ready()},
                      {"gitea", AppState::other("exited")},
                      {"ollama", AppState::starting()},
                      {"whoami", AppState::not_there()}}));
  }

  // Nothing at all happened: no job, no note, nothing opened or started.
  void expect_nothing_done(const std::string& note_before) {
    // Checks every channel a message can touch: queued jobs, the note, opened addresses, started
    // programs and each view's busy verb.
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(state().note, note_before);
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(shell.started.empty());
    for (const AppView& app : state().apps) EXPECT_FALSE(app.busy) << app.recipe->id;
  }
};

// Matching is exact and case-sensitive. Bare verbs without an app, unknown apps, spaced or
// upper-case forms and unknown verbs all do nothing. Even "quit" and "window", which are menu ids,
// do nothing when sent from the page, and the shell is not ended.
TEST_F(Messages, UnknownTextsAndAppsAreIgnored) {
  const std::string note = state().note;
  for (const std::string text :
       {"", "nonsense", "Refresh", "open", "quit", "window", "ready", ":", "open:", "open:unknown",
        "OPEN:n8n", "open :n8n", "lesson:nope", "first:whoami", "forget:nope", "passwords:n8n",
        "shelf-install:https://nowhere.example/x.yaml", "unknown:x:y"}) {
    message(text);
    expect_nothing_done(note);
  }
  EXPECT_FALSE(shell.ended);
}

// Each verb queues exactly one AppActionJob that carries the current recipe list. It marks the
// view busy with the verb and disables its open and stop items. While the app is busy, a second
// open from the page or stop from the menu queues nothing.
TEST_F(Messages, AppVerbsStartTheirJobAndMakeTheAppBusy) {
  struct Case {
    std::string message;
    std::string app;
    std::string verb;
  };
  const Case cases[] = {
      {"stop:n8n", "n8n", "stop"},         {"open:whoami", "whoami", "open"},
      {"remove:gitea", "gitea", "remove"}, {"model:ollama", "ollama", "model"},
      {"backup:open-webui", "open-webui", "backup"},
  };
  for (const Case& c : cases) {
    message(c.message);
    const auto started = jobs_of<AppActionJob>();
    ASSERT_EQ(started.size(), 1u) << c.message;
    EXPECT_EQ(started[0].verb, c.verb);
    EXPECT_EQ(started[0].app_id, c.app);
    EXPECT_EQ(started[0].recipes, state().recipes);
    EXPECT_EQ(view(c.app).busy, c.verb);
    EXPECT_FALSE(shell.item("open:" + c.app).enabled);
    EXPECT_FALSE(shell.item("stop:" + c.app).enabled);
    take_jobs();
    // A busy app takes no second action, from the page or the menu.
    message("open:" + c.app);
    handle(MenuChosen{"stop:" + c.app});
    EXPECT_TRUE(jobs.empty()) << c.message;
  }
}

// Remove is refused for apps that are ready, starting or not there. The case that is allowed is
// shown with gitea after a read that makes it "partly running".
TEST_F(Messages, RemoveOnlyAContainerThatNeitherStartsNorAnswers) {
  const std::string note = state().note;
  for (const std::string app : {"n8n", "ollama", "whoami"}) {
    message("remove:" + app);
    expect_nothing_done(note);
  }
  handle(read_with({{"gitea", AppState::other("partly running")}}));
  message("remove:gitea");
  EXPECT_EQ(jobs_of<AppActionJob>().size(), 1u);
  // Before any state is known nothing is removed.
  take_jobs();
  // A read that failed leaves no known state, so n8n's earlier ready no longer permits anything.
  handle(StateRead{std::unexpected(std::string("no runtime"))});
  message("remove:n8n");
  EXPECT_TRUE(jobs.empty());
}

// The clock is moved forward so that last_read matching it proves the refresh stamped the time.
// The list is read anew from the folder, and each view keeps its busy verb and state by id. The
// menu is set a second time and a state read is queued. The first problem of an added recipe
// becomes the note, at most 94 bytes long.
TEST_F(Messages, RefreshReadsTheListAnewAndKeepsWhatTheViewsKnow) {
  message("stop:n8n");
  take_jobs();
  write_file(home / "recipes" / "fresh.yaml", RecipeText{.id = "fresh", .port = 34102, .name = "Fresh"}.text());
  write_file(home / "recipes" / "broken.yaml", "not a recipe");
  shell.clock += 1s;
  message("refresh");
  ASSERT_EQ(state().apps.size(), 6u);
  EXPECT_EQ(state().apps[4].recipe->id, "fresh");
  EXPECT_EQ(view("n8n").busy, "stop");
  EXPECT_EQ(view("gitea").status, AppState::other("exited"));
  EXPECT_EQ(shell.menu.items.at(view("gitea").submenu).text, "Gitea  -  stopped");
  EXPECT_EQ(shell.menus_set, 2);
  EXPECT_EQ(shell.menu, state().menu);
  // The first problem of an added recipe is the note.
  EXPECT_TRUE(state().note.starts_with("The recipe broken.yaml is not used: ")) << state().note;
  EXPECT_LE(state().note.size(), 94u);
  EXPECT_EQ(shell.menu.items.at(state().note_item).text, state().note);
  const auto reads = jobs_of<StateReadJob>();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].recipes, state().recipes);
  EXPECT_EQ(state().last_read, shell.clock);
}

// When the shell cannot set the new menu, the refresh keeps the old recipes, the five views and
// the old menu, and the failure text goes to the old note item. A state read is still queued.
TEST_F(Messages, RefreshWhoseMenuFailsKeepsTheOldOne) {
  write_file(home / "recipes" / "fresh.yaml", RecipeText{.id = "fresh", .port = 34102, .name = "Fresh"}.text());
  const auto old_recipes = state().recipes;
  shell.menu_failure = "the bar is gone";
  handle(MenuChosen{"refresh"});
  EXPECT_EQ(state().note, "The tray menu could not be created: the bar is gone");
  EXPECT_EQ(state().recipes, old_recipes);
  EXPECT_EQ(state().apps.size(), 5u);
  EXPECT_EQ(shell.menu.items.at(state().note_item).text, state().note);
  EXPECT_EQ(jobs_of<StateReadJob>().size(), 1u);
}

// data opens the data folder's path, while lesson and first open addresses built from the app id.
// A failed open for data changes no note. setup starts no program here and leaves a note that
// tells the user to run the setup in a terminal.
TEST_F(Messages, DataSetupAndTheOpenedAddresses) {
  message("data");
  message("lesson:n8n");
  message("first:gitea");
  EXPECT_EQ(opened, (std::vector<std::string>{home.path().string(), "https://kuvo.veltmar.ai/course/n8n",
                                              "https://kuvo.veltmar.ai/help#first-gitea"}));
  // A failure to open is not told.
  open_failure = "xdg-open is missing";
  const std::string note = state().note;
  message("data");
  EXPECT_EQ(state().note, note);
  message("setup");
  EXPECT_EQ(state().note,
            "The setup could not be started: Run \"kuvo setup\" in a terminal on this system.");
  EXPECT_TRUE(shell.started.empty());
}

// With no data folder, data opens nothing at all.
TEST_F(Messages, DataWithoutADataFolderOpensNothing) {
  kuvo::test::ScopedEnv no_kuvo_home("KUVO_HOME", std::nullopt);
  kuvo::test::ScopedEnv no_home("HOME", std::nullopt);
  message("data");
  EXPECT_TRUE(opened.empty());
}

// The fixture's user home holds no launcher, so desktop leaves a not-installed note and
// desktop-get opens the download page. Unlike data, a failed open here is shown in the note.
TEST_F(Messages, PodmanDesktopNotInstalled) {
  message("desktop");
  EXPECT_EQ(state().note, "Podman Desktop could not be opened: Podman Desktop is not installed.");
  message("desktop-get");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://podman-desktop.io/downloads"}));
  open_failure = "no browser";
  message("desktop-get");
  EXPECT_EQ(state().note, "Podman Desktop could not be fetched: no browser");
}

// Once the user's Flatpak export exists, desktop-get opens nothing and desktop starts that
// launcher with no arguments. A start failure's text goes to the note.
TEST_F(Messages, PodmanDesktopInstalledAsTheUsersFlatpak) {
  const fs::path launcher = user_home / ".local/share/flatpak/exports/bin/io.podman_desktop.PodmanDesktop";
  kuvo::test::write_script(launcher, "#!/bin/sh\n");
  message("desktop-get");
  EXPECT_TRUE(opened.empty());
  message("desktop");
  ASSERT_EQ(shell.started.size(), 1u);
  EXPECT_EQ(shell.started[0].first, launcher.string());
  EXPECT_TRUE(shell.started[0].second.empty());
  shell.start_failure = "Permission denied (os error 13)";
  message("desktop");
  EXPECT_EQ(state().note, "Podman Desktop could not be opened: Permission denied (os error 13)");
}

// System places are looked up under the given root, and HOME and PATH point at empty temporary
// folders. podman_desktop_offer gives "page" when the runtime name is exactly "Podman" and nothing
// is found, "open" when the app is found, and "" for any other name, even "podman" in lower case.
TEST(FindPodmanDesktop, PlacesInTheirOrder) {
  kuvo::test::TempDir root;
  kuvo::test::TempDir home;
  kuvo::test::TempDir bin;
  kuvo::test::ScopedEnv home_env("HOME", home.path().string());
  kuvo::test::ScopedEnv path_env("PATH", bin.path().string());
  EXPECT_FALSE(find_podman_desktop("linux", root.path()));
  EXPECT_FALSE(find_podman_desktop("macos", root.path()));
  EXPECT_EQ(podman_desktop_offer("Podman", "linux", root.path()), "page");

  // Linux: the system's Flatpak export, then the user's, then podman-desktop on PATH (a
  // program, not any file); each place is made below before the ones that come ahead of it.
  write_file(bin / "podman-desktop", "not a program");
  // A file on PATH written as plain data does not count; write_script below makes one that does.
  EXPECT_FALSE(find_podman_desktop("linux", root.path()));
  kuvo::test::write_script(bin / "podman-desktop", "#!/bin/sh\n");
  EXPECT_EQ(find_podman_desktop("linux", root.path()), bin / "podman-desktop");
  const fs::path user = home / ".local/share/flatpak/exports/bin/io.podman_desktop.PodmanDesktop";
  kuvo::test::write_script(user, "#!/bin/sh\n");
  EXPECT_EQ(find_podman_desktop("linux", root.path()), user);
  const fs::path system = root / "var/lib/flatpak/exports/bin/io.podman_desktop.PodmanDesktop";
  kuvo::test::write_script(system, "#!/bin/sh\n");
  EXPECT_EQ(find_podman_desktop("linux", root.path()), system);
  // On Linux the launcher found is itself the program to start.
  EXPECT_EQ(desktop_command("linux", system).program, system.string());
  EXPECT_EQ(podman_desktop_offer("Podman", "linux", root.path()), "open");
  EXPECT_EQ(podman_desktop_offer("Docker", "linux", root.path()), "");
  EXPECT_EQ(podman_desktop_offer("podman", "linux", root.path()), "");

  // macOS: the system's application folder, then the one under HOME; never the Linux places.
  EXPECT_FALSE(find_podman_desktop("macos", root.path()));
  fs::create_directories(home / "Applications/Podman Desktop.app");
  EXPECT_EQ(find_podman_desktop("macos", root.path()), home / "Applications/Podman Desktop.app");
  fs::create_directories(root / "Applications/Podman Desktop.app");
  EXPECT_EQ(find_podman_desktop("macos", root.path()), root / "Applications/Podman Desktop.app");
  // On macOS the app bundle is handed to open as its single argument.
  const ChildCommand open = desktop_command("macos", root / "Applications/Podman Desktop.app");
  EXPECT_EQ(open.program, "open");
  EXPECT_EQ(open.args, (std::vector<std::string>{(root / "Applications/Podman Desktop.app").string()}));
}

// The runtime name is lower-cased into "<name> ps -a", so "DOCKER" gives docker. On Linux,
// x-terminal-emulator runs sh -c with the listing and then the user's shell, and args[3] is that
// script. On macOS the listing goes to Terminal through osascript with no shell line. The test
// switches platform through loop().os_word, and a start failure becomes the note.
TEST_F(Messages, TerminalShowsTheRuntimesContainers) {
  // Before the first read the runtime's name is "Podman".
  EXPECT_EQ(terminal_command("linux", "Podman").args,
            (std::vector<std::string>{"-e", "sh", "-c", "podman ps -a; exec \"${SHELL:-/bin/sh}\""}));
  message("terminal");
  ASSERT_EQ(shell.started.size(), 1u);
  EXPECT_EQ(shell.started[0].first, "x-terminal-emulator");
  EXPECT_EQ(shell.started[0].second[3], "podman ps -a; exec \"${SHELL:-/bin/sh}\"");
  handle(read_with({}, "Docker"));
  loop().os_word = "macos";
  message("terminal");
  ASSERT_EQ(shell.started.size(), 2u);
  EXPECT_EQ(shell.started[1].first, "osascript");
  EXPECT_EQ(shell.started[1].second,
            (std::vector<std::string>{"-e", "tell application \"Terminal\" to do script \"docker ps -a\"",
                                      "-e", "tell application \"Terminal\" to activate"}));
  EXPECT_EQ(terminal_command("linux", "DOCKER").args[3], "docker ps -a; exec \"${SHELL:-/bin/sh}\"");
  shell.start_failure = "No such file or directory (os error 2)";
  message("terminal");
  EXPECT_EQ(state().note, "The terminal could not be opened: No such file or directory (os error 2)");
}

// Without an offer, update first looks for a new version and says so in the note. Once a look has
// found an entry, update installs it: the offer turns busy, any earlier install problem is
// cleared, and one UpdateInstallJob carries the entry and the fixture's program path. Further
// update messages while it is busy queue nothing.
TEST_F(Messages, UpdateLooksFirstThenInstallsOnce) {
  handle(ResumeDone{{}});
  message("update");
  EXPECT_EQ(state().note, "Asking kuvo.veltmar.ai for a newer version ...");
  EXPECT_EQ(jobs_of<UpdateLookJob>().size(), 1u);
  take_jobs();
  handle(UpdateLooked{std::optional<UpdateEntry>(), true});
  message("update-look");
  EXPECT_EQ(jobs_of<UpdateLookJob>().size(), 1u);
  take_jobs();

  const UpdateEntry entry{"linux-x86_64", "0.3.0", 10, std::string(64, 'a'), "k.tar.gz"};
  handle(UpdateLooked{std::optional<UpdateEntry>(entry), true});
  handle(UpdateInstalled{std::unexpected(std::string("broken"))});
  handle(MenuChosen{"update"});
  EXPECT_TRUE(state().update->busy);
  EXPECT_FALSE(state().update->problem);
  EXPECT_EQ(shell.item("update").text, "Updating ...");
  EXPECT_EQ(state().note, "Fetching version 0.3.0 ...");
  const auto installs = jobs_of<UpdateInstallJob>();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].entry, entry);
  EXPECT_EQ(installs[0].program_path, fs::path("/opt/kuvo/kuvo-tray"));
  take_jobs();
  message("update");
  EXPECT_TRUE(jobs.empty());
}

// At most one look runs at a time, and any number of asks made during it fold into one more look.
// That extra look starts only after the asked look ends, even when the asked look fails, whose
// error then becomes the note. A look that ends but was not asked for starts nothing.
TEST_F(Messages, OneUpdateLookAtATimeAndOneMoreWhenAskedMeanwhile) {
  for (int i = 0; i < 20; ++i) message("update-look");
  message("update");
  EXPECT_EQ(jobs_of<UpdateLookJob>().size(), 1u);
  take_jobs();
  // The daily watch's look is not the one asked for.
  handle(UpdateLooked{std::optional<UpdateEntry>(), false});
  EXPECT_TRUE(jobs.empty());
  handle(UpdateLooked{std::unexpected(std::string("The list could not be fetched.")), true});
  EXPECT_EQ(state().note, "The list could not be fetched.");
  EXPECT_EQ(jobs_of<UpdateLookJob>().size(), 1u);
  take_jobs();
  handle(UpdateLooked{std::optional<UpdateEntry>(), true});
  EXPECT_TRUE(jobs.empty());
  message("update-look");
  EXPECT_EQ(jobs_of<UpdateLookJob>().size(), 1u);
}

// One shelves job runs at a time. Changes asked meanwhile queue in order; a repeat of the change
// last queued is dropped, but the same change after a different one is kept. Plain fetches asked
// meanwhile start no job of their own when a change job follows. Each ShelvesFetched sends the
// shelves to the open page, which makes four sends here.
TEST_F(Messages, OneShelvesJobAtATimeAndNoChangeAskedMeanwhileIsLost) {
  const std::string a = "https://a.example/shelf.yaml";
  const std::string b = "https://b.example/shelf.yaml";
  message("shelves");
  message("shelves");
  message("shelf-add:" + a);
  message("shelf-add:" + a);  // the same again: made once
  message("shelf-forget:" + b);
  message("shelf-add:" + a);  // after another change: made again
  message("shelves");
  ASSERT_EQ(jobs_of<ShelvesJob>().size(), 1u);
  EXPECT_FALSE(jobs_of<ShelvesJob>()[0].change);
  take_jobs();
  handle(OpenWindow{});
  // Each change in its turn, each job's problem to the page; the plain fetches asked
  // meanwhile are done by the changes' jobs.
  const std::vector<std::pair<ShelfChangeKind, std::string>> expected = {
      {ShelfChangeKind::Add, a}, {ShelfChangeKind::Forget, b}, {ShelfChangeKind::Add, a}};
  for (const auto& [kind, address] : expected) {
    handle(ShelvesFetched{{}, "problem before " + address});
    const auto started = jobs_of<ShelvesJob>();
    ASSERT_EQ(started.size(), 1u) << address;
    ASSERT_TRUE(started[0].change);
    EXPECT_EQ(started[0].change->kind, kind);
    EXPECT_EQ(started[0].change->address, address);
    EXPECT_EQ(started[0].recipes, state().recipes);
    take_jobs();
  }
  handle(ShelvesFetched{{}, std::nullopt});
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(shell.calls_of("shelves").size(), 4u);
  // A plain fetch asked during a plain fetch is done once after it.
  message("shelves");
  message("shelves");
  message("shelves");
  take_jobs();
  handle(ShelvesFetched{{}, std::nullopt});
  ASSERT_EQ(jobs_of<ShelvesJob>().size(), 1u);
  EXPECT_FALSE(jobs_of<ShelvesJob>()[0].change);
  take_jobs();
  handle(ShelvesFetched{{}, std::nullopt});
  EXPECT_TRUE(jobs.empty());
}

// A shelf address is handed on whole, port and path included, and each change job carries the
// current recipes.
TEST_F(Messages, ShelfMessagesStartTheShelvesJob) {
  message("shelves");
  handle(ShelvesFetched{{}, std::nullopt});
  message("shelf-add:https://h.example:8443/s/shelf.yaml");
  handle(ShelvesFetched{{}, std::nullopt});
  message("shelf-forget:https://h.example/s/shelf.yaml");
  const auto started = jobs_of<ShelvesJob>();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_FALSE(started[0].change);
  ASSERT_TRUE(started[1].change);
  EXPECT_EQ(started[1].change->kind, ShelfChangeKind::Add);
  EXPECT_EQ(started[1].change->address, "https://h.example:8443/s/shelf.yaml");
  EXPECT_EQ(started[2].change->kind, ShelfChangeKind::Forget);
  EXPECT_EQ(started[2].recipes, state().recipes);
}

// Forget is refused for built-in apps and for added apps whose state shows a container, and it is
// ignored while the app is busy. Once the state is not_there, it deletes the recipe file, leaves a
// note, drops the view and queues a state read.
TEST_F(Messages, ForgetOnlyAnAddedAppWithoutContainer) {
  message("forget:n8n");
  EXPECT_EQ(state().note, "n8n is still installed or built in, and stays in the list.");
  handle(read_with({{"whoami", AppState::other("exited")}}));
  message("forget:whoami");
  EXPECT_EQ(state().note, "Whoami is still installed or built in, and stays in the list.");
  EXPECT_TRUE(fs::exists(home / "recipes" / "whoami.yaml"));
  handle(read_with({}));
  message("open:whoami");
  take_jobs();
  message("forget:whoami");  // busy: ignored
  EXPECT_TRUE(fs::exists(home / "recipes" / "whoami.yaml"));
  handle(AppActionDone{"whoami", "Whoami", {}});
  handle(read_with({{"whoami", AppState::not_there()}}));
  take_jobs();
  message("forget:whoami");
  EXPECT_FALSE(fs::exists(home / "recipes" / "whoami.yaml"));
  EXPECT_EQ(state().note, "Whoami is out of the list.");
  EXPECT_EQ(state().apps.size(), 4u);
  EXPECT_EQ(jobs_of<StateReadJob>().size(), 1u);
}

// Deleting the file first makes the removal fail; the note begins with the reason.
TEST_F(Messages, ForgetThatFailsShowsTheShortenedError) {
  fs::remove(home / "recipes" / "whoami.yaml");
  message("forget:whoami");
  EXPECT_TRUE(state().note.starts_with("The recipe of Whoami could not be taken out: No such file"))
      << state().note;
}

// Only the first colon splits, so a name holding a colon survives whole. preview sends one outcome
// JSON and writes or queues nothing. add writes the text unchanged, adds a view, queues a read and
// leaves the note alone. A later preview that takes the same port names the recipe holding it, and
// with the window closed no outcome is sent.
TEST_F(Messages, PreviewAndAddHandTheWholeTextAfterTheFirstColon) {
  const std::string text = RecipeText{.id = "clock", .port = 34103, .name = "Clock: the time"}.text();
  handle(OpenWindow{});
  message("preview:" + text);
  auto outcomes = shell.calls_of("outcome");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].starts_with("{\"kind\":\"preview\",\"ok\":true,\"name\":\"Clock: the time\""))
      << outcomes[0];
  EXPECT_TRUE(is_json(outcomes[0]));
  EXPECT_FALSE(fs::exists(home / "recipes" / "clock.yaml"));
  EXPECT_TRUE(jobs.empty());

  const std::string note = state().note;
  message("add:" + text);
  EXPECT_EQ(kuvo::test::read_file(home / "recipes" / "clock.yaml"), text);
  outcomes = shell.calls_of("outcome");
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[1].starts_with("{\"kind\":\"add\",\"ok\":true,")) << outcomes[1];
  EXPECT_EQ(state().apps.size(), 6u);
  EXPECT_EQ(jobs_of<StateReadJob>().size(), 1u);
  EXPECT_EQ(state().note, note);

  message("preview:" + RecipeText{.id = "other", .port = 34103}.text());
  outcomes = shell.calls_of("outcome");
  EXPECT_EQ(outcomes.back(),
            "{\"kind\":\"preview\",\"ok\":false,\"error\":\"Port 34103 is the port of Clock: the time. "
            "Choose another one.\"}");
  // With the window closed nothing is sent.
  close_requested(loop());
  message("preview:x");
  EXPECT_EQ(shell.calls_of("outcome").size(), 3u);
}

// Without a data folder, add reports the missing home directory in its outcome.
TEST_F(Messages, AddWithoutADataFolder) {
  handle(OpenWindow{});
  kuvo::test::ScopedEnv no_kuvo_home("KUVO_HOME", std::nullopt);
  kuvo::test::ScopedEnv no_home("HOME", std::nullopt);
  message("add:" + RecipeText{.id = "clock", .port = 34103}.text());
  EXPECT_EQ(shell.calls_of("outcome").back(),
            "{\"kind\":\"add\",\"ok\":false,\"error\":\"No home directory was found.\"}");
}

TEST_F(Messages, PasswordsShowTheSecretsOfTheSettingsFile) {
  write_file(home / "recipes" / "vault.yaml", secret_recipe_text("vault", 34104));
  message("refresh");
  handle(read_with({{"vault", AppState::ready()}}));
  message("passwords:vault");
  EXPECT_TRUE(shell.calls_of("made").empty());  // the window is closed

  handle(OpenWindow{});
  message("passwords:vault");
  const std::string file = build_settings_path(home.path(), "vault").string();
  ASSERT_EQ(shell.calls_of("made").size(), 1u);
  EXPECT_EQ(shell.calls_of("made")[0],
            "{\"name\":\"Vault \\\"vault\\\"\",\"file\":" + json_escape(file) + ",\"items\":[]}");
  write_file(build_settings_path(home.path(), "vault"),
             "VORLET_PORT=34104\r\nVAULT_SALT=  s<a>lt \r\nZONE=UTC\nVAULT_TOKEN=t0ken\n");
  message("passwords:vault");
  const std::string made = shell.calls_of("made").back();
  EXPECT_EQ(made, "{\"name\":\"Vault \\\"vault\\\"\",\"file\":" + json_escape(file) +
                      ",\"items\":[{\"key\":\"VAULT_TOKEN\",\"value\":\"t0ken\"},"
                      "{\"key\":\"VAULT_SALT\",\"value\":\"s\\u003ca>lt\"}]}");
  EXPECT_TRUE(is_json(made));
  // Built-in apps have no passwords to show.
  message("passwords:n8n");
  EXPECT_EQ(shell.calls_of("made").size(), 2u);
}

// A shelf report as the shelves job gives it, with offers made from recipe texts.
ShelfOutcome shelf_report(const std::string& address, const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& files_and_texts,
                          const std::vector<Recipe>& recipes) {
  // Each file's address is the shelf's base address plus the file name. Its text is vetted against
  // the given recipes and becomes a New offer, or the vetting error is kept for that entry.
  ShelfOffers offers{name, {}};
  const std::string base(kuvo::shelf_base_address(address));
  for (const auto& [file, text] : files_and_texts) {
    ShelfEntry entry{file, base + file};
    auto vetted = vet_recipe_text(text, recipes);
    if (vetted) {
      offers.offers.push_back({entry, OfferedRecipe{text, std::move(*vetted), OfferState::New}});
    } else {
      offers.offers.push_back({entry, std::unexpected(vetted.error())});
    }
  }
  return ShelfOutcome{address, std::move(offers)};
}

// Three shelves are used. A has a valid clock and an unreadable file. B failed. C has the same
// clock with CRLF line ends, another text with the same id, and a recipe on whoami's port. SetUp
// opens the window, hands in the shelves, then clears jobs and sent scripts.
class ShelfInstall : public Messages {
 protected:
  void SetUp() override {
    Messages::SetUp();
    const auto& recipes = state().recipes->recipes;
    std::vector<ShelfOutcome> reports = {
        shelf_report("https://a.example/s/shelf.yaml", "A",
                     {{"clock.yaml", clock}, {"gone.yaml", "not: a recipe"}}, recipes),
        ShelfOutcome{"https://b.example/broken.yaml", std::unexpected(std::string("It is not a shelf."))},
        shelf_report("https://c.example/shelf.yaml", "C",
                     {{"clock.yaml", clock_crlf}, {"other-clock.yaml", other_clock},
                      {"clash.yaml", RecipeText{.id = "clash", .port = 34101}.text()}}, recipes),
    };
    handle(OpenWindow{});
    handle(ShelvesFetched{std::move(reports), std::nullopt});
    take_jobs();
    shell.scripts.clear();
  }

  const std::string clock = RecipeText{.id = "clock", .port = 34103, .name = "Clock"}.text();
  // clock_crlf is clock with every LF replaced by CRLF, to show that offers match with line ends
  // set aside.
  const std::string clock_crlf = [this] {
    std::string text;
    for (char c : clock) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return text;
  }();
  const std::string other_clock = RecipeText{.id = "clock", .port = 34103, .name = "Another clock"}.text();
};

// Install writes the offer's text and records its address as the origin. Every offer with the same
// text, on any shelf, becomes Added, and an offer with the same id but another text becomes
// Changed. It then opens the new app (one action job and a busy view), queues a read and sends the
// shelves once with no problem.
TEST_F(ShelfInstall, InstallKeepsTheRecipeMarksItsOffersAndStartsIt) {
  message("shelf-install:https://a.example/s/clock.yaml");
  EXPECT_EQ(kuvo::test::read_file(home / "recipes" / "clock.yaml"), clock);
  EXPECT_EQ(read_recipe_origin(home.path(), "clock", clock), "https://a.example/s/clock.yaml");
  const auto& offers_a = state().shelves[0].result->offers;
  const auto& offers_c = state().shelves[2].result->offers;
  EXPECT_EQ(offers_a[0].result->state, OfferState::Added);
  EXPECT_EQ(offers_c[0].result->state, OfferState::Added);  // line ends aside, the same text
  EXPECT_EQ(offers_c[1].result->state, OfferState::Changed);
  EXPECT_FALSE(offers_c[2].result);
  EXPECT_EQ(state().note, "Clock is in the list now.");
  ASSERT_NE(find_view(state(), "clock"), nullptr);
  EXPECT_EQ(view("clock").busy, "open");
  EXPECT_FALSE(shell.item("open:clock").enabled);
  const auto actions = jobs_of<AppActionJob>();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].verb, "open");
  EXPECT_EQ(actions[0].app_id, "clock");
  EXPECT_EQ(actions[0].recipes, state().recipes);
  EXPECT_EQ(jobs_of<StateReadJob>().size(), 1u);
  const auto sent = shell.calls_of("shelves");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("{\"problem\":null,")) << sent[0];
  EXPECT_NE(sent[0].find("\"state\":\"added\""), std::string::npos);
  EXPECT_NE(sent[0].find("\"state\":\"changed\""), std::string::npos);
}

// Take writes the other text without starting anything, so the marks swap: that offer is Added and
// the first clock is Changed.
TEST_F(ShelfInstall, TakeKeepsTheRecipeWithoutStartingIt) {
  message("shelf-take:https://c.example/other-clock.yaml");
  EXPECT_EQ(kuvo::test::read_file(home / "recipes" / "clock.yaml"), other_clock);
  EXPECT_EQ(state().shelves[0].result->offers[0].result->state, OfferState::Changed);
  EXPECT_EQ(state().shelves[2].result->offers[1].result->state, OfferState::Added);
  EXPECT_TRUE(jobs_of<AppActionJob>().empty());
  EXPECT_FALSE(view("clock").busy);
}

// An unknown file, an unreadable offer, a failed shelf and a wrong-case name all do nothing, and
// no shelves are sent.
TEST_F(ShelfInstall, UnknownOrUnreadableOffersDoNothing) {
  const std::string note = state().note;
  for (const std::string address : {"https://a.example/s/nope.yaml", "https://a.example/s/gone.yaml",
                                    "https://b.example/broken.yaml", "https://a.example/s/CLOCK.yaml"}) {
    message("shelf-install:" + address);
  }
  expect_nothing_done(note);
  EXPECT_TRUE(shell.calls_of("shelves").empty());
  EXPECT_FALSE(fs::exists(home / "recipes" / "clock.yaml"));
}

// Vetting is done again at install time, so a port taken since the fetch is refused. The error
// becomes the note and the problem sent with the shelves, and nothing is queued.
TEST_F(ShelfInstall, AFailureIsTheNoteAndTheWholeErrorGoesToThePage) {
  // Another recipe has taken the port since the shelves were fetched.
  write_file(home / "recipes" / "alarm.yaml", RecipeText{.id = "alarm", .port = 34103, .name = "Alarm"}.text());
  message("shelf-install:https://a.example/s/clock.yaml");
  EXPECT_EQ(state().note, "Port 34103 is the port of Alarm. Choose another one.");
  const auto sent = shell.calls_of("shelves");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("{\"problem\":\"Port 34103 is the port of Alarm. Choose another one.\","));
  EXPECT_TRUE(jobs.empty());
}

// Without a data folder, both forget and install note the missing home directory, the page
// receives that as the shelves' problem, and the offer stays New.
TEST_F(ShelfInstall, WithoutADataFolderForgetAndInstallSaySo) {
  kuvo::test::ScopedEnv no_kuvo_home("KUVO_HOME", std::nullopt);
  kuvo::test::ScopedEnv no_home("HOME", std::nullopt);
  message("forget:whoami");
  EXPECT_EQ(state().note, "No home directory was found.");
  EXPECT_EQ(state().apps.size(), 5u);
  message("shelf-install:https://a.example/s/clock.yaml");
  EXPECT_EQ(state().note, "No home directory was found.");
  EXPECT_EQ(shell.calls_of("shelves"),
            (std::vector<std::string>{shelves_json(state().shelves, std::string("No home directory was found."))}));
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(state().shelves[0].result->offers[0].result->state, OfferState::New);
}

// A kept recipe without an origin, whose text matches an Added offer with line ends set aside,
// gets that offer's address as its origin when the shelves arrive. Its view is updated, the menu
// is set again and a read is queued. A recipe that already has an origin causes no second write,
// and a kept file with a different text gets none.
TEST_F(ShelfInstall, AddedRecipesWithoutOriginGetOneWhenTheShelvesArrive) {
  // A recipe kept from a file with the same text as an offer (line ends aside).
  write_file(home / "recipes" / "clock.yaml", clock_crlf);
  message("refresh");
  handle(read_with({}));
  take_jobs();
  const int menus = shell.menus_set;
  auto reports = state().shelves;
  reports[0].result->offers[0].result->state = OfferState::Added;
  handle(ShelvesFetched{reports, std::nullopt});
  EXPECT_EQ(read_recipe_origin(home.path(), "clock", clock_crlf), "https://a.example/s/clock.yaml");
  EXPECT_EQ(view("clock").recipe->origin, "https://a.example/s/clock.yaml");
  EXPECT_EQ(shell.menus_set, menus + 1);
  EXPECT_EQ(jobs_of<StateReadJob>().size(), 1u);
  // Once it has one, nothing is written again and nothing refreshed.
  take_jobs();
  handle(ShelvesFetched{reports, std::nullopt});
  EXPECT_EQ(shell.menus_set, menus + 1);
  EXPECT_TRUE(jobs.empty());
  // A kept file with another text gets no origin.
  write_file(home / "recipes" / "clock.yaml", other_clock);
  fs::remove(origin_file_path(home.path(), "clock"));
  handle(ShelvesFetched{reports, std::nullopt});
  EXPECT_FALSE(fs::exists(origin_file_path(home.path(), "clock")));
}

}  // namespace
}  // namespace kuvo::tray::test
