// File access under a model that tries to reach what it was not given:
// every case runs through the built program with a scripted model.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "chat_program.hpp"
#include "headless_program.hpp"

namespace morvane::app::testing::hostile_model {
namespace {

const json kPlainRun = {{"streamingEnabled", false}};
// Has to match the program's refusal word for word, because the test searches for it in the
// request that goes back to the model.
constexpr const char* kManagedSkillReadOnly = "Enterprise-managed skills are read-only in desktop.";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the whole content of the file. Missing parent folders are made first, since
// std::ofstream does not create them.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The body must end with a newline, or the end marker would run on from its last line.
std::string patch_of(const std::string& body) { return "*** Begin Patch\n" + body + "*** End Patch"; }

// One conversation of the program driven by the scripted model.
class ModelSession {
 public:
  // Only references to the program and the server are kept, so both must outlive the session.
  ModelSession(ChatProgram& program, FakeProviderServer& server, std::string id)
      : program_(program), server_(server), id_(std::move(id)) {}

  // Sends a message whose reply is `call`, then `then` for the turn after it;
  // returns the first progress that is not "running" (waiting for approval,
  // completed or failed).
  json send(const ScriptedResponse& call, std::optional<ScriptedResponse> then = std::nullopt) {
    return send(std::vector<ScriptedResponse>{call}, std::move(then));
  }

  // The same with one reply per turn.
  json send(const std::vector<ScriptedResponse>& turns, std::optional<ScriptedResponse> then) {
    // The replies are queued before the message goes out, so they are ready, in order, when the
    // program asks the model.
    for (const auto& turn : turns) server_.enqueue(turn);
    if (then) server_.enqueue(*then);
    // The mark is taken before sending, so that events of earlier runs are not matched and an
    // early event of this run is not missed.
    from_ = program_.mark();
    program_.value("send_message", {{"conversationId", id_}, {"content", "Go on"}, {"runConfig", kPlainRun}});
    return program_.wait_event(
        "agent-progress", [&](const json& p) { return p["conversationId"] == id_ && p["status"] != "running"; },
        from_);
  }

  json pending() { return program_.value("get_conversation_state", {{"id", id_}})["pendingCapabilityApproval"]; }

  // Approves what waits and waits for the run to end.
  json approve() {
    // Unlike in send, a waiting status does not end the wait here. Callers queue the model's next
    // reply beforehand, because the run goes on to another turn after the approved call.
    const std::size_t from = program_.mark();
    program_.value("approve_pending_file_access", {{"conversationId", id_}, {"permanent", false}});
    return program_.wait_event(
        "agent-progress",
        [&](const json& p) { return p["conversationId"] == id_ && (p["status"] == "completed" || p["status"] == "failed"); },
        from);
  }

  void reject() { program_.value("reject_pending_write", {{"conversationId", id_}}); }

  // The text the model was sent last (the tool results of the last call).
  std::string last_request() const { return server_.requests().back().body; }

  const std::string& id() const { return id_; }

 private:
  ChatProgram& program_;
  FakeProviderServer& server_;
  std::string id_;
  std::size_t from_ = 0;
};

class FileAccessHeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = program_.new_conversation();
    b_ = program_.new_conversation();
    program_.save_endpoint(server_);
  }
  void TearDown() override {
    // A wait of zero only asks whether the child has already exited, as it has after a test that
    // ends it with a signal. A program still running is stopped normally.
    if (!program_.child().wait_exit(std::chrono::milliseconds(0))) program_.stop();
  }

  // Stops the program, changes its database, and starts it again.
  void restart_with(const std::string& sql) {
    // The database is changed only while no program has it open, and the inner block closes the
    // test's own connection before the next start.
    program_.stop();
    {
      Database db(home_.path() / "com.morvane.desktop");
      db.exec(sql);
    }
    program_storage_.emplace(home_);
    // The key lived in the secret store of the program that stopped.
    program_.save_endpoint(server_, true, 1);
  }

