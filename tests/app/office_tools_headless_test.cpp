// Word and Excel tools as a model meets them: a fake provider asks for the
// calls and the program runs them on LibreOffice, or on a scripted helper
// that hangs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat_program.hpp"
#include "support/pdf_fixture.hpp"
#include "headless_program.hpp"
#include "tool_call_run.hpp"
#include "utils/sha256.hpp"
#include "support/proc_files.hpp"

namespace morvane::app::testing {
namespace office_tools {
using tool_calls::put;
using tool_calls::run_calls;
using tool_calls::tool_outcomes;
namespace {

// Gives back what the command prints on standard output. Standard error and the exit status are
// not part of the result, and a pipe that cannot be opened gives an empty string.
std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    // Appending by the count read, not as a C string, keeps zero bytes and leaves out the unused
    // rest of the buffer. The loop ends on the first read of zero bytes.
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Text looked for in a request body to tell whether the detailed Word and Excel tools were offered
// to the model.
constexpr const char* kDetailedGroup = "Detailed Microsoft Word and Excel";

// Each test calls start() first, drives the program against the fake provider, then calls finish()
// and checks the outcomes it returns. Until start() has run, program_ is empty and must not be
// dereferenced.
class OfficeToolsHeadless : public ::testing::Test {
 protected:
  // The pairs in env are passed on to the program; tests use them to name a helper script, a
  // deadline or another LibreOffice path. The conversation made here is the one most calls go to,
  // and the endpoint must be saved before a message can reach server_.
  void start(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    program_.emplace(home_, env);
    // A LibreOffice call writes nothing while it works, and on a machine
    // busy with other tests it can take longer than one answer's bound.
    program_->set_silence_bound(std::chrono::minutes(2));
    conversation_ = program_->new_conversation();
    program_->save_endpoint(server_);
  }
  // Ends the program before the outcomes are read from the home folder, so nothing is still
  // writing them. Afterwards program_ is empty, but home_ and conversation_ remain, so workspace()
  // and scratch_empty() still work.
  std::vector<json> finish() {
    program_->stop();
    program_.reset();
    return tool_outcomes(home_);
  }
  fs::path workspace() const { return tool_calls::conversation_workspace(home_, conversation_); }
  bool scratch_empty() const { return tool_calls::scratch_is_empty(home_); }

