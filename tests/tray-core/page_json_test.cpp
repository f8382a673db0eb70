// The JSON handed to the page: every shape key for key, the escaping, and each produced
// text read back by Python's JSON reader.
#include "kuvo/tray/page_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kuvo/apps.hpp"
#include "kuvo/recipe_commands.hpp"
#include "kuvo/runner.hpp"
#include "kuvo/tray/menu.hpp"
#include "engine_host.hpp"
#include "recipe_texts.hpp"
#include "tray_fixture.hpp"

namespace kuvo::tray::test {
namespace {

using kuvo::AppState;

TEST(JsonEscape, SpecialCharactersAndInvalidBytes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"</script>", "\"\\u003c/script>\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"a\nb\r\tc\x01\x1f", "\"a\\u000ab\\u000d\\u0009c\\u0001\\u001f\""},
      {"\u2028\u2029", "\"\\u2028\\u2029\""},
      {"K\u00fcche \u20ac \U0001F600 \x7f>", "\"K\u00fcche \u20ac \U0001F600 \x7f>\""},
      // Each maximal invalid sequence is one U+FFFD.
      {"a\xff" "b", "\"a\ufffdb\""},
      {"\xe2\x82", "\"\ufffd\""},
      {"\xe2\x82z", "\"\ufffdz\""},
      {"\xf0\x9f\x98", "\"\ufffd\""},
      {"\xc0\xaf", "\"\ufffd\ufffd\""},
      {"\xed\xa0\x80", "\"\ufffd\ufffd\ufffd\""},
      {"\xf4\x90\x80\x80", "\"\ufffd\ufffd\ufffd\ufffd\""},
      {"<\xe2\x80\xa8\xe2\x80", "\"\\u003c\\u2028\ufffd\""},
  };
  for (const Case& c : cases) {
    const std::string json = json_escape(c.text);
    EXPECT_EQ(json, c.json) << c.text;
    // Escaping the lossily decoded text must give the same result, so the encoder's replacements
    // match the library's decoding byte for byte.
    EXPECT_EQ(json, json_escape(kuvo::utf8_lossy(c.text))) << "as the library decodes it: " << c.text;
    EXPECT_TRUE(kuvo::is_valid_utf8(json));
    EXPECT_TRUE(is_json(json)) << json;
  }
  // json_optional_string turns nullopt into the JSON null; json_string instead writes its second
  // argument raw, here 0.
  EXPECT_EQ(json_optional_string(std::nullopt), "null");
  EXPECT_EQ(json_optional_string(std::string("x")), "\"x\"");
  EXPECT_EQ(json_string(std::nullopt, "0"), "0");
  EXPECT_EQ(json_string(std::string("<"), "0"), "\"\\u003c\"");
}

// The host is what follows "://" up to the first "/", "?" or "#", with the port kept; text without
// "://", like the ftp case, is cut at the first "/" instead.
TEST(UrlHost, KeepsThePortAndDropsTheRest) {
  EXPECT_EQ(url_host("https://shelf.example.org:8443/a/b.yaml?x=1"), "shelf.example.org:8443");
  EXPECT_EQ(url_host("http://127.0.0.1/path#top"), "127.0.0.1");
  EXPECT_EQ(url_host("https://h?q"), "h");
  EXPECT_EQ(url_host("https://h#a/b"), "h");
  EXPECT_EQ(url_host("ftp://h/x"), "ftp:");
  EXPECT_EQ(url_host("plain"), "plain");
  EXPECT_EQ(url_host(""), "");
  EXPECT_EQ(url_host("https://kuvo.veltmar.ai"), "kuvo.veltmar.ai");
}

// One app of a list built from these recipes, and the card the page gets for it.
class Cards : public testing::Test {
 protected:
  // Builds a list with an empty second member and a fresh tray state from it, so each test starts
  // before any runtime read.
  void make(std::vector<Recipe> recipes) {
    list_ = std::make_shared<RecipeList>(RecipeList{std::move(recipes), {}});
    state_ = tray_state_from(list_, build_tray_menu(*list_, starting_note));
  }
  // Slices card number index out of the full page JSON; it relies on no card string holding "}" or
  // "},{".
  std::string card(std::size_t index) {
    const std::string json = page_state_json(state_, PageFacts{2, "page"});
    EXPECT_TRUE(is_json(json)) << json;
    // Cards hold no brackets of their own in these tests, so each one ends at "}".
    std::size_t at = json.find("\"apps\":[") + 8;
    // Each step moves past one "},{" and the +2 puts at on the next card's "{".
    for (std::size_t i = 0; i < index; ++i) at = json.find("},{", at) + 2;
    return json.substr(at, json.find('}', at) + 1 - at);
  }
  AppView& app(std::size_t index) { return state_.apps[index]; }

