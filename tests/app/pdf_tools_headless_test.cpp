// The PDF and image tools as a model meets them: a fake provider asks for
// tool calls and the program answers them with the real engine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "chat_program.hpp"
#include "headless_program.hpp"
#include "tool_call_run.hpp"
#include "support/pdf_fixture.hpp"
#include "utils/base64.hpp"
#include "utils/sha256.hpp"

namespace morvane::app::testing {
namespace pdf_tools {
using tool_calls::kPlainRun;
using tool_calls::put;
using tool_calls::run_calls;
using tool_calls::tool_outcomes;
namespace {

using morvane::testing::make_numbered_pdf;
using morvane::testing::make_pdf;
using morvane::testing::PdfPageSpec;
using morvane::testing::pdf_text;

using Call = std::pair<std::string, json>;  // capability id, arguments

// The argument must be bare, valid base64: the decoded result is dereferenced unchecked, so
// callers strip any data URL prefix first.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& base64) {
  return morvane::testing::png_dimensions(*base64_decode(base64));
}

// Each test gets a fresh home folder, a fake provider and at most one running program. The program
// sits in an optional so that a test can stop and destroy it before it reads what the run left in
// the home. Members are destroyed in reverse order, so a program left over by a failed ASSERT goes
// before the server and folder it uses.
class PdfToolsHeadlessTest : public ::testing::Test {
 protected:
  // The program must exist before the other two steps, which send it commands. Tests that need
  // another executable or another model do these steps themselves instead of calling this.
  void start() {
    program_.emplace(home_);
    conversation_ = program_->new_conversation();
    save_endpoint();
  }
  // A model whose image inputs the program can bound by itself.
  void save_endpoint() {
    // The expected revision is 0, so this is meant for a home whose model settings have not been
    // saved yet, once per test.
    program_->value("save_model_settings", {{"input",
                                             {{"expectedRevision", 0},
                                              {"modelEndpoints", {fake_endpoint(server_, "gpt-5")}},
                                              {"activeModelEndpointId", "ep-1"}}}});
  }
  // Makes all the calls in the fixture's conversation, then shuts the program down and reads the
  // outcomes from the home folder. Tests index the result in the order of the calls. Afterwards
  // program_ is empty, so a test that needs several runs or more commands has to call run_calls
  // itself and stop the program at its end.
  std::vector<json> run(const std::vector<Call>& calls) {
    run_calls(*program_, server_, conversation_, calls);
    program_->stop();
    program_.reset();
    return tool_outcomes(home_);
  }

