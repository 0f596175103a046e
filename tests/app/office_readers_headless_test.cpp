/*
 * Runs whole agent turns in which a scripted provider asks the program to read documents, then
 * checks what the model was sent back. Replies are queued on FakeProviderServer before the message
 * goes out, because each provider request of a turn uses up one: the tool calls first, then a
 * condensation if the result is too large, then the closing answer. Results and condensation
 * material are read from the recorded request bodies. run_calls serves turns without a
 * condensation; tests that expect one queue the extra reply themselves.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "chat_program.hpp"
#include "documents/archives/archive_fixtures.hpp"
#include "documents/office/office_fixtures.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::app::testing {
namespace {

using namespace morvane::documents::testing;
namespace fs = std::filesystem;

// A conversation whose agent reads documents in the application's own files
// folder, which every run may read. Legacy documents go to the helper named
// by the test, once it writes one.
class OfficeReadersHeadless : public ::testing::Test {
 protected:
  // Only the helper's path is handed over here; the file need not exist yet, and just the signal
  // test creates it. crasher() reads home_, which is safe in this initializer because home_ is
  // declared before program_.
  OfficeReadersHeadless() : program_(home_, {{"MORVANE_TEST_OFFICE_HELPER", crasher().string()}}) {}

  fs::path crasher() const { return home_.path() / "crasher"; }

  void SetUp() override {
    files_ = home_.path() / "com.morvane.desktop" / "files";
    conversation_ = program_.new_conversation();
    program_.save_endpoint(server_);
  }
  void TearDown() override { program_.stop(); }

  std::string at(const std::string& name) const { return (files_ / name).string(); }

  // One turn making the calls in order; the text the model got back for each.
  std::vector<std::string> run_calls(const std::vector<std::pair<std::string, json>>& calls) {
    // Each call is a reply of its own, so two calls make three provider requests: call, call,
    // closing answer. The ids run on from next_, giving call_1 and call_2 in a first turn.
    for (std::size_t i = 0; i < calls.size(); ++i) {
      server_.enqueue(tool_call_reply(calls[i].first, calls[i].second, "call_" + std::to_string(next_ + i)));
    }
    server_.enqueue(answer_reply("Done"));
    // Taken before sending, so that the wait below starts from this turn's events and cannot be
    // met by the end of an earlier turn.
    const std::size_t mark = program_.mark();
    program_.value("send_message", {{"conversationId", conversation_}, {"content", "Read the files"},
                                    {"runConfig", {{"streamingEnabled", false}}}});
    const json progress =
        program_.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, mark);
    EXPECT_EQ(progress["status"], "completed") << progress;
    // The last request of the turn carries the results of its calls, which are looked up by their
    // numbers from next_ on. next_ moves only afterwards, so ids stay unique within the
    // conversation.
    std::vector<std::string> outputs = function_call_outputs(server_.requests().back().body, next_, calls.size());
    next_ += calls.size();
    return outputs;
  }

  // Declaration order matters: program_ is built from home_, and members are destroyed in reverse,
  // so the program goes before the server and the folder it uses.
  TempFolder home_;
  FakeProviderServer server_;
  ChatProgram program_;
  fs::path files_;
  std::string conversation_;
  std::size_t next_ = 1;
};

// An extract too large for its condensation is cut for it, and the cut
// names the offset from which the tool reads the part left out.
TEST_F(OfficeReadersHeadless, ACutExtractNamesTheOffsetThatReadsOnFromIt) {
  // Thirty paragraphs of at least 40,000 characters make over 1.2 million. That is under the
  // requested limit of 2,000,000, so the cut looked for below comes from the condensation and not
  // from the tool's own limit.
  std::string body;
  for (int i = 0; i < 30; ++i) {
    std::string text;
    while (text.size() < 40000) text += "Paragraph " + std::to_string(i) + " goes on and on. ";
    body += "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
  }
  write_file(files_ / "long.docx", docx_of(body));
  server_.enqueue(tool_call_reply("internal.document_basic.extract",
                                  {{"path", at("long.docx")}, {"limitCharacters", 2000000}}, "call_long"));
  server_.enqueue(answer_reply("Condensed: thirty long paragraphs"));
  server_.enqueue(answer_reply("Done"));
  const std::size_t mark = program_.mark();
  program_.value("send_message", {{"conversationId", conversation_}, {"content", "Read it"},
                                  {"runConfig", {{"streamingEnabled", false}}}});
  const json progress =
      program_.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, mark);
  ASSERT_EQ(progress["status"], "completed") << progress;
  // The call, its condensation and the closing answer. This has to hold before requests 1 and 2
  // are indexed below.
  ASSERT_EQ(server_.request_count(), 3u);
  const std::string condensation = server_.requests()[1].body;
  ASSERT_NE(condensation.find("Compact MATERIAL"), std::string::npos);
  const std::size_t note = condensation.find("bytes are left out here (read them with offsetCharacters ");
  EXPECT_NE(note, std::string::npos) << condensation.substr(0, 2000);
  EXPECT_NE(server_.requests()[2].body.find("Condensed: thirty long paragraphs"), std::string::npos);
}

TEST_F(OfficeReadersHeadless, ReadersAnswerThroughTheRun) {
  write_file(files_ / "a.csv", "a;b\r\n1;2\r\n");
  write_file(files_ / "d.docx", docx_of("<w:p><w:r><w:t>aaaa</w:t></w:r></w:p>"));
  // The range leaves out the header row, so only 1 and 2 come back, typed as numbers. A limit of 0
  // characters still yields one: "aaaa" is returned as "a" and marked as partial.
  const auto outputs = run_calls({
      {"internal.spreadsheet_basic.read_range", {{"path", at("a.csv")}, {"range", "A2:B2"}}},
      {"internal.document_basic.extract", {{"path", at("d.docx")}, {"limitCharacters", 0}}},
  });
  EXPECT_NE(outputs[0].find(
                R"("output":{"delimiter":";","encoding":"UTF-8","range":"A2:B2","rows":[[{"raw":"1","type":"number","value":1},{"raw":"2","type":"number","value":2}]],"sheet":"Sheet1"})"),
            std::string::npos)
      << outputs[0];
  EXPECT_NE(outputs[0].find(R"("limitsApplied":{"maxReturnedCells":50000,"maxSourceBytes":67108864})"), std::string::npos);
  EXPECT_NE(outputs[0].find(R"("summary":"Read Office document.")"), std::string::npos) << outputs[0];
  EXPECT_NE(outputs[0].find(R"("toolEffect":"read_only")"), std::string::npos);
  EXPECT_NE(outputs[1].find(R"("text":"a")"), std::string::npos) << outputs[1];
  EXPECT_NE(outputs[1].find(R"("partialExtraction":true)"), std::string::npos);
}

TEST_F(OfficeReadersHeadless, RefusalsReachTheModel) {
  // Each file breaks one rule: a .docx package named .doc, a document given to the spreadsheet
  // reader, a ZIP without the parts of a workbook, and 10,001 package entries.
  write_file(files_ / "report.doc", docx_of("<w:p/>"));
  write_file(files_ / "d.docx", docx_of("<w:p/>"));
  write_file(files_ / "x.xlsx", zip_of({stored("a.txt", "a")}));
  std::vector<ZipItem> many;
  for (int i = 0; i < 10'001; ++i) many.push_back(stored("e" + std::to_string(i), ""));
  write_file(files_ / "many.xlsx", zip_of(many));
  write_file(files_ / "big.csv", "a");
  // 64 MB is 67,108,864 bytes, so this is one byte over. resize_file extends the file without the
  // test having to build the content in memory.
  fs::resize_file(files_ / "big.csv", 67'108'865);
  const std::vector<std::pair<std::pair<std::string, json>, std::string>> cases = {
      {{"internal.document_basic.inspect", {{"path", at("report.doc")}}},
       "format_mismatch: extension '.doc' does not match the detected container"},
      {{"internal.spreadsheet_basic.inspect", {{"path", at("d.docx")}}}, "format_disabled: .docx is disabled for this run"},
      {{"internal.spreadsheet_basic.inspect", {{"path", at("x.xlsx")}}}, "format_mismatch: ZIP is not a valid xlsx package"},
      {{"internal.spreadsheet_basic.inspect", {{"path", at("many.xlsx")}}}, "decompression_bomb: too many package entries"},
      {{"internal.spreadsheet_basic.inspect", {{"path", at("big.csv")}}},
       "parser_limit_exceeded: source exceeds the 64 MB basic-reader limit"},
  };
  // One refusal per run: a run ends after a few failed calls in a row.
  for (const auto& [call, refusal] : cases) {
    // run_calls also expects the run to complete: a refusal goes back to the model as the call's
    // result and does not fail the turn.
    const auto outputs = run_calls({call});
    EXPECT_NE(outputs[0].find(refusal), std::string::npos) << outputs[0];
  }
}

TEST_F(OfficeReadersHeadless, AHelperEndedBySignalFailsTheCallAndTheNextWorks) {
  // The script sends itself SIGSEGV, $$ being the shell's own process id. It needs the execute
  // permission set below to be started at all.
  write_file(crasher(), "#!/bin/sh\nkill -SEGV $$\n");
  fs::permissions(crasher(), fs::perms::owner_all);
  write_file(files_ / "old.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, 'x'));
  write_file(files_ / "a.csv", "a,b\n");
  const auto crashed = run_calls({{"internal.document_basic.extract", {{"path", at("old.doc")}}}});
  EXPECT_NE(crashed[0].find("parser_failed: third-party parser panicked"), std::string::npos) << crashed[0];
  // The same program and conversation take this second turn, which shows that the helper's death
  // stayed within its one call.
  const auto next = run_calls({{"internal.spreadsheet_basic.inspect", {{"path", at("a.csv")}}}});
  EXPECT_NE(next[0].find(R"("delimiter":",")"), std::string::npos) << next[0];
}

// A tool's largest result is condensed from a cut and the run goes on; the
// cut of a document extract names where the text left out starts, and an
// extract from there continues where the first one was cut.
TEST_F(OfficeReadersHeadless, ResultsAtTheToolsMaximaAreCondensedAndTheRunGoesOn) {
  // text mirrors the extract expected from body, one line per paragraph. A line has 97 characters
  // and a newline, so the loop stops after 12,960 paragraphs at 1,270,080 characters. All of it is
  // ASCII, so a character offset is also an index into text, and the running number makes each
  // line distinct.
  std::string body, text;
  for (int i = 0; text.size() < 1'270'000; ++i) {
    const std::string line = fmt::format("paragraph {:06} {}", i, std::string(80, static_cast<char>('a' + i % 26)));
    body += "<w:p><w:r><w:t>" + line + "</w:t></w:r></w:p>";
    text += line + "\n";
  }
  write_file(files_ / "long.docx", docx_of(body));
  std::string csv;
  // 500 rows of 100 columns are 50,000 cells, the maxReturnedCells reported in the test above.
  // Column CV is the 100th (3 * 26 + 22), so A1:CV500 below covers the grid exactly.
  for (int row = 0; row < 500; ++row)
    for (int column = 0; column < 100; ++column) csv += fmt::format("{}{}", row * 100 + column, column < 99 ? ',' : '\n');
  write_file(files_ / "grid.csv", csv);

  // One run: the call, its condensation, the answer; the condensation request.
  const auto condensed_run = [&](const std::string& tool, const json& arguments, const std::string& call_id) {
    server_.enqueue(tool_call_reply(tool, arguments, call_id));
    server_.enqueue(answer_reply("Condensed: " + tool));
    server_.enqueue(answer_reply("Done"));
    const std::size_t first = server_.request_count();
    const std::size_t mark = program_.mark();
    program_.value("send_message", {{"conversationId", conversation_}, {"content", "Read " + tool},
                                    {"runConfig", {{"streamingEnabled", false}}}});
    const json end = program_.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, mark);
    EXPECT_EQ(end["status"], "completed") << tool << ": " << end;
    EXPECT_EQ(server_.request_count(), first + 3) << tool;
    const auto requests = server_.requests();
    // The request after the run's first is the condensation. The expectations above do not stop
    // the lambda, so a missing request gives an empty string instead of an index past the end.
    return first + 1 < requests.size() ? requests[first + 1].body : std::string();
  };

  const std::string extract = condensed_run(
      "internal.document_basic.extract", {{"path", at("long.docx")}, {"limitCharacters", 2'000'000}}, "call_1");
  EXPECT_NE(extract.find("Compact MATERIAL"), std::string::npos);
  std::vector<std::string> next;
  // The first captured group is the offset written into the cut's note, the number a model would
  // pass back to read on.
  ASSERT_TRUE(morvane::testing::part_match(extract, R"(\(read them with offsetCharacters (\d+)\))", next))
      << extract.substr(0, 2000);
  const std::size_t offset = std::stoull(next[1]);
  // Stops the test here if the offset lies outside the text, since substr below throws for a start
  // past the end.
  ASSERT_LT(offset, text.size());
  EXPECT_NE(server_.requests().back().body.find("Condensed: internal.document_basic.extract"), std::string::npos);

  // condensed_run used call_1 without moving next_, so the count is set by hand and the next call
  // becomes call_2.
  next_ = 2;
  const auto continued = run_calls(
      {{"internal.document_basic.extract", {{"path", at("long.docx")}, {"offsetCharacters", offset}, {"limitCharacters", 300}}}});
  // Dumping the expected 300 characters as JSON escapes their newlines the way the result does, so
  // the quoted strings can be compared directly. The closing quote also proves that the extract
  // ends at the limit.
  EXPECT_NE(continued[0].find(json(text.substr(offset, 300)).dump()), std::string::npos) << continued[0].substr(0, 1000);
  EXPECT_NE(continued[0].find(fmt::format(R"("offsetCharacters":{})", offset)), std::string::npos);

  const std::string range =
      condensed_run("internal.spreadsheet_basic.read_range", {{"path", at("grid.csv")}, {"range", "A1:CV500"}}, "call_9");
  EXPECT_NE(range.find("Compact MATERIAL"), std::string::npos);
  // A cell range is cut by whole list items, here the 500 rows, so its note counts items and the
  // offset pattern used for the document is not looked for.
  EXPECT_NE(range.find("of this list's 500 items are left out here"), std::string::npos) << range.substr(0, 2000);
  EXPECT_NE(server_.requests().back().body.find("Condensed: internal.spreadsheet_basic.read_range"), std::string::npos);
}

}  // namespace
}  // namespace morvane::app::testing
