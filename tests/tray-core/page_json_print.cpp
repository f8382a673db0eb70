// Prints the JSON that the tray hands to the dashboard page for a few fixed states, one
// call per line: the page function's name, a tab, a label, a tab, and the JSON. The page
// can be tried against these without the program.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "kuvo/apps.hpp"
#include "kuvo/recipe.hpp"
#include "kuvo/recipe_folder.hpp"
#include "kuvo/shelf.hpp"
#include "kuvo/tray/menu.hpp"
#include "kuvo/tray/page_json.hpp"
#include "kuvo/tray/state.hpp"

using namespace kuvo::tray;

namespace {

// Builds the text of an added recipe with the given id, port and name; the port, id and name are
// spliced in unescaped, so a name holding quotes, like the board one below, must still parse as
// YAML.
std::string added_text(const std::string& id, int port, const std::string& name) {
  return "services:\n  " + id + ":\n    image: ghcr.io/example/" + id + ":1.0.0\n    ports:\n"
         "      - \"127.0.0.1:${VORLET_PORT}:8080\"\n    environment:\n      TOKEN: \"${APP_TOKEN}\"\n"
         "x-kuvo:\n  format: 1\n  id: " + id + "\n  name: " + name + "\n  category: Notes\n"
         "  summary: Keeps notes.\n  port: " + std::to_string(port) + "\n  ready: /\n"
         "  secrets:\n    APP_TOKEN: 24\n";
}

void print(const std::string& function, const std::string& label, const std::string& json) {
  std::cout << function << '\t' << label << '\t' << json << '\n';
}

}  // namespace

int main() {
  // Starts from the built-in recipes and then appends two added ones, so the added apps sit after
  // every built-in app in the same order in state.apps.
  auto list = std::make_shared<kuvo::RecipeList>();
  list->recipes = kuvo::builtin_recipes();
  auto notes = kuvo::parse_recipe(added_text("notes", 34500, "Notes"));
  auto board = kuvo::parse_recipe(added_text("board", 34501, "Board \"beta\""));
  // A recipe text that fails to parse ends the run with exit code 1 before anything is printed.
  if (!notes || !board) return 1;
  // The two origins are on different hosts, so one card reports own:true and the other own:false,
  // with "from" holding just the host and port.
  notes->origin = "https://kuvo.veltmar.ai/shelf/notes.yaml";
  board->origin = "https://lab.example:8443/s/board.yaml";
  list->recipes.push_back(*notes);
  list->recipes.push_back(*board);

  // Before any runtime read, runtimeOk is null and each status is "not known", which the first
  // record captures.
  TrayState state = tray_state_from(list, build_tray_menu(*list, starting_note));
  print("render", "before the first read", page_state_json(state, PageFacts{1, "page"}));

  state.runtime_ok = true;
  state.note = "Podman is running";
  // The loop below reads this vector by app index, so it needs at least one entry per app in
  // state.apps.
  const std::vector<std::optional<kuvo::AppState>> statuses = {
      kuvo::AppState::ready(), kuvo::AppState::other("exited"), kuvo::AppState::not_there(),
      kuvo::AppState::starting(), kuvo::AppState::ready(), kuvo::AppState::not_there()};
  for (std::size_t i = 0; i < state.apps.size(); ++i) {
    state.apps[i].status = statuses[i];
    // Addresses are built from each recipe's own port, so the added apps show 34500 and 34501.
    state.apps[i].address = "http://127.0.0.1:" + std::to_string(state.apps[i].recipe->port) + "/";
  }
  // Marking the second app busy with a progress line shows the progress text in place of its
  // status, and its actions are turned off.
  state.apps[1].busy = "open";
  state.apps[1].progress = "Downloading docker.gitea.com/gitea (35%)";
  UpdateOffer offer;
  offer.entry.platform = "linux-x86_64";
  offer.entry.version = "0.3.0";
  offer.entry.size = 1000;
  // A 64-character hash fills the field at its usual length.
  offer.entry.sha256 = std::string(64, 'a');
  offer.entry.file_name = "kuvo-0.3.0.tar.gz";
  // With a problem set, the update object reports it as a string; it becomes null once reset
  // below.
  offer.problem = "The fetched file is not the one the website names.";
  state.update = offer;
  print("render", "running, one app busy, an update that failed once", page_state_json(state, PageFacts{3, "open"}));

  state.runtime_name = "Docker";
  state.runtime_ok = false;
  // The note mixes a closing script tag, quotes, a backslash and a newline so the page gets every
  // escape the encoder makes.
  state.note = "Docker does not answer: </script> \"quoted\" \\ back\nslash";
  state.update->busy = true;
  state.update->problem.reset();
  print("render", "Docker not answering, an update under way", page_state_json(state, PageFacts{0, ""}));

  const std::string fresh = added_text("diary", 34502, "Diary");
  // Vets the diary text against the current list; "same" vets text equal to the notes recipe
  // already in it, and both must succeed for the shelves below.
  auto vetted = kuvo::vet_recipe_text(fresh, list->recipes);
  auto same = kuvo::vet_recipe_text(added_text("notes", 34500, "Notes"), list->recipes);
  if (!vetted || !same) return 1;
  // Three shelves: one with a new and an already added offer, one with a changed offer and a
  // refused one, and one that could not be fetched, which yields a null name and no recipes.
  std::vector<kuvo::ShelfOutcome> shelves = {
      {"https://kuvo.veltmar.ai/shelf/shelf.yaml",
       kuvo::ShelfOffers{"Kuvo shelf",
                         {{{"diary.yaml", "https://kuvo.veltmar.ai/shelf/diary.yaml"},
                           kuvo::OfferedRecipe{fresh, *vetted, kuvo::OfferState::New}},
                          {{"notes.yaml", "https://kuvo.veltmar.ai/shelf/notes.yaml"},
                           kuvo::OfferedRecipe{added_text("notes", 34500, "Notes"), *same, kuvo::OfferState::Added}}}}},
      {"https://lab.example:8443/s/shelf.yaml",
       kuvo::ShelfOffers{"Course lab",
                         {{{"board.yaml", "https://lab.example:8443/s/board.yaml"},
                           kuvo::OfferedRecipe{fresh, *vetted, kuvo::OfferState::Changed}},
                          {{"n8n.yaml", "https://lab.example:8443/s/n8n.yaml"},
                           std::unexpected(std::string("The id \"n8n\" belongs to n8n, which is built in. Choose another id."))}}}},
      {"https://gone.example/shelf.yaml",
       std::unexpected(std::string("https://gone.example/shelf.yaml could not be fetched."))},
  };
  print("shelves", "three shelves, one unreadable", shelves_json(shelves, std::nullopt));
  // The second argument becomes the top-level "problem" of the shelves JSON; with nullopt it is
  // null.
  print("shelves", "with a problem", shelves_json(shelves, std::string("This Kuvo remembers 10 shelves. Take one out first: kuvo shelf forget <address>")));

  // Setting replaces flips the "replaces" key of the preview outcome to true.
  vetted->replaces = true;
  print("outcome", "preview that replaces", outcome_json("preview", *vetted));
  print("outcome", "add that failed", outcome_json("add", std::unexpected(std::string("Port 34500 is the port of Notes. Choose another one."))));

  const std::vector<MadeItem> items = {{"APP_TOKEN", "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"}};
  print("made", "one password", made_json("Notes", "/home/user/.vorlet/apps/notes/.env", items));
  // With no items the "items" array is empty, as for an app whose secrets have not been made yet.
  print("made", "not started yet", made_json("Board \"beta\"", "/home/user/.vorlet/apps/board/.env", {}));
  return 0;
}
