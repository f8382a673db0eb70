// `kuvo start`, `stop` and `resume` against the real Podman or Docker of this machine,
// with added recipes whose images live in the local registry. Each test uses app ids, ports,
// volumes and networks of its own and removes them afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "kuvo/apps.hpp"
#include "kuvo/http.hpp"
#include "kuvo/pull.hpp"
#include "kuvo/recipe.hpp"
#include "kuvo/runner.hpp"
#include "kuvo_process.hpp"
#include "e2e_engine.hpp"
#include "podman_env.hpp"
#include "podman_helpers.hpp"
#include "recipe_texts.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kuvo::test::free_port;
using kuvo::test::KuvoRun;
using kuvo::test::list_line;
using kuvo::test::RecipeText;
using kuvo::test::run_kuvo;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The image that only the first-start test pulls: a tag of the test image of its own in
// the local registry, so that removing it locally disturbs no other test.
constexpr char pulled_image[] = "127.0.0.1:5000/kuvo-start-pull:1";

class RealRuntimeStart : public ::testing::Test {
 protected:
  void SetUp() override {
    KUVO_REQUIRE_E2E();
    suffix_ = std::to_string(::getpid() % 100000);
  }

  void TearDown() override {
    // Every container first: Docker keeps a network that a container is still on.
    for (const std::string& id : ids_) {
      std::vector<std::string> networks = kuvo::test::app_network_names(id);
      for (const std::string& used : ids_) networks.push_back("vorlet-" + id + "_to_" + used);
      kuvo::test::remove_from_runtime(runner_, run_engine_.program, {"vorlet-" + id, "vorlet-" + id + "-side"},
                                      {"vorlet-" + id + "-data"}, networks);
    }
  }

  // An app id of this test and this process: "st<pid>-<tag>".
  std::string app_id(const std::string& tag) {
    std::string id = "st" + suffix_ + "-" + tag;
    ids_.push_back(id);
    return id;
  }

  void add_recipe(const std::string& id, const std::string& text) {
    kuvo::test::write_recipe(home_.path(), id, text);
  }

  // The standard output of a command of the runtime that must work.
  std::string runtime(const std::vector<std::string>& args) {
    auto ran = runner_.run_program(run_engine_.program, args, 120);
    EXPECT_TRUE(ran && ran->exited_normally && ran->code == 0)
        << run_engine_.program << " " << args.at(0) << (ran ? ran->error_output : kuvo::describe_run_error(ran.error()));
    return ran ? ran->output : std::string();
  }
  std::string inspect(const std::string& container, const std::string& format) {
    return trimmed(runtime({"inspect", container, "--format", format}));
  }
  // When the container was made, in nanoseconds since the epoch. Docker gives the time as
  // text, which date reads.
  long long created_at(const std::string& container) {
    if (!run_engine_.docker) return std::stoll(inspect(container, "{{.Created.UnixNano}}"));
    auto read = runner_.run_program("date", {"-d", inspect(container, "{{.Created}}"), "+%s%N"}, 10);
    return read && read->code == 0 ? std::stoll(read->output) : 0;
  }
  // The image the container was made from, as the run named it.
  std::string image_of(const std::string& container) {
    return inspect(container, run_engine_.docker ? "{{.Config.Image}}" : "{{.ImageName}}");
  }
  // The names the container answers to on a network, one line each.
  std::string aliases_on(const std::string& container, const std::string& network) {
    return inspect(container, "{{range (index .NetworkSettings.Networks \"" + network + "\").Aliases}}{{println .}}{{end}}");
  }
  // "Installing Name with Podman ..." and the like, for the runtime of this run.
  std::string with_runtime(const std::string& step, const std::string& label) const {
    return step + " " + label + " with " + run_engine_.display_name + " ...\n";
  }
  bool image_present(const std::string& image) {
    return kuvo::run_runtime_command(runner_, "podman", {"image", "exists", image}).has_value();
  }

