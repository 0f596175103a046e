/*
 * Gives the codec the shape of each answer: a json_record overload, chosen by its json::Of
 * argument, ties the struct's members to JSON keys.
 */
#pragma once

// The enterprise service's answers to the two publish requests.

#include <string>

#include "utils/json/record.hpp"

namespace morvane::enterprise {

// The id ends up in the process row as managed_resource_id.
struct BackendProcessPublishResponse {
  std::string id;
};

inline auto json_record(json::Of<BackendProcessPublishResponse>) {
  using R = BackendProcessPublishResponse;
  return json::record<R>("BackendProcessPublishResponse", json::field(&R::id, "id"));
}

// Unlike the process answer, this one also carries a revision and an archive hash.
struct BackendSkillPublishResponse {
  std::string id;
  std::string revision_id;
  std::string archive_sha256;
};

inline auto json_record(json::Of<BackendSkillPublishResponse>) {
  using R = BackendSkillPublishResponse;
  return json::record<R>("BackendSkillPublishResponse", json::field(&R::id, "id"),
                         json::field(&R::revision_id, "revision_id"),
                         json::field(&R::archive_sha256, "archive_sha256"));
}

}  // namespace morvane::enterprise