  TempFolder home_;
  FakeProviderServer server_;
  std::optional<ChatProgram> program_;
  std::string conversation_;
};

// One run covers three reads of a two-page document: with thumbnails, in detail, and from an
// offset past the last page.
TEST_F(PdfToolsHeadlessTest, ReadsPagesWithThumbnailsDetailsAndAnEmptyWindow) {
  start();
  // The first page has text and the second has no content at all, yet both must get a thumbnail.
  const std::string pdf = put(home_, "two.pdf", make_pdf({{.content = pdf_text("First page")}, {}}));
  const auto outcomes = run({
      {"internal.pdf.read_pages", {{"path", pdf}, {"includeThumbnails", true}, {"thumbnailMaxDim", 10}}},
      {"internal.pdf.extract_details", {{"path", pdf}}},
      {"internal.pdf.read_pages", {{"path", pdf}, {"offsetPages", 7}}},
  });
  // The count is asserted, not just expected, because the lines below index into the outcomes.
  ASSERT_EQ(outcomes.size(), 3u) << json(outcomes);

  const json& thumbs = outcomes[0]["output"];
  EXPECT_EQ(outcomes[0]["ok"], true) << outcomes[0];
  EXPECT_EQ(outcomes[0]["summary"], "Read PDF pages.");
  ASSERT_EQ(thumbs["content"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The asked maximum of 10 px is not taken as it stands: the thumbnail comes back as 32 by 32.
    // Both sides are equal although the fixture's default page is 612 by 792 pt, so the size is
    // not a plain scaling of the page.
    const json& thumbnail = thumbs["structuredContent"]["pages"][i]["thumbnail"];
    EXPECT_EQ(thumbnail["widthPx"], 32);
    EXPECT_EQ(thumbnail["heightPx"], 32);
    EXPECT_EQ(thumbs["content"][i]["metadata"]["annotations"], json({{"audience", {"assistant"}}, {"priority", 0.6}}));
  }
  // The model gets the thumbnails themselves with the next request.
  const std::string body = server_.requests()[1].body;
  const std::string marker = "data:image/png;base64,";
  const auto at = body.find(marker);
  ASSERT_NE(at, std::string::npos);
  // The data URL is a JSON string value, so it ends at the next double quote. The base64 text is
  // what lies between the marker's end and that quote.
  const auto end = body.find('"', at);
  EXPECT_EQ(png_size(body.substr(at + marker.size(), end - at - marker.size())), std::make_pair(32u, 32u));
  EXPECT_EQ(thumbs["structuredContent"]["pages"][0]["thumbnail"]["contentRef"], "content:image:page-1:thumbnail");
  EXPECT_EQ(thumbs["structuredContent"]["pages"][0]["text"], "First page");

  const json& detail = outcomes[1]["output"]["structuredContent"]["pages"][0]["fullPageImage"];
  EXPECT_EQ(outcomes[1]["summary"], "Extracted PDF page details.");
  // This call names no image size, so 612 by 768 is what the tool gives a page of 612 by 792 pt by
  // default.
  EXPECT_EQ(detail["widthPx"], 612);
  EXPECT_EQ(detail["heightPx"], 768);

  // Offset 7 lies beyond the two pages. That yields an empty page list and no next offset, with
  // one text entry that tells the model where to turn instead.
  const json& past = outcomes[2]["output"];
  EXPECT_EQ(past["structuredContent"]["pages"], json::array());
  EXPECT_TRUE(past["structuredContent"]["nextOffsetPages"].is_null());
  ASSERT_EQ(past["content"].size(), 1u) << past;
  EXPECT_EQ(past["content"][0]["type"], "text");
  EXPECT_EQ(past["content"][0]["text"],
            "No reliable plain text was extracted for the requested PDF page range. Use "
            "internal.pdf.extract_details for visual page inspection.");
}

// Two limits are checked here: how many page rows a preview lists, and how a text search counts
// and cuts off its matches.
TEST_F(PdfToolsHeadlessTest, PreviewsLongDocumentsAndSearchesWithoutOverlaps) {
  start();
  // 250 blank pages are more than the preview's table takes, which is what sets the truncation
  // flag below.
  const std::string big = put(home_, "big.pdf", make_pdf(std::vector<PdfPageSpec>(250)));
  const std::string text = put(home_, "aaaa.pdf", make_pdf({{.content = pdf_text("aaaa")}}));
  const auto outcomes = run({
      {"internal.pdf.preview", {{"path", big}}},
      {"internal.pdf.search_text", {{"path", text}, {"query", " aa "}}},
      {"internal.pdf.search_text", {{"path", text}, {"query", "aa"}, {"maxResults", 0}}},
  });
  ASSERT_EQ(outcomes.size(), 3u) << json(outcomes);
  const json& preview = outcomes[0]["output"]["structuredContent"];
  EXPECT_EQ(preview["pageMetadataTruncated"], true);
  const std::string rows = preview["pageTable"]["rows"];
  // The header and each listed page end in a newline, so 201 newlines mean 1 header and 200 rows;
  // the other 50 pages are left out.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 201);
  EXPECT_TRUE(rows.starts_with("page,widthPt,heightPt,rotationDeg,orientation,textChars,objects,images,paths,links\n"
                               "1,612.00,792.00,0,portrait,0,0,0,0,0\n"))
      << rows.substr(0, 200);
  const std::string summary =
      "Preview is metadata-only. Use internal.pdf.read_pages for page text, or internal.pdf.extract_details for "
      "visual page images.";
  EXPECT_EQ(preview["summary"], summary);
  EXPECT_EQ(outcomes[0]["summary"], summary);

  const json& found = outcomes[1]["output"]["structuredContent"];
  // The query was sent as " aa " and comes back without the blanks around it.
  EXPECT_EQ(found["query"], "aa");
  ASSERT_EQ(found["results"].size(), 2u) << found;
  // In "aaaa" the query fits at 0, 1 and 2. A search goes on after the end of a match, so only 0
  // and 2 are reported.
  EXPECT_EQ(found["results"][0]["offset"], 0);
  EXPECT_EQ(found["results"][1]["offset"], 2);
  EXPECT_EQ(found["results"][0]["snippet"], "aaaa");
  EXPECT_EQ(found["truncated"], false);
  // A maxResults of 0 is raised to 1. The text holds two matches, so one is left out and the
  // result counts as truncated.
  EXPECT_EQ(outcomes[2]["output"]["structuredContent"]["maxResults"], 1);
  EXPECT_EQ(outcomes[2]["output"]["structuredContent"]["truncated"], true);
}

// Covers a refused page range, a rotation, and a merge without an output name, then looks at the
// workspace folder to see which files were really written.
TEST_F(PdfToolsHeadlessTest, PageEditsStoreANewPdfOrNothing) {
  start();
  const std::string five = put(home_, "five.pdf", make_numbered_pdf(5));
  const std::string three = put(home_, "three.pdf", make_numbered_pdf(3));
  // Output files land in the conversation's own workspace folder, which is why the third call can
  // name turned.pdf by its full path.
  const fs::path workspace = data_folder(home_) / "files" / "workspace" / conversation_;
  // The order matters: the third call reads the file that the second one creates.
  const auto outcomes = run({
      {"internal.pdf.extract_pages", {{"path", five}, {"pages", "4-2"}}},
      {"internal.pdf.transform_pages",
       {{"path", three}, {"rotatePages", {{"2", 90}, {"1-3", 180}}}, {"outputFileName", "turned.pdf"}}},
      {"internal.pdf.read_pages", {{"path", (workspace / "turned.pdf").string()}}},
      {"internal.pdf.merge", {{"sources", {{{"path", five}, {"pages", "2"}}, {{"path", three}}}}}},
  });
  ASSERT_EQ(outcomes.size(), 4u) << json(outcomes);
  EXPECT_EQ(outcomes[0]["ok"], false) << outcomes[0];
  EXPECT_EQ(outcomes[0]["output"]["error"], "Invalid page range '4-2': start is after end.");
  EXPECT_EQ(outcomes[1]["ok"], true) << outcomes[1];
  EXPECT_EQ(outcomes[1]["output"]["structuredContent"]["summary"], "Created PDF with 3 page(s).");
  EXPECT_EQ(outcomes[1]["output"]["structuredContent"]["pageCount"], 3);
  std::vector<json> rotations;
  for (const auto& page : outcomes[2]["output"]["structuredContent"]["pages"]) {
    rotations.push_back(page["metadata"]["rotation"]);
  }
  // Page 2 is named both by "2" with 90 and by "1-3" with 180. It ends at 90, not at 180 or at
  // their sum of 270, so the two entries do not add up and the single page wins.
  EXPECT_EQ(rotations, (std::vector<json>{180, 90, 180})) << outcomes[2];
  // One page is taken from the first source. The second source names no pages and so gives all of
  // its three, which makes four.
  EXPECT_EQ(outcomes[3]["output"]["structuredContent"]["summary"], "Created PDF with 4 page(s).");
  std::vector<std::string> stored;
  for (const auto& entry : fs::directory_iterator(workspace)) stored.push_back(entry.path().filename());
  // A directory iterator has no fixed order, so the names are sorted before they are compared by
  // index; "merged-" comes before "turned".
  std::ranges::sort(stored);
  // A name not given is the default name with a fresh version.
  ASSERT_EQ(stored.size(), 2u) << "the failed extract stored nothing";
  EXPECT_TRUE(stored[0].starts_with("merged-version-") && stored[0].ends_with(".pdf")) << stored[0];
  EXPECT_EQ(stored[1], "turned.pdf");
}

// Three kinds of bad input must each give their own error text, and the good file read right after
// each of them must still work.
TEST_F(PdfToolsHeadlessTest, FilesThatAreNoReadablePdfFailAndTheNextCallWorks) {
  start();
  const std::string note = put(home_, "note.txt", "plain text\n");
  // Both this file and the note hold plain text. The one named .pdf gets as far as the parser and
  // fails there, while the other is turned away as no PDF, so the name decides how far a file
  // gets.
  const std::string fake = put(home_, "x.pdf", "plain text named like a PDF\n");
  const std::string good = put(home_, "good.pdf", make_numbered_pdf(1));
  const std::string locked = (data_folder(home_) / "files" / "locked.pdf").string();
  // The file is encrypted with a user password that the tool is never given, so opening it has to
  // fail. The test needs qpdf on the path.
  ASSERT_EQ(std::system(("qpdf --encrypt user owner 256 -- '" + good + "' '" + locked + "'").c_str()), 0);
  // One failure a run: a run gives up after a few corrections.
  for (const auto& failing : {note, fake, locked}) {
    run_calls(*program_, server_, conversation_,
              {{"internal.pdf.read_pages", {{"path", failing}}}, {"internal.pdf.read_pages", {{"path", good}}}});
  }
  // The three runs share one program, so the shutdown that run() would do after its calls comes
  // here, after the last of them.
  program_->stop();
  program_.reset();
  const auto outcomes = tool_outcomes(home_);
  ASSERT_EQ(outcomes.size(), 6u) << json(outcomes);
  EXPECT_EQ(outcomes[0]["output"]["error"], "Path '" + note + "' is not a PDF file.");
  EXPECT_EQ(outcomes[2]["output"]["error"], "document: unable to find trailer dictionary while recovering damaged file");
  EXPECT_EQ(outcomes[4]["output"]["error"], "document: invalid password");
  for (std::size_t i = 0; i < outcomes.size(); i += 2) {
    EXPECT_EQ(outcomes[i]["ok"], false) << outcomes[i];
    EXPECT_EQ(outcomes[i + 1]["ok"], true) << outcomes[i + 1];
    EXPECT_EQ(outcomes[i + 1]["output"]["structuredContent"]["pages"][0]["text"], "Page 1");
  }
}

// One page whose single content stream inflates to 1 GiB of blanks from
// about a megabyte, written by a short script.
void write_content_bomb(const std::string& path) {
  // 1024 blocks of 1 MiB go through one compressor, so only the compressed output is held in
  // memory. The offsets are recorded while the objects are written, which keeps the
  // cross-reference table valid: the file has to fail for its size, not for damage. The trailer
  // passes through the % operator, which turns %%%%EOF into the %%EOF that a PDF ends with.
  const std::string script = R"(
import sys, zlib
z = zlib.compressobj(9)
block = b" " * (1 << 20)
stream = b"".join(z.compress(block) for _ in range(1024)) + z.flush()
objects = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
    b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(stream) + stream + b"\nendstream",
]
out = bytearray(b"%PDF-1.7\n")
offsets = []
for number, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
for offset in offsets:
    out += b"%010d 00000 n \n" % offset
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open(sys.argv[1], "wb").write(out)
)";
  const fs::path file = fs::path(path).parent_path() / "make_bomb.py";
  std::ofstream(file) << script;
  // A fatal assertion returns from the function it stands in, which is why this helper returns
  // void.
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + file.string() + "' '" + path + "'").c_str()), 0);
}

