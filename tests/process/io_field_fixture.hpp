/*
 * Builds a field record for tests in one call, nested fields included, so a test spells out only
 * what matters to it; left alone, the defaults give a required, single, childless field.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "records/process/process_board.hpp"

namespace morvane::process::testing {

inline records::IoFieldRecord field(std::string id, std::string name, std::string type, bool required = true,
                                    bool is_array = false, std::vector<records::IoFieldRecord> children = {}) {
  return {.id = std::move(id),
          .name = std::move(name),
          .data_type = std::move(type),
          .is_array = is_array,
          .required = required,
          .description = "",
          .children = std::move(children)};
}

}  // namespace morvane::process::testing
