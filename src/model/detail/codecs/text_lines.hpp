#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane::model {

// Adds a piece to a text of lines; the first piece starts the text.
inline void append_line(std::optional<std::string>& joined, std::string_view piece) {
  if (joined) {
    joined->push_back('\n');
    joined->append(piece);
  } else {
    joined = std::string(piece);
  }
}

}  // namespace morvane::model
