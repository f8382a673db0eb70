/*
 * Tests the recipe reader. It feeds parse_recipe two complete recipes, one of format 1 and one of
 * format 2, and many texts made from them with replaced(), which swaps one piece of text for
 * another. Accepted texts are checked field by field. Refused ones must give exactly the sentence
 * of the first problem found; these are kept in Refusal tables, where an empty sentence means the
 * text must pass. Further tests split environment values into pieces, derive secret names and the
 * settings file, and call the lower-level checks of recipe_checks.hpp directly. Editing one or two
 * changes the starting point of most cases.
 */
#include "kuvo/recipe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recipe/recipe_checks.hpp"
#include "recipe_texts.hpp"

namespace {

using kuvo::EnvLiteral;
using kuvo::EnvPiece;
using kuvo::EnvPieces;
using kuvo::EnvPort;
using kuvo::EnvSecret;
using kuvo::EnvSetting;
using kuvo::EnvValue;
using kuvo::test::replaced;

// A complete recipe of format 1 that passes every check.
const std::string one = R"(name: vorlet-demo
services:
  demo:
    image: docker.io/demo/demo:1.0
    container_name: vorlet-demo
    restart: unless-stopped
    ports:
      - "127.0.0.1:${VORLET_PORT}:8080"
    environment:
      PLAIN: text
      EMPTY: ""
      URL: "http://localhost:${VORLET_PORT}/"
      PORT_ONLY: "${VORLET_PORT}"
      KEY: "${KEY}"
      TZ: "${TZ:-UTC}"
    volumes:
      - data:/data
volumes:
  data:
    name: vorlet-demo-data
x-kuvo:
  format: 1
  id: demo
  name: Demo
  category: Testing
  summary: A demo app.
  port: 34000
  ready: /health
  secrets:
    KEY: 24
)";

// A complete recipe of format 2: an app with three helpers and two networks.
const std::string two = R"(services:
  worker:
    image: ghcr.io/example/worker:2.0
    depends_on:
      - web
  db:
    image: docker.io/library/postgres:16.2
    container_name: vorlet-web-db
    environment:
      POSTGRES_PASSWORD: "${DB_PASSWORD}"
      LOCALE: "${LOCALE:-C}"
    volumes:
      - db:/var/lib/postgresql/data
  web:
    image: ghcr.io/example/web@sha256:0123
    depends_on:
      - db
    command:
      - serve
      - --port
      - "8080"
    ports:
      - "127.0.0.1:${VORLET_PORT}:8080"
    environment:
      DATABASE: "postgres://app:${DB_PASSWORD}@db/app?tz=${TZ:-UTC}&port=${VORLET_PORT}"
      LOCALE_TOO: "${LOCALE:-en}"
    volumes:
      - files:/files
    networks:
      - own
      - models
  cache:
    image: docker.io/library/redis:7.2
volumes:
  db:
    name: vorlet-web-db
  files:
    name: vorlet-web-files
networks:
  own:
    name: vorlet-web
  models:
    name: vorlet-ollama
    external: true
x-kuvo:
  format: 2
  id: web
  name: Web
  category: Testing
  summary: A web app with helpers.
  port: 34001
  ready: /
  secrets:
    DB_PASSWORD: 32
  starts-used: false
)";

// Reads one and checks every field. Optional keys that are left out give their defaults: open path
// "/", no lesson, disk_mb 0, no fallback image, starts_used true, and no helpers, networks or
// uses.
TEST(Recipe, ReadsAFormatOneRecipe) {
  auto read = kuvo::parse_recipe(one);
  ASSERT_TRUE(read.has_value()) << read.error();
  const kuvo::Recipe& r = *read;
  EXPECT_EQ(r.format, 1);
  EXPECT_EQ(r.id, "demo");
  EXPECT_EQ(r.name, "Demo");
  EXPECT_EQ(r.category, "Testing");
  EXPECT_EQ(r.summary, "A demo app.");
  EXPECT_EQ(r.port, 34000);
  EXPECT_EQ(r.inner_port, 8080);
  EXPECT_EQ(r.ready_path, "/health");
  EXPECT_EQ(r.open_path, "/");
  EXPECT_FALSE(r.lesson.has_value());
  EXPECT_EQ(r.disk_mb, 0u);
  EXPECT_FALSE(r.fallback_image.has_value());
  // The secret keeps its name and its length in bytes, 24 here.
  EXPECT_EQ(r.secrets, (std::vector<kuvo::RecipeSecret>{{"KEY", 24}}));
  EXPECT_TRUE(r.starts_used);
  EXPECT_EQ(r.app.service_name, "demo");
  EXPECT_EQ(r.app.container_name, "vorlet-demo");
  EXPECT_EQ(r.app.image, "docker.io/demo/demo:1.0");
  EXPECT_TRUE(r.app.command.empty());
  // A mount holds three things: the volume's fixed name from the top-level volumes, the path
  // inside the container, and the key used in the service's entry.
  EXPECT_EQ(r.app.mounts, (std::vector<kuvo::VolumeMount>{{"vorlet-demo-data", "/data", "data"}}));
  // Each form of value becomes its own kind. Plain text becomes a literal and "" an empty literal.
  // Text around ${VORLET_PORT} becomes an EnvPort holding the text before and after it, and
  // ${VORLET_PORT} alone an EnvPort with both empty. A name listed under secrets becomes an
  // EnvSecret, and a name with a default an EnvSetting.
  const std::vector<kuvo::EnvEntry> environment = {
      {"PLAIN", EnvLiteral{"text"}},
      {"EMPTY", EnvLiteral{""}},
      {"URL", EnvPort{"http://localhost:", "/"}},
      {"PORT_ONLY", EnvPort{}},
      {"KEY", EnvSecret{"KEY"}},
      {"TZ", EnvSetting{"TZ", "UTC"}},
  };
  EXPECT_EQ(r.app.environment, environment);
  EXPECT_TRUE(r.helpers.empty());
  EXPECT_EQ(r.volumes, (std::vector<kuvo::RecipeVolume>{{"data", "vorlet-demo-data"}}));
  EXPECT_TRUE(r.networks.empty());
  EXPECT_TRUE(r.uses.empty());
  // The settings file starts with a line naming the app, then VORLET_PORT with the port. After
  // that comes one line per referred name, in environment order: the secret KEY with no value,
  // then TZ with its default. Literal values such as PLAIN add no line.
  EXPECT_EQ(r.settings_text,
            "# Settings of Demo. The Kuvo reads this file when it starts the app.\n"
            "VORLET_PORT=34000\nKEY=\nTZ=UTC\n");
  // parse_recipe given only a text leaves the recipe unmarked as built-in and with no origin.
  EXPECT_FALSE(r.builtin);
  EXPECT_TRUE(r.origin.empty());
}

// In two, the app is the service with ports, web; the other three become helpers, sorted by
// depends_on. Tracing the settings: web's DATABASE refers to DB_PASSWORD, TZ (default UTC) and
// VORLET_PORT, and LOCALE_TOO refers to LOCALE (default en). So LOCALE=en is written, and db's
// later default C is dropped.
TEST(Recipe, ReadsAFormatTwoRecipeWithHelpersInStartOrder) {
  auto read = kuvo::parse_recipe(two);
  ASSERT_TRUE(read.has_value()) << read.error();
  const kuvo::Recipe& r = *read;
  EXPECT_EQ(r.format, 2);
  EXPECT_EQ(r.app.service_name, "web");
  // web names no container_name, so it gets "vorlet-" plus the id. The helper worker likewise gets
  // "vorlet-web-worker" below.
  EXPECT_EQ(r.app.container_name, "vorlet-web");
  EXPECT_EQ(r.app.command, (std::vector<std::string>{"serve", "--port", "8080"}));
  EXPECT_EQ(r.app.depends_on, (std::vector<std::string>{"db"}));
  EXPECT_EQ(r.app.networks, (std::vector<std::string>{"own", "models"}));
  ASSERT_EQ(r.helpers.size(), 3u);
  // db first (nothing to wait for), then the app, then worker (it waits for the app); cache
  // waits for nothing and is placed after the app in the sort, but starts before it.
  EXPECT_EQ(r.helpers[0].service_name, "db");
  EXPECT_FALSE(r.helpers[0].after_app);
  EXPECT_EQ(r.helpers[0].container_name, "vorlet-web-db");
  EXPECT_EQ(r.helpers[1].service_name, "worker");
  EXPECT_TRUE(r.helpers[1].after_app);
  EXPECT_EQ(r.helpers[1].container_name, "vorlet-web-worker");
  EXPECT_EQ(r.helpers[2].service_name, "cache");
  EXPECT_FALSE(r.helpers[2].after_app);
  // db's first setting, POSTGRES_PASSWORD, refers only to the listed secret, so it is an EnvSecret
  // just as in format 1.
  EXPECT_EQ(r.helpers[0].environment.at(0).value, EnvValue(EnvSecret{"DB_PASSWORD"}));
  // A text with several references, allowed only in format 2, becomes EnvPieces. The literal runs
  // between references become literal pieces, and each ${...} becomes a reference, carrying its
  // default when one is written after ":-".
  const EnvValue database = EnvPieces{{
      EnvPiece::literal("postgres://app:"),
      EnvPiece::reference("DB_PASSWORD"),
      EnvPiece::literal("@db/app?tz="),
      EnvPiece::reference("TZ", "UTC"),
      EnvPiece::literal("&port="),
      EnvPiece::reference("VORLET_PORT"),
  }};
  EXPECT_EQ(r.app.environment.at(0).value, database);
  // Only DB_PASSWORD counts as a secret here: TZ has a default and VORLET_PORT is the port.
  EXPECT_EQ(kuvo::env_secret_names(database), (std::vector<std::string>{"DB_PASSWORD"}));
  // Each network keeps its key, its name and whether it is marked external.
  EXPECT_EQ(r.networks, (std::vector<kuvo::RecipeNetwork>{{"own", "vorlet-web", false},
                                                           {"models", "vorlet-ollama", true}}));
  // uses holds "ollama", the id of the other app whose network "vorlet-ollama" is joined as
  // external.
  EXPECT_EQ(r.uses, (std::vector<std::string>{"ollama"}));
  EXPECT_FALSE(r.starts_used);
  // The app's defaults come first, then the helpers' in start order; the first one wins.
  EXPECT_EQ(r.settings_text,
            "# Settings of Web. The Kuvo reads this file when it starts the app.\n"
            "VORLET_PORT=34001\nDB_PASSWORD=\nTZ=UTC\nLOCALE=en\n");
}