  // The addresses that a name has on a network, as a container there looks it up. The
  // lookup must have run; a name that nothing answers to gives none.
  std::vector<std::string> addresses_of(const std::vector<std::string>& lookup, const std::string& name) {
    std::vector<std::string> args = lookup;
    args.insert(args.end(), {"nslookup", name});
    auto ran = runner_.run_program(run_engine_.program, args, 120);
    EXPECT_TRUE(ran && ran->exited_normally) << (ran ? "" : kuvo::describe_run_error(ran.error()));
    std::vector<std::string> found;
    if (!ran) return found;
    EXPECT_NE(ran->output.find("Server:"), std::string::npos) << ran->output << ran->error_output;
    bool answer = false;
    std::size_t start = 0;
    while (start < ran->output.size()) {
      const auto end = ran->output.find('\n', start);
      const std::string line = ran->output.substr(start, end - start);
      start = end == std::string::npos ? ran->output.size() : end + 1;
      if (line.starts_with("Name:")) answer = true;
      if (answer && line.starts_with("Address: ")) found.push_back(line.substr(9));
    }
    return found;
  }
  std::vector<std::string> addresses_on(const std::string& network, const std::string& name) {
    return addresses_of({"run", "--rm", "--network", network, kuvo::test::kLocalTestImage}, name);
  }
  std::string address_on(const std::string& container, const std::string& network) {
    return inspect(container, "{{(index .NetworkSettings.Networks \"" + network + "\").IPAddress}}");
  }

  fs::path settings_path(const std::string& id) const { return kuvo::build_settings_path(home_.path(), id); }
  fs::path marker_path(const std::string& id) const { return kuvo::build_running_marker_path(home_.path(), id); }