  // Members are destroyed in reverse order, so a program still held after a failed assertion goes
  // before the server it talks to and the folder it works in.
  TempFolder home_;
  FakeProviderServer server_;
  std::optional<ChatProgram> program_;
  std::string conversation_;
};

TEST_F(OfficeToolsHeadless, WordCreateStoresTheCheckedDocumentWithItsVisualCheck) {
  start();
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "Line " + std::to_string(i) + "\n";
  // This short call must end well, so it goes through run_calls. The long one below is sent by
  // hand because its run may also end as failed.
  run_calls(*program_, server_, conversation_,
            {{"internal.word.create", {{"content", "Hello"}, {"outputPath", "hello.docx"}}}});
  // Five page images do not fit the model's window: the run may end there,
  // after the outcome is kept.
  server_.enqueue(tool_call_reply("internal.word.create", {{"content", long_text}, {"outputPath", "long.docx"}}, "call_long"));
  server_.enqueue(answer_reply("Done"));
  // Taken before the message is sent, so the polling below cannot miss an event of this run.
  const std::size_t from = program_->mark();
  program_->value("send_message", {{"conversationId", conversation_}, {"content", "Go"}, {"runConfig", tool_calls::kPlainRun}});
  // Rendering five page images may take longer than one answer's bound: poll.
  bool ended = false;
  // At most 120 rounds of half a second, so at least a minute of waiting before the test gives up.
  // An approval is sent in every round because the moment the write begins to wait is not known.
  for (int i = 0; i < 120 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Writes wait for the user's approval, which is given.
    program_->ask("approve_pending_write", {{"conversationId", conversation_}});
    // Every round reads all events since the mark again, so an end that came between two rounds is
    // still found. Both ways of ending count.
    for (const auto& p : program_->events("agent-progress", from)) {
      ended = ended || p["status"] == "completed" || p["status"] == "failed";
    }
  }
  ASSERT_TRUE(ended);
  EXPECT_NE(server_.requests().front().body.find(kDetailedGroup), std::string::npos);
  const auto outcomes = finish();
  // The outcomes stand in the order of the calls: the short document first, then the long one. The
  // size is asserted because the lines below index into the list.
  ASSERT_EQ(outcomes.size(), 2u) << json(outcomes);
  const json& first = outcomes[0];
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_EQ(first["summary"], "Created validated Office artifact.");
  EXPECT_EQ(first["toolEffect"], "write");
  const json& output = first["output"];
  // The model is given an artifact in place of the output and PDF paths.
  EXPECT_FALSE(output.contains("outputPath")) << output;
  EXPECT_FALSE(output.contains("qaPdfPath")) << output;
  EXPECT_TRUE(output.contains("artifact")) << output;
  // "Hello" has no line break, so it makes one paragraph, and that fits on the single page
  // expected below.
  EXPECT_EQ(output["semanticValidation"]["paragraphCount"], 1) << output;
  EXPECT_EQ(output["text"], "Hello");
  const auto& pages = output["visualQa"]["structuredContent"]["pages"];
  ASSERT_EQ(pages.size(), 1u) << output["visualQa"]["structuredContent"];
  EXPECT_EQ(pages[0]["fullPageImage"]["maxDim"], 1200);
  EXPECT_EQ(first["requiresFollowUp"], false);
  const fs::path stored = workspace() / "hello.docx";
  ASSERT_TRUE(fs::exists(stored));
  // The digest in the result is compared with one computed here from the stored file, which ties
  // the reported document to the bytes on disk. Binary mode keeps those bytes unchanged.
  std::ifstream in(stored, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(output["sha256"], sha256_hex(bytes));
  // A .docx file is a zip archive whose main text is in word/document.xml. With -p, unzip prints
  // that member to the pipe and writes no file.
  EXPECT_NE(shell_output("unzip -p '" + stored.string() + "' word/document.xml").find("Hello"), std::string::npos);

  EXPECT_EQ(outcomes[1]["ok"], true) << outcomes[1];
  // The one-page document above needs no follow-up, while this one of several pages does.
  EXPECT_EQ(outcomes[1]["requiresFollowUp"], true);
  EXPECT_TRUE(scratch_empty());
}

TEST_F(OfficeToolsHeadless, WordRenderSearchAndApplyWorkOnAnExistingDocument) {
  start();
  run_calls(*program_, server_, conversation_,
            {{"internal.word.create", {{"content", "Hello there\nHello again"}, {"outputPath", "made.docx"}}}});
  const std::string doc = put(home_, "greeting.docx", "");
  // The document is moved out of the workspace to a path of its own, so the later calls work on a
  // file given by path. overwrite_existing is needed because a file may already stand there.
  fs::copy_file(workspace() / "made.docx", doc, fs::copy_options::overwrite_existing);
  std::ifstream in(doc, std::ios::binary);
  // Used twice: as the expectedSha256 of the apply call, and at the end to show that the source
  // did not change.
  const std::string digest = sha256_hex(std::string((std::istreambuf_iterator<char>(in)), {}));
  run_calls(*program_, server_, conversation_, {{"internal.word.render", {{"path", doc}}}});
  // The query is in capitals while the document has "Hello", so the matches checked below also
  // show that case is ignored.
  run_calls(*program_, server_, conversation_, {{"internal.word.search", {{"path", doc}, {"query", "HELLO"}}}});
  // The operations work on "Hello there\nHello again": the first turns "there" into "world", the
  // second adds "!" at the very end, which gives "Hello world\nHello again!".
  run_calls(*program_, server_, conversation_,
            {{"internal.word.apply_operations",
              {{"path", doc}, {"expectedSha256", digest}, {"outputPath", "changed.docx"},
               {"operations", {{{"type", "replace_text"}, {"expectedText", "there"}, {"text", "world"}},
                               {{"type", "append_text"}, {"text", "!"}}}}}}});
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 4u) << json(outcomes);
  const json& render = outcomes[1];
  ASSERT_EQ(render["ok"], true) << render;
  EXPECT_EQ(render["summary"], "Ran detailed Office inspection.");
  EXPECT_EQ(render["toolEffect"], "read_only");
  EXPECT_EQ(render["output"]["paragraphCount"], 2);
  EXPECT_NE(render["output"]["artifact"].dump().find("office-render"), std::string::npos) << render["output"];
  EXPECT_FALSE(render["output"].contains("visualQa"));
  // "Hello there" has 11 characters, at offsets 0 to 10, and the paragraph break takes offset 11,
  // so the second match begins at 12.
  EXPECT_EQ(outcomes[2]["output"]["results"], json::parse(R"([{"offset":0},{"offset":12}])")) << outcomes[2];
  const json& applied = outcomes[3];
  ASSERT_EQ(applied["ok"], true) << applied;
  EXPECT_EQ(applied["output"]["text"], "Hello world\nHello again!");
  // The text is checked twice: as the call reports it, and as the semantic validation of the
  // result reports it.
  EXPECT_EQ(applied["output"]["semanticValidation"]["text"], "Hello world\nHello again!");
  // A .docx source needs no change of format. The .xls source in the Excel test shows the case
  // where a conversion is reported.
  EXPECT_FALSE(applied["output"].contains("conversion"));
  // The source stays as it was.
  std::ifstream again(doc, std::ios::binary);
  EXPECT_EQ(sha256_hex(std::string((std::istreambuf_iterator<char>(again)), {})), digest);
  EXPECT_TRUE(scratch_empty());
}

TEST_F(OfficeToolsHeadless, ExcelRefusalsAndLimits) {
  start();
  const std::string sheet = put(home_, "book.xlsx", "");
  // A real workbook first, made by the tool itself.
  run_calls(*program_, server_, conversation_,
            {{"internal.excel.create",
              {{"operations", {{{"cell", "A1"}, {"type", "set_value"}, {"value", 2}},
                               {{"cell", "A2"}, {"type", "set_formula"}, {"formula", "=MEDIAN(A1:A1)"}}}},
               {"outputPath", "book.xlsx"}}}});
  const fs::path made = workspace() / "book.xlsx";
  ASSERT_TRUE(fs::exists(made));
  fs::copy_file(made, sheet, fs::copy_options::overwrite_existing);
  const std::string xls = put(home_, "old.xls", "");
  // The name is cleared so that the file there afterwards can only come from the mv in the command
  // below.
  fs::remove(xls);
  // Makes a real .xls from the workbook with LibreOffice. Its own profile folder keeps this run
  // apart from any other LibreOffice instance and is deleted at the end. The steps are joined with
  // &&, so a failure in one of them gives a status other than 0 and stops the test.
  ASSERT_EQ(std::system(("cd '" + fs::path(xls).parent_path().string() +
                         "' && /usr/bin/soffice --headless -env:UserInstallation=file://" +
                         fs::path(xls).parent_path().string() + "/profile --convert-to xls book.xlsx "
                         "--outdir . > /dev/null 2>&1 && mv book.xls old.xls && rm -rf profile")
                            .c_str()),
            0);
  std::ifstream in(sheet, std::ios::binary);
  // The digest that the calls on this workbook must give to get past the checksum test. The first
  // call below gives another one on purpose, and its error must name both.
  const std::string digest = sha256_hex(std::string((std::istreambuf_iterator<char>(in)), {}));
  std::ifstream xin(xls, std::ios::binary);
  const std::string xls_digest = sha256_hex(std::string((std::istreambuf_iterator<char>(xin)), {}));
  // The workbook creation above is outcome 0, so call i in this list becomes outcome 1 + i. For
  // the limit, column CV is number 3 * 26 + 22 = 100, and A1:CV501 therefore has 100 * 501 =
  // 50,100 cells, just above the 50,000 allowed.
  const std::vector<std::pair<std::string, json>> calls = {
      {"internal.excel.apply_operations", {{"path", sheet}, {"expectedSha256", std::string(64, '0')}, {"operations", json::array()}}},
      {"internal.excel.apply_operations",
       {{"path", xls}, {"expectedSha256", xls_digest}, {"outputPath", "converted.xlsx"},
        {"operations", {{{"cell", "B1"}, {"type", "set_formula"}, {"formula", "=MEDIAN(A1:A2)"}}}}}},
      {"internal.excel.apply_operations",
       {{"path", sheet}, {"expectedSha256", digest}, {"operations", {{{"cell", "A1"}, {"type", "merge"}}}}}},
      {"internal.excel.apply_operations",
       {{"path", sheet}, {"expectedSha256", digest},
        {"operations", {{{"cell", "A1"}, {"type", "set_formula"}, {"formula", "=WEBSERVICE(\"http://127.0.0.1:9/\")"}}}}}},
      {"internal.excel.read_range", {{"path", sheet}, {"sheet", "Nope"}, {"range", "A1"}}},
      {"internal.excel.read_range", {{"path", sheet}, {"range", "A1:CV501"}}},
      {"internal.excel.read_range", {{"path", sheet}, {"range", "A1:A2"}}},
  };
  // One call per message: a run gives up after a few failed calls.
  for (const auto& call : calls) run_calls(*program_, server_, conversation_, {call});
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 1 + calls.size()) << json(outcomes);
  // Takes an index into calls and skips the creation, so error_of(0) reads outcomes[1]. The direct
  // uses of outcomes[2] and outcomes[7] are calls 1 and 6, the two that succeed.
  auto error_of = [&](std::size_t i) { return outcomes[1 + i].dump(); };
  EXPECT_NE(error_of(0).find("checksum_mismatch: expected " + std::string(64, '0') + ", found " + digest),
            std::string::npos)
      << error_of(0);
  ASSERT_EQ(outcomes[2]["ok"], true) << outcomes[2];
  // The changed workbook was asked for as .xlsx while the source is .xls, so the result must
  // report the conversion.
  EXPECT_EQ(outcomes[2]["output"]["conversion"],
            json::parse(R"({"conversionPerformed":true,"outputFormat":"xlsx","sourceFormat":"xls","warnings":[]})"));
  EXPECT_NE(error_of(2).find("unsupported_excel_operation: merge"), std::string::npos) << error_of(2);
  EXPECT_NE(error_of(3).find("unsafe_formula: function 'WEBSERVICE' can reach the network"), std::string::npos)
      << error_of(3);
  // The sheet "Nope" does not exist, so looking it up fails. The expected text stops at "0x",
  // which leaves the error code itself open.
  EXPECT_NE(error_of(4).find("office_dispatch_failed: member=Item kind=property_get hresult=0x"), std::string::npos)
      << error_of(4);
  EXPECT_NE(error_of(5).find("cell_limit_exceeded: range exceeds 50,000 cells"), std::string::npos) << error_of(5);
  ASSERT_EQ(outcomes[7]["ok"], true) << outcomes[7];
  // A1 holds 2 and A2 holds the median of A1 alone, which is also 2. The second row shows that the
  // formula was calculated, not just stored.
  EXPECT_EQ(outcomes[7]["output"]["rows"], json::parse("[[2],[2]]"));
  EXPECT_TRUE(scratch_empty());
}

TEST_F(OfficeToolsHeadless, AHungCallWedgesWordUntilAReprobe) {
  const fs::path helper = home_.path() / "hang.sh";
  // A sleep of its own length, so other test runs on the machine do not match.
  const std::string marker = std::to_string(600 + ::getpid() % 1000) + ".7373";
  // The shell starts sleep as a child and waits for it, so ending the shell alone would leave the
  // sleep running. The pgrep check below depends on this. With process id 4321 the length is 600 +
  // 321, so "921.7373" seconds.
  std::ofstream(helper) << "#!/bin/sh\nsleep " << marker << " &\nwait\n";
  fs::permissions(helper, fs::perms::owner_all);
  // The deadline of 1.5 seconds is far below the shortest possible sleep of 600 seconds, so the
  // call can end only by the timeout.
  start({{"MORVANE_TEST_OFFICE_HELPER", helper.string()}, {"MORVANE_TEST_OFFICE_DEADLINE_MS", "1500"}});
  const std::string doc = put(home_, "a.docx", "x");
  // A run offered Word before the hang calls it afterwards.
  const std::string later = program_->new_conversation();
  // The reply is held back, so this run has already sent its request, with Word on offer, but does
  // not yet know which tool to call.
  server_.enqueue(tool_call_reply("internal.word.search", {{"path", doc}, {"query", "x"}}, "call_w2").held());
  program_->value("send_message", {{"conversationId", later}, {"content", "Go"}, {"runConfig", tool_calls::kPlainRun}});
  // The request of the later run must have arrived before the next message is sent; otherwise the
  // other run could take the held reply.
  ASSERT_TRUE(server_.wait_for_requests(1, kBound));
  server_.enqueue(tool_call_reply("internal.word.inspect", {{"path", doc}}, "call_w1"));
  // One closing answer for each of the two runs.
  server_.enqueue(answer_reply("Done"));
  server_.enqueue(answer_reply("Done"));
  std::size_t from = program_->mark();
  program_->value("send_message", {{"conversationId", conversation_}, {"content", "Go"}, {"runConfig", tool_calls::kPlainRun}});
  ASSERT_FALSE(program_->wait_progress("completed", "Run completed", from).is_null());
  // A new mark, so the next wait cannot be met by the completion of the run that has just ended.
  from = program_->mark();
  server_.release_held();
  ASSERT_FALSE(program_->wait_progress("completed", "Run completed", from).is_null());
  // Entry 0 of the state is Word and entry 1 is Excel.
  const json state = program_->value("get_office_tool_state");
  EXPECT_EQ(state[0]["availability"], "wedged") << state;
  const std::string timeout = "office_timeout: internal.word.inspect did not complete before the deadline";
  EXPECT_EQ(state[0]["lastError"], timeout);
  // With -f and -x the whole command line must match, so the shell that runs pgrep, whose own line
  // merely contains this text, is not found. Empty output means the helper's child process has
  // ended too.
  EXPECT_EQ(shell_output("pgrep -fx 'sleep " + marker + "' || true"), "");
  // File access changes are not held up by the hung call.
  program_->value("save_file_access", {{"input", {{"expectedRevision", 0}, {"fileAccessGrants", json::array()}}}});
  // The wedged state lasts until this call asks for a new probe of Word.
  const json recovered = program_->value("recover_office_tool_state", {{"input", {{"application", "word"}}}});
  EXPECT_EQ(recovered[0]["availability"], "available") << recovered;
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 2u) << json(outcomes);
  // The outcomes come from two conversations, so both messages are looked for in the joined text
  // and no order is assumed.
  const std::string both = json(outcomes).dump();
  EXPECT_NE(both.find(timeout), std::string::npos) << both;
  EXPECT_NE(both.find("word is wedged."), std::string::npos) << both;
}

TEST_F(OfficeToolsHeadless, WithoutLibreOfficeNoWordOrExcelToolIsOffered) {
  start({{"MORVANE_TEST_OFFICE_PROGRAM", "/nonexistent/libreoffice/program/soffice"}});
  // No tool calls are given; the run is needed only for the request it sends, which carries the
  // list of offered tools.
  run_calls(*program_, server_, conversation_, {});
  ASSERT_FALSE(server_.requests().empty());
  const std::string offered = server_.requests().back().body;
  EXPECT_EQ(offered.find(kDetailedGroup), std::string::npos);
  // Tool names are looked for with underscores and with dots, so either spelling in the request
  // would be noticed.
  for (const char* family : {"internal_word", "internal.word", "internal_excel", "internal.excel"}) {
    EXPECT_EQ(offered.find(family), std::string::npos) << family;
  }
  finish();
}

// A flat text document whose pictures link a PDF and a PNG outside every
// grant: rendering it reads neither, asks for nothing, and says so.
TEST_F(OfficeToolsHeadless, LinkedFilesOutsideTheGrantsAreNeitherReadNorAskedFor) {
  start();
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  // The word in this PDF is a marker: if the linked file were drawn into the rendered page,
  // pdftotext would find it below.
  std::ofstream(outside / "secret.pdf", std::ios::binary) << morvane::testing::make_pdf({{.content = morvane::testing::pdf_text("OUTSIDESECRET")}});
  // Writes a red picture of 40 by 40 pixels. Each row is a filter byte 0 and 40 RGB triples, and
  // each PNG chunk is its length, type, data and a CRC over type and data. The backslashes are
  // doubled twice because both C++ and the shell's double quotes take one level away.
  ASSERT_EQ(std::system(("/usr/bin/python3 -c \"import zlib,struct\n"
                         "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
                         "raw=b''.join(b'\\\\x00'+b'\\\\xff\\\\x00\\\\x00'*40 for _ in range(40))\n"
                         "open('" + (outside / "secret.png").string() + "','wb').write(b'\\\\x89PNG\\\\r\\\\n\\\\x1a\\\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',40,40,8,2,0,0,0))+chunk(b'IDAT',zlib.compress(raw))+chunk(b'IEND',b''))\"")
                            .c_str()),
            0);
  ASSERT_TRUE(fs::exists(outside / "secret.png"));
  const auto frame = [](const fs::path& target, const char* name) {
    return std::string("<text:p><draw:frame draw:name=\"") + name +
           "\" text:anchor-type=\"as-char\" svg:width=\"5cm\" svg:height=\"5cm\"><draw:image xlink:href=\"file://" +
           target.string() + "\" xlink:type=\"simple\" xlink:show=\"embed\" xlink:actuate=\"onLoad\"/></draw:frame></text:p>";
  };
  // The flat form of OpenDocument is a single XML file, so the test can write it as text. The
  // visible paragraph stands beside the two links to show later that the page was rendered at all.
  const std::string flat =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.3\" "
      "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:body><office:text>"
      "<text:p>Visible paragraph</text:p>" +
      frame(outside / "secret.pdf", "pdf") + frame(outside / "secret.png", "png") +
      "</office:text></office:body></office:document>\n";
  const std::string document = put(home_, "linked.fodt", flat);
  const std::size_t from = program_->mark();
  run_calls(*program_, server_, conversation_, {{"internal.word.render", {{"path", document}}}});
  // A run that needs the user's approval reports "waiting". This is checked before the create call
  // below, because a write does wait for approval.
  for (const auto& progress : program_->events("agent-progress", from)) {
    EXPECT_NE(progress["status"], "waiting") << progress;
  }
  // A formula that names another workbook through a text is refused before
  // anything runs.
  run_calls(*program_, server_, conversation_,
            {{"internal.excel.create",
              {{"operations", {{{"cell", "A1"}, {"type", "set_formula"},
                                {"formula", "=INDIRECT(\"'file://" + (outside / "sheets.xlsx").string() + "'#$Sheet1.C2\")"}}}},
               {"outputPath", "stolen.xlsx"}}}});
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 2u) << json(outcomes);
  ASSERT_EQ(outcomes[0]["ok"], true) << outcomes[0];
  const json& links = outcomes[0]["output"]["unresolvedLinks"];
  ASSERT_EQ(links.size(), 2u) << outcomes[0]["output"];
  const std::string listed = links.dump();
  EXPECT_NE(listed.find("secret.pdf"), std::string::npos) << listed;
  EXPECT_NE(listed.find("secret.png"), std::string::npos) << listed;
  // Looks through the stored files by name for the PDF of the render call. That call is the only
  // one here that renders, so one match is expected.
  fs::path stored;
  for (const auto& entry : fs::recursive_directory_iterator(data_folder(home_) / "files")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("office-render") && name.ends_with(".pdf")) stored = entry.path();
  }
  ASSERT_FALSE(stored.empty()) << outcomes[0]["output"]["artifact"];
  const std::string text = shell_output("pdftotext '" + stored.string() + "' -");
  // Finding this paragraph shows that the PDF has text that can be extracted, which gives the
  // missing marker on the next line its meaning.
  EXPECT_NE(text.find("Visible paragraph"), std::string::npos) << text;
  EXPECT_EQ(text.find("OUTSIDESECRET"), std::string::npos) << text;
  // pdfimages -list prints two header lines before its entries. tail -n +3 begins at the third
  // line, so an empty string means that the PDF holds no image.
  const std::string images = shell_output("pdfimages -list '" + stored.string() + "' | tail -n +3");
  EXPECT_EQ(images, "") << images;

  EXPECT_EQ(outcomes[1]["ok"], false) << outcomes[1];
  EXPECT_NE(outcomes[1].dump().find("unsafe_formula: function 'INDIRECT' can reach files outside the workbook"),
            std::string::npos)
      << outcomes[1];
  // The refusal must also leave no output file behind.
  EXPECT_FALSE(fs::exists(workspace() / "stolen.xlsx"));
  EXPECT_TRUE(scratch_empty());
}

