#pragma once

// A text that its writer built as JSON itself, such as a document put
// together from values the JSON writer wrote, is known to be valid and need
// not be parsed again by the schema's json_valid() checks. While a
// VouchedJsonText lives, json_valid() on its thread answers 1 for a value
// holding exactly its bytes without parsing it; any other value is checked
// as always.

#include <string_view>

namespace morvane::db {

class VouchedJsonText {
 public:
  explicit VouchedJsonText(std::string_view text);
  ~VouchedJsonText();
  VouchedJsonText(const VouchedJsonText&) = delete;
  VouchedJsonText& operator=(const VouchedJsonText&) = delete;

 private:
  std::string_view text_;
  const std::string_view* previous_;
};

}  // namespace morvane::db
