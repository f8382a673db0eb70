#include <string>

#include "kuvo/kuvo.hpp"
#include "kuvo/platform.hpp"
#include "kuvo/runner.hpp"

namespace kuvo {

// The opener is not waited for, and what it prints is not the user's business.
std::expected<void, std::string> open_address(const std::string& address) {
  return start_detached(ChildCommand{std::string(platform::opener_program), {address}},
                        DetachedStart{.quiet_output = true});
}

}  // namespace kuvo
