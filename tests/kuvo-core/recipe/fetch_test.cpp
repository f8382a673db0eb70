#include "kuvo/fetch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "http_server.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kuvo::test::HttpReply;
using kuvo::test::HttpServer;
using kuvo::test::PathPrepend;
using kuvo::test::read_file;
using kuvo::test::ScopedEnv;
using kuvo::test::TempDir;
using kuvo::test::WorkingFolder;
using kuvo::test::write_file;
using kuvo::test::write_script;

std::string refusal(const std::string& address) {
  return "\"" + address +
         "\" is not an address the Kuvo fetches. It starts with \"https://\"; plain \"http://\" "
         "is taken from this computer only (127.0.0.1 or localhost).";
}

// A fake "curl" first on PATH that writes each argument on a line of `record` and prints
// "fake body". Used only where the real curl cannot show what it was given.
struct FakeCurl {
  TempDir folder;
  fs::path record = folder / "record";
  std::optional<PathPrepend> path;
  FakeCurl() {
    write_script(folder / "curl", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                      record.string() + "'\nprintf 'fake body'\n");
    path.emplace(folder.path());
  }
};

TEST(CheckFetchAddress, PassesAndRefusals) {
  const std::vector<std::string> passing = {
      "https://host:8443/a?b#c",   "https://kuvo.veltmar.ai/shelf/shelf.yaml",
      "https://host",              "https://host?x",
      "http://127.0.0.1",          "http://127.0.0.1:8080/x",
      "http://localhost",          "http://localhost/a",
      "http://localhost:9/x.yaml", "http://localhost/a@b.yaml",
  };
  for (const std::string& address : passing) {
    const auto checked = kuvo::check_fetch_address(address);
    ASSERT_TRUE(checked.has_value()) << address;
    EXPECT_EQ(*checked, address);
  }
  const std::vector<std::string> refused = {
      "",
      "https://",
      "https:///x",
      "https://-host/x",
      "https://user@host/x",
      "https://host x",
      "https://host/a{b",
      "https://host/a?q=|",
      "https://host/\"",
      "https://host/'",
      "https://host/\\",
      "https://host/<",
      "https://host/>",
      "https://host/`",
      "https://host/}",
      "https://host/^",
      "https://h\xc3\xa9st/",
      "http://localhost.example",
      "http://127.0.0.10",
      "http://localhostx",
      // User information names another host: curl would fetch from the one after the "@".
      "http://127.0.0.1:8080@elsewhere.example/shelf.yaml",
      "http://localhost@elsewhere.example",
      "http://localhost:@elsewhere.example/",
      "http://127.0.0.1@127.0.0.1/x",
      "http://example.com/x",
      "HTTP://localhost",
      "Https://host/",
      "ftp://host/x",
      "host/x",
      " https://host/x",
  };
  for (const std::string& address : refused) {
    const auto checked = kuvo::check_fetch_address(address);
    ASSERT_FALSE(checked.has_value()) << address;
    EXPECT_EQ(checked.error(), refusal(address));
  }
  // Control characters are refused too, and the sentence shows them written out.
  EXPECT_EQ(kuvo::check_fetch_address("https://host/\t").error(), refusal("https://host/\\x09"));
  EXPECT_EQ(kuvo::check_fetch_address("https://host/\x7f").error(), refusal("https://host/\\x7f"));
  EXPECT_EQ(kuvo::check_fetch_address("https://host/\x1b[2J").error(),
            refusal("https://host/\\x1b[2J"));
  EXPECT_EQ(kuvo::check_fetch_address("http://example.com/").error(),
            "\"http://example.com/\" is not an address the Kuvo fetches. It starts with "
            "\"https://\"; plain \"http://\" is taken from this computer only (127.0.0.1 or "
            "localhost).");
}

TEST(CheckFetchAddress, LongestAddressIs300Bytes) {
  const std::string head = "https://host/";
  const std::string exactly = head + std::string(300 - head.size(), 'a');
  ASSERT_EQ(exactly.size(), 300u);
  EXPECT_TRUE(kuvo::check_fetch_address(exactly).has_value());
  const std::string over = exactly + "a";
  EXPECT_EQ(kuvo::check_fetch_address(over).error(), refusal(over));
}

