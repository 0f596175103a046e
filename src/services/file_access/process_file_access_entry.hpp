#pragma once

#include <string>

#include "utils/json/enums.hpp"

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

}  // namespace morvane::file_access