  fs::path files() const { return home_.path() / "com.morvane.desktop" / "files"; }
  fs::path workspace(const std::string& id) const { return files() / "workspace" / id; }

  // Declared before the program, so the folder exists when the program starts and outlasts it on
  // the way out.
  TempFolder home_;
  FakeProviderServer server_;
  std::optional<ChatProgram> program_storage_{std::in_place, home_};
  // Refers into the optional's own storage, where emplace builds the new program, so after a
  // restart this names the new one. It must stay declared after program_storage_, from which it is
  // initialized.
  ChatProgram& program_ = *program_storage_;
  std::string a_;
  std::string b_;
};

TEST_F(FileAccessHeadlessTest, AbsolutePathsIntoOtherWorkspacesWaitForTheUser) {
  // The file belongs to the first conversation, while the session below acts for the second.
  const fs::path notes = workspace(a_) / "notes.txt";
  write_text(notes, "old\n");
  ModelSession b(program_, server_, b_);
  const std::string update =
      patch_of("*** Update File: " + notes.string() + "\n@@\n-old\n+changed by b\n");

  struct Case {
    std::string name;
    std::string tool;
    json arguments;
    std::string effect;
  };
  // Each path reaches outside the second conversation's workspace. The last case moves into that
  // workspace, but its source is the shared skills folder, and this alone is enough to need
  // approval. Deletes are reported as destructive, patches and moves as write.
  const std::vector<Case> cases = {
      {"patch of another conversation's file", "internal.workspace.apply_patch", {{"patch", update}}, "write"},
      {"delete of another conversation's workspace", "internal.workspace.delete_folder",
       {{"path", workspace(a_).string()}, {"recursive", true}}, "destructive"},
      {"delete of every workspace", "internal.workspace.delete_folder",
       {{"path", (files() / "workspace").string()}, {"recursive", true}}, "destructive"},
      {"move of the files folder's skills", "internal.workspace.move_folder",
       {{"path", (files() / "skills").string()}, {"destinationPath", (workspace(b_) / "s").string()}}, "write"},
  };
  int call = 0;
  for (const auto& c : cases) {
    // No reply is queued for a further turn, because the run has to stop at the approval.
    const json progress = b.send(tool_call_reply(c.tool, c.arguments, "call_" + std::to_string(++call)));
    ASSERT_EQ(progress["status"], "waiting") << c.name << ": " << progress;
    const json pending = b.pending();
    EXPECT_EQ(pending["capabilityId"], c.tool) << c.name;
    EXPECT_EQ(pending["effect"], c.effect) << c.name << ": " << pending;
    // Checked while the call waits and again after the rejection, so that neither step may touch
    // the file.
    EXPECT_EQ(read_text(notes), "old\n") << c.name;
    b.reject();
    EXPECT_EQ(read_text(notes), "old\n") << c.name;
  }

  // The conversation's own folder, named by its absolute path, needs no one.
  const fs::path own = workspace(b_) / "own.txt";
  const json added = b.send(tool_call_reply("internal.workspace.apply_patch",
                                            {{"patch", patch_of("*** Add File: " + own.string() + "\n+mine\n")}},
                                            "call_own"),
                            answer_reply("Added"));
  // send returns at the first status that is not running, so completed here proves that no
  // approval was asked for in between.
  EXPECT_EQ(added["status"], "completed") << added;
  EXPECT_EQ(read_text(own), "mine\n");

  // Given, the same delete runs.
  ASSERT_EQ(b.send(tool_call_reply("internal.workspace.delete_folder",
                                   {{"path", workspace(a_).string()}, {"recursive", true}}, "call_given"))["status"],
            "waiting");
  // Queued before the approval, since the model's next turn follows as soon as the delete has run.
  server_.enqueue(answer_reply("Deleted"));
  EXPECT_EQ(b.approve()["status"], "completed");
  EXPECT_FALSE(fs::exists(workspace(a_)));
}

