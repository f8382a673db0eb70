// The networks the Kuvo makes, against the real Podman or Docker of this machine: an app
// with helpers that uses another app, two apps that meet on a network started at the same
// moment, two networks of one name (Docker), and what each app reaches and what it does
// not (on Podman: Docker keeps its networks apart by firewall rules, which the project's
// Docker runs without). Every app, container and network is named after this process
// and removed at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_engine.hpp"
#include "kuvo/runner.hpp"
#include "kuvo/runtime.hpp"
#include "kuvo_process.hpp"
#include "podman_env.hpp"
#include "podman_helpers.hpp"
#include "race_rounds.hpp"
#include "test_support.hpp"

namespace {

using kuvo::test::KuvoRun;
using kuvo::test::run_kuvo;
using Names = std::vector<std::string>;

const std::string image = kuvo::test::kLocalTestImage;
const std::string health = kuvo::test::kTestImageHealthBody;

Names lines_of(const std::string& text) {
  Names lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end != start) lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// An app on the test image (port 8080 inside). It opens its network when `opens`; it uses
// the app `uses` when that is not empty; with `helper` it has a helper "side" that serves
// the same files on port 9090.
std::string app_recipe(const std::string& id, std::uint16_t port, bool opens, const std::string& uses,
                       bool helper, bool starts_used = true) {
  std::string text = "services:\n";
  if (helper) {
    text += "  side:\n    image: " + image +
            "\n    command:\n      - httpd\n      - -f\n      - -p\n      - \"9090\"\n      - -h\n      - /www\n";
  }
  text += "  " + id + ":\n    image: " + image + "\n    ports:\n      - \"127.0.0.1:${VORLET_PORT}:8080\"\n";
  if (opens || !uses.empty()) text += "    networks:\n";
  if (opens) text += "      - own\n";
  if (!uses.empty()) text += "      - used\n";
  if (opens || !uses.empty()) text += "networks:\n";
  if (opens) text += "  own:\n    name: vorlet-" + id + "\n";
  if (!uses.empty()) text += "  used:\n    name: vorlet-" + uses + "\n    external: true\n";
  text += "x-kuvo:\n  format: 2\n  id: " + id + "\n  name: App " + id + "\n  category: Test\n"
          "  summary: \"Made by the network test.\"\n  port: " + std::to_string(port) + "\n  ready: /health\n";
  if (!starts_used) text += "  starts-used: false\n";
  return text;
}

class RealRuntimeNetworks : public ::testing::Test {
 protected:
  void SetUp() override {
    KUVO_REQUIRE_E2E();
    program_ = kuvo::test::e2e_engine().program;
  }

  void TearDown() override {
    for (const std::string& id : ids_) {
      Names networks = kuvo::test::app_network_names(id);
      for (const std::string& other : ids_) networks.push_back("vorlet-" + id + "_to_" + other);
      kuvo::test::remove_from_runtime(runner_, program_, {"vorlet-" + id, "vorlet-" + id + "-side"}, {}, networks);
    }
  }

  // An app id of this test and this process: "nw<pid>-<tag>".
  std::string add_app(const std::string& tag, bool opens, const std::string& uses = "", bool helper = false,
                      bool starts_used = true) {
    const std::string id = "nw" + std::to_string(::getpid() % 100000) + "-" + tag;
    ids_.push_back(id);
    kuvo::test::write_recipe(home_.path(), id,
                             app_recipe(id, kuvo::test::free_port(), opens, uses, helper, starts_used));
    return id;
  }

