#pragma once

// How a document tool names what it produces. A produced document is always
// stored as a new file; these helpers only choose the name.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace morvane::tools {

inline constexpr std::string_view output_path_needs_file_name =
    "outputPath must include a file name, not only a folder.";

// "outputPath", else the argument under `name_key`, else the source's stem
// with a fresh "version" id; the extension (given in lower case) is added
// when the name does not already end with it in any case.
std::expected<std::string, std::string> document_output_name(const nlohmann::json& arguments,
                                                             std::optional<std::string_view> name_key,
                                                             std::string_view source_name,
                                                             std::string_view extension);

// A process run keeps relative names in its current workspace; rooted names
// and names of another workspace stay as given.
std::string resolve_process_current_path(std::string_view path, bool has_process_run);

}  // namespace morvane::tools