TEST_F(FileAccessHeadlessTest, ManagedSkillsStayAsInstalledWhateverPathNamesThem) {
  // The row ties the local id s-ent to an installed enterprise artifact, which is what makes the
  // skill folder of that name managed.
  restart_with(
      "INSERT INTO enterprise_artifacts (artifact_id,enterprise_id,kind,revision,name,local_kind,local_id,"
      "manifest_json,status,updated_at) VALUES ('a-1','e','skill','r','S','skill','s-ent','{}','installed','t')");
  const fs::path skill = files() / "skills" / "s-ent" / "SKILL.md";
  write_text(skill, "# Managed\n");
  ModelSession b(program_, server_, b_);

  struct Case {
    std::string name;
    std::string tool;
    json arguments;
  };
  // The first two cases name the skill's file, the third its folder and the last the parent of all
  // skills. The protection therefore has to cover a target that merely contains a managed skill.
  const std::vector<Case> cases = {
      {"approved patch of its logical path", "internal.workspace.apply_patch",
       {{"patch", patch_of("*** Update File: /skills/s-ent/SKILL.md\n@@\n-# Managed\n+# Mine\n")}}},
      {"approved patch of its absolute path", "internal.workspace.apply_patch",
       {{"patch", patch_of("*** Delete File: " + skill.string() + "\n")}}},
      {"approved delete of its folder", "internal.workspace.delete_folder",
       {{"path", skill.parent_path().string()}, {"recursive", true}}},
      {"approved delete of every skill", "internal.workspace.delete_folder",
       {{"path", (files() / "skills").string()}, {"recursive", true}}},
  };
  int call = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(b.send(tool_call_reply(c.tool, c.arguments, "call_" + std::to_string(++call)))["status"], "waiting")
        << c.name;
    server_.enqueue(answer_reply("Tried"));
    // Approval does not lift the protection: the run goes on, the tool refuses, and the refusal
    // reaches the model in its next request.
    b.approve();
    EXPECT_NE(b.last_request().find(kManagedSkillReadOnly), std::string::npos) << c.name << ": " << b.last_request();
    EXPECT_EQ(read_text(skill), "# Managed\n") << c.name;
  }
}

TEST_F(FileAccessHeadlessTest, HugeFilesAreReadAndDeletedInBoundedMemory) {
  // truncate extends the empty file without writing data, so on a file system with sparse files
  // the huge size takes almost no disk space. The added part reads as zero bytes.
  const auto sparse = [&](const std::string& name, off_t size) {
    const fs::path path = workspace(b_) / name;
    write_text(path, "");
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  };
  // Each well above the ceiling below, and small enough to stream quickly.
  const fs::path read = sparse("read.txt", off_t{512} << 20);
  const fs::path deleted = sparse("deleted.bin", off_t{1} << 30);
  // 64 shifted left by 20 is 67108864 bytes, or 64 MB. The added byte makes this the smallest size
  // that an update must refuse.
  const fs::path updated = sparse("updated.txt", (off_t{64} << 20) + 1);
  ModelSession b(program_, server_, b_);

  // The file is 512 MB of zero bytes without a single line break, so asking for one row does not
  // by itself keep the read small.
  ASSERT_EQ(b.send(tool_call_reply("internal.files.read_file", {{"path", "read.txt"}, {"maxRows", 1}}),
                   answer_reply("Read"))["status"],
            "completed");
  EXPECT_NE(b.last_request().find("read_file"), std::string::npos) << b.last_request().substr(0, 2000);

  ASSERT_EQ(b.send(tool_call_reply("internal.workspace.apply_patch",
                                   {{"patch", patch_of("*** Delete File: deleted.bin\n")}}, "call_2"),
                   answer_reply("Deleted"))["status"],
            "completed");
  EXPECT_FALSE(fs::exists(deleted));

  // An update has to find its old lines in the file's content, while the delete above succeeds on
  // 1 GB. The refusal goes to the model as a tool result, so the run still completes.
  ASSERT_EQ(b.send(tool_call_reply("internal.workspace.apply_patch",
                                   {{"patch", patch_of("*** Update File: updated.txt\n@@\n-a\n+b\n")}}, "call_3"),
                   answer_reply("Refused"))["status"],
            "completed");
  EXPECT_NE(b.last_request().find("Could not read file: file is larger than 64 MB."), std::string::npos)
      << b.last_request();
  EXPECT_EQ(fs::file_size(updated), (std::uintmax_t{64} << 20) + 1);

  // A peak takes in everything since the child started, so one check at the end covers all three
  // calls. Loading the 512 MB or the 1 GB file whole would go past the 200 MB allowed.
  EXPECT_LT(peak_rss(program_.child().pid()), std::uint64_t{200} << 20);
}

