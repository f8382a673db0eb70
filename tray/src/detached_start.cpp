#include "detached_start.hpp"

#include "kuvo/runner.hpp"

namespace kuvo::tray::qt {

std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments) {
  // The web engine ignores SIGPIPE for itself; kuvo-core's start gives the child the
  // default back, which the tray itself needs after a restart.
  return kuvo::start_detached(ChildCommand{program.string(), arguments},
                              DetachedStart{.new_session = true});
}

}  // namespace kuvo::tray::qt