  std::shared_ptr<RecipeList> list_;
  TrayState state_;
};

// Index 3 of the built-ins is Ollama; a reviewed built-in with no status yet can only be opened,
// and its lesson link and canModel are set.
TEST_F(Cards, EveryKeyOfABuiltInAppBeforeTheFirstRead) {
  make(kuvo::builtin_recipes());
  EXPECT_EQ(card(3),
            "{\"id\":\"ollama\",\"name\":\"Ollama\",\"category\":\"Local models\",\"summary\":" +
                json_escape(kuvo::builtin_recipes()[3].summary) +
                ",\"status\":\"not known\",\"tone\":\"off\",\"address\":\"\",\"open\":\"Start and open\","
                "\"installed\":false,\"reviewed\":true,\"own\":false,\"from\":\"\",\"uses\":\"\",\"helpers\":0,"
                "\"canOpen\":true,\"canStop\":false,\"canRemove\":false,\"canForget\":false,\"passwords\":false,"
                "\"lesson\":\"https://kuvo.veltmar.ai/course/ollama\",\"canModel\":true,\"canBackup\":false}");
  // The whole page state around the cards.
  const std::string json = page_state_json(state_, PageFacts{2, "page"});
  // The head carries the starting note, runtimeOk null before the first read, and the desktop
  // value passed in PageFacts.
  EXPECT_TRUE(json.starts_with("{\"version\":\"0.2.0-alpha.15\",\"note\":\"Starting what was running before ...\","
                               "\"runtime\":\"Podman\",\"runtimeOk\":null,\"terminal\":true,\"setup\":false,"
                               "\"desktop\":\"page\",\"apps\":[{"))
      << json;
  // "shelves" repeats the count given in PageFacts, and "update" is null while no offer is set.
  EXPECT_TRUE(json.ends_with("}],\"shelves\":2,\"update\":null}")) << json;
}