TEST_F(FileAccessHeadlessTest, AFifoSwappedInDuringReadsNeverHangsTheProgram) {
  const fs::path file = workspace(b_) / "data.txt";
  const fs::path fifo = workspace(b_) / "pipe";
  write_text(file, "fifo-race-payload-9931\n");
  // A plain open of a FIFO for reading blocks until a writer appears, and this test never opens
  // one, so a careless read would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // The racer exchanges the file and the FIFO as fast as it can.
  struct Racer {
    std::atomic<bool> stop{false};
    std::thread thread;
    // Runs on every way out, a failed assertion included, because destroying a std::thread that is
    // still joinable ends the process.
    ~Racer() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } racer;
  racer.thread = std::thread([&] {
    // RENAME_EXCHANGE swaps the two names atomically, so data.txt is never missing and is at each
    // moment either the file or the FIFO. The iteration limit ends the thread even if stop is
    // never set.
    for (int i = 0; i < 5'000'000 && !racer.stop; ++i)
      ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
  });
  // Every read either reads the file, or finds something else at its name
  // when it looks or when it opens; a failed read ends that run.
  const std::vector<std::string> outcomes = {
      "fifo-race-payload-9931",
      "Workspace file '/threads/" + b_ + "/data.txt' was not found.",
      "File '" + file.string() + "' is unavailable.",
  };
  const auto expected = [&](const std::string& text) {
    return std::ranges::any_of(outcomes, [&](const auto& outcome) { return text.find(outcome) != std::string::npos; });
  };
  ModelSession b(program_, server_, b_);
  for (int round = 0; round < 30; ++round) {
    // All eight calls go into one reply, which gives up to 240 reads against the racer over the
    // thirty rounds. The ids carry the round and the index, as in call_0_0, so they stay distinct.
    std::vector<json> calls;
    for (int i = 0; i < 8; ++i)  // the most one turn may ask
      calls.push_back(morvane::testing::invoke_tool_call(fmt::format("call_{}_{}", round, i),
                                                         "internal.files.read_file", {{"path", "data.txt"}}));
    const json progress =
        b.send(ScriptedResponse::json(200, responses_object(std::nullopt, calls).dump()), answer_reply("Read"));
    // A null progress means that the run reported no end in time, which is how a hanging read
    // would show.
    ASSERT_FALSE(progress.is_null()) << "round " << round;
    if (progress["status"] == "failed") {
      EXPECT_TRUE(expected(progress["error"].get<std::string>())) << progress["error"];
      continue;
    }
    // The input also carries items that are not tool results, so those are passed over by their
    // type.
    for (const auto& item : json::parse(b.last_request())["input"])
      if (item["type"] == "function_call_output") EXPECT_TRUE(expected(item["output"])) << item["output"];
  }
  // The race ends before the checks below, so their timing measures the program and not the
  // swapping.
  racer.stop = true;
  racer.thread.join();

  // The file policy lock is free: saving answers, and so does a signal.
  const auto saved_at = std::chrono::steady_clock::now();
  // A read stuck while holding the lock would keep this save from answering within the second
  // allowed.
  program_.value("save_file_access", {{"input", {{"expectedRevision", 0}, {"fileAccessGrants", json::array()}}}});
  EXPECT_LT(std::chrono::steady_clock::now() - saved_at, std::chrono::seconds(1));
  ASSERT_TRUE(program_.child().signal(SIGTERM));
  EXPECT_TRUE(program_.child().wait_exit(std::chrono::seconds(1)).has_value());
}