// cache is made to wait for worker, which waits for the app, so cache now starts after the app as
// well. after_app thus follows depends_on through a chain, not only through a direct wait.
TEST(Recipe, HelpersAfterTheAppFollowTheChain) {
  const std::string text = replaced(replaced(two, "  cache:\n    image: docker.io/library/redis:7.2\n",
                                             "  cache:\n    image: docker.io/library/redis:7.2\n"
                                             "    depends_on:\n      - worker\n"),
                                    "      - db\n    command:", "      - db\n    command:");
  auto read = kuvo::parse_recipe(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->helpers.size(), 3u);
  // cache stays last of the three helpers.
  EXPECT_EQ(read->helpers[2].service_name, "cache");
  EXPECT_TRUE(read->helpers[2].after_app);
}

// Each pair swaps one line of one for a value at the edge of its limit, and every result must be
// read. Leaving out container_name, restart or the top-level name also passes, since they are
// optional. "port: +8080" is accepted here, while "KEY: +24" is refused below, so a plus sign is
// treated differently for the port and for a secret's length.
TEST(Recipe, AcceptsTheEdgesOfEachLimit) {
  const std::vector<std::pair<std::string, std::string>> passing = {
      {"port: 34000", "port: 65535"},
      {"port: 34000", "port: +8080"},
      {"port: 34000", "port: 1024"},
      {"name: Demo", "name: " + std::string(40, 'n')},
      {"name: Demo", "name: " + [] {
         std::string s;
         // Forty characters of two bytes each, 80 bytes in all, pass the 40-character limit of
         // name: the limit counts characters, not bytes.
         for (int i = 0; i < 40; ++i) s += "\xc3\xa9";
         return s;
       }()},
      {"category: Testing", "category: " + std::string(30, 'c')},
      {"summary: A demo app.", "summary: " + std::string(160, 's')},
      {"ready: /health", "ready: /" + std::string(199, 'p')},
      {"ready: /health", "ready: /health\n  open: /start?x=1\n  disk-mb: 200000"},
      {"ready: /health", "ready: /health\n  disk-mb: +5"},
      {"ready: /health", "ready: /health\n  lesson: https://" + std::string(192, 'l')},
      {"KEY: 24", "KEY: 16"},
      {"KEY: 24", "KEY: 64"},
      {"image: docker.io/demo/demo:1.0", "image: demo@sha256:abc"},
      {"image: docker.io/demo/demo:1.0", "image: host:5000/demo/demo:1.0"},
      {"id: demo", "id: demo"},
      {"    container_name: vorlet-demo\n", ""},
      {"    restart: unless-stopped\n", ""},
      {"name: vorlet-demo\n", ""},
  };
  for (const auto& [from, to] : passing) {
    auto read = kuvo::parse_recipe(replaced(one, from, to));
    EXPECT_TRUE(read.has_value()) << to << " -> " << read.error();
  }
  // disk-mb and open are read back: the largest disk size, 200000, is kept as written, and open
  // replaces the default "/".
  auto read = kuvo::parse_recipe(replaced(one, "ready: /health", "ready: /health\n  disk-mb: 200000\n  open: /start"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->disk_mb, 200000u);
  EXPECT_EQ(read->open_path, "/start");
}

// One case: a recipe text and the sentence it must be refused with. An empty sentence means the
// text must be read without error.
struct Refusal {
  std::string text;
  std::string sentence;
};

std::vector<Refusal> refusals_of_format_one() {
  const std::string demo = "The service \"demo\"";
  // Ends a sentence that begins with the refused volume entry in quotes. The entry is shown as
  // written, with its control characters written out as escapes.
  const std::string volume_sentence =
      "\": an app keeps its data in a named volume, written \"<name>:/path/inside\" with the name "
      "declared under \"volumes\" at the end of the file. Folders of this computer are not handed "
      "to an app.";
  // Follows an entry whose volume is correct but whose path inside holds a control character or a
  // line separator.
  const std::string plain_path =
      "\": the path inside the container is plain text, without tabs, line breaks or other "
      "control characters.";
  // The same sentence, naming the expected prefix and an example, is given in several cases: a
  // name without the prefix, the prefix alone, a name with other characters, a missing name, an
  // extra key, or a volume given as plain text.
  const std::string fixed_name =
      "The volume \"data\" needs a fixed name that starts with \"vorlet-demo-\", for "
      "example:\n  data:\n    name: vorlet-demo-data";
  // Given when ports is missing or not a list, when it has two entries, binds another address or
  // fixes the outer port, or when the inside port is 0, 65536 or carries "/tcp".
  const std::string ports =
      "An app is reachable from this computer only. Write exactly one entry under \"ports\": "
      "\"127.0.0.1:${VORLET_PORT}:<the port inside the container>\".";
  // Ends the sentence for ready and open when the path does not start with "/" or holds a space or
  // an invisible character. ready also gets it when longer than 200 characters.
  const std::string path_sentence =
      "\" is a path on the app's own address, for example \"/\" or \"/health\".";
  // Given both for "vorlet-demo" and for "vorlet-" itself, which would otherwise pass the id's
  // rules of letters, digits and "-".
  const std::string prefixed_id =
      "x-kuvo: \"id\" cannot start with \"vorlet-\": the Kuvo puts that before every id to name "
      "the app's containers. Choose another id.";
  const auto invisible = [](const std::string& key, const std::string& shown) {
    return "x-kuvo: \"" + key + "\" holds " + shown +
           ", an invisible character that reorders or hides text. Write the " + key +
           " without it.";
  };
  // Some sentences come from the YAML reader itself and pass through unchanged. A network that is
  // declared and listed once is the only case here that must pass. An entry whose source is not a
  // declared volume gets volume_sentence even when it holds control characters. A secret written
  // with a default, ${KEY:-fallback}, does not count as using it. An invisible character in image
  // or fallback-image gives the "without spaces" sentence, not the invisible one.
  return {
      // The reader's own sentences pass unchanged.
      {one + "extra: [x]\n",
       "Line 31: a value that starts with \"[\" is not understood; put text in quotes."},
      {"- a\n", "The file needs settings below it, each on its own line."},
      {one + "extra: 1\n",
       "The file has \"extra\", which the Kuvo does not run. It runs: name, services, volumes, "
       "networks, x-kuvo, x-podman."},
      {"name: vorlet-demo\n",
       "The file has no \"x-kuvo\" block. It tells the Kuvo the app's name, its port and how to "
       "see that it is ready."},
      {replaced(one, "x-kuvo:\n  format: 1", "x-kuvo: yes\nx-other:\n  format: 1"),
       "The file has \"x-other\", which the Kuvo does not run. It runs: name, services, volumes, "
       "networks, x-kuvo, x-podman."},
      {"x-kuvo: yes\n", "x-kuvo needs settings below it, each on its own line."},
      {replaced(one, "  format: 1", "  version: 1"),
       "x-kuvo has \"version\", which the Kuvo does not run. It runs: format, id, name, category, "
       "summary, port, ready, open, fallback-image, secrets, lesson, disk-mb, starts-used."},
      {replaced(one, "  format: 1\n", ""), "x-kuvo has no \"format\"."},
      {replaced(one, "  format: 1", "  format:"), "x-kuvo: \"format\" needs a value on its line."},
      {replaced(one, "  format: 1", "  format:\n    - 1"),
       "x-kuvo: \"format\" needs a value on its line."},
      {replaced(one, "  format: 1", "  format: 3"),
       "x-kuvo: this Kuvo reads formats 1 and 2; the file says format 3."},
      {replaced(one, "id: demo", "id: Demo"),
       "x-kuvo: \"id\" is 2 to 32 small letters, digits and \"-\", starting with a letter."},
      {replaced(one, "id: demo", "id: d"),
       "x-kuvo: \"id\" is 2 to 32 small letters, digits and \"-\", starting with a letter."},
      {replaced(one, "id: demo", "id: " + std::string(33, 'd')),
       "x-kuvo: \"id\" is 2 to 32 small letters, digits and \"-\", starting with a letter."},
      {replaced(one, "  id: demo\n", ""), "x-kuvo has no \"id\"."},
      // Its containers would answer, on a network both join, to the names of the app
      // "demo"'s.
      {replaced(one, "id: demo", "id: vorlet-demo"), prefixed_id},
      {replaced(one, "id: demo", "id: vorlet-"), prefixed_id},
      {replaced(one, "port: 34000", "port: 1023"),
       "x-kuvo: \"port\" is the port on this computer, a number from 1024 to 65535."},
      {replaced(one, "port: 34000", "port: 65536"),
       "x-kuvo: \"port\" is the port on this computer, a number from 1024 to 65535."},
      {replaced(one, "port: 34000", "port: 8080a"),
       "x-kuvo: \"port\" is the port on this computer, a number from 1024 to 65535."},
      {replaced(one, "port: 34000", "port: -8080"),
       "x-kuvo: \"port\" is the port on this computer, a number from 1024 to 65535."},
      {replaced(one, "KEY: 24", "KEY: 15"),
       "x-kuvo: the secret KEY needs its length in bytes, 16 to 64."},
      {replaced(one, "KEY: 24", "KEY: 65"),
       "x-kuvo: the secret KEY needs its length in bytes, 16 to 64."},
      {replaced(one, "KEY: 24", "KEY: +24"),
       "x-kuvo: the secret KEY needs its length in bytes, 16 to 64."},
      {replaced(one, "    KEY: 24", "    VORLET_PORT: 24"),
       "x-kuvo: \"VORLET_PORT\" cannot be the name of a secret."},
      {replaced(one, "    KEY: 24", "    my-key: 24"),
       "x-kuvo: \"my-key\" cannot be the name of a secret."},
      {replaced(one, "  secrets:\n    KEY: 24", "  secrets: KEY"),
       "x-kuvo: \"secrets\" needs settings below it, each on its own line."},
      {replaced(one, "name: vorlet-demo\n", "name: demo\n"),
       "\"name\" is \"vorlet-demo\" for the app \"demo\", or left out."},
      {"x-kuvo:\n  format: 1\n  id: demo\n  port: 34000\n", "The file has no \"services\"."},
      {"services: none\nx-kuvo:\n  format: 1\n  id: demo\n  port: 34000\n",
       "\"services\" needs settings below it, each on its own line."},
      {replaced(one, "services:\n", "services:\n  other:\n    image: docker.io/x/y:1\n"),
       "An app of format 1 is one container: \"services\" has 2 entries. An app with helpers is "
       "format 2: write \"format: 2\" in x-kuvo."},
      {replaced(one, "volumes:\n  data:", "volumes: data\nv:\n  data:"),
       "The file has \"v\", which the Kuvo does not run. It runs: name, services, volumes, "
       "networks, x-kuvo, x-podman."},
      {replaced(one, "  demo:\n    image", "  demo: docker\n  x:\n    image"),
       "An app of format 1 is one container: \"services\" has 2 entries. An app with helpers is "
       "format 2: write \"format: 2\" in x-kuvo."},
      {replaced(one, "    restart: unless-stopped\n", "    command:\n      - run\n"),
       demo + " has \"command\", which belongs to format 2. Write \"format: 2\" in x-kuvo."},
      {replaced(one, "    restart: unless-stopped\n", "    build: .\n    depends_on: x\n"),
       demo + " has \"depends_on\", which belongs to format 2. Write \"format: 2\" in x-kuvo."},
      {replaced(one, "    restart: unless-stopped\n", "    build: .\n"),
       demo + " has \"build\", which the Kuvo does not run. It runs: image, container_name, "
              "restart, environment, ports, volumes, networks."},
      {replaced(one, "    image: docker.io/demo/demo:1.0\n", ""), demo + " has no \"image\"."},
      {replaced(one, "image: docker.io/demo/demo:1.0", "image: docker.io/demo/demo"),
       "\"image\" names no fixed version. Write the version after a colon, for example "
       "\"docker.io/demo/demo:1.2.3\"; \"latest\" changes under an app and is not taken."},
      {replaced(one, "image: docker.io/demo/demo:1.0", "image: \"demo demo:1\""),
       "\"image\" is the image's address, without spaces."},
      {replaced(one, "container_name: vorlet-demo", "container_name: demo"),
       "\"container_name\" is \"vorlet-demo\" for the app \"demo\", or left out."},
      {replaced(one, "restart: unless-stopped", "restart: always"),
       "\"restart\" is \"unless-stopped\" or left out: the Kuvo brings apps back itself."},
      {replaced(one, "      - data:/data", "      - /home/me:/data"), "\"/home/me:/data" + volume_sentence},
      {replaced(one, "      - data:/data", "      - data"), "\"data" + volume_sentence},
      {replaced(one, "      - data:/data", "      - \"data:\""), "\"data:" + volume_sentence},
      {replaced(one, "      - data:/data", "      - :/data"), "\":/data" + volume_sentence},
      {replaced(one, "      - data:/data", "      - data:relative"),
       "\"data:relative" + volume_sentence},
      {replaced(one, "      - data:/data", "      - data:/a/../etc"),
       "\"data:/a/../etc" + volume_sentence},
      {replaced(one, "      - data:/data", "      - data:/data:ro"),
       "\"data:/data:ro" + volume_sentence},
      {replaced(one, "      - data:/data", "      - other:/data"), "\"other:/data" + volume_sentence},
      // A path inside with control characters could redraw what check shows; the mount is
      // shown with them written out.
      {replaced(one, "      - data:/data", "      - \"data:/da\\tta\""),
       "\"data:/da\\x09ta" + plain_path},
      {replaced(one, "      - data:/data",
                "      - \"data:/data\x1b[1A\x1b[2K  Image    docker.io/library/nginx\""),
       "\"data:/data\\x1b[1A\\x1b[2K  Image    docker.io/library/nginx" + plain_path},
      {replaced(one, "      - data:/data", "      - \"data:/data\xc2\x9b" "2J\""),
       "\"data:/data\\x9b" "2J" + plain_path},
      {replaced(one, "      - data:/data", "      - \"./x\x1b[2J:/data\""),
       "\"./x\\x1b[2J:/data" + volume_sentence},
      {replaced(one, "    volumes:\n      - data:/data", "    volumes: data:/data"),
       demo + ": \"volumes\" is a list, one entry per line after \"- \"."},
      {replaced(one, "      - data:/data", "      -\n        a: b"),
       demo + ": every entry of \"volumes\" is one text."},
      {replaced(one, "name: vorlet-demo-data", "name: demo-data"), fixed_name},
      {replaced(one, "name: vorlet-demo-data", "name: vorlet-demo-"), fixed_name},
      {replaced(one, "name: vorlet-demo-data", "name: \"vorlet-demo-a:/etc\""), fixed_name},
      {replaced(one, "    name: vorlet-demo-data", "    driver: local"), fixed_name},
      {replaced(one, "    name: vorlet-demo-data", "    name: vorlet-demo-data\n    driver: local"),
       fixed_name},
      {replaced(one, "  data:\n    name: vorlet-demo-data", "  data: vorlet-demo-data"), fixed_name},
      {replaced(one, "      - data:/data", "      - data:/data\n      - data:/data/"),
       "Two volumes are mounted at /data/."},
      {replaced(one, "    environment:\n      PLAIN", "    environment:\n      my-var: x\n      PLAIN"),
       "\"my-var\" cannot be the name of an environment setting."},
      {replaced(one, "      PLAIN: text", "      PLAIN:\n        - text"),
       "PLAIN needs its value on its line."},
      {replaced(one, "      PLAIN: text", "      PLAIN: ${OTHER}"),
       "PLAIN refers to OTHER, which has no value. Give it one the user may change, as "
       "${OTHER:-value}, or let the Kuvo make a secret: list OTHER under \"secrets\" in x-kuvo."},
      {replaced(one, "      PLAIN: text", "      PLAIN: \"${A:-a}-${B:-b}\""),
       "PLAIN: a value is a fixed text, a text around ${VORLET_PORT}, or one ${NAME} alone. A "
       "text with other names in it needs format 2."},
      {replaced(one, "      PLAIN: text", "      PLAIN: \"${VORLET_PORT}${VORLET_PORT}\""),
       "PLAIN: a value is a fixed text, a text around ${VORLET_PORT}, or one ${NAME} alone. A "
       "text with other names in it needs format 2."},
      {replaced(one, "      PLAIN: text", "      PLAIN: cost $5"),
       "\"PLAIN\": a name is referred to as ${NAME}; a plain dollar sign is written \"$$\"."},
      {replaced(one, "      PLAIN: text", "      PLAIN: \"${A:-x\\ny}\""),
       "\"PLAIN\": the default of A is one line of text."},
      {replaced(one, one.substr(one.find("    environment:"), one.find("    volumes:") - one.find("    environment:")),
                "    environment:\n      - KEY=${KEY}\n"),
       "\"environment\" needs settings below it, each on its own line."},
      {replaced(one, "ready: /health", "ready: /health\n  fallback-image: \"mirror/demo:1&platform=x\""),
       "\"fallback-image\" is the image's address, without \"&\", \"?\", \"#\", \"%\" or \"=\", for "
       "example \"docker.io/library/postgres:16.4\"."},
      {replaced(one, "ready: /health", "ready: /health\n  fallback-image: mirror/demo:latest"),
       "\"fallback-image\" names no fixed version. Write the version after a colon, for example "
       "\"mirror/demo:1.2.3\"; \"latest\" changes under an app and is not taken."},
      {replaced(one, "      - \"127.0.0.1:${VORLET_PORT}:8080\"",
                "      - \"127.0.0.1:${VORLET_PORT}:8080\"\n      - \"127.0.0.1:${VORLET_PORT}:8081\""),
       ports},
      {replaced(one, "127.0.0.1:${VORLET_PORT}:8080", "0.0.0.0:${VORLET_PORT}:8080"), ports},
      {replaced(one, "127.0.0.1:${VORLET_PORT}:8080", "127.0.0.1:34000:8080"), ports},
      {replaced(one, "127.0.0.1:${VORLET_PORT}:8080", "127.0.0.1:${VORLET_PORT}:65536"), ports},
      {replaced(one, "127.0.0.1:${VORLET_PORT}:8080", "127.0.0.1:${VORLET_PORT}:0"), ports},
      {replaced(one, "127.0.0.1:${VORLET_PORT}:8080", "127.0.0.1:${VORLET_PORT}:80/tcp"), ports},
      {replaced(one, "    ports:\n      - \"127.0.0.1:${VORLET_PORT}:8080\"\n", ""), ports},
      {replaced(one, "    ports:\n      - \"127.0.0.1:${VORLET_PORT}:8080\"",
                "    ports: \"127.0.0.1:${VORLET_PORT}:8080\""),
       ports},
      {replaced(one, "      - \"127.0.0.1:${VORLET_PORT}:8080\"", "      -\n        a: b"), ports},
      {replaced(one, "      - \"127.0.0.1:${VORLET_PORT}:8080\"", "      -"), ports},
      {replaced(one, "    name: vorlet-demo-data", "    name: vorlet-demo-data\n  extra:\n    name: vorlet-demo-extra"),
       "The volume \"extra\" is declared but the service does not use it."},
      {replaced(one, "    volumes:\n      - data:/data\n", ""),
       "The volume \"data\" is declared but the service does not use it."},
      {one + "networks:\n  own:\n    name: vorlet-demo\n",
       "The network \"own\" is declared; the service lists it once under its own \"networks\", "
       "or it goes."},
      {replaced(one, "      - data:/data", "      - data:/data\n    networks:\n      - own") +
           "networks:\n  own:\n    name: vorlet-demo\n",
       ""},
      {replaced(one, "  format: 1", "  format: 1\n  starts-used: false"),
       "x-kuvo: \"starts-used\" is for an app that joins the network of another app."},
      {replaced(one, "      KEY: \"${KEY}\"\n", ""),
       "x-kuvo lists the secret KEY, but no line under \"environment\" uses it as ${KEY}."},
      {replaced(one, "      KEY: \"${KEY}\"", "      KEY: \"${KEY:-fallback}\""),
       "x-kuvo lists the secret KEY, but no line under \"environment\" uses it as ${KEY}."},
      {replaced(one, "  name: Demo\n", ""), "x-kuvo has no \"name\"."},
      {replaced(one, "name: Demo", "name: " + std::string(41, 'n')),
       "x-kuvo: \"name\" is longer than 40 characters."},
      {replaced(one, "name: Demo", "name: \"De\\tmo\""), "x-kuvo: \"name\" is one line of plain text."},
      {replaced(one, "name: Demo", "name: \"De\xc2\x85mo\""),
       "x-kuvo: \"name\" is one line of plain text."},
      // Texts that the tray, the page and the terminal show: none of them may hold a
      // character that is not seen but turns the text around or hides in it.
      {replaced(one, "name: Demo", "name: \"\xe2\x80\xae" "omeD\""), invisible("name", "\\u202e")},
      {replaced(one, "name: Demo", "name: De\xe2\x80\x8b" "mo"), invisible("name", "\\u200b")},
      {replaced(one, "name: Demo", "name: Demo\xe2\x81\xa6"), invisible("name", "\\u2066")},
      {replaced(one, "name: Demo", "name: \xef\xbb\xbf" "Demo"), invisible("name", "\\ufeff")},
      {replaced(one, "category: Testing", "category: Test\xe2\x80\x8fing"),
       invisible("category", "\\u200f")},
      {replaced(one, "summary: A demo app.", "summary: A demo \xe2\x80\xaa" "app.\xe2\x80\xac"),
       invisible("summary", "\\u202a")},
      {replaced(one, "summary: A demo app.", "summary: A demo\xe2\x81\xa0 app."),
       invisible("summary", "\\u2060")},
      {replaced(one, "image: docker.io/demo/demo:1.0", "image: docker.io/demo/demo:1.0\xe2\x80\x8b"),
       "\"image\" is the image's address, without spaces."},
      {replaced(one, "ready: /health", "ready: /health\n  fallback-image: mirror/\xe2\x80\xae" "omed:1"),
       "\"fallback-image\" is the image's address, without spaces."},
      {replaced(one, "ready: /health", "ready: /he\xe2\x80\x8d" "alth"), "x-kuvo: \"ready" + path_sentence},
      {replaced(one, "ready: /health", "ready: /health\n  open: /\xe2\x81\xa7" "start"),
       "x-kuvo: \"open" + path_sentence},
      {replaced(one, "ready: /health", "ready: /health\n  lesson: https://example.org/\xe2\x80\xae"),
       "x-kuvo: \"lesson\" is a web address that starts with https://."},
      {replaced(one, "      - data:/data", "      - \"data:/da\xe2\x80\xae" "ta\""), "\"data:/da\\u202e" "ta" + plain_path},
      {replaced(one, "category: Testing", "category: " + std::string(31, 'c')),
       "x-kuvo: \"category\" is longer than 30 characters."},
      {replaced(one, "  category: Testing\n", ""), "x-kuvo has no \"category\"."},
      {replaced(one, "summary: A demo app.", "summary: " + std::string(161, 's')),
       "x-kuvo: \"summary\" is longer than 160 characters."},
      {replaced(one, "  ready: /health\n", ""), "x-kuvo has no \"ready\"."},
      {replaced(one, "ready: /health", "ready: health"), "x-kuvo: \"ready" + path_sentence},
      {replaced(one, "ready: /health", "ready: \"/a b\""), "x-kuvo: \"ready" + path_sentence},
      {replaced(one, "ready: /health", "ready: /" + std::string(200, 'p')),
       "x-kuvo: \"ready" + path_sentence},
      {replaced(one, "ready: /health", "ready: /health\n  open: start"),
       "x-kuvo: \"open" + path_sentence},
      {replaced(one, "ready: /health", "ready: /health\n  lesson: http://example.org/"),
       "x-kuvo: \"lesson\" is a web address that starts with https://."},
      {replaced(one, "ready: /health", "ready: /health\n  lesson: \"https://a b\""),
       "x-kuvo: \"lesson\" is a web address that starts with https://."},
      {replaced(one, "ready: /health", "ready: /health\n  lesson: https://" + std::string(193, 'l')),
       "x-kuvo: \"lesson\" is a web address that starts with https://."},
      {replaced(one, "ready: /health", "ready: /health\n  disk-mb: 0"),
       "x-kuvo: \"disk-mb\" is what the app takes on disk once downloaded, in MB, for example "
       "1200."},
      {replaced(one, "ready: /health", "ready: /health\n  disk-mb: 200001"),
       "x-kuvo: \"disk-mb\" is what the app takes on disk once downloaded, in MB, for example "
       "1200."},
      {replaced(one, "ready: /health", "ready: /health\n  disk-mb: 1.2"),
       "x-kuvo: \"disk-mb\" is what the app takes on disk once downloaded, in MB, for example "
       "1200."},
  };
}

// Texts of one line with a character that ends a line: not only the control characters
// but the line and paragraph separators, which the tray's menu shows as a line break (a
// forged second line under the app's name); and a default, which becomes one line of the
// settings file, with any of them.
std::vector<Refusal> refusals_of_line_breaks() {
  // Follows the quoted key when name, category or summary holds a line or paragraph separator.
  // Such a text is refused as not being one line, not with the invisible-character sentence.
  const std::string plain = " is one line of plain text.";
  // A setting's default becomes one line of the settings file, so any character that ends a line
  // is refused in it.
  const std::string one_line_default = "\"PLAIN\": the default of A is one line of text.";
  // A command word holding a line separator is refused like any other word that is not fixed text.
  const std::string fixed_command =
      "The service \"web\": \"command\" is fixed text, one word per line. A value the user may change "
      "reaches the program under \"environment\".";
  return {
      {replaced(one, "name: Demo", "name: \"Demo\xe2\x80\xa8" "Gitea  -  running\""), "x-kuvo: \"name\"" + plain},
      {replaced(one, "name: Demo", "name: \"Demo\xe2\x80\xa9" "x\""), "x-kuvo: \"name\"" + plain},
      {replaced(one, "category: Testing", "category: \"Test\xe2\x80\xa8" "ing\""), "x-kuvo: \"category\"" + plain},
      {replaced(one, "summary: A demo app.", "summary: \"A demo\xe2\x80\xa9" "app.\""), "x-kuvo: \"summary\"" + plain},
      {replaced(one, "      - data:/data", "      - \"data:/da\xe2\x80\xa8" "ta\""),
       "\"data:/da\\u2028ta\": the path inside the container is plain text, without tabs, line breaks or other "
       "control characters."},
      {replaced(two, "      - serve", "      - \"a\xe2\x80\xa8" "b\""), fixed_command},
      // Vertical tab, form feed, next line and the two separators; a tab ends no line.
      {replaced(one, "      PLAIN: text", "      PLAIN: \"${A:-x\x0by}\""), one_line_default},
      {replaced(one, "      PLAIN: text", "      PLAIN: \"${A:-x\x0cy}\""), one_line_default},
      {replaced(one, "      PLAIN: text", "      PLAIN: \"${A:-x\xc2\x85y}\""), one_line_default},
      {replaced(one, "      PLAIN: text", "      PLAIN: \"${A:-x\xe2\x80\xa8y}\""), one_line_default},
      {replaced(one, "      PLAIN: text", "      PLAIN: \"${A:-x\xe2\x80\xa9y}\""), one_line_default},
      {replaced(one, "      PLAIN: text", "      PLAIN: \"${A:-x\ty}\""), ""},
  };
}

// Cases built from two, covering the rules of helpers, networks, depends_on and commands, and
// which problem is found first.
std::vector<Refusal> refusals_of_format_two() {
  const std::string web = "The service \"web\"";
  // Builds the sentence for a network that the app lists but the file does not declare; key is
  // shown with its control characters written out.
  const auto undeclared_network = [](const std::string& key) {
    return "The service lists the network \"" + key +
           "\", which is not declared. Declare it under \"networks\" at the end of the file: with "
           "\"name: vorlet-web\" for this app's own network, or with \"name: vorlet-<id>\" and "
           "\"external: true\" for the network of another app.";
  };
  // On Ollama's network its alias "vorlet-ollama" would answer beside Ollama itself.
  const std::string posing = R"(services:
  side:
    image: docker.io/library/redis:7.2
  vorlet-ollama:
    image: ghcr.io/example/web:2.0
    ports:
      - "127.0.0.1:${VORLET_PORT}:8080"
    networks:
      - models
networks:
  models:
    name: vorlet-ollama
    external: true
x-kuvo:
  format: 2
  id: vorlet-ollama
  name: Chat helper
  category: Testing
  summary: Reaches the app "ollama".
  port: 34002
  ready: /
)";
  // Adds five helpers, h0 to h4, at the top of services. With the four services of two, that makes
  // 9, one more than the 8 containers an app may have.
  std::string nine = two;
  for (int i = 0; i < 5; ++i) {
    nine = replaced(nine, "services:\n",
                    "services:\n  h" + std::to_string(i) + ":\n    image: docker.io/x/y:1\n");
  }
  // A service may not depend on itself or on a name that is not in the file, and a circle through
  // depends_on is refused. An external network's name must be "vorlet-" followed by an id that
  // could exist: not web's own, not empty, and not one that itself starts with "vorlet-". Helper
  // names are 1 to 20 small letters, digits and "-". The posing recipe is refused for its id
  // before its service name is looked at.
  return {
      {nine, "\"services\" has 9 entries. An app is at most 8 containers."},
      {posing,
       "x-kuvo: \"id\" cannot start with \"vorlet-\": the Kuvo puts that before every id to name "
       "the app's containers. Choose another id."},
      {replaced(two, "    ports:\n      - \"127.0.0.1:${VORLET_PORT}:8080\"\n", ""),
       "One service is the app itself: the one with the entry under \"ports\". No service has "
       "one."},
      {replaced(two, "  cache:\n    image: docker.io/library/redis:7.2\n",
                "  cache:\n    image: docker.io/library/redis:7.2\n    ports:\n      - x\n"),
       "Only the app itself has \"ports\"; here 2 services have. A helper is reached by the app, "
       "not from this computer."},
      {replaced(replaced(replaced(two, "  web:\n    image", "  site:\n    image"), "      - web\n", "      - site\n"), "id: web", "id: web"),
       "The service with the port is the app itself: name it \"web\" (it is named \"site\"). Its "
       "helpers find it under that name."},
      {replaced(two, "volumes:\n  db:", "volumes: db\nx:\n  db:"),
       "The file has \"x\", which the Kuvo does not run. It runs: name, services, volumes, "
       "networks, x-kuvo, x-podman."},
      {replaced(two, "  cache:\n", "  Cache:\n"),
       "The helper \"Cache\" needs a name of 1 to 20 small letters, digits and \"-\", starting "
       "with a letter."},
      {replaced(two, "  cache:\n", "  " + std::string(21, 'c') + ":\n"),
       "The helper \"" + std::string(21, 'c') +
           "\" needs a name of 1 to 20 small letters, digits and \"-\", starting with a letter."},
      {replaced(two, "  cache:\n    image: docker.io/library/redis:7.2\n", "  cache: redis\n"),
       "The service \"cache\" needs settings below it, each on its own line."},
      {replaced(two, "  cache:\n    image: docker.io/library/redis:7.2\n",
                "  cache:\n    image: docker.io/library/redis:7.2\n    build: .\n"),
       "The service \"cache\" has \"build\", which the Kuvo does not run. It runs: image, "
       "container_name, restart, command, depends_on, environment, ports, volumes, networks."},
      {replaced(two, "container_name: vorlet-web-db", "container_name: db"),
       "The service \"db\": \"container_name\" is \"vorlet-web-db\" for this helper of the app "
       "\"web\", or left out."},
      {replaced(two, "      - serve", "      - \"$HOME\""),
       web + ": \"command\" is fixed text, one word per line. A value the user may change "
             "reaches the program under \"environment\"."},
      {replaced(two, "      - serve", "      - \"a\\tb\""),
       web + ": \"command\" is fixed text, one word per line. A value the user may change "
             "reaches the program under \"environment\"."},
      {replaced(two, "    command:\n      - serve\n      - --port\n      - \"8080\"",
                "    command: serve"),
       web + ": \"command\" is a list, one entry per line after \"- \"."},
      {replaced(two, "    depends_on:\n      - web", "    depends_on: web"),
       "The service \"worker\": \"depends_on\" is a list, one entry per line after \"- \"."},
      {replaced(two, "  own:\n    name: vorlet-web", "  own:\n    name: vorlet-web\n  spare:\n    name: vorlet-web-db\n    external: true"),
       "The network \"spare\" is declared; the service lists it once under its own "
       "\"networks\", or it goes."},
      {replaced(two, "    name: vorlet-web-files", "    name: vorlet-web-files\n  extra:\n    name: vorlet-web-extra"),
       "The volume \"extra\" is declared but no service uses it."},
      {replaced(two, "  cache:\n    image: docker.io/library/redis:7.2\n",
                "  cache:\n    image: docker.io/library/redis:7.2\n    networks:\n      - own\n"),
       "The service \"cache\" lists \"networks\". Only the app itself joins networks; an app and "
       "its helpers find each other under their service names without one."},
      {replaced(two, "networks:\n  own:", "networks: own\nn:\n  own:"),
       "The file has \"n\", which the Kuvo does not run. It runs: name, services, volumes, "
       "networks, x-kuvo, x-podman."},
      {replaced(two, "      - models\n", "      - models\n      - other\n"),
       undeclared_network("other")},
      {replaced(two, "    networks:\n      - own\n      - models", "    networks: own"),
       web + ": \"networks\" is a list, one entry per line after \"- \"."},
      {replaced(two, "    external: true", "    external: yes"),
       "The network \"models\": \"external\" is \"true\" or left out."},
      {replaced(two, "    external: true", "    external: false"),
       "The network \"models\": \"external\" is \"true\" or left out."},
      {replaced(two, "    name: vorlet-ollama", "    name: ollama"),
       "The network \"models\" is marked \"external\", so it is the network of another app: its "
       "name is \"vorlet-<that app's id>\"."},
      {replaced(two, "    name: vorlet-ollama", "    name: vorlet-"),
       "The network \"models\" is marked \"external\", so it is the network of another app: its "
       "name is \"vorlet-<that app's id>\"."},
      {replaced(two, "    name: vorlet-ollama", "    name: vorlet-web"),
       "The network \"models\" is marked \"external\", so it is the network of another app: its "
       "name is \"vorlet-<that app's id>\"."},
      {replaced(two, "    name: vorlet-ollama\n", ""),
       "The network \"models\" is marked \"external\", so it is the network of another app: its "
       "name is \"vorlet-<that app's id>\"."},
      // No app can have the id "vorlet-ollama", so there is no such network to join.
      {replaced(two, "    name: vorlet-ollama", "    name: vorlet-vorlet-ollama"),
       "The network \"models\" is marked \"external\", so it is the network of another app: its "
       "name is \"vorlet-<that app's id>\"."},
      {replaced(two, "    name: vorlet-web\n", "    name: web\n"),
       "The network \"own\" is this app's own network, so its name is \"vorlet-web\". The network "
       "of another app is marked \"external: true\"."},
      {replaced(two, "  own:\n    name: vorlet-web\n", "  own:\n    name: vorlet-web\n    driver: bridge\n"),
       "The network \"own\" has \"driver\", which the Kuvo does not run. It runs: name, "
       "external."},
      {replaced(two, "  own:\n    name: vorlet-web\n", "  own: vorlet-web\n"),
       "The network \"own\" needs settings below it, each on its own line."},
      {replaced(two, "      - models\n", "      - models\n      - models\n"),
       "The network \"models\" is declared; the service lists it once under its own "
       "\"networks\", or it goes."},
      {replaced(replaced(two, "      - models\n", "      - models\n      - more\n"),
                "    external: true\n", "    external: true\n  more:\n    name: vorlet-ollama\n    external: true\n"),
       "Two networks are named \"vorlet-ollama\"."},
      {replaced(two, "starts-used: false", "starts-used: maybe"),
       "x-kuvo: \"starts-used\" is \"true\" or \"false\"."},
      {replaced(two, "      - web\n", "      - nope\n"),
       "The service \"worker\": \"depends_on\" lists \"nope\", which is not another service of "
       "this file."},
      {replaced(two, "      - web\n", "      - worker\n"),
       "The service \"worker\": \"depends_on\" lists \"worker\", which is not another service of "
       "this file."},
      // Texts of the recipe in a sentence show their control characters written out.
      {replaced(two, "      - web\n", "      - \"w\x1b[2Jeb\"\n"),
       "The service \"worker\": \"depends_on\" lists \"w\\x1b[2Jeb\", which is not another "
       "service of this file."},
      {replaced(two, "      - models\n", "      - models\n      - \"o\\nther\"\n"),
       undeclared_network("o\\x0ather")},
      {replaced(two, "LOCALE_TOO: \"${LOCALE:-en}\"", "LOCALE_TOO: \"${LOC\x1b[2JALE:-en}\""),
       "\"LOCALE_TOO\": \"LOC\\x1b[2JALE\" is not a name that can be referred to."},
      {replaced(two, "      LOCALE: \"${LOCALE:-C}\"\n",
                "      LOCALE: \"${LOCALE:-C}\"\n    depends_on:\n      - worker\n"),
       "The services depend on each other in a circle under \"depends_on\"."},
      // A secret without use is found only after every network problem.
      {replaced(replaced(two, "      POSTGRES_PASSWORD: \"${DB_PASSWORD}\"\n", ""),
                "DATABASE: \"postgres://app:${DB_PASSWORD}@", "DATABASE: \"postgres://app:@"),
       "x-kuvo lists the secret DB_PASSWORD, but no line under \"environment\" uses it as "
       "${DB_PASSWORD}."},
      {replaced(replaced(replaced(two, "      POSTGRES_PASSWORD: \"${DB_PASSWORD}\"\n", ""),
                         "DATABASE: \"postgres://app:${DB_PASSWORD}@", "DATABASE: \"postgres://app:@"),
                "    external: true", "    external: yes"),
       "The network \"models\": \"external\" is \"true\" or left out."},
  };
}