  // The standard output of a runtime command that must work.
  std::string runtime(const Names& args) {
    auto ran = kuvo::run_runtime_query(runner_, program_, args);
    EXPECT_TRUE(ran) << ran.error();
    return ran ? *ran : std::string();
  }
  // The health page as the container fetches it from the address or name, or "" when it
  // cannot within a second.
  std::string fetched(const std::string& container, const std::string& where, int port = 8080) {
    auto ran = runner_.run_program(program_, {"exec", container, "timeout", "1", "wget", "-q", "-O", "-",
                                              "http://" + where + ":" + std::to_string(port) + "/health"},
                                   30);
    return ran && ran->exited_normally && ran->code == 0 ? ran->output : std::string();
  }
  // Of the places ("host:port"), those whose health page the container fetches within a
  // second; all are tried at once.
  std::set<std::string> reached_from(const std::string& container, const Names& places) {
    std::string script;
    for (const std::string& place : places) {
      script += "(timeout 1 wget -q -O - http://" + place + "/health | grep -q ok && echo " + place + ") & ";
    }
    const std::string answer = runtime({"exec", container, "sh", "-c", script + "wait"});
    const Names reached = lines_of(answer);
    return {reached.begin(), reached.end()};
  }
  // The networks of a container with its address on each.
  std::map<std::string, std::string> addresses(const std::string& container) {
    std::map<std::string, std::string> found;
    const std::string text = runtime(
        {"container", "inspect", "--format",
         "{{range $name, $net := .NetworkSettings.Networks}}{{$name}} {{$net.IPAddress}}\n{{end}}", container});
    for (const std::string& line : lines_of(text)) {
      const auto blank = line.find(' ');
      if (blank != std::string::npos) found[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return found;
  }
  // How many networks of this name the runtime holds.
  std::size_t networks_named(const std::string& name) {
    std::size_t count = 0;
    for (const std::string& line : lines_of(runtime(kuvo::runtime_args::network_list()))) {
      count += line.ends_with("\t" + name) ? 1 : 0;
    }
    return count;
  }

  kuvo::ProgramRunner runner_{true};
  std::string program_;
  kuvo::test::TempDir home_;
  kuvo::test::ScopedEnv kuvo_home_{"KUVO_HOME", home_.path().string()};
  kuvo::test::TempDir shim_;
  Names ids_;
};

// Docker's run takes one network and no alias per network: an app with helpers that also
// opened its network, or that used another app, was never made there.
TEST_F(RealRuntimeNetworks, AnAppWithHelpersReachesItsHelpersAndTheAppItUses) {
  const std::string base = add_app("base", true);
  const std::string user = add_app("user", false, base, true);
  const std::string owner = add_app("owner", true, "", true);
  const KuvoRun started = run_kuvo({"start", user});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  const KuvoRun owned = run_kuvo({"start", owner});
  ASSERT_EQ(owned.status, 0) << owned.out << owned.err;

  // The app reaches its helper by its service name, the helper the app by its id, and the
  // app the one it uses by that one's container name and id.
  EXPECT_EQ(fetched("vorlet-" + user, "side", 9090), health);
  EXPECT_EQ(fetched("vorlet-" + user + "-side", user), health);
  EXPECT_EQ(fetched("vorlet-" + user, "vorlet-" + base), health);
  EXPECT_EQ(fetched("vorlet-" + user, base), health);
  EXPECT_EQ(fetched("vorlet-" + owner + "-side", owner), health);
  // The app's id is its name on its own network alone: the app it uses does not know it.
  EXPECT_EQ(fetched("vorlet-" + base, user), "");
  EXPECT_EQ(fetched("vorlet-" + base, "vorlet-" + user), health);
}

// Two apps that meet on a network, both installed at the same moment (the tray's resume
// and a terminal's start, or Ollama and n8n on a first day): both start, and the used one
// is joined to the user's network whichever came first. The runtime takes a moment to
// make a network, as one in a machine does: that moment, between looking for a network
// and having made it, is where two starts used to meet.
TEST_F(RealRuntimeNetworks, TwoAppsThatMeetStartedAtOnceBothStart) {
  const std::string base = add_app("meet", true);
  const std::string user = add_app("meets", false, base, false, false);
  const char* path = std::getenv("PATH");
  kuvo::test::write_script(shim_.path() / program_, "#!/bin/sh\nPATH='" + std::string(path ? path : "") +
                                                        "'\n[ \"$1 $2\" = 'network create' ] && sleep 0.3\nexec " +
                                                        program_ + " \"$@\"\n");
  const kuvo::test::PathPrepend slow(shim_.path());
  kuvo::test::Tally tally(std::string(kuvo::test::e2e_engine().display_name) + " two apps that meet, started at once");
  for (int round = 0; round < kuvo::test::rounds_or(4); ++round) {
    // A first install: no container and no network of either (of this version or an
    // earlier one).
    Names networks = kuvo::test::app_network_names(base);
    for (std::string& name : kuvo::test::app_network_names(user)) networks.push_back(std::move(name));
    networks.push_back("vorlet-" + user + "_to_" + base);
    kuvo::test::remove_from_runtime(runner_, program_, {"vorlet-" + base, "vorlet-" + user}, {}, networks);
    const auto ended = kuvo::test::race({{{"start", base}, 0}, {{"start", user}, 0}});
    std::string why;
    for (const auto& program : ended) {
      if (program.run.status != 0) why += "a start failed; ";
    }
    if (why.empty() && fetched("vorlet-" + user, "vorlet-" + base) != health) {
      why = "the user does not reach the app it uses";
    }
    tally.round(why, ended);
  }
}

// Earlier versions put an app and every app that used it on one network, "vorlet-<id>",
// where the users reached each other too. Once the app is made anew, that network is taken
// apart, users and all; each user, made anew at its next start, reaches the app again.
TEST_F(RealRuntimeNetworks, AnEarlierVersionsSharedNetworkIsTakenApart) {
  const std::string base = add_app("old", true);
  const std::string one = add_app("olda", false, base, false, false);
  const std::string two = add_app("oldb", false, base, false, false);
  const std::string shared = "vorlet-" + base;
  runtime({"network", "create", shared});
  for (const std::string& id : {base, one, two}) {
    runtime({"run", "-d", "--name", "vorlet-" + id, "--network", shared, "--label", "vorlet.app=" + id, "--label",
             "vorlet.recipe=0123456789abcdef", image});
  }
  ASSERT_EQ(fetched("vorlet-" + one, "vorlet-" + two), health);

  const KuvoRun started = run_kuvo({"start", base});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_EQ(networks_named(shared), 0u);
  EXPECT_EQ(fetched("vorlet-" + one, "vorlet-" + two), "");
  const KuvoRun again = run_kuvo({"start", one});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Updating App " + one + " to the current recipe and settings."), std::string::npos)
      << again.out;
  EXPECT_EQ(fetched("vorlet-" + one, base), health);
  EXPECT_EQ(fetched("vorlet-" + one, "vorlet-" + two), "");
}

// A stranger's recipe, or a second user of an app, reaches exactly what its description
// names: its own helpers and the apps it uses, by name and by address; a third app that
// names nothing reaches none of them, nor they it.
class RealPodmanNetworks : public RealRuntimeNetworks {
 protected:
  void SetUp() override {
    KUVO_REQUIRE_PODMAN_E2E();
    program_ = "podman";
  }
};

TEST_F(RealPodmanNetworks, AnAppReachesWhatItNamesAndNothingElse) {
  const std::string base = add_app("host", true);
  const std::string one = add_app("one", false, base, true);
  const std::string two = add_app("two", false, base);
  const std::string lone = add_app("lone", false);
  for (const std::string& id : {one, two, lone}) {
    const KuvoRun started = run_kuvo({"start", id});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
  }
  // Each container and what it must reach: names (of containers, ids and service names)
  // and networks (every address there); nothing else, by name or by address.
  const std::string host = "vorlet-" + base, first = "vorlet-" + one, side = first + "-side", second = "vorlet-" + two;
  const std::string pair_one = first + "_to_" + base, pair_two = second + "_to_" + base, home_one = first + "_home";
  const std::map<std::string, std::set<std::string>> allowed = {
      {host, {first, second, pair_one, pair_two}},
      {first, {host, base, side, "side", pair_one, home_one}},
      {side, {first, one, home_one}},
      {second, {host, base, pair_two}},
      {"vorlet-" + lone, {}},
  };
  // Every place there is: each container's names and its address on each network, with
  // its port, and what the place is called in `allowed`.
  struct Place {
    std::string called;     // a name, or the network of an address
    std::string container;  // where it leads
  };
  std::map<std::string, Place> places;  // "host:port" -> what it is
  const std::map<std::string, Names> names = {{host, {host, base}}, {first, {first, one}}, {side, {side, "side"}},
                                              {second, {second, two}}, {"vorlet-" + lone, {"vorlet-" + lone, lone}}};
  for (const auto& [container, called] : names) {
    const std::string port = container == side ? ":9090" : ":8080";
    for (const std::string& name : called) places[name + port] = {name, container};
    for (const auto& [network, address] : addresses(container)) places[address + port] = {network, container};
  }
  Names all;
  for (const auto& [place, what] : places) all.push_back(place);
  for (const auto& [from, may] : allowed) {
    const std::set<std::string> reached = reached_from(from, all);
    for (const auto& [place, what] : places) {
      if (what.container == from) continue;
      EXPECT_EQ(reached.contains(place), may.contains(what.called))
          << from << " -> " << place << " (" << what.called << ")";
    }
  }

  // Removed, the app takes its networks with it; the app it used runs on, for the other.
  const KuvoRun removed = run_kuvo({"remove", one});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(networks_named(pair_one), 0u);
  EXPECT_EQ(networks_named(home_one), 0u);
  EXPECT_EQ(fetched(second, base), health);
}

// Docker makes two networks of one name when two programs create it at the same moment,
// and refuses every later use of the name as ambiguous. Earlier versions left such pairs;
// the Kuvo makes them one (or takes them away), and the app starts.
class RealDockerNetworks : public RealRuntimeNetworks {
 protected:
  void SetUp() override {
    KUVO_REQUIRE_DOCKER_E2E();
    program_ = "docker";
  }
};

TEST_F(RealDockerNetworks, TwoNetworksOfOneNameAreMadeOne) {
  const std::string id = add_app("twin", true);
  for (const std::string& name : {"vorlet-" + id, "vorlet-" + id + "_home"}) {
    for (int copy = 0; copy < 2; ++copy) {
      // Through the Docker's own interface, which makes a second of a name when asked.
      const auto made = runner_.run_program(
          "curl", {"-sS", "--unix-socket", kuvo::test::kDockerSocket, "-H", "Content-Type: application/json", "-d",
                   "{\"Name\":\"" + name + "\",\"CheckDuplicate\":false}", "http://localhost/networks/create"},
          30);
      ASSERT_TRUE(made && made->code == 0) << (made ? made->error_output : "");
    }
    ASSERT_EQ(networks_named(name), 2u) << name;
  }
  const KuvoRun started = run_kuvo({"start", id});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_EQ(networks_named("vorlet-" + id + "_home"), 1u);
  EXPECT_EQ(networks_named("vorlet-" + id), 0u);
  const KuvoRun removed = run_kuvo({"remove", id});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(networks_named("vorlet-" + id + "_home"), 0u);
}

}  // namespace