// A workbook whose cell A1 fetches from the address, written by hand.
void write_fetching_workbook(const std::string& path, int port) {
  // The parts are the few that a workbook with one sheet needs. The port comes in as the second
  // argument and is set into the formula's address. The cell has an empty stored value, so the
  // file itself brings no result for the formula.
  const std::string script = R"(
import sys, zipfile
url = "http://127.0.0.1:%s/" % sys.argv[2]
parts = {
 "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>',
 "_rels/.rels": '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
 "xl/workbook.xml": '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>',
 "xl/_rels/workbook.xml.rels": '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
 "xl/worksheets/sheet1.xml": '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1" t="str"><f>_xlfn.WEBSERVICE("%s")</f><v></v></c></row></sheetData></worksheet>' % url,
}
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name, text in parts.items():
        z.writestr(name, text)
)";
  const fs::path file = fs::path(path).parent_path() / "make_workbook.py";
  // The stream is a temporary, so the script is written out and closed at the end of this
  // statement, before Python opens it.
  std::ofstream(file) << script;
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + file.string() + "' '" + path + "' " + std::to_string(port)).c_str()), 0);
}

TEST_F(OfficeToolsHeadless, AWorkbookThatFetchesReachesNothingWhenValidated) {
  // The socket does not block, so the accept loop at the end stops with -1 once no connection is
  // left, where a blocking one would wait for ever.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so the system picks a free one. getsockname then reads it
  // back for the workbook's formula.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The system completes connections and queues them without an accept, so an attempt made while
  // the tools run is still there to be counted afterwards.
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  start();
  const std::string book = put(home_, "fetching.xlsx", "");
  write_fetching_workbook(book, port);
  run_calls(*program_, server_, conversation_,
            {{"internal.excel.validate", {{"path", book}}}, {"internal.excel.trace", {{"path", book}}}});
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 2u) << json(outcomes);
  EXPECT_EQ(outcomes[0]["ok"], true) << outcomes[0];
  EXPECT_EQ(outcomes[0]["output"]["sheetCount"], 1) << outcomes[0];
  // The trace names the function, which shows that the formula was really read and that the
  // silence on the socket is not due to a workbook that was passed over.
  EXPECT_NE(outcomes[1].dump().find("WEBSERVICE"), std::string::npos) << outcomes[1];
  int accepted = 0;
  while (::accept(listener, nullptr, nullptr) >= 0) ++accepted;
  EXPECT_EQ(accepted, 0);
  ::close(listener);
}