// Runs every table. A case with an empty sentence must be read; any other must be refused with
// exactly its sentence.
TEST(Recipe, RefusesWithTheFirstProblem) {
  for (const auto& cases : {refusals_of_format_one(), refusals_of_format_two(), refusals_of_line_breaks()}) {
    for (const auto& c : cases) {
      auto read = kuvo::parse_recipe(c.text);
      if (c.sentence.empty()) {
        EXPECT_TRUE(read.has_value()) << c.text << "\n-> " << read.error();
        continue;
      }
      // ASSERT ends the test at the first text that is read without error, so error() is never
      // read from a recipe.
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error(), c.sentence) << c.text;
    }
  }
}

// A value with a secret reaches the app through the environment of Podman or Docker,
// under the setting's name: a name that the runtime program or the system reads itself is
// refused for it, in every form that carries a secret; fixed values stay allowed.
TEST(Recipe, SecretsStayOutOfTheRuntimesOwnVariables) {
  // Builds the sentence for a setting that carries a secret under a name that Podman, Docker or
  // the system reads itself.
  const auto refusal = [](const std::string& name) {
    return "\"" + name +
           "\" cannot hold a secret: such a value passes through the environment of Podman or "
           "Docker itself on its way to the app, and there " +
           name +
           " would change what that program or the system does. Give the setting another name, "
           "or a value without a secret.";
  };
  // Each name replaces KEY as the setting that holds ${KEY}. Lowercase https_proxy and mixed-case
  // No_Proxy are refused just like the capital forms.
  for (const std::string name :
       {"PATH", "HOME", "TMPDIR", "LD_PRELOAD", "DYLD_INSERT_LIBRARIES", "DOCKER_HOST",
        "CONTAINER_HOST", "CONTAINERS_CONF", "PODMAN_CONNECTIONS_CONF", "REGISTRY_AUTH_FILE",
        "SSL_CERT_FILE", "HTTPS_PROXY", "https_proxy", "No_Proxy", "ALL_PROXY", "XDG_RUNTIME_DIR",
        "GLIBC_TUNABLES"}) {
    auto read = kuvo::parse_recipe(replaced(one, "      KEY: \"${KEY}\"", "      " + name + ": \"${KEY}\""));
    ASSERT_FALSE(read.has_value()) << name;
    EXPECT_EQ(read.error(), refusal(name));
  }
  // Two more ways a secret reaches a refused name: through a setting named like the secret, and
  // inside a longer text in a helper.
  const std::vector<std::pair<std::string, std::string>> other_forms = {
      // A setting of the user named like a secret reads the secret's value.
      {replaced(one, "      KEY: \"${KEY}\"", "      KEY: \"${KEY}\"\n      HTTP_PROXY: \"${KEY:-x}\""),
       "HTTP_PROXY"},
      // A secret within a text, in a helper.
      {replaced(two, "      POSTGRES_PASSWORD: \"${DB_PASSWORD}\"",
                "      POSTGRES_PASSWORD: \"${DB_PASSWORD}\"\n      DOCKER_HOST: \"tcp://h:2375/${DB_PASSWORD}\""),
       "DOCKER_HOST"},
  };
  for (const auto& [text, name] : other_forms) {
    auto read = kuvo::parse_recipe(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), refusal(name));
  }
  // Each line replaces PLAIN and must pass. Allowed are a runtime name with a fixed value, a
  // setting or the port, and a secret under a name that only contains a refused name or starts
  // with one.
  const std::vector<std::string> allowed = {
      "      PATH: /usr/local/bin:/usr/bin",
      "      HTTPS_PROXY: \"${PROXY:-}\"",
      "      LD_LIBRARY_PATH: \"/opt/lib:${VORLET_PORT}\"",
      "      PATHS: \"${KEY}\"",
      "      MY_HOME: \"${KEY}\"",
      "      DOCKERFILE: \"${KEY}\"",
      "      HTTP_PROXY_USER: \"${KEY}\"",
      "      PROXY: \"${KEY}\"",
  };
  for (const std::string& line : allowed) {
    // KEY keeps its own line, so the secret is still used and only the new line is tested.
    auto read = kuvo::parse_recipe(replaced(one, "      PLAIN: text", line));
    EXPECT_TRUE(read.has_value()) << line << "\n-> " << read.error();
  }
}

