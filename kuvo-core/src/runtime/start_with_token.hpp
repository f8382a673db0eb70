#pragma once
// Starts that the caller began under the app's lock (not part of the public API): resume
// looks at an app's marker and a backup at its own token under the lock, and the start
// must go on from that very moment, so that a stop or a removal right after it is seen.
#include <cstdint>
#include <expected>
#include <string>

#include "kuvo/recipe.hpp"
#include "kuvo/runtime.hpp"
#include "apps/app_lock.hpp"

namespace kuvo {

struct Host;

// Why a start ended without the app ready: the sentence, and whether a stop or a removal
// of the app overtook it (the sentence then says so).
struct StartFailure {
  std::string sentence;
  bool overtaken = false;
};

// The token of a start given now, made under the app's lock (with the app's folder)
// before the runtime is asked anything: a stop or a removal that comes after the start
// was given ends it. Refused while a backup of the app is under way.
std::expected<AppToken, std::string> make_token_of_start(const Host& host, const Recipe& recipe);

// Whether the runtime choice's container list was read after the start's token was
// made. Then the start goes by it and lists nothing more before its first change: a start
// of an app that runs and answers asks the runtime for that one listing and one probe.
enum class ListedAfterToken : bool { no, yes };

// start_app_with_uses with the app's start token made by the caller, under the app's
// lock (make_start_token).
std::expected<std::uint16_t, StartFailure> start_app_with_uses(const Host& host, const RuntimeChoice& runtime,
                                                               const Recipe& recipe, AppToken token,
                                                               ListedAfterToken listed = ListedAfterToken::no);

// The app ready to use, for a command that needs it answering (open, model): its start's
// token is made before the runtime is asked anything, as a start's is, and dropped when
// the app is ready already. The runtime chosen on the way and the app's port, or the
// sentence that says why not.
struct ReadyApp {
  RuntimeChoice runtime;
  std::uint16_t port = 0;
};
std::expected<ReadyApp, std::string> ready_app(Host& host, const Recipe& recipe);

}  // namespace kuvo
