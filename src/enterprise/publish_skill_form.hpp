#pragma once

// The multipart form of a skill publish. The HTTP engine has no form
// support, so the body is written here, under a boundary found in no part.

#include <optional>
#include <string>
#include <vector>

#include "skills/skill_archives.hpp"

namespace morvane::enterprise {

struct FormPart {
  std::string name;
  std::string value;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct MultipartBody {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};

std::vector<FormPart> skill_publish_form(const skills::SkillArchive& archive,
                                         const std::optional<std::string>& resource_id);

MultipartBody multipart_body(const std::vector<FormPart>& parts);

}  // namespace morvane::enterprise