// A text with neither x-kuvo nor services gets the x-kuvo sentence, because x-kuvo is checked
// first.
TEST(Recipe, MissingXKuvoIsFoundBeforeMissingServices) {
  auto read = kuvo::parse_recipe("name: vorlet-x\n");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(),
            "The file has no \"x-kuvo\" block. It tells the Kuvo the app's name, its port and how "
            "to see that it is ready.");
}

// The number of services is checked before any entry is read, so the entry that is not a mapping
// is never reported.
TEST(Recipe, FormatOneWithTwoServicesFailsBeforeAnyServiceIsLookedAt) {
  const std::string text =
      replaced(one, "services:\n", "services:\n  broken: not a mapping\n");
  auto read = kuvo::parse_recipe(text);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(),
            "An app of format 1 is one container: \"services\" has 2 entries. An app with helpers "
            "is format 2: write \"format: 2\" in x-kuvo.");
}

TEST(Recipe, XPodmanIsAcceptedAndIgnored) {
  // x-podman is one of the accepted top-level keys, and the in_pod under it raises no sentence
  // about unknown keys.
  auto read = kuvo::parse_recipe(one + "x-podman:\n  in_pod: false\n");
  ASSERT_TRUE(read.has_value()) << read.error();
}

TEST(Recipe, OversizedTextIsRefusedBeforeReading) {
  // 70,000 characters of comment push the text over 65,536 bytes. Size is refused before any line
  // is read, so what the comment holds never matters.
  std::string text = one + "#" + std::string(70000, 'x') + "\n";
  auto read = kuvo::parse_recipe(text);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "The text is longer than 65,536 bytes.");
}