  // Puts the runtime's program first on PATH, as a stand-in that writes each call's
  // arguments to a log and then runs the real program.
  void record_calls() {
    const std::string program = run_engine_.program;
    std::string real = program;
    const char* path = std::getenv("PATH");
    for (std::string_view rest = path ? path : ""; !rest.empty();) {
      const auto colon = rest.find(':');
      const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / program;
      if (!candidate.parent_path().empty() && fs::is_regular_file(candidate)) {
        real = candidate.string();
        break;
      }
      rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
    kuvo::test::write_script(shim_.path() / program,
                             "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (shim_.path() / "calls").string() +
                                 "'\nexec " + real + " \"$@\"\n");
    path_.emplace(shim_.path());
  }
  std::vector<std::string> recorded_calls() {
    std::vector<std::string> lines;
    std::string text;
    try {
      text = kuvo::test::read_file(shim_.path() / "calls");
    } catch (...) {
      return lines;
    }
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  void forget_recorded_calls() { std::error_code ignored; fs::remove(shim_.path() / "calls", ignored); }

  const kuvo::test::E2eEngine& run_engine_ = kuvo::test::e2e_engine();
  kuvo::ProgramRunner runner_{true};
  kuvo::test::TempDir home_;
  kuvo::test::ScopedEnv kuvo_home_{"KUVO_HOME", home_.path().string()};
  kuvo::test::TempDir shim_;
  std::optional<kuvo::test::PathPrepend> path_;
  std::vector<std::string> ids_;
  std::string suffix_;
};

// The scenarios of Podman alone: its REST socket, and (until Docker's run joins a second
// network) an app on two networks.
class RealPodmanStart : public RealRuntimeStart {
 protected:
  void SetUp() override {
    KUVO_REQUIRE_PODMAN_E2E();
    RealRuntimeStart::SetUp();
  }
  std::string podman(const std::vector<std::string>& args) { return runtime(args); }
  void record_podman_calls() { record_calls(); }
};

// A one-container app on the test image: a secret, a setting with a default, a volume.
std::string single_recipe(const std::string& id, const std::string& name, std::uint16_t port,
                          const std::string& image, const std::string& extra_x_kuvo = "") {
  return RecipeText{.id = id,
                    .port = port,
                    .name = name,
                    .category = "Test",
                    .summary = "\"Made by the start test.\"",
                    .image = image,
                    .inner_port = 8080,
                    .ready = "/health",
                    .open = "/",
                    .container_name = false,
                    .environment = "      APP_TOKEN: \"${APP_TOKEN}\"\n"
                                   "      MODE: \"${MODE:-fast}\"\n",
                    .x_kuvo_end = "  secrets:\n    APP_TOKEN: 20\n" + extra_x_kuvo}
      .text();
}

TEST_F(RealPodmanStart, FirstStartPullsOverTheSocketRunsAndWaits) {
  // An image of its own in the registry, absent here.
  podman({"tag", kuvo::test::kLocalTestImage, pulled_image});
  podman({"push", "--quiet", pulled_image});
  podman({"rmi", pulled_image});
  ASSERT_FALSE(image_present(pulled_image));

  const std::string id = app_id("first");
  const std::uint16_t port = free_port();
  const std::string text = single_recipe(id, "First start", port, pulled_image);
  add_recipe(id, text);
  record_podman_calls();

  const KuvoRun run = run_kuvo({"start", id});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out,
            "Installing First start with Podman ...\n"
            "Waiting for First start to answer on port " + std::to_string(port) + " ...\n"
            "First start is ready: http://127.0.0.1:" + std::to_string(port) + "/\n");
  // The image came through the REST socket: Podman's own run had nothing to fetch.
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(image_present(pulled_image));
  const auto calls = recorded_calls();
  // The listing that chose the runtime (read after the start's token), the one under the
  // app's lock before the fetch, the app's own network, the fetch, and the listing under
  // the lock after it.
  ASSERT_GE(calls.size(), 8u);
  const std::string ps = "ps -a --format {{.Names}}\t{{.State}}\t{{.Labels}}", exists = "image exists " + std::string(pulled_image);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 8),
            (std::vector<std::string>{ps, ps, "network ls --no-trunc --format {{.ID}}\t{{.Name}}",
                                      "network create --opt isolate=true vorlet-" + id + "_home", exists,
                                      "info --format {{.Host.RemoteSocket.Exists}} {{.Host.RemoteSocket.Path}}", exists, ps}));

  // The settings file: 0600, a fresh secret of 20 bytes, the port.
  struct stat info {};
  ASSERT_EQ(::stat(settings_path(id).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string settings = kuvo::test::read_file(settings_path(id));
  const auto secret = kuvo::find_setting(settings, "APP_TOKEN");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 40u);
  EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(kuvo::read_port_setting(settings), port);
  EXPECT_TRUE(fs::exists(marker_path(id)));

  // The container was made with exactly the planned arguments; the secret reached it
  // through the environment alone.
  const auto recipe = kuvo::parse_recipe(text);
  ASSERT_TRUE(recipe) << recipe.error();
  const auto plan = kuvo::build_app_run_args(*recipe, port, settings);
  ASSERT_TRUE(plan);
  // The command as the container keeps it, without the program (here the recording
  // stand-in runs Podman by its full path).
  std::string expected_command;
  for (const std::string& arg : plan->arguments) expected_command += ",\"" + arg + "\"";
  expected_command += "]";
  const std::string made_with = inspect("vorlet-" + id, "{{json .Config.CreateCommand}}");
  EXPECT_EQ(made_with.substr(made_with.find(',')), expected_command);
  EXPECT_EQ(expected_command.find(*secret), std::string::npos);
  const std::string labels = inspect("vorlet-" + id, "{{index .Config.Labels \"vorlet.app\"}} {{index .Config.Labels \"vorlet.recipe\"}}");
  EXPECT_EQ(labels, id + " " + plan->fingerprint);
  const std::string env = inspect("vorlet-" + id, "{{range .Config.Env}}{{println .}}{{end}}");
  EXPECT_NE(env.find("APP_TOKEN=" + *secret + "\n"), std::string::npos);
  EXPECT_NE(env.find("MODE=fast\n"), std::string::npos);
  bool secret_on_a_command_line = false;
  for (const auto& call : recorded_calls()) secret_on_a_command_line |= call.find(*secret) != std::string::npos;
  EXPECT_FALSE(secret_on_a_command_line);

  const KuvoRun listed = run_kuvo({"list"});
  EXPECT_NE(listed.out.find(list_line(id, "ready", "http://127.0.0.1:" + std::to_string(port) + "/")), std::string::npos)
      << listed.out;

  // A second start of the running app asks the runtime for nothing but one listing.
  const std::string started_at = inspect("vorlet-" + id, "{{.State.StartedAt}}");
  forget_recorded_calls();
  const KuvoRun again = run_kuvo({"start", id});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out,
            "Waiting for First start to answer on port " + std::to_string(port) + " ...\n"
            "First start is ready: http://127.0.0.1:" + std::to_string(port) + "/\n");
  EXPECT_EQ(recorded_calls(), std::vector<std::string>{ps});  // the runtime's, read after the start's token
  EXPECT_EQ(inspect("vorlet-" + id, "{{.State.StartedAt}}"), started_at);
  EXPECT_EQ(kuvo::test::read_file(settings_path(id)), settings);

  (void)kuvo::run_runtime_command(runner_, "podman", {"rm", "-f", "vorlet-" + id});
  (void)kuvo::run_runtime_command(runner_, "podman", {"rmi", pulled_image});
}

