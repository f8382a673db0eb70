// What Docker does in its own way, against the project's Docker Engine of
// scripts/setup-docker.sh, as a user with Docker alone meets it: its own image fetch,
// whether it holds an image, the cause in its error output, and a user whom its socket
// refuses. (The scenarios that hold for both engines run on Docker from their own files.)
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_engine.hpp"
#include "http_server.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/runner.hpp"
#include "kuvo/runtime.hpp"
#include "kuvo/sha256.hpp"
#include "kuvo/start.hpp"
#include "kuvo_process.hpp"
#include "podman_env.hpp"
#include "podman_helpers.hpp"
#include "recipe_texts.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kuvo::test::free_port;
using kuvo::test::KuvoRun;
using kuvo::test::RecipeText;
using kuvo::test::run_kuvo;
using kuvo::test::TempDir;

const kuvo::RuntimeKind docker_kind = kuvo::runtime_kinds[1];

// A one-container app of the test on an image, with its data volume.
std::string app_recipe(const std::string& id, const std::string& name, std::uint16_t port, const std::string& image,
                       const std::string& x_kuvo_end = "") {
  return RecipeText{.id = id,
                    .port = port,
                    .name = name,
                    .category = "Test",
                    .summary = "\"Made by the Docker test.\"",
                    .image = image,
                    .inner_port = 8080,
                    .ready = "/health",
                    .container_name = false,
                    .x_kuvo_end = x_kuvo_end}
      .text();
}

// A listening socket on 127.0.0.1:port for the scope: the port is taken.
class TakenPort {
 public:
  explicit TakenPort(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    taken_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 4) == 0;
  }
  ~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  bool taken() const { return taken_; }

 private:
  int fd_;
  bool taken_ = false;
};

class RealDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    KUVO_REQUIRE_DOCKER_E2E();
    suffix_ = std::to_string(::getpid() % 100000);
  }

  void TearDown() override {
    for (const std::string& id : ids_) {
      kuvo::test::remove_from_runtime(runner_, "docker", {"vorlet-" + id}, {"vorlet-" + id + "-data"}, {});
    }
    for (const std::string& image : images_) (void)kuvo::run_runtime_command(runner_, "docker", {"rmi", image});
  }

  // An app id of this test and this process: "dk<pid>-<tag>".
  std::string app_id(const std::string& tag) {
    std::string id = "dk" + suffix_ + "-" + tag;
    ids_.push_back(id);
    return id;
  }

  bool docker_ok(const std::vector<std::string>& args) {
    return kuvo::run_runtime_command(runner_, "docker", args).has_value();
  }
  std::string state_of(const std::string& container) {
    const auto listed = kuvo::list_containers(runner_, "docker");
    if (!listed || !listed->contains(container)) return "gone";
    return listed->at(container).state;
  }

  kuvo::ProgramRunner runner_{true};
  TempDir home_;
  kuvo::test::ScopedEnv kuvo_home_{"KUVO_HOME", home_.path().string()};
  std::vector<std::string> ids_;
  std::vector<std::string> images_;
  std::string suffix_;
};