// -------------------------------------------------------------------------------------
// Environment values

TEST(EnvValues, SplitsIntoPieces) {
  using Pieces = std::vector<EnvPiece>;
  // Each value paired with the pieces it splits into. "$$" is one dollar sign. A default runs from
  // the first ":-" to the first "}", so ":-" and "{" may occur inside it. ":?" with its message
  // gives a reference without a default. The empty value gives no pieces at all.
  const std::vector<std::pair<std::string, Pieces>> cases = {
      {"", {}},
      {"plain", {EnvPiece::literal("plain")}},
      {"a$$b", {EnvPiece::literal("a$b")}},
      {"$$", {EnvPiece::literal("$")}},
      {"${A}", {EnvPiece::reference("A")}},
      {"${A:-}", {EnvPiece::reference("A", "")}},
      {"${A:-x:-y}", {EnvPiece::reference("A", "x:-y")}},
      {"${A:-{x}", {EnvPiece::reference("A", "{x")}},
      {"${A:?must be set}", {EnvPiece::reference("A")}},
      {"${_a1}", {EnvPiece::reference("_a1")}},
      {"x${A}y${B:-b}$$",
       {EnvPiece::literal("x"), EnvPiece::reference("A"), EnvPiece::literal("y"),
        EnvPiece::reference("B", "b"), EnvPiece::literal("$")}},
      {"http://localhost:${VORLET_PORT}/",
       {EnvPiece::literal("http://localhost:"), EnvPiece::reference("VORLET_PORT"),
        EnvPiece::literal("/")}},
  };
  for (const auto& [value, expected] : cases) {
    // X is the setting's name; it is used only in sentences.
    auto pieces = kuvo::parse_env_value(value, "X");
    ASSERT_TRUE(pieces.has_value()) << value << " -> " << pieces.error();
    EXPECT_EQ(*pieces, expected) << value;
  }
}