TEST_F(RealRuntimeStart, AChangedPortUpdatesTheContainerAndKeepsItsData) {
  const std::string id = app_id("port");
  const std::uint16_t port = free_port();
  add_recipe(id, single_recipe(id, "Port change", port, kuvo::test::kLocalTestImage));
  ASSERT_EQ(run_kuvo({"start", id}).status, 0);
  const std::string first_id = inspect("vorlet-" + id, "{{.Id}}");
  runtime({"exec", "vorlet-" + id, "sh", "-c", "echo kept > /data/mark"});

  const std::uint16_t new_port = free_port();
  std::string settings = kuvo::test::read_file(settings_path(id));
  const std::string old_line = "VORLET_PORT=" + std::to_string(port);
  settings.replace(settings.find(old_line), old_line.size(), "VORLET_PORT=" + std::to_string(new_port));
  kuvo::test::write_file(settings_path(id), settings);

  const KuvoRun run = run_kuvo({"start", id});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Updating Port change to the current recipe and settings. Its data is kept.\n"
            "Waiting for Port change to answer on port " + std::to_string(new_port) + " ...\n"
            "Port change is ready: http://127.0.0.1:" + std::to_string(new_port) + "/\n");
  EXPECT_NE(inspect("vorlet-" + id, "{{.Id}}"), first_id);
  EXPECT_EQ(kuvo::probe_http(new_port, "/health"), 200);
  EXPECT_EQ(kuvo::probe_http(port, "/health"), std::nullopt);
  EXPECT_EQ(trimmed(runtime({"exec", "vorlet-" + id, "cat", "/data/mark"})), "kept");
  // The user's settings were complete: left exactly as they were.
  EXPECT_EQ(kuvo::test::read_file(settings_path(id)), settings);
}

TEST_F(RealRuntimeStart, TheFallbackImageRunsWhenTheImageIsMissing) {
  const std::string id = app_id("fallback");
  const std::uint16_t port = free_port();
  add_recipe(id, single_recipe(id, "Fallback", port, kuvo::test::kMissingImage,
                               std::string("  fallback-image: ") + kuvo::test::kFallbackImage + "\n"));
  const KuvoRun run = run_kuvo({"start", id});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            with_runtime("Installing", "Fallback") +
            "The image did not arrive from 127.0.0.1:5000. Trying " + std::string(kuvo::test::kFallbackImage) + " ...\n"
            "Waiting for Fallback to answer on port " + std::to_string(port) + " ...\n"
            "Fallback is ready: http://127.0.0.1:" + std::to_string(port) + "/\n");
  EXPECT_EQ(image_of("vorlet-" + id), kuvo::test::kFallbackImage);
  // Its configuration is still the recipe's: the next start leaves it alone.
  const KuvoRun again = run_kuvo({"start", id});
  (void)kuvo::run_runtime_command(runner_, run_engine_.program, {"rm", "-f", "vorlet-" + id});
  (void)kuvo::run_runtime_command(runner_, run_engine_.program, {"rmi", kuvo::test::kFallbackImage});
  EXPECT_EQ(again.out,
            "Waiting for Fallback to answer on port " + std::to_string(port) + " ...\n"
            "Fallback is ready: http://127.0.0.1:" + std::to_string(port) + "/\n");
}