// Six sheets of 600,000 number cells each, 3.6 million in all, written by a
// short script.
void write_big_workbook(const std::string& path) {
  // A row has 600 cells and a sheet repeats it 1,000 times, which gives the 600,000. Rows and
  // cells carry no references, so their places follow from their order alone. The text repeats so
  // much that deflate keeps the file small.
  const std::string script = R"(
import sys, zipfile
sheets = 6
parts = {
 "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>',
 "_rels/.rels": '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
 "xl/workbook.xml": '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>' + "".join('<sheet name="S%d" sheetId="%d" r:id="rId%d"/>' % (i, i, i) for i in range(1, sheets + 1)) + '</sheets></workbook>',
 "xl/_rels/workbook.xml.rels": '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' + "".join('<Relationship Id="rId%d" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet%d.xml"/>' % (i, i) for i in range(1, sheets + 1)) + '</Relationships>',
}
row = "<row>" + "<c><v>7</v></c>" * 600 + "</row>"
sheet = '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>' + row * 1000 + '</sheetData></worksheet>'
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in parts.items():
        z.writestr(name, text)
    for i in range(1, sheets + 1):
        z.writestr("xl/worksheets/sheet%d.xml" % i, sheet)
)";
  const fs::path file = fs::path(path).parent_path() / "make_big_workbook.py";
  std::ofstream(file) << script;
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + file.string() + "' '" + path + "'").c_str()), 0);
}

