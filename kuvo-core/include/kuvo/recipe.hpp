#pragma once
// Placeholder: the recipe model arrives with the recipe reader.
#include <string>

namespace kuvo {
struct Recipe {
  std::string id;
};
}  // namespace kuvo
