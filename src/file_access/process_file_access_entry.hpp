#pragma once

#include <string>

#include "utils/json/enums.hpp"
#include "utils/json/record.hpp"

namespace morvane::file_access {

// read_only or full.
using ProcessFileAccessMode = json::ProcessFileAccessMode;

// One configured file-access entry of a process node.
struct ProcessFileAccessEntry {
  std::string id;
  std::string path;
  std::string kind;  // "file" or "folder"
  ProcessFileAccessMode access = ProcessFileAccessMode::ReadOnly;

  friend bool operator==(const ProcessFileAccessEntry&, const ProcessFileAccessEntry&) = default;
};

// Unknown keys are refused: a misspelt "access" must not read as a default.
inline auto json_record(json::Of<ProcessFileAccessEntry>) {
  using R = ProcessFileAccessEntry;
  return json::record<R>("ProcessFileAccessEntry", json::field(&R::id, "id"), json::field(&R::path, "path"),
                         json::field(&R::kind, "kind"), json::field(&R::access, "access"))
      .strict();
}

}  // namespace morvane::file_access