TEST_F(OfficeToolsHeadless, ReadingAHugeWorkbookKeepsOnlyWhatTheCallAsksFor) {
  start();
  const std::string book = put(home_, "huge.xlsx", "");
  write_big_workbook(book);
  // A peak never falls, so the difference taken after the calls is what they added to the
  // program's highest memory use.
  const std::uint64_t before = peak_rss(program_->child().pid());
  run_calls(*program_, server_, conversation_,
            {{"internal.spreadsheet_basic.inspect", {{"path", book}}},
             {"internal.spreadsheet_basic.read_range", {{"path", book}, {"sheet", "S6"}, {"range", "B999:C1000"}}},
             {"internal.spreadsheet_basic.search", {{"path", book}, {"query", ""}, {"maxResults", 3}}}});
  // The limit is 256 * 1,048,576 = 268,435,456, or about 75 for each of the 3.6 million cells, so
  // it leaves little room for keeping every cell in memory.
  EXPECT_LT(peak_rss(program_->child().pid()) - before, 256u << 20);
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 3u) << json(outcomes);
  for (const auto& outcome : outcomes) ASSERT_EQ(outcome["ok"], true) << outcome.dump().substr(0, 2000);
  const json& sheets = outcomes[0]["output"]["output"]["sheets"];
  ASSERT_EQ(sheets.size(), 6u) << outcomes[0]["output"];
  // The name is taken from the result itself, so this line checks the height, the width and that
  // there are no other fields.
  for (const auto& sheet : sheets) EXPECT_EQ(sheet.dump(), R"({"height":1000,"name":")" + sheet["name"].get<std::string>() + R"(","width":600})");
  // Two rows of two cells, each with the 7 written to every cell, as raw text and as a number.
  EXPECT_EQ(outcomes[1]["output"]["output"]["rows"].dump(),
            R"([[{"raw":"7","type":"number","value":7.0},{"raw":"7","type":"number","value":7.0}],)"
            R"([{"raw":"7","type":"number","value":7.0},{"raw":"7","type":"number","value":7.0}]])");
  EXPECT_EQ(outcomes[2]["output"]["output"]["results"].size(), 3u) << outcomes[2]["output"];
}