TEST(IsWebAddress, ExactPrefixesOnly) {
  EXPECT_TRUE(kuvo::is_web_address("https://x"));
  EXPECT_TRUE(kuvo::is_web_address("http://anything"));
  EXPECT_FALSE(kuvo::is_web_address("HTTPS://x"));
  EXPECT_FALSE(kuvo::is_web_address("recipe.yaml"));
  EXPECT_FALSE(kuvo::is_web_address("https:/x"));
}

TEST(FirstFetchAddress, StepsThroughPassingLinesTrimmed) {
  const std::vector<std::string> lines = {"# note", "", "  https://host/s.yaml  ",
                                          "http://example.com/no", "\thttp://localhost:1/t\r"};
  auto it = lines.begin();
  EXPECT_EQ(kuvo::first_fetch_address(it, lines.end()), "https://host/s.yaml");
  EXPECT_EQ(kuvo::first_fetch_address(it, lines.end()), "http://localhost:1/t");
  EXPECT_EQ(kuvo::first_fetch_address(it, lines.end()), std::nullopt);
  EXPECT_TRUE(it == lines.end());

  const std::vector<std::string_view> failing = {"# only", "ftp://x", "   "};
  auto other = failing.begin();
  EXPECT_EQ(kuvo::first_fetch_address(other, failing.end()), std::nullopt);
}

TEST(FetchAddress, PassesCurlItsSixteenArguments) {
  FakeCurl fake;
  const kuvo::ProgramRunner runner;
  ASSERT_EQ(kuvo::fetch_address(runner, "http://localhost:8080/x.yaml"), "fake body");
  ASSERT_EQ(kuvo::fetch_address(runner, "https://host/y.yaml"), "fake body");
  const std::string common =
      "--fail\n--silent\n--show-error\n--location\n--max-redirs\n3\n--proto\n";
  const std::string limits = "--proto-redir\n=https\n--max-filesize\n65536\n--max-time\n20\n--\n";
  EXPECT_EQ(read_file(fake.record), common + "=http,https\n" + limits +
                                         "http://localhost:8080/x.yaml\n" + common + "=https\n" +
                                         limits + "https://host/y.yaml\n");
}

TEST(FetchAddress, RefusedAddressesStartNoProgram) {
  FakeCurl fake;
  const kuvo::ProgramRunner runner;
  for (const std::string address :
       {"http://example.com/x", "https://-x", "https://host/{x}", "--help", "",
        "http://127.0.0.1:8080@elsewhere.example/shelf.yaml"}) {
    const auto fetched = kuvo::fetch_address(runner, address);
    ASSERT_FALSE(fetched.has_value()) << address;
    EXPECT_EQ(fetched.error(), refusal(address));
    const auto read = kuvo::read_recipe_source(runner, "http://example.com/r.yaml");
    EXPECT_EQ(read.error(), refusal("http://example.com/r.yaml"));
  }
  EXPECT_FALSE(fs::exists(fake.record));
}

// curl's last line may quote the server, such as the name in its certificate: it is shown
// with its control characters written out.
TEST(FetchAddress, CurlsLastLineShowsControlCharactersWrittenOut) {
  TempDir folder;
  write_script(folder / "curl",
               "#!/bin/sh\nprintf 'curl: (60) SSL: certificate subject name \\033[2Jx does not "
               "match\\n' >&2\nexit 60\n");
  PathPrepend path(folder.path());
  const kuvo::ProgramRunner runner;
  EXPECT_EQ(kuvo::fetch_address(runner, "https://host/x.yaml").error(),
            "https://host/x.yaml could not be fetched.\n    It said: curl: (60) SSL: certificate "
            "subject name \\x1b[2Jx does not match");
}

TEST(FetchAddress, CurlMissing) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  const kuvo::ProgramRunner runner;
  EXPECT_EQ(kuvo::fetch_address(runner, "https://host/x").error(),
            "The program \"curl\" is not on this computer; the Kuvo fetches with it. Download "
            "the file in your browser and add it from there.");
}

TEST(FetchAddress, CurlThatCannotStart) {
  // A "curl" that is a file but not a program: the runner's start failure is named.
  TempDir folder;
  write_file(folder / "curl", "not a program");
  fs::permissions(folder / "curl", fs::perms(0644));
  ScopedEnv path("PATH", folder.path().string());
  const kuvo::ProgramRunner runner;
  EXPECT_EQ(kuvo::fetch_address(runner, "https://host/x").error(),
            "https://host/x could not be fetched (Permission denied (os error 13)).");
}

