/*
 * Checks, by extension, which MIME type an attachment gets and which kind of preview is chosen for
 * it, including the fallbacks for unknown and empty extensions.
 */
#include "chat/workspace_files.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane::chat {
namespace {

TEST(WorkspaceFilesTest, TypesAndPreviewKindsByExtension) {
  struct Case {
    std::string extension;
    std::string mime;
    std::string preview;
  };
  // The two answers are independent: xlsb has only the generic MIME type but still previews as a
  // spreadsheet. Markdown and source files share text/plain, and matching is by exact case.
  const Case cases[] = {
      {"pdf", "application/pdf", "pdf"},
      {"csv", "text/csv", "spreadsheet"},
      {"tsv", "text/tab-separated-values", "spreadsheet"},
      {"xlsb", "application/octet-stream", "spreadsheet"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "document"},
      {"ppt", "application/vnd.ms-powerpoint", "presentation"},
      {"jpeg", "image/jpeg", "image"},
      {"md", "text/plain", "text"},
      {"markdown", "text/plain", "text"},
      {"swift", "text/plain", "text"},
      {"", "application/octet-stream", "unsupported"},
      {"MD", "application/octet-stream", "unsupported"},  // callers lower the extension first
      {"exe", "application/octet-stream", "unsupported"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_mime_type(c.extension), c.mime) << c.extension;
    EXPECT_EQ(workspace_preview_kind(c.extension), c.preview) << c.extension;
  }
}

}  // namespace
}  // namespace morvane::chat