// Measures the program's memory while it refuses the bomb in three tools, then the time a small
// document takes beside a fourth attempt.
TEST_F(PdfToolsHeadlessTest, AContentBombIsRefusedInBoundedMemoryAndHoldsNoOtherDocumentUp) {
  start();
  // Writing an empty file first gives the path inside the home; the script then overwrites it.
  const std::string bomb = put(home_, "bomb.pdf", "");
  write_content_bomb(bomb);
  // The bomb must be small on disk, so that a refusal can only come from what it decodes to.
  ASSERT_LT(fs::file_size(bomb), 4u << 20);
  const std::string three = put(home_, "three.pdf", make_numbered_pdf(3));
  // Peak memory is a high-water mark that never falls, so the level before the first bomb is taken
  // as the base and only the growth is judged.
  const std::uint64_t before = peak_rss(program_->child().pid());
  // One failure a run: a run gives up after a few corrections.
  for (const char* tool : {"internal.pdf.preview", "internal.pdf.read_pages", "internal.pdf.extract_details"}) {
    run_calls(*program_, server_, conversation_, {{tool, {{"path", bomb}}}});
  }
  // The limit is a quarter of the 1 GiB the stream inflates to, so a tool that decoded the whole
  // stream into memory would go past it.
  EXPECT_LT(peak_rss(program_->child().pid()) - before, 256u << 20);

  // The bomb and a small document in two conversations at the same moment.
  const std::string other = program_->new_conversation();
  // Both conversations draw from this one queue, and timing decides which of them gets which
  // reply. That is why the outcomes are told apart further down by their result and not by their
  // position.
  server_.enqueue(tool_call_reply("internal.pdf.preview", {{"path", bomb}}, "call_b1"));
  server_.enqueue(tool_call_reply("internal.pdf.preview", {{"path", three}}, "call_b2"));
  server_.enqueue(answer_reply("Done"));
  server_.enqueue(answer_reply("Done"));
  // The mark is taken before the messages are sent, so a completion that comes early is still
  // found by the wait.
  const std::size_t from = program_->mark();
  const auto started = std::chrono::steady_clock::now();
  program_->value("send_message", {{"conversationId", conversation_}, {"content", "Go"}, {"runConfig", kPlainRun}});
  program_->value("send_message", {{"conversationId", other}, {"content", "Go"}, {"runConfig", kPlainRun}});
  int completed = 0;
  // The counter rises only on a completed status, because && stops at the first false operand, and
  // the wait ends at the second completion. The predicate changes state, so it must be shown each
  // event just once.
  program_->wait_event("agent-progress", [&](const json& p) { return p["status"] == "completed" && ++completed == 2; },
                       from);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  program_->stop();
  program_.reset();
  const auto outcomes = tool_outcomes(home_);
  const std::string refused = "PDF page 1 was not read: its content decodes to more than 32 MB.";
  int bombs = 0, small = 0;
  for (const auto& outcome : outcomes) {
    if (outcome["ok"] == false) {
      EXPECT_EQ(outcome["output"]["error"], refused) << outcome;
      ++bombs;
    } else {
      EXPECT_EQ(outcome["output"]["structuredContent"]["document"]["pageCount"], 3) << outcome;
      ++small;
    }
  }
  // Three refusals come from the runs one after another and the fourth from the preview made
  // beside the small document.
  EXPECT_EQ(bombs, 4);
  EXPECT_EQ(small, 1);
}

