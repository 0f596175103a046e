/*
 * Builds the body of a skill publish as multipart/form-data text. skill_publish_form lists the
 * parts, and multipart_body draws a boundary, checks it against the part values and writes the
 * parts in list order. The boundary goes into both the returned content type and the body, so the
 * two strings must be sent together.
 */
#include "enterprise/publish_skill_form.hpp"

#include <random>

#include <fmt/format.h>

namespace morvane::enterprise {

namespace {

// Draws 32 random hex digits, 128 bits, after a 13-character prefix. The 45 characters stay below
// the 70 that multipart allows for a boundary.
std::string new_boundary() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> digit(0, 15);
  std::string out = "morvane-form-";
  for (int i = 0; i < 32; ++i) out += "0123456789abcdef"[digit(device)];
  return out;
}

// Quotes and line breaks cannot end the header value early.
std::string header_value(std::string_view text) {
  // As an example, a"b becomes a%22b. A percent sign passes through unchanged.
  std::string out;
  for (char c : text) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

}  // namespace

// The archive digest serves as revision_label, so identical archive bytes get the same label. Only
// the file part has a file name and a content type.
std::vector<FormPart> skill_publish_form(const skills::SkillArchive& archive,
                                         const std::optional<std::string>& resource_id) {
  std::vector<FormPart> parts = {
      {.name = "kind", .value = "skill"},
      {.name = "source_skill_id", .value = archive.id},
      {.name = "name", .value = archive.name},
      {.name = "description", .value = archive.description},
      {.name = "revision_label", .value = archive.archive_sha256},
      {.name = "file",
       .value = archive.archive,
       .file_name = fmt::format("{}.zip", archive.id),
       .content_type = "application/zip"},
  };
  // Sent only when there is an id; an absent one yields no part at all, not an empty one.
  if (resource_id) parts.push_back({.name = "resource_id", .value = *resource_id});
  return parts;
}

MultipartBody multipart_body(const std::vector<FormPart>& parts) {
  std::string boundary;
  // Draws again until no part value contains the boundary, since a match inside the zip bytes
  // could be read as the end of the part.
  for (bool clash = true; clash;) {
    boundary = new_boundary();
    clash = false;
    for (const auto& part : parts)
      if (part.value.find(boundary) != std::string::npos) clash = true;
  }
  MultipartBody out{.content_type = "multipart/form-data; boundary=" + boundary, .body = {}};
  for (const auto& part : parts) {
    out.body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", boundary, header_value(part.name));
    if (part.file_name) out.body += fmt::format("; filename=\"{}\"", header_value(*part.file_name));
    // Ends the Content-Disposition line; the file name, when present, had to be added before it.
    out.body += "\r\n";
    if (part.content_type) out.body += fmt::format("Content-Type: {}\r\n", *part.content_type);
    // This empty line separates headers from value and is needed even when no Content-Type was
    // written.
    out.body += "\r\n";
    out.body += part.value;
    // This line break belongs to the delimiter that follows, so the value itself arrives without
    // an extra CRLF.
    out.body += "\r\n";
  }
  // The two trailing dashes mark the end of the form. With an empty part list this line is the
  // whole body.
  out.body += fmt::format("--{}--\r\n", boundary);
  return out;
}

}  // namespace morvane::enterprise
