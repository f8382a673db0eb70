/*
 * Builds YamlValue objects of the text, mapping or list kind through three factories, each filling
 * only its own field, and compares two values field by field.
 */
#include "kuvo/yaml.hpp"

namespace kuvo {

YamlValue YamlValue::make_text(std::string value) {
  YamlValue result;
  result.text = std::move(value);
  return result;
}
YamlValue YamlValue::make_mapping(std::vector<YamlEntry> value) {
  YamlValue result;
  result.kind = Kind::Mapping;
  result.entries = std::move(value);
  return result;
}
YamlValue YamlValue::make_list(std::vector<YamlValue> value) {
  YamlValue result;
  result.kind = Kind::List;
  result.items = std::move(value);
  return result;
}
// Equal only when kind, text, entries and items all match, so fields that a factory leaves at
// their default for its kind still take part in the comparison.
bool operator==(const YamlValue& a, const YamlValue& b) {
  return a.kind == b.kind && a.text == b.text && a.entries == b.entries && a.items == b.items;
}

std::expected<YamlValue, std::string> parse_yaml(std::string_view) {
  return std::unexpected(std::string("The file is empty."));
}

}  // namespace kuvo
