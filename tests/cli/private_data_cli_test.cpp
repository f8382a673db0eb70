// The data folder is the user's alone whatever the umask: a second local user of this
// computer, made for the test, can neither change nor read what `kuvo` keeps there, and
// what that user put there earlier is refused with a sentence instead of being used.
//
// The user the test runs as (root in CI) is the one whose data folder it is; the second
// user is made with useradd and removed again. Where no user can be made (not root, no
// useradd) the tests skip.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "http_server.hpp"
#include "kuvo/platform.hpp"
#include "kuvo/sha256.hpp"
#include "kuvo_process.hpp"
#include "recipe_texts.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kuvo::test::HttpReply;
using kuvo::test::HttpServer;
using kuvo::test::KuvoRun;
using kuvo::test::RecipeText;
using kuvo::test::ScopedEnv;
using kuvo::test::ScopedUmask;
using kuvo::test::TempDir;

// A local user made for the test and removed at its end. A leftover of the same name (of
// a run that was killed) is removed first.
class OtherUser {
 public:
  explicit OtherUser(std::string name) : name_(std::move(name)) {
    if (::geteuid() != 0) return;
    remove();
    const std::string made = std::string(system_path) + "useradd --system --no-create-home --shell /usr/sbin/nologin " +
                             name_ + " 2>/dev/null";
    if (std::system(made.c_str()) != 0) return;
    if (const passwd* entry = ::getpwnam(name_.c_str())) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    }
  }
  ~OtherUser() {
    if (uid_) remove();
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool made() const { return uid_.has_value(); }
  uid_t uid() const { return *uid_; }

  // Runs the shell script as this user, with `groups` as its supplementary groups, and the
  // arguments after it as $1, $2 ...: its standard output, or "exit <status>" when it
  // failed.
  std::string run(const std::string& script, const std::vector<std::string>& args,
                  const std::vector<gid_t>& groups = {}) const {
    std::vector<const char*> argv = {"/bin/sh", "-c", script.c_str(), "sh"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid_) != 0 ||
          ::setuid(*uid_) != 0 || ::chdir("/") != 0) {
        ::_exit(126);
      }
      ::execv("/bin/sh", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
      said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return said + "exit " + std::to_string(status);
    return said;
  }

 private:
  void remove() const { (void)std::system((std::string(system_path) + "userdel " + name_ + " 2>/dev/null").c_str()); }

  // The tools of the system, whatever PATH a test has set meanwhile.
  static constexpr std::string_view system_path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin ";

  std::string name_;
  std::optional<uid_t> uid_;
  gid_t gid_ = 0;
};

// What the other user tries, one "kind:path" each: "create" a file in a folder, "change"
// a file (opened for appending, nothing written), "read" a file. It prints each that
// worked.
constexpr const char* attempts_script = R"(
PATH=/usr/bin:/bin
for job in "$@"; do
  kind=${job%%:*}; path=${job#*:}
  case $kind in
    create) if (: > "$path/planted") 2>/dev/null; then echo "$job"; rm -f "$path/planted"; fi ;;
    change) if (: >> "$path") 2>/dev/null; then echo "$job"; fi ;;
    read) if cat "$path" > /dev/null 2>&1; then echo "$job"; fi ;;
  esac
done
)";

class PrivateData : public ::testing::Test {
 protected:
  // The folder the data folder lies in, as a home folder is: others may pass through.
  void SetUp() override { fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read |
                                                           fs::perms::group_exec | fs::perms::others_read |
                                                           fs::perms::others_exec); }

  // The fake Podman keeps the containers it runs; the app answers on the server's port.
  void install_runtime() {
    runtime.install("podman");
    runtime.keep_containers("podman");
    runtime.link_tool("curl");
    runtime.activate();
  }

  TempDir root;
  const fs::path data = root / ".vorlet";
  ScopedEnv kuvo_home{"KUVO_HOME", data.string()};
  TempDir files;
  HttpServer server;
  kuvo::test::FakeRuntime runtime;
  // curl must reach 127.0.0.1 itself, never through a proxy named in the environment.
  ScopedEnv no_proxies[4] = {{"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
                             {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}};
};

