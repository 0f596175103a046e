/*
 * Checks the argument handling that runs before document tools touch a file: PDF references are
 * turned into paths, merge sources are resolved one by one, and Office files are compared with an
 * expected digest. The fixture ties three things together: attachment rows in the chat database,
 * files under a temporary folder, and a run that points at both. An attachment resolves only if
 * the conversation, the row, the type and the file on disk all agree. Each refusal is compared by
 * its text, because callers receive it as a plain string.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "chat/chat_db_fixture.hpp"
#include "orchestrator/executors/office_source_checksum.hpp"
#include "orchestrator/executors/pdf_attachment_references.hpp"
#include "utils/sha256.hpp"

namespace morvane::orchestrator {
namespace {

namespace fs = std::filesystem;

class DocumentArgumentsTest : public chat::testing::ChatDbTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because db(), create() and exec() below work on its database.
    ChatDbTest::SetUp();
    // The process id in the folder name keeps test processes running at the same time out of each
    // other's files.
    files_ = fs::temp_directory_path() / ("morvane-doc-args-" + std::to_string(::getpid()));
    fs::create_directories(files_ / "uploads");
    run_.run_id = "run-1";
    run_.conversation_id = "c-1";
    run_.journal_db = db();
    workspace::MessageAttachmentService service;
    service.files_root = files_;
    run_.workspace_access = service;
    create("c-1");
    exec("INSERT INTO execution_messages (id, conversation_id, role, content, created_at) VALUES "
         "('m-1', 'c-1', 'user', 'x', 't')");
    // The four rows separate the type rules. a-pdf counts as a PDF by its media kind despite its
    // text MIME type, a-mime by its MIME type despite its kind, and a-text by neither. a-gone has
    // a row but no file.
    attach("a-pdf", "pdf", "text/plain", "uploads/a.pdf");
    attach("a-mime", "file", "application/pdf", "uploads/b.pdf");
    attach("a-text", "text", "text/plain", "uploads/c.txt");
    attach("a-gone", "pdf", "application/pdf", "uploads/gone.pdf");
    // Each stream is a temporary that closes at the end of its statement, so the bytes are on disk
    // before a test looks for them.
    std::ofstream(files_ / "uploads" / "a.pdf") << "%PDF";
    std::ofstream(files_ / "uploads" / "b.pdf") << "%PDF";
  }
  void TearDown() override {
    fs::remove_all(files_);
    ChatDbTest::TearDown();
  }

  // The values are joined straight into the SQL text, so an argument must not contain a single
  // quote. The display name is "D " plus the id, which is why a refusal below quotes 'D a-text'.
  void attach(const std::string& id, const std::string& kind, const std::string& mime, const std::string& path) {
    exec("INSERT INTO message_attachments (id, conversation_id, message_id, source_kind, display_name, media_kind, "
         "mime_type, relative_path, reference_url, created_at) VALUES ('" + id + "', 'c-1', 'm-1', 'upload', 'D " +
         id + "', '" + kind + "', '" + mime + "', '" + path + "', 'morvane-file://c-1/" + id + "', 't')");
  }

  fs::path files_;
  OrchestratorRun run_;
};

TEST_F(DocumentArgumentsTest, ReferencesResolveToStoredFilesOrTheirRefusal) {
  struct Case {
    nlohmann::json arguments;
    std::string result;  // the path, or the error
    bool ok;
  };
  const Case cases[] = {
      {{{"path", "  /tmp/x.pdf "}}, "/tmp/x.pdf", true},
      {{{"path", "   "}, {"fileRef", "/tmp/y.pdf"}}, "/tmp/y.pdf", true},
      {{{"fileRef", 3}, {"referenceUrl", "/tmp/z.pdf"}}, "/tmp/z.pdf", true},
      {{{"path", "Morvane-file://c-1/a-pdf"}}, "Morvane-file://c-1/a-pdf", true},
      {{{"fileRef", " morvane-file://c-1/a-pdf "}}, (fs::temp_directory_path() / "x").string(), true},
      {{{"fileRef", "morvane-file://c-1/a-mime"}}, "", true},
      {{{"other", 1}}, "PDF tool requires path, fileRef, or referenceUrl.", false},
      {{{"path", "morvane-file://c-2/a-pdf"}},
       "attachment_wrong_conversation: reference belongs to 'c-2' but active conversation is 'c-1'", false},
      {{{"path", "morvane-file://c-1/none"}}, "attachment_not_found: none", false},
      {{{"path", "morvane-file://c-1/a-text"}}, "attachment_not_pdf: 'D a-text' has MIME type 'text/plain'", false},
      {{{"path", "morvane-file://c-1/a-gone"}}, "attachment_file_missing: morvane-file://c-1/a-gone", false},
      {{{"path", "morvane-file://c-1"}}, "invalid_attachment_reference: ", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_pdf_tool_arguments(run_, c.arguments);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.arguments.dump() << (parsed ? "" : " " + parsed.error());
    // Refusals are matched by their start, since the invalid-reference error carries further
    // detail after its prefix.
    if (!c.ok) {
      EXPECT_TRUE(parsed.error().starts_with(c.result)) << parsed.error();
    } else if (c.arguments.dump().find("morvane-file://c-1/a-") != std::string::npos) {
      // For stored attachments only the folder is checked here; the result column is not compared
      // for these rows. The merge test checks the full path of a-pdf.
      EXPECT_TRUE((*parsed)["path"].get<std::string>().starts_with(files_.string())) << (*parsed)["path"];
    } else {
      EXPECT_EQ((*parsed)["path"], c.result);
    }
  }
  EXPECT_EQ(parse_pdf_tool_arguments(run_, "x").error(), "PDF tool arguments must be a JSON object.");

  // The run is completed one piece at a time to fix the order of the checks: first the
  // conversation, then the database, then the attachment storage.
  OrchestratorRun other;
  EXPECT_EQ(resolve_pdf_attachment(other, "morvane-file://c-1/a-pdf").error(),
            "attachment_wrong_conversation: no active conversation");
  other.conversation_id = "c-1";
  EXPECT_EQ(resolve_pdf_attachment(other, "morvane-file://c-1/a-pdf").error(),
            "Attachment references are unavailable without database access.");
  other.journal_db = db();
  EXPECT_EQ(resolve_pdf_attachment(other, "morvane-file://c-1/a-pdf").error(),
            "Attachment references are unavailable without attachment storage access.");
}

TEST_F(DocumentArgumentsTest, MergeSourcesResolveAllOrFailAtTheFirst) {
  EXPECT_EQ(parse_pdf_merge_arguments(run_, {{"sources", nlohmann::json::array()}}).error(),
            "internal.pdf.merge requires at least one source.");
  // The inner braces make an array holding the number 1, so the list itself is accepted and its
  // element is refused.
  EXPECT_EQ(parse_pdf_merge_arguments(run_, {{"sources", {1}}}).error(), "Each PDF merge source must be an object.");
  auto failed = parse_pdf_merge_arguments(
      run_, {{"sources", {{{"path", "/tmp/a.pdf"}}, {{"path", "morvane-file://c-1/none"}}}}});
  // The first source is fine, but the call returns just the error of the second; no partly
  // resolved list comes back.
  EXPECT_EQ(failed.error(), "attachment_not_found: none");
  auto merged = parse_pdf_merge_arguments(run_, {{"sources", {{{"path", "/tmp/a.pdf"}}, {{"fileRef", "morvane-file://c-1/a-pdf"}}}}});
  ASSERT_TRUE(merged.has_value()) << merged.error();
  // Sources keep their order, and a fileRef is answered under path like the others, so the merge
  // step has one key to read.
  EXPECT_EQ((*merged)["sources"][0]["path"], "/tmp/a.pdf");
  EXPECT_EQ((*merged)["sources"][1]["path"], (files_ / "uploads" / "a.pdf").string());
}

TEST_F(DocumentArgumentsTest, OfficeSourcesMustStillHaveTheExpectedDigest) {
  const auto file = (files_ / "doc.docx").string();
  std::ofstream(file) << "doc";
  const auto digest = sha256_hex("doc");
  std::string upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto empty = (files_ / "empty.docx").string();
  std::ofstream(empty).close();
  struct Case {
    nlohmann::json arguments;
    std::optional<std::string> error;
  };
  // Hex digits match in either case, but the digest is not trimmed: one trailing space is a
  // mismatch, and the message quotes it as given. When both arguments have the wrong type the path
  // is reported first. A missing file gives the system's own error text.
  const Case cases[] = {
      {{{"path", file}, {"expectedSha256", digest}}, std::nullopt},
      {{{"path", file}, {"expectedSha256", upper}}, std::nullopt},
      {{{"path", empty}, {"expectedSha256", sha256_hex("")}}, std::nullopt},
      {{{"path", file}, {"expectedSha256", digest + " "}}, "checksum_mismatch: expected " + digest + " , found " + digest},
      {{{"path", 3}, {"expectedSha256", 4}}, "Office source path is required."},
      {{{"path", file}}, "expectedSha256 is required for Office mutations."},
      {{{"path", file + ".missing"}, {"expectedSha256", digest}}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto checked = verify_office_source_checksum(c.arguments);
    EXPECT_EQ(checked.has_value(), !c.error) << c.arguments.dump();
    // The second condition avoids reading error() from a result that unexpectedly succeeded, which
    // would be undefined; the check above has already reported that case.
    if (c.error && !checked) {
      EXPECT_EQ(checked.error(), *c.error);
    }
  }
}

}  // namespace
}  // namespace morvane::orchestrator
