#pragma once
// The real-Podman environment that scripts/setup-podman.sh prepares for the
// end-to-end tests. Keep these names in step with that script.
//
// What the script leaves behind (as root, on this machine):
//   - Podman with its REST service answering on kPodmanSocket;
//   - a registry on kRegistry (loopback only, plain HTTP, marked insecure);
//   - kTestImage and kFallbackImage in that registry: the same small busybox image,
//     also kept locally as kLocalTestImage. Its default command serves the files
//     in /www over HTTP on kTestImagePort ("/" is an HTML page, kTestImageHealthPath
//     answers kTestImageHealthBody). Its entry point runs whatever command the
//     container is given as a child and ends at once on SIGTERM, so `podman stop`
//     takes well under a second, with exit status 0. The image carries a label
//     (kuvo.test.definition), which containers made from it inherit;
//   - no image kMissingImage, neither in the registry nor locally.
//
// Tests that need all this call KUVO_REQUIRE_PODMAN_E2E() first: they are skipped
// unless KUVO_E2E=1, which scripts/test.sh sets once the set-up has succeeded.

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace kuvo::test {

inline constexpr char kRegistry[] = "127.0.0.1:5000";

inline constexpr char kTestImageRepository[] = "127.0.0.1:5000/kuvo-test";
inline constexpr char kTestImageTag[] = "1";
inline constexpr char kTestImage[] = "127.0.0.1:5000/kuvo-test:1";
inline constexpr char kLocalTestImage[] = "localhost/kuvo-test:1";
inline constexpr char kFallbackImage[] = "127.0.0.1:5000/kuvo-test-fallback:1";
inline constexpr char kMissingImage[] = "127.0.0.1:5000/kuvo-missing:1";

inline constexpr int kTestImagePort = 8080;
inline constexpr char kTestImageHealthPath[] = "/health";
inline constexpr char kTestImageHealthBody[] = "ok\n";

inline constexpr char kPodmanSocket[] = "/run/podman/podman.sock";

// True when the real-Podman environment above is ready (KUVO_E2E=1).
inline bool podman_e2e_ready() {
  const char* value = std::getenv("KUVO_E2E");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace kuvo::test

// Skips the current test unless the real-Podman environment is ready, and in the run of
// the end-to-end tests on Docker (KUVO_E2E_ENGINE=docker, tests/support/e2e_engine.hpp).
#define KUVO_REQUIRE_PODMAN_E2E()                                              \
  do {                                                                         \
    if (!::kuvo::test::podman_e2e_ready())                                     \
      GTEST_SKIP() << "needs real Podman: run scripts/setup-podman.sh, then "  \
                      "set KUVO_E2E=1";                                        \
    const char* engine_ = std::getenv("KUVO_E2E_ENGINE");                      \
    if (engine_ != nullptr && std::strcmp(engine_, "docker") == 0)             \
      GTEST_SKIP() << "a test of Podman alone";                                \
  } while (false)