// ---------------------------------------------------------------------------------------
// A registry on 127.0.0.1 that holds the test image, with one more small layer of its own
// that no engine has yet, under a name of its own, and keeps that layer back for a while
// as a large download from the internet takes its time. Docker takes registries on
// 127.0.0.0/8 over plain HTTP.
class SlowRegistry {
 public:
  SlowRegistry(const std::string& repository, std::chrono::milliseconds layer_delay) {
    const std::string source = std::string("http://") + kuvo::test::kRegistry + "/v2/kuvo-test/";
    const std::string manifest = fetch(source + "manifests/" + kuvo::test::kTestImageTag,
                                       "application/vnd.oci.image.manifest.v1+json");
    const std::string base_layers = json_array(manifest, "\"layers\":");
    const std::string base_config = fetch(source + "blobs/" + digest_after(manifest, "\"config\":"), "*/*");
    // The layer of its own: a tar of one file named after the registry.
    kuvo::test::write_file(scratch_ / "own" / repository, repository + "\n");
    const auto tarred = kuvo::ProgramRunner{true}.run_program(
        "tar", {"-cf", (scratch_ / "own.tar").string(), "-C", (scratch_ / "own").string(), repository}, 30);
    if (!tarred || tarred->code != 0) throw std::runtime_error("could not make the layer");
    const std::string own_layer = kuvo::test::read_file(scratch_ / "own.tar");
    const std::string own_digest = "sha256:" + kuvo::sha256_hex(own_layer);
    // An uncompressed layer is its own diff id.
    std::string config = base_config;
    config.insert(config.find(']', config.find("\"diff_ids\":")), ",\"" + own_digest + "\"");
    const std::string config_digest = "sha256:" + kuvo::sha256_hex(config);
    const std::string own_manifest =
        "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":{\"mediaType\":"
        "\"application/vnd.oci.image.config.v1+json\",\"digest\":\"" + config_digest + "\",\"size\":" +
        std::to_string(config.size()) + "},\"layers\":[" + base_layers + ",{\"mediaType\":\"application/"
        "vnd.oci.image.layer.v1.tar\",\"digest\":\"" + own_digest + "\",\"size\":" + std::to_string(own_layer.size()) +
        "}]}";

    kuvo::test::HttpReply ping = kuvo::test::HttpReply::with_body("{}");
    ping.headers.emplace_back("Docker-Distribution-Api-Version", "registry/2.0");
    server_.serve("/v2/", ping);
    // Asked for by its tag, then by its digest.
    const std::string manifest_digest = "sha256:" + kuvo::sha256_hex(own_manifest);
    kuvo::test::HttpReply listed = kuvo::test::HttpReply::with_body(own_manifest);
    listed.headers.emplace_back("Content-Type", "application/vnd.oci.image.manifest.v1+json");
    listed.headers.emplace_back("Docker-Content-Digest", manifest_digest);
    const std::string prefix = "/v2/" + repository + "/";
    server_.serve(prefix + "manifests/1", listed);
    server_.serve(prefix + "manifests/" + manifest_digest, listed);
    server_.serve(prefix + "blobs/" + config_digest, blob(config));
    const std::string base_layer = digest_after(manifest, "\"layers\":");
    server_.serve(prefix + "blobs/" + base_layer, blob(fetch(source + "blobs/" + base_layer, "*/*")));
    kuvo::test::HttpReply held = blob(own_layer);
    held.after(layer_delay);
    layer_path_ = prefix + "blobs/" + own_digest;
    server_.serve(layer_path_, held);
    image_ = "127.0.0.1:" + std::to_string(server_.port()) + "/" + repository + ":1";
  }

  const std::string& image() const { return image_; }
  bool layer_asked_for() const { return server_.requests(layer_path_) > 0; }

 private:
  // The body of an address, fetched with curl into a file (a layer is not text).
  std::string fetch(const std::string& address, const std::string& accept) {
    const fs::path file = scratch_ / "fetched";
    const auto ran = kuvo::ProgramRunner{true}.run_program(
        "curl", {"-sSf", "-H", "Accept: " + accept, "-o", file.string(), address}, 30);
    if (!ran || !ran->exited_normally || ran->code != 0) throw std::runtime_error("could not fetch " + address);
    return kuvo::test::read_file(file);
  }
  static std::string digest_after(const std::string& manifest, const std::string& key) {
    const auto at = manifest.find("\"digest\":\"", manifest.find(key));
    const auto begin = at + std::strlen("\"digest\":\"");
    return manifest.substr(begin, manifest.find('"', begin) - begin);
  }
  // What stands between the brackets of the array after the key.
  static std::string json_array(const std::string& text, const std::string& key) {
    const auto begin = text.find('[', text.find(key)) + 1;
    return text.substr(begin, text.find(']', begin) - begin);
  }
  static kuvo::test::HttpReply blob(std::string bytes) {
    kuvo::test::HttpReply reply = kuvo::test::HttpReply::with_body(std::move(bytes));
    reply.headers.emplace_back("Content-Type", "application/octet-stream");
    return reply;
  }

  TempDir scratch_;
  kuvo::test::HttpServer server_;
  std::string layer_path_;
  std::string image_;
};

// Fetching an image holds no lock: a stop while the first install downloads ends at
// once, and the install then ends as stopped, without a container or a marker.
TEST_F(RealDocker, AStopDuringTheFirstDownloadDoesNotWaitForIt) {
  constexpr auto layer_delay = 6s;
  SlowRegistry registry("kuvo-slow-" + suffix_, layer_delay);
  images_.push_back(registry.image());
  const std::string id = app_id("slow");
  kuvo::test::write_recipe(home_.path(), id, app_recipe(id, "Slow", free_port(), registry.image()));

  const auto install = kuvo::test::start_kuvo({"start", id});
  const auto asked_by = std::chrono::steady_clock::now() + 60s;
  while (!registry.layer_asked_for() && std::chrono::steady_clock::now() < asked_by) std::this_thread::sleep_for(20ms);
  if (!registry.layer_asked_for()) {
    const KuvoRun ended = kuvo::test::finish_kuvo(install);
    FAIL() << "Docker did not fetch the layer: " << ended.out << ended.err;
  }

  const auto stop_began = std::chrono::steady_clock::now();
  const KuvoRun stopped = run_kuvo({"stop", id});
  const auto stop_took = std::chrono::steady_clock::now() - stop_began;
  const KuvoRun installed = kuvo::test::finish_kuvo(install);
  EXPECT_LT(stop_took, layer_delay / 2) << stopped.out << stopped.err;
  EXPECT_EQ(installed.status, 1) << installed.out << installed.err;
  EXPECT_NE(installed.err.find("Slow was stopped or removed while it was starting, so the start ends here."),
            std::string::npos)
      << installed.err;
  EXPECT_EQ(state_of("vorlet-" + id), "gone");
  EXPECT_FALSE(fs::exists(kuvo::build_running_marker_path(home_.path(), id)));
}

// Docker answers "image inspect", not "image exists": an image that is there needs no room
// for a download, however full the disk.
// A disk of a few megabytes for the scope, mounted on a folder of its own.
class SmallDisk {
 public:
  SmallDisk() : mounted_(::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") == 0) {}
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  fs::path path() const { return folder_.path(); }

 private:
  TempDir folder_;
  bool mounted_;
};

TEST_F(RealDocker, AnImageThatIsThereNeedsNoRoomForADownload) {
  const SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "no small disk could be mounted: " << std::strerror(errno);
  const fs::path data = disk.path() / "kuvo";
  kuvo::test::ScopedEnv on_the_small_disk{"KUVO_HOME", data.string()};
  const std::string id = app_id("full");
  const std::uint16_t port = free_port();
  kuvo::test::write_recipe(data, id, app_recipe(id, "Full disk", port, kuvo::test::kLocalTestImage, "  disk-mb: 1000\n"));
  const KuvoRun run = run_kuvo({"start", id});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Installing Full disk with Docker; it takes about 1.0 GB on disk ...\n"
                     "Waiting for Full disk to answer on port " + std::to_string(port) + " ...\n"
                     "Full disk is ready: http://127.0.0.1:" + std::to_string(port) + "/\n");
}

// Docker writes the cause of a failed start or run in its "Error response from daemon"
// line, before lines that only name the command: the sentence quotes the cause, also for
// a quiet runner as the tray's.
TEST_F(RealDocker, APortTakenMeanwhileIsToldWithDockersCause) {
  const std::string id = app_id("port");
  const std::uint16_t port = free_port();
  kuvo::test::write_recipe(home_.path(), id, app_recipe(id, "Busy", port, kuvo::test::kLocalTestImage));
  ASSERT_EQ(run_kuvo({"start", id}).status, 0);
  ASSERT_EQ(run_kuvo({"stop", id}).status, 0);
  const TakenPort taken(port);
  ASSERT_TRUE(taken.taken());
  const std::string cause = "bind: address already in use";

  const KuvoRun started = run_kuvo({"start", id});
  EXPECT_EQ(started.status, 1);
  EXPECT_TRUE(started.err.starts_with("kuvo: \"docker start vorlet-" + id + "\" failed.\n    It said: Error response "
                                      "from daemon: "))
      << started.err;
  EXPECT_NE(started.err.find(cause + "\n"), std::string::npos) << started.err;

  ASSERT_TRUE(docker_ok({"rm", "-f", "vorlet-" + id}));
  const KuvoRun installed = run_kuvo({"start", id});
  EXPECT_EQ(installed.status, 1);
  const std::string failed_run =
      "kuvo: Busy could not be started: \"docker run\" failed (exit code 125).\n    It said: docker: Error response "
      "from daemon: ";
  EXPECT_NE(installed.err.find(failed_run), std::string::npos) << installed.err;
  EXPECT_NE(installed.err.find(cause), std::string::npos) << installed.err;

  ASSERT_TRUE(docker_ok({"rm", "-f", "vorlet-" + id}));
  const auto quiet = kuvo::run_app_container(
      runner_, docker_kind,
      {"run", "-d", "--name", "vorlet-" + id, "-p", "127.0.0.1:" + std::to_string(port) + ":8080",
       kuvo::test::kLocalTestImage},
      {}, "Busy");
  ASSERT_FALSE(quiet.has_value());
  EXPECT_TRUE(quiet.error().starts_with("Busy could not be started: \"docker run\" failed (exit code 125).\n    It "
                                        "said: docker: Error response from daemon: "))
      << quiet.error();
  EXPECT_NE(quiet.error().find(cause), std::string::npos) << quiet.error();
}

// ---------------------------------------------------------------------------------------
// A user of this computer made for the test, not in the group docker that owns the
// socket: Docker refuses every call of theirs.

class LocalUser {
 public:
  explicit LocalUser(const std::string& name) : name_(name) {
    const auto made = kuvo::ProgramRunner{true}.run_program(
        "useradd", {"--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name}, 30);
    const passwd* entry = ::getpwnam(name.c_str());
    made_ = made && made->exited_normally && made->code == 0 && entry != nullptr;
    if (made_) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    }
  }
  ~LocalUser() {
    if (made_) (void)kuvo::ProgramRunner{true}.run_program("userdel", {name_}, 30);
  }
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;

  bool made() const { return made_; }
  // Runs the program as this user, with only the groups given (by number), and the
  // environment pairs given besides this process's.
  KuvoRun run(const std::vector<std::string>& groups, const std::vector<std::string>& env,
              const std::vector<std::string>& command) const {
    std::vector<std::string> args = {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_)};
    std::string group_list;
    for (const std::string& group : groups) group_list += (group_list.empty() ? "" : ",") + group;
    args.push_back(group_list.empty() ? "--clear-groups" : "--groups=" + group_list);
    args.push_back("env");
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), command.begin(), command.end());
    const auto ran = kuvo::ProgramRunner{true}.run_program("setpriv", args, 120);
    if (!ran) return KuvoRun{-1, "", kuvo::describe_run_error(ran.error())};
    return KuvoRun{ran->exited_normally ? static_cast<int>(ran->code) : -1, ran->output, ran->error_output};
  }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(RealDocker, AUserOutsideTheGroupDockerIsToldToJoinIt) {
  const group* docker_group = ::getgrnam("docker");
  ASSERT_NE(docker_group, nullptr) << "the group docker that owns Docker's socket";
  const LocalUser user("kuvo-e2e-" + suffix_);
  ASSERT_TRUE(user.made());
  // The user's own folder, with a copy of the program: the build may lie where the user
  // cannot reach it.
  const TempDir own;
  const fs::path kuvo = own / "kuvo";
  fs::copy_file(KUVO_BINARY, kuvo);
  ASSERT_EQ(::chown(own.path().c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(::chmod(own.path().c_str(), 0755), 0);
  const std::vector<std::string> env = {"HOME=" + own.path().string(), "KUVO_HOME=" + (own / "data").string()};

  const std::string mend =
      "Docker is installed, but this user may not use it. Add the user to the group docker (sudo usermod -aG docker "
      "$USER), then log out and in again.";
  const KuvoRun doctor = user.run({}, env, {kuvo.string(), "doctor"});
  EXPECT_EQ(doctor.status, 1);
  EXPECT_NE(doctor.err.find("\n  " + mend + "\n    It said: "), std::string::npos) << doctor.err;
  EXPECT_NE(doctor.err.find("permission denied"), std::string::npos) << doctor.err;
  EXPECT_TRUE(doctor.err.ends_with("\nTry again after the new login.\n")) << doctor.err;

  const KuvoRun setup = user.run({}, env, {kuvo.string(), "setup"});
  EXPECT_EQ(setup.status, 1);
  EXPECT_EQ(setup.err, "kuvo: " + mend + " Then run: kuvo setup\n");

  // In the group, as after the new login, Docker answers.
  const KuvoRun joined = user.run({std::to_string(docker_group->gr_gid)}, env, {kuvo.string(), "doctor"});
  EXPECT_EQ(joined.status, 0) << joined.err;
  EXPECT_NE(joined.out.find("\nRuntime: Docker (Docker version "), std::string::npos) << joined.out;
}

}  // namespace