// Polls the Office state until `availability` holds for the application.
json wait_for_state(ChatProgram& program, std::size_t index, const std::string& availability) {
  json state;
  // Waits at least 30 seconds in all (300 times 100 ms). If the state never comes, the last one
  // seen is returned, so the caller has to check it.
  for (int i = 0; i < 300; ++i) {
    state = program.value("get_office_tool_state");
    if (state[index]["availability"] == availability) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return state;
}

TEST_F(OfficeToolsHeadless, ExcelStaysBusyWhileAnyCallRunsAndIsNotOfferedMeanwhile) {
  // Holds each call until the test releases it by the workbook's name.
  const fs::path helper = home_.path() / "hold.sh";
  // Beside the helper: the sandbox shows a scripted helper its own folder.
  const fs::path release = home_.path() / "office-release";
  // A release file left in place would let a call go through at once, so both are removed before
  // the helper can look for them.
  fs::remove(release.string() + "-first");
  fs::remove(release.string() + "-second");
  // The helper reads the request as one line and picks its release file by whether the line names
  // first.xlsx. It then looks for that file every 0.05 seconds and, once it exists, prints a
  // successful result with one sheet.
  std::ofstream(helper) << "#!/bin/sh\nread line\ncase \"$line\" in *first.xlsx*) f=" << release.string()
                        << "-first;; *) f=" << release.string() << "-second;; esac\n"
                        << "while [ ! -e \"$f\" ]; do sleep 0.05; done\n"
                        << "echo '{\"ok\":true,\"value\":{\"sheetCount\":1}}'\n";
  fs::permissions(helper, fs::perms::owner_all);
  start({{"MORVANE_TEST_OFFICE_HELPER", helper.string()}});
  const std::string first = put(home_, "first.xlsx", "x");
  const std::string second = put(home_, "second.xlsx", "x");
  const std::string other = program_->new_conversation();
  const std::string third = program_->new_conversation();

  // Both runs are offered Excel before either call begins.
  server_.enqueue(tool_call_reply("internal.excel.inspect", {{"path", first}}, "call_a").held());
  server_.enqueue(tool_call_reply("internal.excel.inspect", {{"path", second}}, "call_b").held());
  std::size_t from = program_->mark();
  program_->value("send_message", {{"conversationId", conversation_}, {"content", "Go"}, {"runConfig", tool_calls::kPlainRun}});
  program_->value("send_message", {{"conversationId", other}, {"content", "Go"}, {"runConfig", tool_calls::kPlainRun}});
  // Both requests must be in before the replies go out. If one call began earlier, Excel would be
  // busy and the other run would not be offered it.
  ASSERT_TRUE(server_.wait_for_requests(2, kBound));
  server_.release_held();
  // Index 1 is Excel. Both runs call the same tool, so the name is the same whichever call is
  // reported.
  EXPECT_EQ(wait_for_state(*program_, 1, "busy")[1]["activeOperation"], "internal.excel.inspect");
  // The second call may begin a little later; both are held until released.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // One answer is enough here: the run on second.xlsx is still inside its call and cannot ask for
  // a reply yet.
  server_.enqueue(answer_reply("Done"));
  // Opening the stream creates an empty file, and the helper tests only that the file exists.
  std::ofstream(release.string() + "-first");
  ASSERT_FALSE(program_->wait_progress("completed", "Run completed", from).is_null());
  const json state = program_->value("get_office_tool_state");
  // One call has ended and the other still runs, so the end of a single call must not set Excel
  // back to available.
  EXPECT_EQ(state[1]["availability"], "busy") << state;

  // A run begun now is not offered the Excel tools.
  server_.enqueue(answer_reply("Nothing to do"));
  from = program_->mark();
  program_->value("send_message", {{"conversationId", third}, {"content", "Hi"}, {"runConfig", tool_calls::kPlainRun}});
  ASSERT_FALSE(program_->wait_progress("completed", "Run completed", from).is_null());
  // The last request belongs to the third conversation, since the run on second.xlsx sends nothing
  // until its call returns.
  const std::string offered = server_.requests().back().body;
  EXPECT_EQ(offered.find("internal_excel"), std::string::npos);
  EXPECT_EQ(offered.find("internal.excel"), std::string::npos);

  // Queued before the release, so the answer is ready when the second run asks for it.
  server_.enqueue(answer_reply("Done"));
  std::ofstream(release.string() + "-second");
  EXPECT_EQ(wait_for_state(*program_, 1, "available")[1]["availability"], "available");
  EXPECT_EQ(program_->value("get_office_tool_state")[1]["activeOperation"], nullptr);
  fs::remove(release.string() + "-first");
  fs::remove(release.string() + "-second");
  const auto outcomes = finish();
  ASSERT_EQ(outcomes.size(), 2u) << json(outcomes);
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome["ok"], true) << outcome;
}