// Under each umask a user may have (000 and 002 let the others, or the group, change what
// is made; 022 lets everyone read it), every folder that the commands make is 0700 and
// every file 0600, and the other user, also as a member of the user's group, can put
// nothing into them, change nothing and read nothing.
TEST_F(PrivateData, AnotherUserCanNeitherChangeNorReadWhatTheCommandsMake) {
  const OtherUser other("kuvo-priv-other");
  if (!other.made()) GTEST_SKIP() << "no second user can be made here (needs root and useradd)";
  server.serve("/", HttpReply::with_body("up"));
  server.serve("/lab/shelf.yaml", HttpReply::with_body("shelf: 1\nname: Lab\nrecipes:\n  - far.yaml\n"));
  server.serve("/lab/far.yaml", HttpReply::with_body(RecipeText{.id = "far", .port = 34411}.text()));
  // An update that names a size its archive does not have: fetched into "update", then refused.
  server.serve("/kuvo/latest.txt", HttpReply::with_body("format 1\n" + std::string(kuvo::platform::update_platform) +
                                                        " 99.0.0 10 " + kuvo::sha256_hex("0123456789") +
                                                        " kuvo-99.0.0.tar.gz\n"));
  server.serve("/downloads/kuvo-99.0.0.tar.gz", HttpReply::with_body("not ten"));
  const ScopedEnv update_address{"KUVO_UPDATE_ADDRESS", server.address("/kuvo/latest.txt")};
  kuvo::test::write_file(files / "who.yaml", RecipeText{.id = "who", .port = server.port()}.text());
  // A copy, which an update that went wrong could replace without harm.
  fs::copy_file(KUVO_BINARY, files / "kuvo");
  install_runtime();

  for (const mode_t mask : {mode_t{000}, mode_t{002}, mode_t{022}}) {
    char shown[16];
    std::snprintf(shown, sizeof shown, "umask %03o", static_cast<unsigned>(mask));
    SCOPED_TRACE(shown);
    fs::remove_all(data);
    {
      const ScopedUmask umask(mask);
      for (const std::vector<std::string>& words :
           {std::vector<std::string>{"add", (files / "who.yaml").string()}, {"add", server.address("/lab/far.yaml")},
            {"shelf", "add", server.address("/lab/shelf.yaml")}, {"start", "who"}}) {
        const KuvoRun run = kuvo::test::run_kuvo(words);
        ASSERT_EQ(run.status, 0) << words[0] << ": " << run.err;
      }
      const KuvoRun update = kuvo::test::run_kuvo_at((files / "kuvo").string(), {"update"});
      ASSERT_NE(update.status, 0);
    }
    ASSERT_TRUE(fs::is_directory(data / "update"));

    for (const auto& entry : fs::recursive_directory_iterator(data)) {
      const mode_t wanted = entry.is_directory() ? 0700 : 0600;
      EXPECT_EQ(kuvo::test::mode_of(entry.path()), wanted) << entry.path();
    }
    const std::vector<std::string> attempts = {
        "create:" + data.string(),
        "create:" + (data / "recipes").string(),
        "create:" + (data / "apps").string(),
        "create:" + (data / "apps" / "who").string(),
        "create:" + (data / "update").string(),
        "change:" + (data / "recipes" / "who.yaml").string(),
        "change:" + (data / "apps" / "who" / ".env").string(),
        "change:" + (data / "shelves").string(),
        "read:" + (data / "shelves").string(),
        "read:" + (data / "recipes" / "far.from").string(),
        "read:" + (data / "recipes" / "who.yaml").string(),
        "read:" + (data / "apps" / "who" / ".env").string(),
    };
    // As a member of the user's own group too: umask 002 shares with it.
    EXPECT_EQ(other.run(attempts_script, attempts, {::getegid()}), "");
  }
}

// A data folder as an earlier version left it under umask 000, and what another user put
// there meanwhile: a recipe of theirs beside the user's, and their settings file in place
// of the user's. The next start takes neither, says so with the mend, and runs nothing;
// the user's own folders are the user's alone from then on. Once the two files are moved
// away as the sentences say, the start goes on.
TEST_F(PrivateData, WhatAnotherUserPutThereIsRefusedAndLooseFoldersAreMadePrivate) {
  const OtherUser other("kuvo-priv-planter");
  if (!other.made()) GTEST_SKIP() << "no second user can be made here (needs root and useradd)";
  server.serve("/", HttpReply::with_body("up"));
  kuvo::test::write_file(files / "who.yaml", RecipeText{.id = "who",
                                                        .port = server.port(),
                                                        .environment = "      MODE: \"${MODE:-safe}\"\n"}
                                                 .text());
  install_runtime();
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"add", (files / "who.yaml").string()}, {"start", "who"}}) {
    const KuvoRun run = kuvo::test::run_kuvo(words);
    ASSERT_EQ(run.status, 0) << words[0] << ": " << run.err;
  }
  const std::vector<fs::path> folders = {data, data / "recipes", data / "apps", data / "apps" / "who"};
  for (const fs::path& folder : folders) fs::permissions(folder, fs::perms::all);

  const fs::path theirs = data / "recipes" / "evil.yaml";
  const fs::path settings = data / "apps" / "who" / ".env";
  EXPECT_EQ(other.run(R"(PATH=/usr/bin:/bin
printf '%s' "$2" > "$1/recipes/evil.yaml" &&
printf 'VORLET_PORT=%s\nMODE=theirs\n' "$3" > "$1/apps/who/.env.new" &&
mv -f "$1/apps/who/.env.new" "$1/apps/who/.env")",
                      {data.string(), RecipeText{.id = "evil", .port = 34498}.text(), std::to_string(server.port())}),
            "");
  runtime.clear_calls();
  const auto refusal = [](const fs::path& path) {
    return path.string() +
           " belongs to another user of this computer, so the Kuvo does not use it: they could change what it "
           "holds. Look at what it holds, then move it out of the way (sudo mv " +
           path.string() + " " + path.string() + ".moved) and try again.";
  };
  const KuvoRun start = kuvo::test::run_kuvo({"start", "who"});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err, "kuvo: The recipe evil.yaml is not used: " + refusal(theirs) + "\nkuvo: " + refusal(settings) +
                           "\n");
  for (const auto& call : runtime.calls("podman")) {
    EXPECT_TRUE(call.args[0] == "ps" || call.args[0] == "version" || call.args[0] == "info") << call.joined();
  }
  for (const fs::path& folder : folders) EXPECT_EQ(kuvo::test::mode_of(folder), 0700u) << folder;

  for (const fs::path& path : {theirs, settings}) fs::rename(path, path.string() + ".moved");
  const KuvoRun again = kuvo::test::run_kuvo({"start", "who"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(other.run(attempts_script, {"create:" + data.string(), "create:" + (data / "apps" / "who").string()}), "");
}

}  // namespace
