/*
 * Checks how an attachment travels from raw bytes or a picked file to a stored file and its draft
 * record. Pure functions come first: signature detection, name cleaning, UTF-16 decoding, and the
 * parsing of references and stored paths. The fixture tests then drive two entries:
 * store_message_attachment takes a payload with a declared type, while ingest_user_upload takes a
 * path and settles the type itself. Both write below the files_root of the fixture's service, and
 * the drafts they return are what the tests compare with the disk and pass on to
 * remove_abandoned_attachments.
 */
#include "workspace/attachment_upload.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "workspace/attachment_payload.hpp"
#include "workspace/attachment_reference.hpp"
#include "workspace/file_jobs.hpp"
#include "workspace_service_fixture.hpp"

namespace morvane::workspace {
namespace {

namespace fs = std::filesystem;

// The explicit lengths matter because the literals hold NUL bytes, at which a plain const char*
// conversion would stop. The result is 16 bytes: the 8-byte signature, then the 4-byte length and
// the name of the first chunk.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);
const std::string kJpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10);

class AttachmentUploadTest : public testing::WorkspaceServiceTest {
 protected:
  // Writes the file a user would have picked, outside the service's own storage. The temporary
  // stream closes at the end of its statement, so the bytes are on disk before the path is
  // returned. Calling it again with the same name rewrites the same file and gives the same path.
  fs::path source(const std::string& name, const std::string& bytes) {
    const fs::path path = folder_ / "picked" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A file that can't be opened reads as an empty string, so a comparison with non-empty bytes
  // also proves that the file exists.
  std::string stored_bytes(const records::MessageAttachmentDraft& draft) {
    std::ifstream in(service_.files_root / draft.relative_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // An absent name is passed through as nullopt, which leaves the service to make up a display
  // name. The metadata starts as an empty JSON object, not as null.
  AttachmentUpload upload(std::string mime, std::string payload, std::optional<std::string> name) {
    AttachmentUpload out;
    out.source_kind = kSourceUserUpload;
    out.mime_type = std::move(mime);
    out.payload = std::move(payload);
    out.display_name = std::move(name);
    out.source_metadata = nlohmann::json::object();
    return out;
  }
};

TEST(AttachmentPayloadTest, SignaturesAndNames) {
  struct Case {
    std::string bytes;
    std::optional<std::string> mime;
  };
  // Truncated signatures must not match: seven of PNG's eight bytes and two bytes of JPEG both
  // give nullopt. RIFF alone decides nothing, since the four letters at offset 8 separate WEBP
  // from WAVE. The mp4 literal is split in two because the f of ftyp would otherwise be read as
  // another digit of the hex escape.
  const Case cases[] = {
      {kPng, "image/png"},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
      {"\xff\xd8", std::nullopt},
      {kJpeg, "image/jpeg"},
      {"GIF89a", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\0\0\0\0WAVEfmt ", 16), "audio/wav"},
      {"%PDF-1.7", "application/pdf"},
      {std::string("\0\0\0\x18" "ftypmp42", 12), "video/mp4"},
      {"plain words", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_payload_mime(c.bytes), c.mime) << c.bytes;

  // Unsuitable characters become underscores, one for each character and not for each byte, so the
  // two-byte é yields a single one. Dots at either end go, and a double dot inside becomes one
  // underscore. Thus "../../x.txt" loses its leading dots, and the two slashes and the remaining
  // ".." give the three underscores of "___x.txt".
  const std::pair<std::string, std::string> names[] = {
      {"Annual report (final).pdf", "Annual_report__final_.pdf"},
      {"../../x.txt", "___x.txt"},
      {"a..b.pdf", "a_b.pdf"},
      {"...", ""},
      {"r\xc3\xa9sum\xc3\xa9.md", "r_sum_.md"},
      {".hidden.", "hidden"},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(sanitize_file_name(name), want) << name;

  EXPECT_EQ(decode_utf16_text(std::string("\xff\xfeh\0i\0", 6), Utf16Order::little_endian), "hi");
  EXPECT_EQ(decode_utf16_text(std::string("\xfe\xff\0h\0i", 6), Utf16Order::big_endian), "hi");
  // A byte order mark with nothing after it is valid empty text, which differs from a failed
  // decode.
  EXPECT_EQ(decode_utf16_text(std::string("\xff\xfe", 2), Utf16Order::little_endian), "");
  EXPECT_FALSE(decode_utf16_text(std::string("\xff\xfe\x00\xd8", 4), Utf16Order::little_endian));  // lone surrogate
  // Read big-endian, the first unit is FFFE instead of the mark FEFF. The units after it, 6800 and
  // 6900, are ordinary characters, so the mark is what shows that the order is wrong.
  EXPECT_FALSE(decode_utf16_text(std::string("\xff\xfeh\0i\0", 6), Utf16Order::big_endian));
}

TEST(AttachmentReferenceTest, ReferencesAndStoredPaths) {
  // Surrounding spaces are dropped before parsing, and the rest must be exactly a conversation id
  // and an attachment id.
  auto parsed = parse_attachment_reference("  morvane-file://c1/att-1 ");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->conversation_id, "c1");
  EXPECT_EQ(parsed->attachment_id, "att-1");
  // The scheme is matched with its case. A first part of "threads" gets its own error, because it
  // names a workspace path and not an attachment, although it would also fail on the number of
  // segments. An empty id on either side is a shape error, while a colon inside an id is a segment
  // error.
  const std::pair<std::string, std::string> refused[] = {
      {"MORVANE-FILE://c1/att-1", kReferenceNeedsScheme},
      {"morvane-file://threads/current/a.md", kReferenceIsWorkspacePath},
      {"morvane-file://c1", kReferenceShape},
      {"morvane-file://c1/att-1/x", kReferenceShape},
      {"morvane-file://c1/", kReferenceShape},
      {"morvane-file:///att-1", kReferenceShape},
      {"morvane-file://c1/a:b", "Invalid attachment path segment."},
  };
  for (const auto& [text, error] : refused) {
    auto result = parse_attachment_reference(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), error) << text;
  }
  EXPECT_EQ(resolve_attachment_storage_path("/root/files", "workspace/c1/att-1-x.pdf").value(),
            fs::path("/root/files/workspace/c1/att-1-x.pdf"));
  // The double dot is refused even inside a name such as "a..b.pdf", where it could not climb to a
  // parent folder. Names must therefore be cleaned before they become part of a stored path.
  for (const char* bad : {"/workspace/x", "workspace\\c1\\x", "workspace/../x", "", "workspace/c1/a..b.pdf"}) {
    EXPECT_EQ(resolve_attachment_storage_path("/root/files", bad).error(), kInvalidAttachmentRelativePath) << bad;
  }
}

TEST_F(AttachmentUploadTest, DeclaredTypeMustMatchTheBytes) {
  struct Case {
    std::string mime;
    std::string payload;
    std::string error;
  };
  // The declared type is trimmed and lowercased before it is compared, as the second message shows
  // by quoting 'image/png'. Types with a known signature need one in the payload, so plain words
  // declared as a PNG or PDF are refused and not stored as text.
  const Case cases[] = {
      {"image/png", kJpeg, "mimeType 'image/png' does not match detected payload type 'image/jpeg'"},
      {" IMAGE/PNG ", kJpeg, "mimeType 'image/png' does not match detected payload type 'image/jpeg'"},
      {"image/png", "not an image", kAttachmentNoSignature},
      {"application/pdf", "no signature", kAttachmentNoSignature},
      {"  ", "x", kAttachmentMimeMissing},
      {"text/plain", "", kAttachmentPayloadEmpty},
  };
  for (const auto& c : cases) {
    auto stored = store_message_attachment(service_, "c1", "m1", upload(c.mime, c.payload, "f"));
    ASSERT_FALSE(stored) << c.mime;
    EXPECT_EQ(stored.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(service_.files_root / "workspace" / "c1")) << "a refused upload writes nothing";

  // The spelling audio/wave is accepted for bytes detected as audio/wav. With no name given, the
  // generated one takes its extension from the type.
  auto wave = store_message_attachment(service_, "c1", "m1",
                                       upload("audio/wave", std::string("RIFF\0\0\0\0WAVEfmt ", 16), std::nullopt));
  ASSERT_TRUE(wave) << wave.error();
  EXPECT_TRUE(wave->display_name.ends_with(".wav")) << wave->display_name;

  // Each bad value is tried as the conversation id and then as the message id. The message id does
  // not appear in the stored path, yet it is held to the same segment rule.
  for (const char* segment : {"a/b", "..", "c:1", ""}) {
    EXPECT_EQ(store_message_attachment(service_, segment, "m1", upload("text/plain", "x", "f")).error(),
              "Invalid attachment path segment.");
    EXPECT_EQ(store_message_attachment(service_, "c1", segment, upload("text/plain", "x", "f")).error(),
              "Invalid attachment path segment.");
  }
}

// For a picked file nobody declares a type, so the bytes decide: the name says jpg, but both the
// draft and the declaredMimeType in the metadata say image/png. The name itself is not corrected
// to fit.
TEST_F(AttachmentUploadTest, PngNamedJpgKeepsItsNameAndTakesTheDetectedType) {
  auto draft = ingest_user_upload(service_, "c1", "m1", source("photo.jpg", kPng).string(), 2);
  ASSERT_TRUE(draft) << draft.error();
  // The draft id in front of the name keeps two uploads called photo.jpg apart within one
  // conversation's folder.
  EXPECT_EQ(draft->relative_path, "workspace/c1/" + draft->id + "-photo.jpg");
  EXPECT_EQ(draft->mime_type, "image/png");
  EXPECT_EQ(draft->media_kind, "image");
  EXPECT_TRUE(draft->model_supported);
  EXPECT_EQ(draft->display_name, "photo.jpg");
  EXPECT_EQ(draft->source_kind, "user_upload");
  EXPECT_EQ(draft->source_index, 2);
  EXPECT_FALSE(draft->source_id);
  EXPECT_EQ(draft->reference_url, "morvane-file://c1/" + draft->id);
  EXPECT_EQ(draft->size_bytes, static_cast<std::int64_t>(kPng.size()));
  EXPECT_EQ(draft->sha256.size(), 64u);
  EXPECT_EQ(stored_bytes(*draft), kPng);
  const auto metadata = nlohmann::json::parse(*draft->metadata_json);
  EXPECT_EQ(metadata["declaredMimeType"], "image/png");
  // The second call to source only rebuilds the path; it writes the same bytes to the same place.
  EXPECT_EQ(metadata["source"]["sourcePath"], source("photo.jpg", kPng).string());
  EXPECT_EQ(metadata["displayPath"], (service_.files_root / draft->relative_path).string());
}

TEST_F(AttachmentUploadTest, TypesChosenForUploads) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string mime;
  };
  // Text content comes first: "just words" in data.bin becomes text/plain, and the extension only
  // refines the kind of text. UTF-16 counts as text in spite of its NUL bytes, thanks to its byte
  // order mark. Bytes that are neither text nor a known signature fall back to the extension, as
  // with blob.wav, and at last to application/octet-stream.
  const Case cases[] = {
      {"notes.md", "# Title\n", "text/markdown"},
      {"data.bin", "just words", "text/plain"},
      {"utf16.txt", std::string("\xff\xfeh\0i\0", 6), "text/plain"},
      {"blob.wav", std::string("\x01\x02\x00\x03", 4), "audio/wav"},
      {"blob.xyz", std::string("\x01\x02\x00\x03", 4), "application/octet-stream"},
      {"empty.json", "", "application/json"},
  };
  for (const auto& c : cases) {
    auto draft = ingest_user_upload(service_, "c1", "m1", source(c.name, c.bytes).string(), 0);
    if (c.bytes.empty()) {
      // Typed as text, then refused as empty like any other payload.
      ASSERT_FALSE(draft);
      EXPECT_EQ(draft.error(), kAttachmentPayloadEmpty);
      continue;
    }
    ASSERT_TRUE(draft) << c.name << ": " << draft.error();
    EXPECT_EQ(draft->mime_type, c.mime) << c.name;
    // For utf16.txt this means the original six bytes, not a UTF-8 version of the decoded text.
    EXPECT_EQ(stored_bytes(*draft), c.bytes) << "the bytes are stored unchanged";
  }
}

// A stored name has to satisfy both the path resolver and the file job queue. If a double dot
// survived in it, the upload would succeed, but the file could later be neither opened by its
// relative path nor named in a deletion job.
TEST_F(AttachmentUploadTest, StoredNamesPassEveryLaterPathCheck) {
  for (const std::string name : {"../../x.txt", "a..b.pdf"}) {
    auto stored = store_message_attachment(
        service_, "c1", "m1", upload(name.ends_with("pdf") ? "application/pdf" : "text/plain",
                                     name.ends_with("pdf") ? "%PDF-1.4 body" : "text", name));
    ASSERT_TRUE(stored) << name << ": " << stored.error();
    EXPECT_EQ(stored->display_name, name == "a..b.pdf" ? "a_b.pdf" : "___x.txt");
    EXPECT_TRUE(resolve_attachment_storage_path(service_.files_root, stored->relative_path)) << stored->relative_path;
    EXPECT_TRUE(normalize_file_job_path(stored->relative_path)) << stored->relative_path;
    EXPECT_TRUE(fs::is_regular_file(service_.files_root / stored->relative_path));
  }
}

TEST_F(AttachmentUploadTest, SourcesThatAreNotRegularFilesAreRefusedBeforeReading) {
  const fs::path fifo = folder_ / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer a blocking open or read would never return.
  auto from_fifo = ingest_user_upload(service_, "c1", "m1", fifo.string(), 0);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error(), "Attachment source '" + fifo.string() + "' is not a regular file.");

  // This device is not a regular file either, yet the message names its location, so the check on
  // the location runs before the one on the file type.
  auto from_device = ingest_user_upload(service_, "c1", "m1", "/dev/zero", 0);
  ASSERT_FALSE(from_device);
  EXPECT_EQ(from_device.error(),
            "Attachment source '/dev/zero' is a system file under /proc, /sys or /dev and cannot be attached.");

  // A newline is legal in a file name on this platform, and the file does exist here; it is the
  // control character in the path that gets it refused.
  EXPECT_EQ(ingest_user_upload(service_, "c1", "m1", source("a\nb.txt", "x").string(), 0).error(),
            kAttachmentSourceControl);

  auto missing = ingest_user_upload(service_, "c1", "m1", (folder_ / "gone.txt").string(), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(AttachmentUploadTest, SizeLimitIsCheckedBeforeTheSourceIsRead) {
  const fs::path sparse = folder_ / "big.txt";
  // One byte is written and the file is then stretched to one byte over the limit, which leaves a
  // hole and avoids writing 100 MB. The stream is a temporary, so it is closed before the resize.
  std::ofstream(sparse).put('x');
  fs::resize_file(sparse, kAttachmentMaxBytes + 1);
  auto refused = ingest_user_upload(service_, "c1", "m1", sparse.string(), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Attachment exceeds the 100 MB stored-file limit.");

  auto at_limit = store_message_attachment(service_, "c1", "m1",
                                           upload("application/octet-stream", std::string(kAttachmentMaxBytes, 'a'), "f"));
  EXPECT_TRUE(at_limit) << "exactly the limit is accepted";
}

TEST_F(AttachmentUploadTest, AbandonedDraftsAreRemovedAndProblemsCollected) {
  auto first = store_message_attachment(service_, "c1", "m1", upload("text/plain", "one", "a.txt"));
  auto second = store_message_attachment(service_, "c1", "m1", upload("text/plain", "two", "b.txt"));
  ASSERT_TRUE(first && second);
  // The unusable draft goes first in the list on purpose: its error must not keep the drafts after
  // it from being removed.
  records::MessageAttachmentDraft bad = *first;
  bad.relative_path = "../outside";
  fs::remove(service_.files_root / second->relative_path);  // already gone is no problem
  auto removed = remove_abandoned_attachments(service_, {bad, *first, *second});
  ASSERT_FALSE(removed);
  // The error holds this one text and nothing about the second draft, whose file had already been
  // deleted.
  EXPECT_EQ(removed.error(), kInvalidAttachmentRelativePath);
  EXPECT_FALSE(fs::exists(service_.files_root / first->relative_path));
  EXPECT_TRUE(fs::is_directory(service_.files_root / "workspace" / "c1")) << "folders stay";
  // Both files are gone by now, so repeating the removal succeeds.
  EXPECT_TRUE(remove_abandoned_attachments(service_, {*first, *second}));
}

}  // namespace
}  // namespace morvane::workspace