TEST(EnvValues, RefusesBadReferences) {
  const std::string dollar =
      "\"X\": a name is referred to as ${NAME}; a plain dollar sign is written \"$$\".";
  // A dollar sign not followed by "{" and a valid name, or a "${" that is never closed, gets the
  // dollar sentence. In "${A:?x:-y}" the split at ":-" happens first, leaving "A:?x" as the name,
  // which is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$5", dollar},
      {"a$", dollar},
      {"${A", dollar},
      {"$A", dollar},
      {"${1A}", "\"X\": \"1A\" is not a name that can be referred to."},
      {"${}", "\"X\": \"\" is not a name that can be referred to."},
      {"${A-B}", "\"X\": \"A-B\" is not a name that can be referred to."},
      {"${ A}", "\"X\": \" A\" is not a name that can be referred to."},
      {"${A:?x:-y}", "\"X\": \"A:?x\" is not a name that can be referred to."},
  };
  for (const auto& [value, sentence] : cases) {
    auto pieces = kuvo::parse_env_value(value, "X");
    ASSERT_FALSE(pieces.has_value()) << value;
    EXPECT_EQ(pieces.error(), sentence) << value;
  }
}

TEST(EnvValues, NamesAndMessages) {
  // A name starts with a letter or an underscore and goes on with letters, digits and underscores;
  // "É" being refused shows that letters are ASCII only.
  for (std::string_view good : {"A", "_", "a_1", "VORLET_PORT", "_9"}) {
    EXPECT_TRUE(kuvo::check_env_name(good)) << good;
  }
  for (std::string_view bad : {"", "1A", "A-B", "A.B", "A B", "É"}) {
    EXPECT_FALSE(kuvo::check_env_name(bad)) << bad;
  }
  EXPECT_EQ(kuvo::missing_value_message("URL", "HOST"),
            "URL refers to HOST, which has no value. Give it one the user may change, as "
            "${HOST:-value}, or let the Kuvo make a secret: list HOST under \"secrets\" in "
            "x-kuvo.");
  // env_secret_names lists, in order, the references that have no default and are not VORLET_PORT:
  // A then B, but not C, which has a default. A literal is never searched, even when it reads
  // "${S}".
  EXPECT_EQ(kuvo::env_secret_names(EnvSecret{"S"}), std::vector<std::string>{"S"});
  EXPECT_TRUE(kuvo::env_secret_names(EnvSetting{"S", "x"}).empty());
  EXPECT_TRUE(kuvo::env_secret_names(EnvPort{}).empty());
  EXPECT_TRUE(kuvo::env_secret_names(EnvLiteral{"${S}"}).empty());
  EXPECT_EQ(kuvo::env_secret_names(EnvPieces{{EnvPiece::reference("A"), EnvPiece::literal("-"),
                                              EnvPiece::reference("VORLET_PORT"),
                                              EnvPiece::reference("C", "c"),
                                              EnvPiece::reference("B")}}),
            (std::vector<std::string>{"A", "B"}));
}

