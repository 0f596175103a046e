#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace morvane::settings {

// One validated endpoint of a save; the API key travels apart from it.
struct ModelEndpointEntry {
  std::optional<std::string> id;
  std::string name;
  std::string provider;
  std::string protocol;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> api_version;
  std::string auth_kind;
  std::string config_json;
  bool enabled = true;
  std::optional<std::string> managed_by;
  std::optional<std::string> managed_resource_id;
  bool locked = false;

  friend bool operator==(const ModelEndpointEntry&, const ModelEndpointEntry&) = default;
};

// What a save does with the stored API key of one endpoint.
struct EndpointKeyChange {
  enum class Kind { keep, remove, store };

  std::optional<std::string> endpoint_id;  // absent for a new endpoint
  std::size_t position = 0;                // index in the payload's endpoint list
  Kind change = Kind::keep;
  std::string key;  // the text to store (store only)
};

}  // namespace morvane::settings
