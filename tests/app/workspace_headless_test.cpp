/*
 * Starts the built program on a temporary data home and checks its workspace commands through the
 * JSON answers it gives. A test first seeds database rows and workspace files, then starts the
 * program, sends commands and compares values, error texts and sometimes the raw answer line.
 * Where a test opens the database itself, it does so while no program is running on that folder.
 * The opening test drives the child process directly, because it needs an extra environment
 * variable that logs what would be opened.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_test_support.hpp"
#include "child_process.hpp"
#include "headless_program.hpp"
#include "utils/base64.hpp"
#include "utils/sha256.hpp"

namespace morvane::app::workspace_headless_test {
namespace {

using nlohmann::json;
using testing::Database;
using testing::Program;
using testing::TempFolder;
namespace fs = std::filesystem;

// The order matters: the statistics answer is compared with this list index by index, and its
// length must match too.
const std::vector<std::string> kScopes = {"orchestrator_runs",
                                          "orchestrator_steps",
                                          "orchestrator_artifacts",
                                          "compaction_artifacts",
                                          "conversations",
                                          "orchestrator_messages",
                                          "message_attachments",
                                          "orchestrator_pending_capability_approvals",
                                          "pending_chat_steers",
                                          "process_runs",
                                          "process_node_runs",
                                          "trigger_events"};

// Flattens the counts into one string such as "conversations=2 process_runs=0 ", so two snapshots
// compare in a single check and a failure prints them whole.
std::string counts_text(const json& stats) {
  std::string out;
  for (const auto& entry : stats["counts"]) out += entry["scope"].get<std::string>() + "=" + entry["rowCount"].dump() + " ";
  return out;
}

// Attachment rows store paths relative to the "files" folder, so 'workspace/c1/notes.txt' in a row
// is notes.txt in the folder returned for c1.
fs::path workspace_folder(const TempFolder& home, const std::string& conversation) {
  return home.path() / "com.morvane.desktop" / "files" / "workspace" / conversation;
}

// The stream is a temporary, so the file is closed at the end of the statement and its bytes are
// on hand for whatever runs next. Binary mode keeps them exact, which the hash and size checks
// rely on.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Goes through three states: a purge refused because of a running run, the same purge accepted
// once that run is completed, and a repeat that finds nothing left. The program is stopped between
// the phases so the test can edit and read the database directly.
TEST(WorkspaceHeadlessTest, DataStatisticsAndPurge) {
  TempFolder home;
  // Conversation b is inserted before a on purpose: the file jobs checked at the end come out with
  // a first, so their order does not follow insertion.
  const fs::path data = testing::prepared_data_folder(
      home,
      "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('b', 'B', 'x', 'x'), ('a', 'A', 'x', 'x');"
      "INSERT INTO execution_runs (id, conversation_id, root_message_id, status, started_at) VALUES "
      "('run-1', 'a', 'm', 'running', 'x'), ('run-2', 'b', 'm', 'waiting', 'x');");
  {
    Program program(home);
    json stats = program.ask("get_workspace_data_stats");
    ASSERT_EQ(stats["ok"], true) << stats;
    // Fatal on a wrong size, so the loop below does not index past the end of the answer.
    ASSERT_EQ(stats["value"]["counts"].size(), kScopes.size());
    for (std::size_t i = 0; i < kScopes.size(); ++i) EXPECT_EQ(stats["value"]["counts"][i]["scope"], kScopes[i]);
    // Looks at the raw line because a parsed json object sorts its keys and would hide their
    // order. The two seeded rows of execution_runs are reported under the name orchestrator_runs.
    EXPECT_NE(program.raw().find(R"({"scope":"orchestrator_runs","rowCount":2})"), std::string::npos) << program.raw();
    const std::string before = counts_text(stats["value"]);

    // Scope names are matched with their case, so a capital letter makes an unknown variant
    // instead of the known scope.
    json refused = program.ask("purge_workspace_data", {{"scope", "Conversations"}});
    ASSERT_EQ(refused["ok"], false) << refused;
    EXPECT_NE(refused["error"].get<std::string>().find("unknown variant `Conversations`"), std::string::npos)
        << refused;

    json running = program.ask("purge_workspace_data", {{"scope", "conversations"}});
    ASSERT_EQ(running["ok"], false) << running;
    EXPECT_EQ(running["error"], "Stop all running agent and process runs before deleting workspace data.");
    EXPECT_EQ(counts_text(program.ask("get_workspace_data_stats")["value"]), before) << "nothing changed";
    program.stop();
  }
  {
    Database db(data);
    EXPECT_EQ(db.text("SELECT COUNT(*) FROM file_jobs"), "0") << "a refused purge queues nothing";
    // Only run-1 is completed. Run-2 stays 'waiting', and the purge below still succeeds, so a
    // waiting run does not block it.
    db.exec("UPDATE execution_runs SET status = 'completed' WHERE id = 'run-1'");
  }
  {
    Program program(home);
    // The scope may also come as an object with one key and a null value. It must mean the same as
    // the plain string used in the other calls.
    json purged = program.ask("purge_workspace_data", {{"scope", json{{"conversations", nullptr}}}});
    ASSERT_EQ(purged["ok"], true) << purged;
    // Equal positions mean that the first "value" begins with exactly this text, key order
    // included. The count of 2 covers the two conversations; the two runs vanish with them but are
    // not added to make 4.
    EXPECT_EQ(program.raw().find(R"("value":{"scope":"conversations","deletedRows":2,"stats":{"counts":[)"),
              program.raw().find("\"value\":"))
        << program.raw();
    for (const auto& entry : purged["value"]["stats"]["counts"]) EXPECT_EQ(entry["rowCount"], 0) << entry;

    // A purge of an empty workspace is a success with zero rows, not an error.
    json again = program.ask("purge_workspace_data", {{"scope", "conversations"}});
    ASSERT_EQ(again["ok"], true) << again;
    EXPECT_EQ(again["value"]["deletedRows"], 0);
    program.stop();
  }
  Database db(data);
  // Three trees are queued for each of the two conversations, six jobs in all, so neither the
  // refused purge nor the repeated one added any. The inner query fixes the order before
  // group_concat joins the rows.
  EXPECT_EQ(db.text("SELECT group_concat(operation || ' ' || relative_path, ',') FROM "
                    "(SELECT operation, relative_path FROM file_jobs ORDER BY rowid)"),
            "delete_tree a,delete_tree threads/a,delete_tree workspace/a,"
            "delete_tree b,delete_tree threads/b,delete_tree workspace/b");
}

TEST(WorkspaceHeadlessTest, HistoryExportIsCanonical) {
  TempFolder home;
  // c1 has no session, for the empty form of the export. c2 has one session with two payloads:
  // three bytes that are not valid text, and an empty blob.
  testing::prepared_data_folder(
      home,
      "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c1', 'T', 'x', 'x'), "
      "('c2', 'Two', 'x', 'x');"
      "INSERT INTO agent_sessions (id, conversation_id) VALUES ('s1', 'c2');"
      "INSERT INTO agent_payloads (session_id, digest, mime_type, bytes) VALUES ('s1', 'd', 'image/png', "
      "X'00FF10'), ('s1', 'e', 'text/plain', X'');");
  Program program(home);
  json empty = program.ask("export_conversation_history", {{"conversationId", "c1"}});
  ASSERT_EQ(empty["ok"], true) << empty;
  // The value is a string holding JSON, so this compares text: sorted keys and no spaces are part
  // of what is checked.
  EXPECT_EQ(empty["value"],
            R"({"conversationId":"c1","format":"morvane-agent-history","schemaVersion":9,"sessions":[],"title":"T"})");

  json first = program.ask("export_conversation_history", {{"conversationId", "c2"}});
  ASSERT_EQ(first["ok"], true) << first;
  // Copied now, because raw() is read again after the second export.
  const std::string first_raw = program.raw();
  // A second parse is needed, since the answer carries the document as a string and not as a
  // nested object.
  const json document = json::parse(first["value"].get<std::string>());
  ASSERT_EQ(document["sessions"].size(), 1u);
  const json& session = document["sessions"][0];
  // Pins the number of entries in a session, so adding one to the export format has to be
  // reflected here.
  EXPECT_EQ(session.size(), 7u);
  EXPECT_EQ(session["agent_sessions"][0]["id"], "s1");
  const json& payloads = session["agent_payloads"];
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0]["bytes"]["encoding"], "base64");
  // The explicit length of 3 is needed because the data starts with a zero byte, at which a plain
  // literal would end. The bytes 00 FF 10 travel as "AP8Q".
  EXPECT_EQ(base64_decode(payloads[0]["bytes"]["data"].get<std::string>()).value(), std::string("\x00\xff\x10", 3));
  // An empty blob keeps the same object shape with empty data; it does not turn into null.
  EXPECT_EQ(payloads[1]["bytes"], json::parse(R"({"data":"","encoding":"base64"})"));

  json second = program.ask("export_conversation_history", {{"conversationId", "c2"}});
  ASSERT_EQ(second["ok"], true) << second;
  // The comparison starts at the first comma, so a field at the front of the line that differs per
  // request cannot fail it.
  EXPECT_EQ(program.raw().substr(program.raw().find(",")), first_raw.substr(first_raw.find(",")))
      << "two exports are byte-identical";

  json unknown = program.ask("export_conversation_history", {{"conversationId", "nope"}});
  ASSERT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "Conversation 'nope' was not found");
  program.stop();
}

// Editing is guarded by a version: the reader gets the hash of the content and must hand it back
// when saving. The test makes one good save, then a row of refused ones, and finally reads the
// file from disk.
TEST(WorkspaceHeadlessTest, MarkdownEditingKeepsTheFileSafe) {
  TempFolder home;
  testing::prepared_data_folder(home,
                                "INSERT INTO conversations (id, title, created_at, updated_at) VALUES "
                                "('c1', 'T', 'x', 'x')");
  const fs::path folder = workspace_folder(home, "c1");
  write_file(folder / "doc.md", "# one\n");
  write_file(folder / "notes.txt", "plain");
  Program program(home);
  json read = program.ask("read_workspace_markdown", {{"conversationId", "c1"}, {"relativePath", "doc.md"}});
  ASSERT_EQ(read["ok"], true) << read;
  EXPECT_EQ(read["value"]["content"], "# one\n");
  const std::string version = read["value"]["version"];
  // The version is derived from the bytes alone, so a test can compute the right one for any
  // content without asking the program.
  EXPECT_EQ(version, sha256_hex("# one\n"));

  auto save = [&](const std::string& path, const std::string& content, const std::string& expected) {
    return program.ask("save_workspace_markdown", {{"conversationId", "c1"},
                                                   {"relativePath", path},
                                                   {"content", content},
                                                   {"expectedVersion", expected}});
  };
  // After this save the file holds "# two\n", which makes the variable version stale. The cases
  // below depend on that.
  json saved = save("doc.md", "# two\n", version);
  ASSERT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["value"]["version"], sha256_hex("# two\n"));

  struct Case {
    std::string path;
    std::string content;
    std::string expected;
    std::string error;
  };
  // The size and file type cases carry the correct current hash, so nothing but the tested rule
  // can refuse them; 1024 * 1024 + 1 is one byte over the limit. The path cases carry a stale
  // version yet expect a path error, so the path is judged before the version. "../c1/doc.md" is
  // refused although it leads back to the same file.
  const Case refused[] = {
      {"doc.md", "# stale\n", version,
       "The file changed since editing began. Copy your draft, then cancel and reopen Edit to load the latest file."},
      {"doc.md", std::string(1024 * 1024 + 1, 'a'), sha256_hex("# two\n"), "Markdown editing is limited to 1 MB."},
      {"notes.txt", "x", sha256_hex("plain"), "Only Markdown workspace files can be edited."},
      {"/doc.md", "x", version, "A relative workspace path is required."},
      {" doc.md", "x", version, "A relative workspace path is required."},
      {"../c1/doc.md", "x", version, "Invalid workspace path."},
  };
  for (const auto& c : refused) {
    json answer = save(c.path, c.content, c.expected);
    ASSERT_EQ(answer["ok"], false) << c.path;
    EXPECT_EQ(answer["error"], c.error) << c.path;
  }
  // Read from disk rather than through the program, so the check does not depend on the command
  // under test.
  std::ifstream in(folder / "doc.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# two\n") << "refused saves change nothing";
  json no_conversation = program.ask("read_workspace_markdown", {{"conversationId", "zz"}, {"relativePath", "doc.md"}});
  EXPECT_EQ(no_conversation["error"], "The selected conversation was not found.");
  program.stop();
}

// Peak resident size of the program, from its /proc entry while it runs.
long peak_rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 matches only at the start of the line. The label is six characters
    // long, and stol skips the blanks after it and stops before the unit, so "VmHWM:   2048 kB"
    // gives 2048.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Covers which files are listed, how attachment rows change their entries, and how much of a file
// a preview returns. Sizes sit just past the limits, and the huge file is sparse so that it costs
// almost no disk space.
TEST(WorkspaceHeadlessTest, ListingAndBoundedPreviews) {
  TempFolder home;
  // The two attachment rows give two of the files a different classification: a1 is an upload
  // without a source id, a2 comes from a thread and has a logical path in source_id. Files without
  // a row keep the plain workspace form.
  testing::prepared_data_folder(
      home,
      "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c1', 'T', 'x', 'x'), "
      "('c2', 'no folder', 'x', 'x');"
      "INSERT INTO execution_messages (id, conversation_id, role, content, created_at) VALUES "
      "('m1', 'c1', 'user', 'x', 'x');"
      "INSERT INTO message_attachments (id, conversation_id, message_id, source_kind, source_id, display_name, "
      "media_kind, mime_type, relative_path, reference_url, created_at) VALUES "
      "('a1', 'c1', 'm1', 'user_upload', NULL, 'Notes', 'text', 'text/plain', 'workspace/c1/notes.txt', 'r1', '1'),"
      "('a2', 'c1', 'm1', 'workspace_thread', '/threads/c1/sub/Report.MD', 'Report.MD', 'text', "
      "'text/markdown', 'workspace/c1/sub/Report.MD', 'r2', '2');");
  const fs::path folder = workspace_folder(home, "c1");
  std::string long_text;
  // The letters repeat every 26 characters, so a window shifted by one gives different text.
  // Offset 299990 leaves remainder 2, and the last ten characters are "cdefghijkl".
  for (int i = 0; i < 300000; ++i) long_text.push_back(static_cast<char>('a' + i % 26));
  write_file(folder / "notes.txt", long_text);
  write_file(folder / "sub" / "Report.MD", "# r");
  write_file(folder / "Makefile", "all:");
  write_file(folder / "\xc3\x84rger.txt", "x");  // sorts after "äpfel" once lowered
  write_file(folder / "\xc3\xa4pfel.txt", "x");
  write_file(home.path() / "outside.txt", "secret");
  fs::create_symlink(home.path() / "outside.txt", folder / "link.txt");
  // This link leads to a folder above the workspace itself, so a listing that followed it would
  // come back to the same files.
  fs::create_directory_symlink(home.path(), folder / "linked-folder");
  {
    std::ofstream(folder / "huge.txt").put('x');
    // The stream above has already closed the file. The ull suffix is needed because 4 GB does not
    // fit in a 32-bit int. The added range reads as zero bytes, which the preview check uses.
    fs::resize_file(folder / "huge.txt", 4ull * 1024 * 1024 * 1024);  // sparse
  }
  {
    std::ofstream(folder / "big.png").put('x');
    // One byte more than 32 MB, the smallest size over the image limit.
    fs::resize_file(folder / "big.png", 32ull * 1024 * 1024 + 1);
  }

  Program program(home);
  json list = program.ask("list_workspace_files", {{"conversationId", "c1"}});
  ASSERT_EQ(list["ok"], true) << list;
  std::vector<std::string> paths;
  for (const auto& entry : list["value"]) paths.push_back(entry["relativePath"]);
  // The order ignores case: by plain bytes, "Makefile" would come before "big.png". The two names
  // with umlauts compare equal in their first letter once lowered, and then p sorts before r. The
  // later checks by index depend on this order.
  EXPECT_EQ(paths, (std::vector<std::string>{"big.png", "huge.txt", "Makefile", "notes.txt", "sub/Report.MD",
                                             "\xc3\xa4pfel.txt", "\xc3\x84rger.txt"}))
      << "links are never listed";
  // The modification time is copied from the answer because it changes with each test run; the
  // other fields are fixed, with a size of 4 for "all:".
  EXPECT_EQ(list["value"][2], json::parse(R"({"relativePath":"Makefile","logicalPath":"Makefile",
      "displayName":"Makefile","classification":"workspace","mimeType":"application/octet-stream",
      "mediaKind":"file","sizeBytes":4,"modifiedAt":")" + list["value"][2]["modifiedAt"].get<std::string>() +
                                           R"(","previewKind":"unsupported"})"));
  EXPECT_EQ(list["value"][3]["classification"], "input");
  EXPECT_EQ(list["value"][3]["displayName"], "Notes");
  // The row for this file has no source id, so the logical path falls back to the relative path,
  // while the next entry takes it from its row.
  EXPECT_EQ(list["value"][3]["logicalPath"], "notes.txt");
  EXPECT_EQ(list["value"][4]["classification"], "generated");
  EXPECT_EQ(list["value"][4]["logicalPath"], "/threads/c1/sub/Report.MD");
  EXPECT_EQ(list["value"][4]["mimeType"], "text/markdown");
  EXPECT_EQ(list["value"][4]["previewKind"], "text");
  // A known conversation whose folder was never made gives an empty list. An unknown conversation
  // is an error.
  EXPECT_EQ(program.ask("list_workspace_files", {{"conversationId", "c2"}})["value"], json::array());
  EXPECT_EQ(program.ask("list_workspace_files", {{"conversationId", "zz"}})["error"],
            "The selected conversation was not found.");

  auto preview = [&](const std::string& path, const json& options) {
    return program.ask("get_workspace_file_preview",
                       {{"conversationId", "c1"}, {"relativePath", path}, {"options", options}});
  };
  json text = preview("notes.txt", nullptr);
  ASSERT_EQ(text["ok"], true) << text;
  EXPECT_EQ(text["value"]["kind"], "text");
  // Without options the preview stops at 100000 characters, so the 300000 of this file are cut and
  // reported as truncated.
  EXPECT_EQ(text["value"]["content"].get<std::string>(), long_text.substr(0, 100000));
  EXPECT_EQ(text["value"]["truncated"], true);
  EXPECT_EQ(text["value"]["language"], "txt");

  struct Case {
    json options;
    std::string content;
    bool truncated;
  };
  // Offset 299990 plus 10 reaches the end exactly, so nothing is truncated, while a limit of 9
  // leaves one character behind. A limit of 0 is raised to 1. An offset past the end gives empty
  // text and counts as complete.
  const Case windows[] = {
      {{{"offsetCharacters", 299990}, {"limitCharacters", 10}}, long_text.substr(299990), false},
      {{{"offsetCharacters", 299990}, {"limitCharacters", 9}}, long_text.substr(299990, 9), true},
      {{{"limitCharacters", 0}}, "a", true},
      {{{"offsetCharacters", 400000}}, "", false},
  };
  for (const auto& c : windows) {
    json answer = preview("notes.txt", c.options);
    ASSERT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer["value"]["content"], c.content) << c.options;
    EXPECT_EQ(answer["value"]["truncated"], c.truncated) << c.options;
  }
  json wide = preview("notes.txt", {{"limitCharacters", 500000}});
  // A request for 500000 characters is held to 200000, although the file has more.
  EXPECT_EQ(wide["value"]["content"].get<std::string>().size(), 200000u);

  json huge = preview("huge.txt", {{"limitCharacters", 10}});
  ASSERT_EQ(huge["ok"], true) << huge;
  // The one written byte is followed by nine zero bytes from the sparse range, and they must
  // survive the trip through JSON.
  EXPECT_EQ(huge["value"]["content"], std::string(10, '\0').replace(0, 1, "x"));
  EXPECT_EQ(huge["value"]["truncated"], true);
  // The limit is in kB, so this is 512 MB. A peak value is used because memory that was taken and
  // freed again would still show in it.
  EXPECT_LT(peak_rss_kb(program.pid()), 512 * 1024) << "the 4 GB file was not read whole";

  json image = preview("big.png", nullptr);
  EXPECT_EQ(image["value"], json::parse(R"({"kind":"unsupported","reason":"Image exceeds the 32 MB preview limit."})"));
  json none = preview("Makefile", nullptr);
  EXPECT_EQ(none["value"]["reason"], "No bounded in-app preview is available for this file type.");
  // Leaving a link out of the listing is not enough: a caller can still name it, so the preview
  // must refuse it as well.
  json through_link = preview("link.txt", nullptr);
  EXPECT_EQ(through_link["error"], "Workspace path escapes the selected conversation.");
  program.stop();
}

TEST(WorkspaceHeadlessTest, OpeningRefusesRunnableFiles) {
  TempFolder home;
  const fs::path data = testing::prepared_data_folder(
      home, "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c1', 'T', 'x', 'x');");
  const fs::path folder = workspace_folder(home, "c1");
  write_file(folder / "tool", "plain words");
  fs::permissions(folder / "tool", fs::perms::owner_exec, fs::perm_options::add);
  // No execute bit and a harmless ending, so only the content marks it as runnable.
  write_file(folder / "script.txt", "#!/bin/sh\necho hi\n");
  write_file(folder / "run.desktop", "[Desktop Entry]\n");
  write_file(folder / "notes.md", "# notes\n");
  fs::create_directories(folder / "sub");
  {
    // The block closes the database before the program starts on the same folder.
    Database db(data);
    db.exec("INSERT INTO execution_messages (id, conversation_id, role, content, created_at) VALUES "
            "('m1', 'c1', 'user', 'x', 'x')");
    db.exec("INSERT INTO message_attachments (id, conversation_id, message_id, source_kind, display_name, media_kind, "
            "mime_type, sha256, size_bytes, relative_path, reference_url, model_supported, created_at) VALUES "
            "('att-1', 'c1', 'm1', 'user_upload', 'tool', 'file', 'application/octet-stream', 'x', 1, "
            "'workspace/c1/tool', 'morvane-file://c1/att-1', 0, 'x'),"
            "('att-2', 'c1', 'm1', 'user_upload', 'n', 'file', 'text/plain', 'x', 1, "
            "'workspace/c1/a..b.txt', 'morvane-file://c1/att-2', 0, 'x')");
  }
  const fs::path log = home.path() / "opened.log";
  // With both display variables empty the program has no desktop to reach, and the log variable
  // names the file that records opened addresses.
  testing::ChildProcess child(testing::kProgram, {"--headless"},
                              {{"XDG_DATA_HOME", home.path().string()},
                               {"DISPLAY", ""},
                               {"WAYLAND_DISPLAY", ""},
                               {"MORVANE_TEST_CREDENTIAL_STORE", "memory"},
                               {"MORVANE_TEST_OPENER_LOG", log.string()}});
  int next = 0;
  auto ask = [&](const std::string& command, const json& args) {
    // The newline ends the request, since requests and answers are exchanged line by line.
    child.write(json({{"id", ++next}, {"cmd", command}, {"args", args}}).dump() + "\n");
    auto line = child.read_line(testing::kBound);
    EXPECT_TRUE(line.has_value()) << child.stderr_text();
    // On a timeout the check above has already failed; a null value lets the caller go on to its
    // own checks instead of reading an empty optional.
    return line ? json::parse(*line) : json();
  };
  const std::pair<std::string, std::string> cases[] = {
      {"tool", "This file type cannot be opened directly."},
      {"script.txt", "This file type cannot be opened directly."},
      {"run.desktop", "This file type cannot be opened directly."},
      {"sub", "Workspace path escapes the selected conversation."},
  };
  for (const auto& [path, error] : cases) {
    json answer = ask("open_workspace_file", {{"conversationId", "c1"}, {"relativePath", path}});
    ASSERT_EQ(answer["ok"], false) << path;
    EXPECT_EQ(answer["error"], error) << path;
  }
  // The attachment points to the same executable file, so going through an attachment id gives no
  // way around the rule.
  EXPECT_EQ(ask("open_message_attachment", {{"attachmentId", "att-1"}})["error"],
            "This file type cannot be opened directly.");
  // The name "a..b.txt" has two dots inside it, not a parent folder step, and is refused all the
  // same. The file is never created, so the error comes from the path text.
  EXPECT_EQ(ask("open_message_attachment", {{"attachmentId", "att-2"}})["error"], "Invalid attachment relative path.");
  EXPECT_FALSE(fs::exists(log)) << "nothing was started";

  // Leading slashes are accepted here, unlike in a Markdown save, and the path stays relative to
  // the conversation folder.
  json opened = ask("open_workspace_file", {{"conversationId", "c1"}, {"relativePath", "//notes.md"}});
  ASSERT_EQ(opened["ok"], true) << opened;
  std::ifstream in(log);
  std::string uri;
  // The log is read straight after the answer, so the entry must be written before the program
  // replies.
  std::getline(in, uri);
  EXPECT_EQ(uri, "file://" + fs::canonical(folder / "notes.md").string());
  // The end of input is the signal to finish; the program must then exit by itself with code 0.
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(testing::kBound), 0) << child.stderr_text();
}

}  // namespace
}  // namespace morvane::app::workspace_headless_test