TEST_F(Cards, FlagsFollowStatusAndBusyVerb) {
  Recipe added = kuvo::test::sample_recipe("vault", 34001, {"db", "cache"});
  added.name = "Vault";
  added.app.environment.push_back(EnvEntry{"TOKEN", EnvSecret{"VAULT_TOKEN"}});
  added.secrets.push_back(RecipeSecret{"VAULT_TOKEN", 32});
  // A used id with no matching recipe is shown as it stands, while a known one is shown by its
  // name, so uses reads "Ollama, missing".
  added.uses = {"ollama", "missing"};
  added.origin = "https://kuvo.veltmar.ai/shelf/vault.yaml";
  std::vector<Recipe> recipes = kuvo::builtin_recipes();
  recipes.push_back(added);
  make(recipes);
  AppView& vault = app(4);
  const std::string head =
      "{\"id\":\"vault\",\"name\":\"Vault\",\"category\":\"Test\",\"summary\":\"A test app.\",";
  // An origin on this host gives reviewed:false with own:true, and helpers counts the two extra
  // services of the sample recipe.
  const std::string origin = "\"reviewed\":false,\"own\":true,\"from\":\"kuvo.veltmar.ai\","
                             "\"uses\":\"Ollama, missing\",\"helpers\":2,";
  struct Case {
    std::optional<AppState> status;
    std::optional<std::string> busy;
    std::string progress;
    std::string middle;  // status to installed
    std::string flags;   // canOpen to the end
  };
  // Only a missing app can be forgotten, only a stopped or partly running one removed, and a busy
  // app loses every action but keeps its passwords, with the progress line replacing the status
  // when there is one.
  const Case cases[] = {
      {AppState::not_there(), std::nullopt, "",
       "\"status\":\"not installed\",\"tone\":\"off\",\"address\":\"a\",\"open\":\"Install and open\",\"installed\":false,",
       "\"canOpen\":true,\"canStop\":false,\"canRemove\":false,\"canForget\":true,\"passwords\":false,\"lesson\":\"\","
       "\"canModel\":false,\"canBackup\":false}"},
      {AppState::starting(), std::nullopt, "",
       "\"status\":\"starting ...\",\"tone\":\"busy\",\"address\":\"a\",\"open\":\"Start and open\",\"installed\":true,",
       "\"canOpen\":true,\"canStop\":true,\"canRemove\":false,\"canForget\":false,\"passwords\":true,\"lesson\":\"\","
       "\"canModel\":false,\"canBackup\":true}"},
      {AppState::ready(), std::nullopt, "",
       "\"status\":\"running\",\"tone\":\"ready\",\"address\":\"a\",\"open\":\"Open\",\"installed\":true,",
       "\"canOpen\":true,\"canStop\":true,\"canRemove\":false,\"canForget\":false,\"passwords\":true,\"lesson\":\"\","
       "\"canModel\":false,\"canBackup\":true}"},
      {AppState::other("exited"), std::nullopt, "",
       "\"status\":\"stopped\",\"tone\":\"off\",\"address\":\"a\",\"open\":\"Start and open\",\"installed\":true,",
       "\"canOpen\":true,\"canStop\":false,\"canRemove\":true,\"canForget\":false,\"passwords\":true,\"lesson\":\"\","
       "\"canModel\":false,\"canBackup\":true}"},
      {AppState::other("partly running"), std::nullopt, "",
       "\"status\":\"partly running\",\"tone\":\"off\",\"address\":\"a\",\"open\":\"Start and open\",\"installed\":true,",
       "\"canOpen\":true,\"canStop\":true,\"canRemove\":true,\"canForget\":false,\"passwords\":true,\"lesson\":\"\","
       "\"canModel\":false,\"canBackup\":true}"},
      // Busy: the progress line when there is one; passwords stay.
      {AppState::ready(), "stop", "",
       "\"status\":\"stopping ...\",\"tone\":\"busy\",\"address\":\"a\",\"open\":\"Open\",\"installed\":true,",
       "\"canOpen\":false,\"canStop\":false,\"canRemove\":false,\"canForget\":false,\"passwords\":true,\"lesson\":\"\","
       "\"canModel\":false,\"canBackup\":false}"},
      {AppState::other("exited"), "remove", "Removing vorlet-vault",
       "\"status\":\"Removing vorlet-vault\",\"tone\":\"busy\",\"address\":\"a\",\"open\":\"Start and open\",\"installed\":true,",
       "\"canOpen\":false,\"canStop\":false,\"canRemove\":false,\"canForget\":false,\"passwords\":true,\"lesson\":\"\","
       "\"canModel\":false,\"canBackup\":false}"},
  };
  for (const Case& c : cases) {
    vault.status = c.status;
    vault.busy = c.busy;
    vault.progress = c.progress;
    // Setting the address each pass keeps the "address" field fixed at "a" across cases.
    vault.address = "a";
    EXPECT_EQ(card(4), head + c.middle + origin + c.flags);
  }
  // "uses" is empty for a recipe that does not start the apps it uses.
  list_->recipes[4].starts_used = false;
  EXPECT_NE(card(4).find("\"uses\":\"\""), std::string::npos);
  // The model link belongs to the two built-in model apps alone.
  EXPECT_NE(card(2).find("\"canModel\":true"), std::string::npos);
  EXPECT_NE(card(0).find("\"canModel\":false"), std::string::npos);
}