// Three equal calls in one turn: the second may reuse the first result, but the third comes after
// the file was replaced and must read it again.
TEST_F(PdfToolsHeadlessTest, AnIdenticalReadInTheSameTurnIsReusedUntilTheFileChanges) {
  start();
  const std::string pdf = put(home_, "same.pdf", make_numbered_pdf(2));
  const json arguments = {{"path", pdf}, {"limitPages", 1}};
  server_.enqueue(tool_call_reply("internal.pdf.read_pages", arguments, "call_r1"));
  server_.enqueue(tool_call_reply("internal.pdf.read_pages", arguments, "call_r2"));
  // This reply is held back, so the third read cannot start until the test releases it. That
  // leaves time to replace the file.
  server_.enqueue(tool_call_reply("internal.pdf.read_pages", arguments, "call_r3").held());
  server_.enqueue(answer_reply("Done"));
  program_->value("send_message", {{"conversationId", conversation_}, {"content", "Go"}, {"runConfig", kPlainRun}});
  // The third request carries the result of the second read. Once it has arrived, both early reads
  // are done and the file can change without touching them.
  ASSERT_TRUE(server_.wait_for_requests(3, kBound));
  // The same path now holds three pages in place of two. The arguments stay the same, so only the
  // file's content can tell the reads apart.
  put(home_, "same.pdf", make_numbered_pdf(3));
  server_.release_held();
  ASSERT_FALSE(program_->wait_progress("completed", "Run completed").is_null());
  program_->stop();
  program_.reset();
  const auto outcomes = tool_outcomes(home_);
  ASSERT_EQ(outcomes.size(), 3u) << json(outcomes);
  ASSERT_TRUE(outcomes[0].contains("readIdentity")) << outcomes[0];
  EXPECT_FALSE(outcomes[0].contains("reusedFrom"));
  EXPECT_EQ(outcomes[1]["readIdentity"], outcomes[0]["readIdentity"]);
  EXPECT_TRUE(outcomes[1]["reusedFrom"].is_number_integer()) << outcomes[1];
  EXPECT_FALSE(outcomes[2].contains("reusedFrom")) << "the file changed";
  // The identity includes a hash of the file, and the new bytes change it although path and page
  // limit are equal.
  EXPECT_NE(outcomes[2]["readIdentity"]["sha256"], outcomes[0]["readIdentity"]["sha256"]);
}