TEST(EnvValues, SettingsTextOfAPortAlone) {
  // With the secret and TZ removed, no setting of one refers to any name but VORLET_PORT, so the
  // settings file holds only the header and the port line.
  const std::string text = replaced(
      replaced(replaced(replaced(one, "port: 34000", "port: 33009"), "  secrets:\n    KEY: 24\n", ""),
               "      KEY: \"${KEY}\"\n", ""),
      "      TZ: \"${TZ:-UTC}\"\n", "");
  auto read = kuvo::parse_recipe(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->settings_text,
            "# Settings of Demo. The Kuvo reads this file when it starts the app.\n"
            "VORLET_PORT=33009\n");
}

TEST(EnvValues, FirstDefaultWinsAndSpecialNamesGetNoDefaultLine) {
  // Adds to db TZ_TOO with default y, EMPTY with an empty default, and PORTY with a default for
  // VORLET_PORT; adds to web T2 with default x. web's earlier ${TZ:-UTC} wins over both new TZ
  // defaults. E gets a line with an empty value, and VORLET_PORT keeps its single line.
  const std::string text = replaced(
      replaced(two, "      LOCALE: \"${LOCALE:-C}\"",
               "      LOCALE: \"${LOCALE:-C}\"\n      TZ_TOO: \"${TZ:-y}\"\n      EMPTY: \"${E:-}\"\n"
               "      PORTY: \"${VORLET_PORT:-1}\""),
      "      LOCALE_TOO: \"${LOCALE:-en}\"", "      LOCALE_TOO: \"${LOCALE:-en}\"\n      T2: \"${TZ:-x}\"");
  auto read = kuvo::parse_recipe(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->settings_text,
            "# Settings of Web. The Kuvo reads this file when it starts the app.\n"
            "VORLET_PORT=34001\nDB_PASSWORD=\nTZ=UTC\nLOCALE=en\nE=\n");
  // db's fifth setting, PORTY, is read as the port alone: the default written for VORLET_PORT is
  // dropped.
  EXPECT_EQ(read->helpers[0].environment.at(4).value, EnvValue(EnvPort{}));
}