TEST_F(Cards, NoteAndNamesAreEscapedAndTheUpdateIsAnObject) {
  Recipe odd = kuvo::test::sample_recipe("odd", 34002);
  // The name holds a quote, a backslash and a newline, each of which must come out escaped.
  odd.name = "A \"quoted\" \\ name\nwith a break";
  make({odd});
  state_.note = "</script><script>alert(1)</script> \u2028 \xff";
  state_.runtime_name = "Docker";
  state_.runtime_ok = false;
  // The update entry, a two-line problem and busy set; the object reports only version, busy,
  // waiting and problem.
  state_.update = UpdateOffer{{"linux-x86_64", "0.3.0", 1, std::string(64, 'a'), "k.tar.gz"}, "Failed\n\"here\"", true};
  const std::string json = page_state_json(state_, PageFacts{0, ""});
  EXPECT_TRUE(is_json(json)) << json;
  EXPECT_NE(json.find("\"note\":\"\\u003c/script>\\u003cscript>alert(1)\\u003c/script> \\u2028 \ufffd\""),
            std::string::npos);
  EXPECT_NE(json.find("\"name\":\"A \\\"quoted\\\" \\\\ name\\u000awith a break\""), std::string::npos);
  EXPECT_NE(json.find("\"runtime\":\"Docker\",\"runtimeOk\":false,\"terminal\":true,\"setup\":false,\"desktop\":\"\""),
            std::string::npos);
  EXPECT_TRUE(json.ends_with(
      ",\"shelves\":0,\"update\":{\"version\":\"0.3.0\",\"busy\":true,\"waiting\":false,\"problem\":\"Failed\\u000a\\\"here\\\"\"}}"));
  state_.update->problem.reset();
  state_.update->waiting = true;
  // A default PageFacts still yields a full page, and a reset problem is written as null.
  EXPECT_TRUE(page_state_json(state_, PageFacts{}).ends_with("\"busy\":true,\"waiting\":true,\"problem\":null}}"));
}

TEST(ShelvesJson, ReportsOffersAndTheirStates) {
  const std::string text = kuvo::test::RecipeText{.id = "clock", .port = 34103, .name = "Clock"}.text();
  auto vetted = vet_recipe_text(text, kuvo::builtin_recipes());
  ASSERT_TRUE(vetted);
  const std::string own = "https://kuvo.veltmar.ai/shelf/clock.yaml";
  const std::string other = "https://lab.example:8443/s/clock.yaml";
  std::vector<ShelfOutcome> shelves = {
      {"https://kuvo.veltmar.ai/shelf/shelf.yaml",
       ShelfOffers{"Kuvo", {{{"clock.yaml", own}, OfferedRecipe{text, *vetted, OfferState::Added}}}}},
      {"https://lab.example:8443/s/list.yaml",
       ShelfOffers{"Lab <1>", {{{"clock.yaml", other}, OfferedRecipe{text, *vetted, OfferState::Changed}},
                               {{"bad.yml", "https://lab.example:8443/s/bad.yml"},
                                std::unexpected(std::string("Port 1 is \"taken\"."))}}}},
      {"https://gone.example/list.yaml", std::unexpected(std::string("It could not be fetched."))},
  };
  const std::string json = shelves_json(shelves, std::string("The list\nis full"));
  EXPECT_TRUE(is_json(json)) << json;
  const std::string offer_middle = "\"id\":\"clock\",\"name\":\"Clock\",\"category\":\"Testing\","
                                   "\"summary\":\"Says who it is.\",\"helpers\":0,\"shows\":" +
                                   json_escape(describe_recipe(vetted->recipe));
  const std::string expected =
      "{\"problem\":\"The list\\u000ais full\",\"shelves\":["
      "{\"address\":\"https://kuvo.veltmar.ai/shelf/shelf.yaml\",\"name\":\"Kuvo\",\"problem\":null,\"recipes\":["
      "{\"file\":\"clock.yaml\",\"address\":\"" + own + "\",\"own\":true,\"from\":\"kuvo.veltmar.ai\",\"trust\":" +
      json_escape(own_shelf_trust) + "," + offer_middle + ",\"state\":\"added\",\"problem\":null}]},"
      "{\"address\":\"https://lab.example:8443/s/list.yaml\",\"name\":\"Lab \\u003c1>\",\"problem\":null,\"recipes\":["
      "{\"file\":\"clock.yaml\",\"address\":\"" + other + "\",\"own\":false,\"from\":\"lab.example:8443\",\"trust\":" +
      json_escape(other_shelf_trust) + "," + offer_middle + ",\"state\":\"changed\",\"problem\":null},"
      "{\"file\":\"bad.yml\",\"address\":\"https://lab.example:8443/s/bad.yml\",\"own\":false,"
      "\"from\":\"lab.example:8443\",\"trust\":" + json_escape(other_shelf_trust) +
      ",\"id\":null,\"name\":null,\"category\":null,\"summary\":null,\"helpers\":0,\"shows\":null,"
      "\"state\":\"refused\",\"problem\":\"Port 1 is \\\"taken\\\".\"}]},"
      "{\"address\":\"https://gone.example/list.yaml\",\"name\":null,\"problem\":\"It could not be fetched.\","
      "\"recipes\":[]}]}";
  EXPECT_EQ(json, expected);
  // No shelves and no problem give an empty array with a null problem.
  EXPECT_EQ(shelves_json({}, std::nullopt), "{\"problem\":null,\"shelves\":[]}");
  // Offers are read again on each call, so changing the first one's state to New shows up as
  // "new".
  shelves[0].result->offers[0].result->state = OfferState::New;
  EXPECT_NE(shelves_json(shelves, std::nullopt).find("\"state\":\"new\""), std::string::npos);
}