// Checks that the image type is taken from the leading bytes, that a repeated path counts twice,
// and that a file just over the limit is refused.
TEST_F(PdfToolsHeadlessTest, ReadsImagesByTheirContentWithinTheLimits) {
  start();
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // Only the 8-byte signature is genuine and the rest is filler, so this read does not depend on a
  // decodable image.
  png.resize(1024, 'p');
  const std::string image = put(home_, "one.png", png);
  // A JPEG signature under a .png name: the outcome must say image/jpeg, which shows that the name
  // is not what counts.
  const std::string photo = put(home_, "photo.png", std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg body");
  std::string huge = png;
  // 20 MB is 20 * 1024 * 1024 = 20971520 bytes here, so this file is one byte over the limit.
  huge.resize(20971521, 'h');
  const std::string too_big = put(home_, "huge.png", huge);
  const auto outcomes = run({
      {"internal.images.read", {{"paths", {image, image}}}},
      {"internal.images.read", {{"paths", {photo}}}},
      {"internal.images.read", {{"paths", {too_big}}}},
  });
  ASSERT_EQ(outcomes.size(), 3u) << json(outcomes);
  const json& two = outcomes[0]["output"]["structuredContent"];
  EXPECT_EQ(two["summary"], "Read 2 image(s).");
  // The same path was given twice and is not merged into one: 2 * 1024 bytes, with indexes
  // starting at 0.
  EXPECT_EQ(two["totalSizeBytes"], 2048);
  EXPECT_EQ(two["images"][1]["index"], 1);
  EXPECT_EQ(outcomes[1]["output"]["structuredContent"]["images"][0]["mimeType"], "image/jpeg");
  EXPECT_EQ(outcomes[2]["ok"], false);
  EXPECT_EQ(outcomes[2]["output"]["error"], "Image '" + too_big + "' is larger than the 20 MB limit.");
}

// The preview is a direct command to the program, so no model takes part and the fake provider
// needs no reply.
TEST_F(PdfToolsHeadlessTest, TheReviewPanePreviewsOnePdfPage) {
  start();
  const std::string id = conversation_;
  // The file goes into the folder of this conversation's workspace, against which the command
  // resolves "doc.pdf".
  put(home_, "workspace/" + id + "/doc.pdf", make_numbered_pdf(3));
  json preview = program_->value(
      "get_workspace_file_preview",
      {{"conversationId", id}, {"relativePath", "doc.pdf"}, {"options", {{"pageNumber", 2}, {"maxDimension", 100}}}});
  EXPECT_EQ(preview["kind"], "pdf");
  // Only the asked page is returned, so page 2 is entry 0 of the list, while the document's page
  // count still says 3.
  const json& page = preview["payload"]["structuredContent"]["pages"][0];
  EXPECT_EQ(page["pageNumber"], 2);
  // The asked maximum of 100 is raised to 256.
  EXPECT_EQ(page["fullPageImage"]["maxDim"], 256);
  EXPECT_EQ(preview["payload"]["structuredContent"]["document"]["pageCount"], 3);
  EXPECT_EQ(preview["payload"]["content"][0]["type"], "image");
  program_->stop();
  program_.reset();
}

// A copy of the program without the engine beside it, started in a folder
// where a library of that name was planted: the plant never loads, and the
// engine installed later serves the next call without a restart.
TEST_F(PdfToolsHeadlessTest, TheEngineLoadsOnlyFromTheInstallationFolder) {
  TempFolder install;
  fs::create_directories(install.path() / "bin");
  fs::create_directories(install.path() / "work");
  const fs::path copy = install.path() / "bin" / "morvane";
  fs::copy_file(kProgram, copy);
  std::ofstream(install.path() / "work" / "libmorvane_pdf.so") << "planted";
  // start() is not used here because the copied executable and the folder it runs in have to be
  // given.
  program_.emplace(home_, copy.string(), (install.path() / "work").string());
  conversation_ = program_->new_conversation();
  save_endpoint();
  const std::string pdf = put(home_, "a.pdf", make_numbered_pdf(1));
  // The engine is looked for in two places, in this order: the lib folder of the installation,
  // then the folder of the executable. The checks below rely on that order.
  const fs::path in_lib = install.path() / "lib" / "morvane" / "libmorvane_pdf.so";
  const fs::path beside = install.path() / "bin" / "libmorvane_pdf.so";

  // The three runs meet three states in one process: no engine in either place, a file beside the
  // executable that is no library, and finally the real engine in the lib folder.
  run_calls(*program_, server_, conversation_, {{"internal.pdf.read_pages", {{"path", pdf}}}});
  std::ofstream(beside) << "not a library";
  run_calls(*program_, server_, conversation_, {{"internal.pdf.read_pages", {{"path", pdf}}}});
  fs::create_directories(in_lib.parent_path());
  // The false file stays beside the executable, so the last run also shows that it does not get in
  // the way of the real engine.
  fs::copy_file(fs::path(MORVANE_BINARY_DIR) / "src" / "libmorvane_pdf.so", in_lib);
  run_calls(*program_, server_, conversation_, {{"internal.pdf.read_pages", {{"path", pdf}}}});
  program_->stop();
  program_.reset();

  const auto outcomes = tool_outcomes(home_);
  ASSERT_EQ(outcomes.size(), 3u) << json(outcomes);
  const json& missing = outcomes[0]["output"]["structuredContent"];
  EXPECT_EQ(outcomes[0]["ok"], false);
  EXPECT_EQ(missing["errorCode"], "pdf_backend_unavailable");
  EXPECT_EQ(missing["summary"], "PDF rendering backend is unavailable.");
  // A missing file has a null size here, whereas the error text below writes it as len=0.
  EXPECT_EQ(missing["checkedPdfiumPaths"],
            json::array({{{"path", in_lib.string()}, {"exists", false}, {"sizeBytes", nullptr}},
                         {{"path", beside.string()}, {"exists", false}, {"sizeBytes", nullptr}}}));
  const std::string error = missing["error"];
  EXPECT_TRUE(error.starts_with("PDF rendering backend unavailable: ")) << error;
  EXPECT_NE(error.find("libmorvane_pdf.so"), std::string::npos);
  EXPECT_NE(error.find("Checked: " + in_lib.string() + " [exists=false, len=0] ("), std::string::npos) << error;
  EXPECT_EQ(error.find((install.path() / "work").string()), std::string::npos) << "the working folder is no place";

  const std::string second = outcomes[1]["output"]["structuredContent"]["error"];
  // "not a library" has 13 characters, which is the length reported for the file that was found
  // but could not be loaded.
  EXPECT_NE(second.find(beside.string() + " [exists=true, len=13] ("), std::string::npos) << second;
  // Success in the same process shows that the two earlier failures were not remembered.
  EXPECT_EQ(outcomes[2]["ok"], true) << outcomes[2];
  EXPECT_EQ(outcomes[2]["output"]["structuredContent"]["pages"][0]["text"], "Page 1");
}

// A model without an image rule of its own and without provider counting
// sizes a read image by a conservative bound: the run completes, and so
// does the next message of the conversation.
TEST_F(PdfToolsHeadlessTest, AnImageReadOnAModelWithoutAnImageRuleLeavesTheConversationUsable) {
  // start() would save the other model, so the program is set up by hand with its own default
  // endpoint.
  program_.emplace(home_);
  conversation_ = program_->new_conversation();
  program_->save_endpoint(server_);  // "gpt-5-mini", "countInputTokens" false
  // A real 16 x 16 PNG.
  const std::string png_hex =
      "89504e470d0a1a0a0000000d4948445200000010000000100802000000909168360000001749444154789c63f8cfc04012224df5a886"
      "510d434a030090f9ff01f9e1fa780000000049454e44ae426082";
  std::string png;
  // Two hex digits make one byte: "89" becomes 137 and is stored as a char.
  for (std::size_t i = 0; i < png_hex.size(); i += 2) png.push_back(static_cast<char>(std::stoi(png_hex.substr(i, 2), nullptr, 16)));
  const std::string image = put(home_, "small.png", png);
  run_calls(*program_, server_, conversation_, {{"internal.images.read", {{"paths", {image}}}}});
  server_.enqueue(answer_reply("Hello again"));
  // Marking after the tool run keeps that run's own events out of the wait below.
  const std::size_t from = program_->mark();
  program_->value("send_message", {{"conversationId", conversation_}, {"content", "hi"}, {"runConfig", tool_calls::kPlainRun}});
  // The wait ends at whatever status follows "running", so a failed run shows up in the next check
  // with its event instead of as a timeout.
  const json end = program_->wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, from);
  EXPECT_EQ(end["status"], "completed") << end;
  program_->stop();
  program_.reset();
}