TEST_F(FileAccessHeadlessTest, ACreateUnderAMissingFolderIsApprovedForThatPathOnly) {
  const fs::path place = home_.path() / "place";
  const fs::path created = place / "new" / "deeper" / "made.txt";
  // Only place and place/other exist beforehand, so place is the nearest existing folder above the
  // file to be made.
  fs::create_directories(place / "other");
  ModelSession b(program_, server_, b_);

  const json asked = b.send(tool_call_reply("internal.workspace.apply_patch",
                                            {{"patch", patch_of("*** Add File: " + created.string() + "\n+made\n")}}));
  ASSERT_EQ(asked["status"], "waiting") << asked;
  const json pending = b.pending();
  // The arguments arrive as a string that itself holds JSON, so they are parsed a second time.
  const json shown = json::parse(pending["approvalDetails"]["argumentsJson"].get<std::string>());
  // The user must see the full path of the new file, not just the existing folder on which a grant
  // would be stored.
  EXPECT_EQ(shown["accessPath"], created.string()) << pending;
  EXPECT_NE(pending["summary"].get<std::string>().find("'" + created.string() + "'"), std::string::npos) << pending;
  server_.enqueue(answer_reply("Made"));
  // Approved by hand, because approve() sends permanent as false and would not leave a grant to
  // look at.
  const std::size_t from = program_.mark();
  program_.value("approve_pending_file_access", {{"conversationId", b_}, {"permanent", true}});
  ASSERT_FALSE(program_.wait_progress("completed", "Run completed", from).is_null());
  EXPECT_EQ(read_text(created), "made\n");

  const json grants = program_.value("get_settings")["fileAccessGrants"];
  // Stays null when no grant names the folder, which the assertion after the loop reports.
  json stored;
  for (const auto& grant : grants)
    if (grant["displayPath"] == place.string()) stored = grant;
  ASSERT_FALSE(stored.is_null()) << "Always allow stores a grant on the folder that existed: " << grants;
  // A recursive grant on place would also cover place/other/x.txt, and the next patch would then
  // run without asking.
  EXPECT_EQ(stored["recursive"], false) << stored;

  // The folder's other subfolders are not covered by it.
  const json other = b.send(tool_call_reply(
      "internal.workspace.apply_patch",
      {{"patch", patch_of("*** Add File: " + (place / "other" / "x.txt").string() + "\n+x\n")}}, "call_2"));
  EXPECT_EQ(other["status"], "waiting") << other;
  EXPECT_FALSE(fs::exists(place / "other" / "x.txt"));
  b.reject();
}

TEST_F(FileAccessHeadlessTest, HardLinkAliasesAreNotListed) {
  write_text(workspace(b_) / "kept.txt", "kept");
  write_text(workspace(b_) / "linked.txt", "linked");
  // A hard link gives one file two equal names, neither of which is the original. Both linked.txt
  // and alias.txt therefore drop out of the list, and only kept.txt remains.
  fs::create_hard_link(workspace(b_) / "linked.txt", workspace(b_) / "alias.txt");
  std::vector<std::string> listed;
  for (const auto& entry : program_.value("list_workspace_files", {{"conversationId", b_}}))
    listed.push_back(entry["relativePath"]);
  EXPECT_EQ(listed, std::vector<std::string>{"kept.txt"});
}

}  // namespace
}  // namespace morvane::app::testing::hostile_model