class FetchFromServer : public ::testing::Test {
 protected:
  HttpServer server;
  kuvo::ProgramRunner runner;
};

TEST_F(FetchFromServer, BodyOfExactlyTheLimitIsTaken) {
  const std::string body(65'536, 'x');
  server.serve("/full", HttpReply::with_body(body));
  server.serve("/full-unsized", HttpReply::with_body(body).without_length());
  server.serve("/full-chunked", HttpReply::with_body(body).slowly(std::chrono::milliseconds(1), 10'000).in_chunks());
  EXPECT_EQ(kuvo::fetch_address(runner, server.address("/full")), body);
  EXPECT_EQ(kuvo::fetch_address(runner, server.address("/full-unsized")), body);
  EXPECT_EQ(kuvo::fetch_address(runner, server.address("/full-chunked")), body);
}

TEST_F(FetchFromServer, OneByteMoreIsRefused) {
  const std::string body(65'537, 'x');
  // A server that tells the length: curl itself refuses before it reads the body.
  server.serve("/sized", HttpReply::with_body(body));
  EXPECT_EQ(kuvo::fetch_address(runner, server.address("/sized")).error(),
            server.address("/sized") +
                " could not be fetched.\n    It said: curl: (63) Maximum file size exceeded");
  // One that does not: the body is read one byte past the limit and refused by its size.
  server.serve("/unsized", HttpReply::with_body(body).without_length());
  EXPECT_EQ(kuvo::fetch_address(runner, server.address("/unsized")).error(),
            server.address("/unsized") + " is too large to be a recipe.");
}

// A body without end, at full speed or trickling, plain or in chunks: curl's size limit
// does not stop it, since no length is told. The fetch stops one byte past the limit,
// long before curl's own 20 s, and is refused by its size.
TEST_F(FetchFromServer, ABodyWithoutEndIsRefusedAtTheLimit) {
  const std::string block(65'536, 'x');
  server.serve("/endless", HttpReply::without_end(block));
  server.serve("/endless-chunked", HttpReply::without_end(block).in_chunks());
  server.serve("/trickle", HttpReply::without_end(std::string(1'000, 'y')).slowly(std::chrono::milliseconds(5), 1'000));
  for (const std::string path : {"/endless", "/endless-chunked", "/trickle"}) {
    SCOPED_TRACE(path);
    const auto started = std::chrono::steady_clock::now();
    const auto fetched = kuvo::fetch_address(runner, server.address(path), 10);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), server.address(path) + " is too large to be a recipe.");
  }
}

TEST_F(FetchFromServer, NotFoundIsWordedWithCurlsLastLine) {
  EXPECT_EQ(kuvo::fetch_address(runner, server.address("/missing.yaml")).error(),
            server.address("/missing.yaml") +
                " could not be fetched.\n    It said: curl: (22) The requested URL returned "
                "error: 404");
}

TEST_F(FetchFromServer, NoAnswerEndsAtTheDeadline) {
  server.serve("/silent", HttpReply::silent());
  const auto started = std::chrono::steady_clock::now();
  const auto fetched = kuvo::fetch_address(runner, server.address("/silent"), 0, 600'000'000);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(fetched.error(), server.address("/silent") + " could not be fetched (no answer in time).");
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(server.requests("/silent"), 1u);
}

TEST_F(FetchFromServer, SlowBodyWithinTheDeadlineArrivesWhole) {
  std::string body;
  for (int i = 0; i < 40; ++i) body += "line " + std::to_string(i) + "\n";
  server.serve("/slow", HttpReply::with_body(body).slowly(std::chrono::milliseconds(20), 40));
  EXPECT_EQ(kuvo::fetch_address(runner, server.address("/slow")), body);
}

TEST_F(FetchFromServer, SlowBodyPastTheDeadlineIsNoAnswer) {
  server.serve("/slower", HttpReply::with_body(std::string(100, 'x')).slowly(std::chrono::milliseconds(200), 1));
  EXPECT_EQ(kuvo::fetch_address(runner, server.address("/slower"), 0, 500'000'000).error(),
            server.address("/slower") + " could not be fetched (no answer in time).");
}

TEST_F(FetchFromServer, RedirectToPlainHttpIsRefusedByCurl) {
  server.serve("/target", HttpReply::with_body("reached"));
  server.serve("/moved", HttpReply::redirect(server.address("/target")));
  const auto fetched = kuvo::fetch_address(runner, server.address("/moved"));
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(fetched.error().starts_with(server.address("/moved") +
                                          " could not be fetched.\n    It said: curl: (1) "))
      << fetched.error();
  EXPECT_EQ(server.requests("/target"), 0u);
}

TEST_F(FetchFromServer, InvalidUtf8FromTheWebIsReplaced) {
  server.serve("/latin1", HttpReply::with_body("name: caf\xe9\n"));
  EXPECT_EQ(kuvo::fetch_address(runner, server.address("/latin1")), "name: caf\xef\xbf\xbd\n");
}

TEST_F(FetchFromServer, RecipeSourceThatIsAWebAddressIsFetched) {
  server.serve("/r.yaml", HttpReply::with_body("id: demo\n"));
  EXPECT_EQ(kuvo::read_recipe_source(runner, server.address("/r.yaml")), "id: demo\n");
}

TEST(ReadRecipeSource, Files) {
  TempDir folder;
  const kuvo::ProgramRunner runner;
  const fs::path good = folder.path() / "good.yaml";
  write_file(good, "id: demo\r\nname: Demo\r\n");
  EXPECT_EQ(kuvo::read_recipe_source(runner, good.string()), "id: demo\r\nname: Demo\r\n");

  const fs::path exact = folder.path() / "exact.yaml";
  write_file(exact, std::string(65'536, 'a'));
  EXPECT_EQ(kuvo::read_recipe_source(runner, exact.string())->size(), 65'536u);

  const fs::path large = folder.path() / "large.yaml";
  write_file(large, std::string(65'537, 'a'));
  EXPECT_EQ(kuvo::read_recipe_source(runner, large.string()).error(),
            large.string() + " is too large to be a recipe.");

  const fs::path latin1 = folder.path() / "latin1.yaml";
  write_file(latin1, "name: caf\xe9\n");
  EXPECT_EQ(kuvo::read_recipe_source(runner, latin1.string()).error(),
            latin1.string() + " could not be read: " + std::strerror(EILSEQ) + " (os error " +
                std::to_string(EILSEQ) + ")");

  const fs::path missing = folder.path() / "missing.yaml";
  EXPECT_EQ(kuvo::read_recipe_source(runner, missing.string()).error(),
            missing.string() + " could not be read: No such file or directory (os error 2)");

  EXPECT_EQ(kuvo::read_recipe_source(runner, folder.path().string()).error(),
            folder.path().string() + " could not be read: Is a directory (os error 21)");
}

TEST(ReadRecipeSource, RelativePathIsTakenAsTyped) {
  TempDir folder;
  write_file(folder.path() / "here.yaml", "id: here\n");
  WorkingFolder working(folder.path());
  const auto read = kuvo::read_recipe_source(kuvo::ProgramRunner{}, "here.yaml");
  const auto missing = kuvo::read_recipe_source(kuvo::ProgramRunner{}, "nowhere.yaml");
  EXPECT_EQ(read, "id: here\n");
  EXPECT_EQ(missing.error(), "nowhere.yaml could not be read: No such file or directory (os error 2)");
}

std::string not_a_regular_file(const std::string& path) {
  return path + " is not a regular file. Save the recipe in a file and name that file, or give its address.";
}

TEST(ReadRecipeSource, DevicesAndSocketsAreRefusedUnread) {
  TempDir folder;
  const fs::path socket_path = folder / "recipe.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  for (const std::string& path : std::vector<std::string>{"/dev/zero", "/dev/null", socket_path.string()}) {
    EXPECT_EQ(kuvo::read_recipe_source(kuvo::ProgramRunner{}, path).error(), not_a_regular_file(path));
  }
  ::close(listener);
}

TEST(ReadRecipeSource, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
  TempDir folder;
  const fs::path pipe = folder / "recipe.yaml";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&pipe] {
    return kuvo::read_recipe_source(kuvo::ProgramRunner{}, pipe.string());
  });
  if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waits for a writer";
    // Let the waiting read go: a writer comes and leaves at once.
    const int writer = ::open(pipe.c_str(), O_WRONLY);
    if (writer >= 0) ::close(writer);
  }
  const auto result = read.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), not_a_regular_file(pipe.string()));
}

}  // namespace