// -------------------------------------------------------------------------------------
// Check helpers

TEST(RecipeChecks, ImageAddresses) {
  // check_image_ref returns the address unchanged when it passes. A version is a tag after the
  // last part of the name or a digest after "@"; the colon in a registry host such as host:5000 is
  // not a version. The example in the sentence is the given address with ":1.2.3" added.
  const std::string query_characters =
      "\"image\" is the image's address, without \"&\", \"?\", \"#\", \"%\" or \"=\", for "
      "example \"docker.io/library/postgres:16.4\".";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x/y:1", ""},
      {"docker.io/x/y:1.2.3", ""},
      {"x/y@sha256:abc", ""},
      {"host:5000/x/y:2", ""},
      {"x/y", "\"image\" names no fixed version. Write the version after a colon, for example "
              "\"x/y:1.2.3\"; \"latest\" changes under an app and is not taken."},
      {"x/y:latest", "\"image\" names no fixed version. Write the version after a colon, for "
                     "example \"x/y:1.2.3\"; \"latest\" changes under an app and is not taken."},
      {"x/y:", "\"image\" names no fixed version. Write the version after a colon, for example "
               "\"x/y:1.2.3\"; \"latest\" changes under an app and is not taken."},
      {"host:5000/x/y", "\"image\" names no fixed version. Write the version after a colon, for "
                        "example \"host:5000/x/y:1.2.3\"; \"latest\" changes under an app and is "
                        "not taken."},
      {"-x/y:1", "\"image\" is the image's address, without spaces."},
      {"x/y :1", "\"image\" is the image's address, without spaces."},
      {"x/y:1\x7f", "\"image\" is the image's address, without spaces."},
      {"x/y:1\xc2\xa0", "\"image\" is the image's address, without spaces."},
      // Characters that would reach the pull's query string as parameters of their own.
      {"x/y:1&platform=linux/arm64", query_characters},
      {"x/y:1?fromSrc=x", query_characters},
      {"x/y:1#x", query_characters},
      {"x/y%26a:1", query_characters},
      {"x=y/z:1", query_characters},
      {"x/y@sha256:abc&tag=2", query_characters},
  };
  for (const auto& [image, sentence] : cases) {
    // The second argument is the key named in the sentence.
    auto checked = kuvo::check_image_ref(image, "image");
    if (sentence.empty()) {
      ASSERT_TRUE(checked.has_value()) << image << " -> " << checked.error();
      EXPECT_EQ(*checked, image);
    } else {
      ASSERT_FALSE(checked.has_value()) << image;
      EXPECT_EQ(checked.error(), sentence) << image;
    }
  }
}

TEST(RecipeChecks, IdsControlCharactersAndTexts) {
  // An id is 2 to 32 characters: a small letter first, then small letters, digits and "-", which
  // may also end it. The longest good id here is 32 characters and the bad one 33.
  for (std::string_view good : {"ab", "n8n", "open-webui", "a-", "a1234567890123456789012345678901"}) {
    EXPECT_TRUE(kuvo::check_recipe_id(good)) << good;
  }
  for (std::string_view bad : {"a", "", "1a", "-a", "Ab", "a_b", "a.b", "a12345678901234567890123456789012"}) {
    EXPECT_FALSE(kuvo::check_recipe_id(bad)) << bad;
  }
  // Codes 0, 9, 31, 127, 133 and 159 count as control characters; 32, 126, 160 and U+2028 do not.
  // The line separators are therefore caught by the one-line checks instead.
  for (char32_t c : {0u, 9u, 31u, 127u, 133u, 159u}) EXPECT_TRUE(kuvo::is_control_char(c)) << static_cast<unsigned>(c);
  for (char32_t c : {32u, 126u, 160u, 0x2028u}) EXPECT_FALSE(kuvo::is_control_char(c)) << static_cast<unsigned>(c);
  // Two characters of three bytes each pass a limit of 2, while the three characters of "abc" are
  // refused: the limit counts characters, not bytes.
  EXPECT_EQ(kuvo::check_one_line_text("\xe2\x82\xac\xe2\x82\xac", "name", 2).value(),
            "\xe2\x82\xac\xe2\x82\xac");
  EXPECT_EQ(kuvo::check_one_line_text("abc", "name", 2).error(),
            "x-kuvo: \"name\" is longer than 2 characters.");
  // check_app_path returns the path when it passes; "ready" is the key named in any sentence.
  EXPECT_EQ(kuvo::check_app_path("/x", "ready").value(), "/x");
}

TEST(RecipeChecks, MappingKeysTextsAndLists) {
  // t is a text, e an empty text, l a list of texts, m a mapping, and bad a list whose entry is a
  // mapping.
  auto tree = kuvo::parse_yaml("t: x\ne: \"\"\nl:\n  - a\n  - b\nm:\n  k: v\nbad:\n  -\n    k: v\n");
  ASSERT_TRUE(tree.has_value());
  const auto& entries = tree->entries;
  // A text where a mapping is wanted gives the "needs settings below it" sentence, prefixed with
  // the given W.
  EXPECT_EQ(kuvo::require_mapping(*kuvo::yaml_get(entries, "t"), "W").error(),
            "W needs settings below it, each on its own line.");
  // require_mapping gives a pointer to the entries, here m's single key k.
  EXPECT_EQ(kuvo::require_mapping(*kuvo::yaml_get(entries, "m"), "W").value()->size(), 1u);
  // The sentence names the first key that is not allowed and lists the allowed keys in the order
  // given.
  EXPECT_EQ(kuvo::check_known_keys(entries, {"t", "e", "l"}, "W").error(),
            "W has \"m\", which the Kuvo does not run. It runs: t, e, l.");
  EXPECT_TRUE(kuvo::check_known_keys(entries, {"t", "e", "l", "m", "bad"}, "W").has_value());
  EXPECT_EQ(kuvo::required_text(entries, "t", "W").value(), "x");
  EXPECT_EQ(kuvo::required_text(entries, "z", "W").error(), "W has no \"z\".");
  // An empty text and a mapping both count as having no value on the line.
  EXPECT_EQ(kuvo::required_text(entries, "e", "W").error(), "W: \"e\" needs a value on its line.");
  EXPECT_EQ(kuvo::required_text(entries, "m", "W").error(), "W: \"m\" needs a value on its line.");
  // optional_text gives an empty optional for a missing key rather than an error.
  EXPECT_FALSE(kuvo::optional_text(entries, "z", "W").value().has_value());
  EXPECT_EQ(kuvo::required_list(entries, "l", "W").value(), (std::vector<std::string>{"a", "b"}));
  // A missing list is not an error: it reads as empty.
  EXPECT_TRUE(kuvo::required_list(entries, "z", "W").value().empty());
  EXPECT_EQ(kuvo::required_list(entries, "t", "W").error(),
            "W: \"t\" is a list, one entry per line after \"- \".");
  EXPECT_EQ(kuvo::required_list(entries, "bad", "W").error(),
            "W: every entry of \"bad\" is one text.");

  auto services = kuvo::parse_yaml("a:\n  image: x\nb:\n  ports: []\nc: text\nd:\n  ports: x\n");
  // The reader refuses any value that starts with "[", so the services are written again below
  // with ports as plain text.
  ASSERT_FALSE(services.has_value());  // "[" is refused by the reader
  services = kuvo::parse_yaml("a:\n  image: x\nb:\n  ports: x\nc: text\nd:\n  ports: x\n");
  ASSERT_TRUE(services.has_value());
  // find_app_service searches from position for a service whose mapping has ports, and moves
  // position to it. Here it finds b at 1; after ++ it finds d at 3, skipping c, which is text;
  // after ++ at 4 nothing is left, so it returns nullptr.
  std::size_t position = 0;
  EXPECT_EQ(kuvo::find_app_service(services->entries, position)->key, "b");
  ++position;
  EXPECT_EQ(kuvo::find_app_service(services->entries, position)->key, "d");
  ++position;
  EXPECT_EQ(kuvo::find_app_service(services->entries, position), nullptr);
}

}  // namespace
