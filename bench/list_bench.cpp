// How long the app list takes when running apps accept a connection and never answer:
// each such app's probe waits its whole time limit, so the list costs about one probe's
// time when the probes go side by side, and that time for every app when they go one
// after another. The runtime is a small script that lists the apps' containers as running.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <expected>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kuvo/apps.hpp"
#include "kuvo/host.hpp"
#include "kuvo/http.hpp"
#include "kuvo/recipe.hpp"
#include "kuvo/runner.hpp"

namespace {

namespace fs = std::filesystem;

// A socket on 127.0.0.1 that takes connections into its queue and never reads or answers.
struct SilentPort {
  int fd = -1;
  std::uint16_t port = 0;

  SilentPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port = ntohs(address.sin_port);
  }
  ~SilentPort() { ::close(fd); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
};

kuvo::Recipe silent_app(int index, std::uint16_t port) {
  kuvo::Recipe recipe;
  recipe.id = "silent-" + std::to_string(index);
  recipe.name = recipe.id;
  recipe.port = port;
  recipe.ready_path = "/";
  recipe.open_path = "/";
  recipe.app.service_name = recipe.id;
  recipe.app.container_name = "vorlet-" + recipe.id;
  return recipe;
}

// The list's states of `apps` silent apps, read once per iteration.
void BM_ListSilentApps(benchmark::State& state) {
  const int apps = static_cast<int>(state.range(0));
  const fs::path folder = fs::temp_directory_path() / ("kuvo-list-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder / "bin");
  std::vector<std::unique_ptr<SilentPort>> ports;
  std::vector<kuvo::Recipe> recipes;
  std::string listing;
  for (int i = 0; i < apps; ++i) {
    ports.push_back(std::make_unique<SilentPort>());
    recipes.push_back(silent_app(i, ports.back()->port));
    listing += recipes.back().app.container_name + "\trunning\t\n";
  }
  {
    std::ofstream(folder / "listing") << listing;
    std::ofstream(folder / "bin" / "podman") << "#!/bin/sh\nexec cat '" << (folder / "listing").string() << "'\n";
    fs::permissions(folder / "bin" / "podman", fs::perms::owner_all);
  }
  const std::string path = (folder / "bin").string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);

  const kuvo::ProgramRunner runner{true};
  std::ostringstream output;
  kuvo::Host host{
      .data_folder = folder / "data",
      .recipes = recipes,
      .runner = runner,
      .output = output,
      .probe = kuvo::probe_http,
      .sleep = [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); },
      .fill_random = [](std::span<std::uint8_t>) -> std::expected<void, std::string> { return {}; },
      .open_in_browser = [](const std::string&) -> std::expected<void, std::string> { return {}; },
      .os_word = "linux",
  };
  for (auto _ : state) {
    const kuvo::AppRows rows = kuvo::read_app_rows(host);
    if (!rows.runtime || rows.apps.size() != recipes.size()) std::abort();
    for (const kuvo::AppRow& row : rows.apps) {
      if (!row.state || row.state->kind != kuvo::AppState::Kind::Starting) std::abort();
    }
    benchmark::DoNotOptimize(rows);
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_ListSilentApps)->Arg(1)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