// Bytes that pass the images tool's look at their leading bytes but are no
// image, read by a tool and then attached to a message: every request holds
// a short text naming the image where it would stand, the journal keeps the
// bytes, and the conversation goes on.
TEST_F(PdfToolsHeadlessTest, AnImageThatCannotBeReadIsNamedInItsPlaceAndTheConversationGoesOn) {
  start();
  // The 8 signature bytes are enough for the images tool to accept the file, and the text after
  // them cannot be decoded as an image.
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "this is no image at all";
  const std::string image = put(home_, "broken.png", bytes);
  run_calls(*program_, server_, conversation_, {{"internal.images.read", {{"paths", {image}}}}});
  const std::string read_note = "[image 'broken.png' omitted: it could not be read as an image]";
  // An attachment is named by the hash of its bytes and a further part after the colon. The test
  // does not fix that part, so the note is matched by its start and its end.
  const std::string attached_note_start = "[image 'attachment:" + sha256_hex(bytes) + ":";
  const std::string attached_note_end = "' omitted: it could not be read as an image]";
  // One tool call takes two requests: one answered with the call and one that carries its result.
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_NE(server_.requests()[1].body.find(read_note), std::string::npos) << server_.requests()[1].body;
  // The note has to replace the bytes, not stand beside them.
  EXPECT_EQ(server_.requests()[1].body.find(base64_encode(bytes)), std::string::npos);

  server_.enqueue(answer_reply("It is no picture"));
  std::size_t from = program_->mark();
  program_->value("send_message", {{"conversationId", conversation_},
                                   {"content", "And this one?"},
                                   {"attachments", {{{"path", image}}}},
                                   {"runConfig", kPlainRun}});
  json end = program_->wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, from);
  EXPECT_EQ(end["status"], "completed") << end;

  server_.enqueue(answer_reply("Hello again"));
  from = program_->mark();
  program_->value("send_message", {{"conversationId", conversation_}, {"content", "hi"}, {"runConfig", kPlainRun}});
  end = program_->wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, from);
  EXPECT_EQ(end["status"], "completed") << end;
  program_->stop();
  program_.reset();

  // Two requests came from the tool run and one from each of the two messages after it.
  ASSERT_EQ(server_.request_count(), 4u);
  // Each later request sends the conversation's history again, so both notes must appear in the
  // one with the attachment and also in the one after it.
  for (std::size_t i = 2; i < 4; ++i) {
    const std::string& body = server_.requests()[i].body;
    EXPECT_NE(body.find(read_note), std::string::npos) << i;
    const std::size_t at = body.find(attached_note_start);
    ASSERT_NE(at, std::string::npos) << i << ": " << body;
    // The end of the note begins with a quote. It has to be the first quote after the start, which
    // shows that the open part in the middle belongs to this same note.
    EXPECT_EQ(body.find(attached_note_end, at), body.find('\'', at + attached_note_start.size())) << i;
    EXPECT_EQ(body.find(base64_encode(bytes)), std::string::npos) << i;
  }
  const auto outcomes = tool_outcomes(home_);
  ASSERT_EQ(outcomes.size(), 1u);
  // The stored outcome keeps the media entry with its original type and size, although the model
  // was only sent the note.
  const json& kept = outcomes[0]["output"]["content"][1]["media"];
  EXPECT_EQ(kept["mime_type"], "image/png") << outcomes[0];
  EXPECT_EQ(kept["size_bytes"], bytes.size()) << outcomes[0];
}