TEST_F(RealRuntimeStart, HelpersShareTheAppsNetworkUnderTheirNames) {
  const std::string id = app_id("helper");
  const std::uint16_t port = free_port();
  const std::string image = kuvo::test::kLocalTestImage;
  add_recipe(id,
             "services:\n"
             "  side:\n"
             "    image: " + image + "\n"
             "    command:\n"
             "      - httpd\n"
             "      - -f\n"
             "      - -p\n"
             "      - \"9090\"\n"
             "      - -h\n"
             "      - /www\n"
             "  " + id + ":\n"
             "    image: " + image + "\n"
             "    depends_on:\n"
             "      - side\n"
             "    ports:\n"
             "      - \"127.0.0.1:${VORLET_PORT}:8080\"\n"
             "x-kuvo:\n"
             "  format: 2\n"
             "  id: " + id + "\n"
             "  name: Helped\n"
             "  category: Test\n"
             "  summary: \"Made by the start test.\"\n"
             "  port: " + std::to_string(port) + "\n"
             "  ready: /health\n");
  const KuvoRun run = run_kuvo({"start", id});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            with_runtime("Installing", "Helped's helper \"side\"") + with_runtime("Installing", "Helped") +
            "Waiting for Helped to answer on port " + std::to_string(port) + " ...\n"
            "Helped is ready: http://127.0.0.1:" + std::to_string(port) + "/\n");
  const std::string network = "vorlet-" + id + "_home";
  if (!run_engine_.docker) {
    EXPECT_EQ(trimmed(runtime({"network", "inspect", network, "--format", "{{.Name}} {{.Options}}"})),
              network + " map[isolate:true]");
  }
  // (Docker adds the container's short id to the names it gives.)
  EXPECT_NE(("\n" + aliases_on("vorlet-" + id, network)).find("\n" + id + "\n"), std::string::npos);
  EXPECT_NE(("\n" + aliases_on("vorlet-" + id + "-side", network)).find("\nside\n"), std::string::npos);
  // The helper started first, and the app finds it under its service name.
  EXPECT_LT(created_at("vorlet-" + id + "-side"), created_at("vorlet-" + id));
  EXPECT_EQ(runtime({"exec", "vorlet-" + id, "wget", "-q", "-O", "-", "http://side:9090/health"}),
            kuvo::test::kTestImageHealthBody);
}

// An app that opens its network, "vorlet-<id>", so that other apps reach it.
std::string network_owner_recipe(const std::string& id, const std::string& name, std::uint16_t port) {
  return "services:\n  " + id + ":\n    image: " + std::string(kuvo::test::kLocalTestImage) +
         "\n    ports:\n      - \"127.0.0.1:${VORLET_PORT}:8080\"\n    networks:\n      - apps\n"
         "networks:\n  apps:\n    name: vorlet-" + id +
         "\nx-kuvo:\n  format: 1\n  id: " + id + "\n  name: " + name + "\n  category: Test\n"
         "  summary: \"Used by another.\"\n  port: " + std::to_string(port) + "\n  ready: /health\n";
}

TEST_F(RealRuntimeStart, AnAppThatUsesAnotherStartsItFirst) {
  const std::string base = app_id("base");
  const std::string user = app_id("user");
  const std::uint16_t base_port = free_port();
  const std::uint16_t user_port = free_port();
  const std::string image = kuvo::test::kLocalTestImage;
  add_recipe(base, network_owner_recipe(base, "Base", base_port));
  add_recipe(user,
             "services:\n  " + user + ":\n    image: " + image +
                 "\n    ports:\n      - \"127.0.0.1:${VORLET_PORT}:8080\"\n    networks:\n      - shared\n"
                 "networks:\n  shared:\n    name: vorlet-" + base + "\n    external: true\n"
                 "x-kuvo:\n  format: 1\n  id: " + user + "\n  name: User\n  category: Test\n"
                 "  summary: \"Uses another.\"\n  port: " + std::to_string(user_port) + "\n  ready: /health\n");
  const KuvoRun run = run_kuvo({"start", user});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "User uses Base. Starting Base first ...\n" +
            with_runtime("Installing", "Base") +
            "Waiting for Base to answer on port " + std::to_string(base_port) + " ...\n"
            "Base is ready: http://127.0.0.1:" + std::to_string(base_port) + "/\n" +
            with_runtime("Installing", "User") +
            "Waiting for User to answer on port " + std::to_string(user_port) + " ...\n"
            "User is ready: http://127.0.0.1:" + std::to_string(user_port) + "/\n");
  // The user is on its own network and on one with the base that nobody else joins; the
  // base answers there to its container's name and to its id.
  EXPECT_EQ(inspect("vorlet-" + user, "{{range $name, $net := .NetworkSettings.Networks}}{{$name}} {{end}}"),
            "vorlet-" + user + "_home vorlet-" + user + "_to_" + base);
  for (const std::string& name : {"vorlet-" + base, base}) {
    EXPECT_EQ(runtime({"exec", "vorlet-" + user, "wget", "-q", "-O", "-", "http://" + name + ":8080/health"}),
              kuvo::test::kTestImageHealthBody);
  }
}

