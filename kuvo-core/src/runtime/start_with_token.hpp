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

// start_app_with_uses with the app's start token made by the caller, under the app's
// lock (make_start_token).
std::expected<std::uint16_t, StartFailure> start_app_with_uses(const Host& host, const RuntimeChoice& runtime,
                                                               const Recipe& recipe, AppToken token);

}  // namespace kuvo