// Five page images of 1,200 px in one result, on a model with an image
// rule of its own: the run completes without compaction, and the request's
// local estimate counts each image by the rule (765 tokens for a page of
// this shape), not by the length of its base64 text.
TEST_F(PdfToolsHeadlessTest, FivePageImagesAreSizedByTheImageRule) {
  start();
  const std::string pdf = put(home_, "five.pdf", make_numbered_pdf(5));
  run_calls(*program_, server_, conversation_,
            {{"internal.pdf.extract_details", {{"path", pdf}, {"limitPages", 5}, {"imageMaxDim", 1200}}}});
  program_->stop();
  program_.reset();
  ASSERT_EQ(server_.request_count(), 2u);
  const std::string body = server_.requests()[1].body;
  // This phrase marks a compaction request; finding it here would mean the result had been taken
  // as too large.
  EXPECT_EQ(body.find("Compact MATERIAL"), std::string::npos);
  std::size_t images = 0;
  std::size_t base64_bytes = 0;
  for (std::size_t at = body.find("data:image/png;base64,"); at != std::string::npos;
       at = body.find("data:image/png;base64,", at + 1)) {
    ++images;
    // The count includes the short data URL prefix, and stops before the closing quote.
    base64_bytes += body.find('"', at) - at;
  }
  ASSERT_EQ(images, 5u);
  Database db(data_folder(home_));
  // The estimate is read from the database after the program has stopped, so no later write can
  // change it.
  const json budget = json::parse(db.text(
      "SELECT json_extract(runtime_state_json,'$.contextBudget') FROM conversations WHERE id='" + conversation_ + "'"));
  const std::uint64_t estimated = budget["estimatedTokens"];
  // Adding 2 before dividing by 3 rounds up: 10 bytes count as 4 tokens. Everything but the images
  // is counted this way as an upper bound.
  const std::uint64_t text_tokens = (body.size() - base64_bytes + 2) / 3;
  EXPECT_LE(estimated, text_tokens + 5 * 765) << base64_bytes;
  // Five images at 765 tokens are 3825, so a lower estimate would mean that an image was left out.
  EXPECT_GE(estimated, 5 * 765u);
  // Counted as text, the images alone would come to more.
  EXPECT_GT(base64_bytes / 3, estimated) << base64_bytes;
}