TEST(OutcomeAndMadeJson, BothKinds) {
  const std::string text = kuvo::test::RecipeText{.id = "clock", .port = 34103, .name = "Clock"}.text();
  auto vetted = vet_recipe_text(text, kuvo::builtin_recipes());
  ASSERT_TRUE(vetted);
  vetted->replaces = true;
  const std::string ok = outcome_json("preview", *vetted);
  EXPECT_EQ(ok, "{\"kind\":\"preview\",\"ok\":true,\"name\":\"Clock\",\"shows\":" +
                    json_escape(describe_recipe(vetted->recipe)) + ",\"warning\":" +
                    json_escape(unreviewed_warning) + ",\"replaces\":true}");
  EXPECT_TRUE(is_json(ok));
  const std::string failed = outcome_json("add", std::unexpected(std::string("Line 3:\n\tbad \xc3")));
  EXPECT_EQ(failed, "{\"kind\":\"add\",\"ok\":false,\"error\":\"Line 3:\\u000a\\u0009bad \ufffd\"}");
  EXPECT_TRUE(is_json(failed));

  const std::vector<MadeItem> items = {{"TOKEN", "a\"b"}, {"SALT", "</"}};
  const std::string made = made_json("Vault", "/home/u/.vorlet/apps/vault/.env", items);
  EXPECT_EQ(made, "{\"name\":\"Vault\",\"file\":\"/home/u/.vorlet/apps/vault/.env\",\"items\":["
                  "{\"key\":\"TOKEN\",\"value\":\"a\\\"b\"},{\"key\":\"SALT\",\"value\":\"\\u003c/\"}]}");
  EXPECT_TRUE(is_json(made));
  // An empty item list still gives an empty items array.
  EXPECT_EQ(made_json("V", "f", {}), "{\"name\":\"V\",\"file\":\"f\",\"items\":[]}");
}

using RenderState = TrayFixture;

TEST_F(RenderState, OnlyWhileOpenWithTheShelvesCountAndTheDesktopOfTheRuntime) {
  start();
  // A read handled before the window is open renders nothing, so the page is only sent while it is
  // open.
  handle(read_with({}));
  EXPECT_TRUE(shell.scripts.empty());
  // Two lines in the shelves file make the page report two shelves.
  kuvo::test::write_file(home / "shelves", "https://a.example/s.yaml\nhttps://b.example/s.yaml\n");
  // A Podman Desktop export in the user's flatpak bin makes the desktop offer "open" while the
  // runtime is Podman.
  kuvo::test::write_script(user_home / ".local/share/flatpak/exports/bin/io.podman_desktop.PodmanDesktop", "#!/bin/sh\n");
  handle(OpenWindow{});
  ASSERT_EQ(shell.calls_of("render").size(), 1u);
  std::string json = shell.calls_of("render")[0];
  EXPECT_TRUE(is_json(json)) << json;
  EXPECT_NE(json.find("\"runtimeOk\":true,\"terminal\":true,\"setup\":false,\"desktop\":\"open\""), std::string::npos);
  EXPECT_NE(json.find("\"shelves\":2,"), std::string::npos);
  // With Docker the desktop offer is empty even though Podman Desktop is there.
  handle(read_with({}, "Docker"));
  json = shell.calls_of("render").back();
  EXPECT_NE(json.find("\"desktop\":\"\""), std::string::npos);
}

}  // namespace
}  // namespace kuvo::tray::test
