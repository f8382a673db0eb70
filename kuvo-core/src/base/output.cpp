#include "kuvo/output.hpp"

namespace kuvo {

void write_line(std::ostream& output, std::string_view text) {
  // A closed pipe or a full disk must not silence this line or the ones that follow, nor
  // stop the work, even on a stream that throws on a failed write.
  output.clear();
  try {
    output << text << '\n';
    output.flush();
  } catch (...) {
  }
  output.clear();
}

}  // namespace kuvo
