#pragma once
// The container engine that an end-to-end test drives: the real Podman of
// scripts/setup-podman.sh, or the project's own Docker Engine of scripts/setup-docker.sh,
// which runs beside it. Keep these names in step with that script.
//
// The scenarios that hold for either engine run on both: CTest runs their files a second
// time with KUVO_E2E_ENGINE=docker (tests/CMakeLists.txt). On Docker the test process is
// given a PATH without `podman` (a folder of links to every other program of the system)
// and DOCKER_HOST naming the project's Docker, so that the Kuvo chooses Docker as it does
// on a computer that has Docker alone.
//
// KUVO_REQUIRE_E2E() readies the engine of this run or skips the test; suites whose name
// holds "Podman" run on Podman alone (KUVO_REQUIRE_PODMAN_E2E()), and those whose name
// holds "Docker" on Docker alone (KUVO_REQUIRE_DOCKER_E2E()).
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "podman_env.hpp"

namespace kuvo::test {

inline constexpr char kDockerHost[] = "unix:///run/kuvo-docker/docker.sock";
inline constexpr char kDockerSocket[] = "/run/kuvo-docker/docker.sock";
// Every program of /usr/sbin, /usr/bin, /sbin and /bin but podman, Debian's docker among them.
inline constexpr char kDockerPathFolder[] = "/var/lib/kuvo-test/docker/path";

struct E2eEngine {
  const char* program;       // "podman" or "docker"
  const char* display_name;  // "Podman" or "Docker"
  bool docker;
};

inline constexpr E2eEngine kPodmanEngine{"podman", "Podman", false};
inline constexpr E2eEngine kDockerEngine{"docker", "Docker", true};

// The engine of this run: Docker when KUVO_E2E_ENGINE=docker, else Podman.
inline const E2eEngine& e2e_engine() {
  const char* value = std::getenv("KUVO_E2E_ENGINE");
  return value != nullptr && std::strcmp(value, "docker") == 0 ? kDockerEngine : kPodmanEngine;
}

// True when scripts/setup-docker.sh has readied the project's Docker (KUVO_E2E_DOCKER=1).
inline bool docker_e2e_ready() {
  const char* value = std::getenv("KUVO_E2E_DOCKER");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Points this process, and every program it starts, at the project's Docker.
inline void use_docker_engine() {
  ::setenv("PATH", kDockerPathFolder, 1);
  ::setenv("DOCKER_HOST", kDockerHost, 1);
}

// Why the engine cannot be driven, or none once it is readied for this process.
inline std::optional<std::string> engine_unready(const E2eEngine& engine) {
  if (!podman_e2e_ready()) return std::string("needs real Podman: run scripts/setup-podman.sh, then set KUVO_E2E=1");
  if (!engine.docker) return std::nullopt;
  if (!docker_e2e_ready()) {
    return std::string("needs the project's Docker: run scripts/setup-docker.sh, then set KUVO_E2E_DOCKER=1");
  }
  use_docker_engine();
  return std::nullopt;
}

}  // namespace kuvo::test

// Readies this run's engine, or skips the current test.
#define KUVO_REQUIRE_E2E()                                                              \
  do {                                                                                  \
    if (const auto why = ::kuvo::test::engine_unready(::kuvo::test::e2e_engine())) {    \
      GTEST_SKIP() << *why;                                                             \
    }                                                                                   \
  } while (false)

// Readies the project's Docker, or skips the current test.
#define KUVO_REQUIRE_DOCKER_E2E()                                                       \
  do {                                                                                  \
    if (const auto why = ::kuvo::test::engine_unready(::kuvo::test::kDockerEngine)) {   \
      GTEST_SKIP() << *why;                                                             \
    }                                                                                   \
  } while (false)