// Podman gives "--network-alias" on every network a container joins. An app with a
// helper that uses another app answers to its id only where its helpers are: on the
// network it shares with the other app it has no second name.
TEST_F(RealPodmanStart, AnAppsAliasAnswersOnlyOnItsOwnNetwork) {
  const std::string base = app_id("host");
  const std::string user = app_id("duo");
  const std::uint16_t base_port = free_port();
  const std::uint16_t user_port = free_port();
  const std::string image = kuvo::test::kLocalTestImage;
  add_recipe(base, network_owner_recipe(base, "Host", base_port));
  add_recipe(user,
             "services:\n"
             "  side:\n"
             "    image: " + image + "\n"
             "    command:\n      - httpd\n      - -f\n      - -p\n      - \"9090\"\n      - -h\n      - /www\n"
             "  " + user + ":\n"
             "    image: " + image + "\n"
             "    ports:\n      - \"127.0.0.1:${VORLET_PORT}:8080\"\n"
             "    networks:\n      - shared\n"
             "networks:\n  shared:\n    name: vorlet-" + base + "\n    external: true\n"
             "x-kuvo:\n  format: 2\n  id: " + user + "\n  name: Duo\n  category: Test\n"
             "  summary: \"Uses another.\"\n  port: " + std::to_string(user_port) + "\n  ready: /health\n");
  const KuvoRun run = run_kuvo({"start", user});
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  const std::string shared = "vorlet-" + user + "_to_" + base;
  const std::string own = "vorlet-" + user + "_home";
  const std::string base_container = "vorlet-" + base;
  // On the shared network: the other app's name and id are its container's alone, and
  // this app's id is nobody's.
  for (const std::string& name : {base_container, base}) {
    EXPECT_EQ(addresses_on(shared, name), std::vector<std::string>{address_on(base_container, shared)}) << name;
  }
  EXPECT_EQ(addresses_on(shared, user), std::vector<std::string>{});
  // Where its helper is, the app answers to its id, once.
  EXPECT_EQ(addresses_of({"exec", "vorlet-" + user + "-side"}, user),
            std::vector<std::string>{address_on("vorlet-" + user, own)});
  EXPECT_EQ(podman({"exec", "vorlet-" + user + "-side", "wget", "-q", "-O", "-", "http://" + user + ":8080/health"}),
            kuvo::test::kTestImageHealthBody);
  EXPECT_EQ(podman({"exec", "vorlet-" + user, "wget", "-q", "-O", "-", "http://" + base_container + ":8080/health"}),
            kuvo::test::kTestImageHealthBody);
}

