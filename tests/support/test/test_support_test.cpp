/*
 * Exercises the shared test helpers against the real file system and environment. A TempDir starts
 * empty, accepts nested writes, and is gone after its scope. Nested ScopedEnv guards restore set
 * and unset values in reverse order. A script made by write_script runs through the shell once
 * PathPrepend puts its folder first, and PATH is restored afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace kuvo::test;

TEST(TestSupport, TempDirIsFreshAndRemoved) {
  fs::path kept;
  {
    TempDir dir;
    kept = dir.path();
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_TRUE(fs::is_empty(kept));
    write_file(dir / "a/b.txt", "hello\n");
    EXPECT_EQ(read_file(dir / "a/b.txt"), "hello\n");
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TestSupport, ScopedEnvRestores) {
  ::setenv("KUVO_TS_VAR", "before", 1);
  {
    ScopedEnv set("KUVO_TS_VAR", "during");
    EXPECT_STREQ(std::getenv("KUVO_TS_VAR"), "during");
    {
      ScopedEnv unset("KUVO_TS_VAR", std::nullopt);
      EXPECT_EQ(std::getenv("KUVO_TS_VAR"), nullptr);
    }
    EXPECT_STREQ(std::getenv("KUVO_TS_VAR"), "during");
  }
  EXPECT_STREQ(std::getenv("KUVO_TS_VAR"), "before");
  ::unsetenv("KUVO_TS_VAR");
  { ScopedEnv set("KUVO_TS_VAR", "x"); }
  // A variable that was absent before a ScopedEnv is unset again at scope end, not left at the
  // scoped value.
  EXPECT_EQ(std::getenv("KUVO_TS_VAR"), nullptr);
}

TEST(TestSupport, ScriptOnPathRuns) {
  TempDir dir;
  write_script(dir / "kuvo-ts-hello", "#!/bin/sh\necho hi > \"$1\"\n");
  EXPECT_EQ(::access((dir / "kuvo-ts-hello").c_str(), X_OK), 0);
  std::string before = std::getenv("PATH");
  {
    PathPrepend path(dir.path());
    EXPECT_EQ(std::string(std::getenv("PATH")), dir.path().string() + ":" + before);
    std::string out = (dir / "out").string();
    EXPECT_EQ(std::system(("kuvo-ts-hello " + out).c_str()), 0);
    EXPECT_EQ(read_file(out), "hi\n");
  }
  EXPECT_EQ(std::string(std::getenv("PATH")), before);
}