// Four reads of twenty pages with thumbnails, each more media than a request
// may carry, so each is followed by a media compaction: the conversation
// stays usable, and two plain messages after them are answered.
TEST_F(PdfToolsHeadlessTest, FourThumbnailReadsWithMediaCompactionsLeaveTheConversationUsable) {
  start();
  int compactions = 0;
  // Compaction requests are answered here, since their moment is not fixed by the reply queue. For
  // the others nullopt leaves the answer to the queued replies. The lambda refers to a local
  // counter, so it is taken off the server before the test ends.
  server_.set_responder([&compactions](const morvane::testing::RecordedRequest& request) -> std::optional<ScriptedResponse> {
    if (request.body.find("Compact MATERIAL") == std::string::npos) return std::nullopt;
    ++compactions;
    return answer_reply("Checkpoint: the user had the document's pages read, twenty at a time.");
  });
  const std::string pdf = put(home_, "long.pdf", make_numbered_pdf(80));
  for (int read = 0; read < 4; ++read) {
    // The offsets are 0, 20, 40 and 60, so the four reads cover the 80 pages without repeating
    // one.
    run_calls(*program_, server_, conversation_,
              {{"internal.pdf.read_pages", {{"path", pdf}, {"offsetPages", read * 20}, {"includeThumbnails", true}}}});
  }
  for (const std::string message : {"hi", "thanks"}) {
    server_.enqueue(answer_reply("You are welcome"));
    const std::size_t from = program_->mark();
    program_->value("send_message", {{"conversationId", conversation_}, {"content", message}, {"runConfig", kPlainRun}});
    const json end = program_->wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, from);
    EXPECT_EQ(end["status"], "completed") << message << ": " << end;
  }
  program_->stop();
  // The error output is read after the stop, when it is complete, and before the reset, which
  // destroys the program that holds it.
  EXPECT_EQ(program_->child().stderr_text().find("reopened"), std::string::npos);
  program_.reset();
  server_.set_responder(nullptr);
  // One compaction for each read and none for the two plain messages.
  EXPECT_EQ(compactions, 4);
}

}  // namespace
}  // namespace pdf_tools
}  // namespace morvane::app::testing