TEST_F(RealRuntimeStart, StopStopAllAndResume) {
  const std::string one = app_id("one");
  const std::string two = app_id("two");
  const std::uint16_t one_port = free_port();
  const std::uint16_t two_port = free_port();
  add_recipe(one, single_recipe(one, "One", one_port, kuvo::test::kLocalTestImage));
  add_recipe(two, single_recipe(two, "Two", two_port, kuvo::test::kLocalTestImage));
  ASSERT_EQ(run_kuvo({"start", one}).status, 0);
  ASSERT_EQ(run_kuvo({"start", two}).status, 0);

  KuvoRun run = run_kuvo({"stop", one});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "One is stopped.\n");
  EXPECT_FALSE(fs::exists(marker_path(one)));
  EXPECT_EQ(inspect("vorlet-" + one, "{{.State.Status}}"), "exited");
  run = run_kuvo({"stop", one});
  EXPECT_EQ(run.out, "One is already stopped.\n");

  // Only the running app is named.
  run = run_kuvo({"stop", "--all"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Stopped: Two. Their data stays.\n");
  EXPECT_FALSE(fs::exists(marker_path(two)));
  run = run_kuvo({"resume"});
  EXPECT_EQ(run.out, "No app was left running, so there is nothing to bring back.\n");

  // Started again, then stopped behind the program's back: resume brings both back.
  ASSERT_EQ(run_kuvo({"start", one}).status, 0);
  ASSERT_EQ(run_kuvo({"start", two}).status, 0);
  runtime({"stop", "vorlet-" + one, "vorlet-" + two});
  run = run_kuvo({"resume"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            with_runtime("Starting", "One") +
            "Waiting for One to answer on port " + std::to_string(one_port) + " ...\n"
            "One is ready: http://127.0.0.1:" + std::to_string(one_port) + "/\n" +
            with_runtime("Starting", "Two") +
            "Waiting for Two to answer on port " + std::to_string(two_port) + " ...\n"
            "Two is ready: http://127.0.0.1:" + std::to_string(two_port) + "/\n");
  EXPECT_EQ(kuvo::probe_http(one_port, "/health"), 200);
  EXPECT_EQ(kuvo::probe_http(two_port, "/health"), 200);
  // Everything ready: a second resume has nothing to do.
  run = run_kuvo({"resume"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
}

// The container takes its own entry point away and ends: the runtime's restart policy
// cannot bring it back, so it does not run again. (One that the runtime restarts at once
// flips between running and exited, and a check may find it either way.)
TEST_F(RealRuntimeStart, AContainerThatExitsAtOnceFailsAtTheFirstCheck) {
  const std::string id = app_id("exits");
  const std::uint16_t port = free_port();
  add_recipe(id,
             "services:\n  " + id + ":\n    image: " + std::string(kuvo::test::kLocalTestImage) +
                 "\n    command:\n      - sh\n      - -c\n      - rm /bin/kuvo-test-entry; exit 3\n"
                 "    ports:\n      - \"127.0.0.1:${VORLET_PORT}:8080\"\n"
                 "x-kuvo:\n  format: 2\n  id: " + id + "\n  name: Quitter\n  category: Test\n"
                 "  summary: \"Ends at once.\"\n  port: " + std::to_string(port) + "\n  ready: /health\n");
  record_calls();
  const KuvoRun run = run_kuvo({"start", id});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, with_runtime("Installing", "Quitter") +
                         "Waiting for Quitter to answer on port " + std::to_string(port) + " ...\n");
  EXPECT_EQ(run.err, "kuvo: Quitter stopped right after it was started. See: kuvo logs " + id + "\n");
  // Before the run: the listings that chose the runtime (after the start's token) and that
  // the start made under the app's lock, the app's own network (listed, then made), and
  // Docker's question whether it holds the image, which it fetches before the run without
  // the lock (taken again then, on a listing of its own). After the run, the listing of
  // the first check alone.
  const auto calls = recorded_calls();
  const auto ran = std::find_if(calls.begin(), calls.end(),
                                [&](const std::string& call) { return call.starts_with("run -d --name vorlet-" + id + " "); });
  ASSERT_NE(ran, calls.end());
  int listings = 0;
  bool network_made = false;
  for (auto call = calls.begin(); call != ran; ++call) {
    listings += call->starts_with("ps -a ") ? 1 : 0;
    network_made = network_made || (call->starts_with("network create ") && call->ends_with(" vorlet-" + id + "_home"));
    EXPECT_TRUE(call->starts_with("ps -a ") || call->starts_with("network ") ||
                (run_engine_.docker && call->starts_with("image inspect ")))
        << *call;
  }
  EXPECT_EQ(listings, run_engine_.docker ? 3 : 2);
  EXPECT_TRUE(network_made);
  ASSERT_EQ(calls.end() - ran, 2);
  EXPECT_TRUE(ran[1].starts_with("ps -a "));
  EXPECT_FALSE(fs::exists(marker_path(id)));
}

}  // namespace