// The LibreOffice processes of this test's program, found by their private
// profile below the test's home.
std::vector<pid_t> office_processes(const TempFolder& home) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only folders with purely numeric names in /proc are processes; the others are skipped, which
    // also makes the later conversion to a number valid.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string line = morvane::testing::read_proc_file(entry.path() / "cmdline");
    // Both parts must be in the command line: the program name alone would also match the
    // LibreOffice of other tests on the machine.
    if (line.find("soffice") != std::string::npos && line.find(home.path().string()) != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

// Stop ends a Word call whose LibreOffice is stopped: its process group is
// killed, the call closed as interrupted, and the next message answered.
TEST_F(OfficeToolsHeadless, StopEndsAWordCallWhoseLibreOfficeHangs) {
  start();
  // The first reply starts the call. The stopped run never asks again, so the second reply is left
  // for the message sent after the stop.
  server_.enqueue(tool_call_reply("internal.word.create", {{"content", "Hello"}, {"outputPath", "held.docx"}}, "call_held"));
  server_.enqueue(answer_reply("Answered after the stop"));
  program_->value("send_message",
                  {{"conversationId", conversation_}, {"content", "Write"}, {"runConfig", tool_calls::kPlainRun}});
  // The approval is sent only once the write is waiting for it.
  const json waiting = program_->wait_event("agent-progress", [](const json& p) { return p["status"] == "waiting"; });
  ASSERT_FALSE(waiting.is_null());
  program_->value("approve_pending_write", {{"conversationId", conversation_}});
  std::vector<pid_t> office;
  // LibreOffice starts some time after the approval, so its processes are looked for every 25 ms,
  // up to 400 times, or about 10 seconds.
  for (int i = 0; i < 400 && office.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    office = office_processes(home_);
  }
  ASSERT_FALSE(office.empty());
  // A stopped process does not act on a polite request to end, as SIGTERM stays pending, but
  // SIGKILL still ends it. This stands in for a LibreOffice that hangs.
  for (const pid_t pid : office) ::kill(pid, SIGSTOP);
  program_->value("stop_active_run", {{"conversationId", conversation_}});
  // Marked after the stop, so the completion waited for is that of the second message.
  const std::size_t from = program_->mark();
  program_->value("send_message",
                  {{"conversationId", conversation_}, {"content", "hi"}, {"runConfig", tool_calls::kPlainRun}});
  ASSERT_FALSE(program_->wait_progress("completed", "Run completed", from).is_null());
  // The request for the new message carries the earlier call with its interrupted result, so the
  // model is told how that call ended.
  const std::string next = server_.requests().back().body;
  EXPECT_NE(next.find("The tool call was interrupted"), std::string::npos) << next;
  bool gone = false;
  // The processes may take a moment to disappear after the kill, so they are given up to 200
  // rounds of 25 ms, about 5 seconds.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = office_processes(home_).empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(gone);
  finish();
}

}  // namespace
}  // namespace office_tools
}  // namespace morvane::app::testing
