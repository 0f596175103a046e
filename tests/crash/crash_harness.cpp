// Kills the real program under --headless with SIGKILL at random moments of
// chat runs whose model (the fake provider) keeps calling a workspace tool
// that adds one numbered file or rewrites one it added before, restarts it on
// the same data folder and checks what a crash must never cost: a sound
// database, a tool effect done twice, a file left empty or half written, an
// acknowledged message, an interrupted run left open, a conversation that no
// longer takes messages.
//
//   morvane_crash_harness [seed] [runs]
//
// Prints the seed first and one summary line at the end; stops at the first
// violation with the seed that reproduces it.

#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/child_process.hpp"
#include "app/fake_endpoint.hpp"
#include "support/fake_provider/fake_provider_server.hpp"
#include "support/fake_provider/openai_replies.hpp"

namespace {

using nlohmann::json;
using morvane::app::testing::ChildProcess;
using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;
using std::chrono::milliseconds;

constexpr milliseconds kAnswerBound{20000};
constexpr const char* kInterruptedSummary = "Interrupted because the app closed before the run completed.";
// A failed run's summary is the person's sentence: its reason code is left out.
constexpr const char* kUncertainSummary =
    "unresolved tool execution requires recovery; effects will not be repeated automatically";
constexpr const char* kSteeredSummary = "steering changed during result preparation";
constexpr const char* kEffectTool = "internal.workspace.apply_patch";
constexpr const char* kAttachmentsWaitForSteers = "Attachments cannot be added while pending steering messages are queued.";
// How a run ends that a hostile reply failed: a stream past the safety limit,
// or a third refused reply in one run (two get a corrective turn).
const std::vector<std::string> kHostileEndMarks = {"safety limit", "came without a call id",
                                                   "Tool call actions may include at most",
                                                   "The arguments of the call to tool"};

bool hostile_end(const std::string& summary) {
  for (const auto& mark : kHostileEndMarks)
    if (summary.find(mark) != std::string::npos) return true;
  return false;
}

struct Violation {
  std::string text;
};

[[noreturn]] void violation(std::string text) { throw Violation{std::move(text)}; }

// The program with its answers and events read apart.
class Program {
 public:
  explicit Program(const std::filesystem::path& home)
      : child_(morvane::app::testing::kProgram, {"--headless"}, morvane::app::testing::program_env(home)) {
    if (!child_.started()) violation("the program did not start");
    // What the front end asks first: recovery of interrupted work among it.
    value("start_application_services");
  }

  json ask(const std::string& command, const json& args = json::object()) {
    const int id = ++next_id_;
    child_.write(json({{"id", id}, {"cmd", command}, {"args", args}}).dump() + "\n");
    const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = next_line(kAnswerBound);
      if (!line) break;
      if (line->contains("id") && (*line)["id"] == id) return *line;
    }
    violation(fmt::format("no answer to {}; standard error: {}", command, child_.stderr_text()));
  }

  json value(const std::string& command, const json& args = json::object()) {
    json answer = ask(command, args);
    if (answer["ok"] != true) violation(fmt::format("{} failed: {}", command, answer.dump()));
    return answer["value"];
  }

  // Reads output for `span`, so the program never blocks on a full pipe.
  void pump(milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !next_line(left)) return;
    }
  }

  bool saw_progress(const std::string& status) const {
    for (const auto& event : events_)
      if (event["event"] == "agent-progress" && event["payload"]["status"] == status) return true;
    return false;
  }

  // Reads until an "agent-progress" event of that status came, seen before or not.
  bool wait_progress(const std::string& status, milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (!saw_progress(status)) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !next_line(left)) return false;
    }
    return true;
  }

  void kill() {
    child_.signal(SIGKILL);
    child_.close_stdin();
    if (!child_.wait_exit(kAnswerBound)) violation("the killed program did not end");
  }

  void stop() {
    child_.close_stdin();
    auto status = child_.wait_exit(kAnswerBound);
    if (status != 0) violation(fmt::format("orderly exit failed: {}", child_.stderr_text()));
  }

 private:
  std::optional<json> next_line(milliseconds timeout) {
    auto line = child_.read_line(timeout);
    if (!line) return std::nullopt;
    json parsed = json::parse(*line, nullptr, false);
    if (parsed.is_discarded()) violation("unreadable output line: " + *line);
    if (parsed.contains("event")) events_.push_back(parsed);
    return parsed;
  }

  ChildProcess child_;
  int next_id_ = 0;
  std::vector<json> events_;
};

std::string effect_name(std::uint64_t k) { return fmt::format("e{}.txt", k); }

// Small enough that a conversation's history stays below compaction.
constexpr int kEffectLines = 20;

std::vector<std::string> effect_lines(std::uint64_t k, bool rewritten) {
  std::vector<std::string> lines;
  for (int i = 0; i < kEffectLines; ++i)
    lines.push_back(fmt::format("effect {} {} line {} of {}", k, rewritten ? "rewritten" : "added", i, kEffectLines));
  return lines;
}

std::string effect_content(std::uint64_t k, bool rewritten) {
  std::string text;
  for (const auto& line : effect_lines(k, rewritten)) text += line + "\n";
  return text;
}

// The provider's answers: mostly a call creating the next numbered file or
// rewriting the last one created, sometimes a final answer, streamed in slow
// pieces now and then, and now and then a reply the program must refuse
// without running anything (a call without an id, too many calls, an
// oversized argument, all writing under stray/) or a stream past the safety
// limit, which fails its run. Every answer is queued once, so every call id
// and file name is asked for at most once whatever the kills do; a second
// file means a second execution.
class Script {
 public:
  Script(FakeProviderServer& server, std::mt19937_64& rng) : server_(server), rng_(rng) {}

  void top_up() {
    while (queued_ < server_.request_count() + 40) enqueue_one();
  }

  std::uint64_t calls_asked() const { return next_call_; }

  // Whether a rewrite of file k was asked for.
  bool rewrite_asked(std::uint64_t k) const { return rewritten_.contains(k); }

 private:
  void enqueue_one() {
    ++queued_;
    const auto delay = milliseconds(std::uniform_int_distribution<int>(0, 40)(rng_));
    const int pick = std::uniform_int_distribution<int>(0, 11)(rng_);
    if (pick >= 10) {
      enqueue_hostile(delay);
      return;
    }
    if (pick < 7) {
      const std::uint64_t call = ++next_call_;
      std::string patch = "*** Begin Patch\n";
      if (pick < 2 && last_added_ != 0 && !rewritten_.contains(last_added_)) {
        // Fails without effect when the add it follows never ran.
        rewritten_.insert(last_added_);
        patch += fmt::format("*** Update File: effects/{}\n@@\n", effect_name(last_added_));
        for (const auto& line : effect_lines(last_added_, false)) patch += "-" + line + "\n";
        for (const auto& line : effect_lines(last_added_, true)) patch += "+" + line + "\n";
      } else {
        last_added_ = call;
        patch += fmt::format("*** Add File: effects/{}\n", effect_name(call));
        for (const auto& line : effect_lines(call, false)) patch += "+" + line + "\n";
      }
      patch += "*** End Patch";
      const json arguments = {{"patch", patch}};
      const json tool_call = morvane::testing::invoke_tool_call(fmt::format("call_{}", call), kEffectTool, arguments);
      const json done = {{"type", "response.completed"},
                         {"response", morvane::testing::responses_reply(std::nullopt, {tool_call})}};
      server_.enqueue(ScriptedResponse::sse({{done.dump()}}).delayed(delay));
      return;
    }
    const auto events = morvane::testing::responses_text_stream({"All ", "done ", "here."});
    server_.enqueue(ScriptedResponse::sse(events).delayed(delay, delay / 2));
  }

  void enqueue_hostile(milliseconds delay) {
    const std::uint64_t n = ++hostile_;
    auto stray_call = [&](const std::string& id, std::size_t padding) {
      const std::string patch = fmt::format("*** Begin Patch\n*** Add File: stray/s{}.txt\n+{}\n*** End Patch", n,
                                            std::string(padding, 'x'));
      return morvane::testing::invoke_tool_call(id, kEffectTool, {{"patch", patch}});
    };
    std::vector<json> calls;
    switch (std::uniform_int_distribution<int>(0, 3)(rng_)) {
      case 0:
        calls.push_back(stray_call("", 8));
        break;
      case 1:
        for (int i = 0; i < 12; ++i) calls.push_back(stray_call(fmt::format("stray_{}_{}", n, i), 8));
        break;
      case 2:
        calls.push_back(stray_call(fmt::format("stray_{}", n), 200 * 1024));
        break;
      default: {
        const std::vector<std::string> pieces(18, std::string(64 * 1024, 'y'));
        server_.enqueue(ScriptedResponse::sse(morvane::testing::responses_text_stream(pieces)).delayed(delay));
        return;
      }
    }
    const json done = {{"type", "response.completed"}, {"response", morvane::testing::responses_reply(std::nullopt, calls)}};
    server_.enqueue(ScriptedResponse::sse({{done.dump()}}).delayed(delay));
  }

  FakeProviderServer& server_;
  std::mt19937_64& rng_;
  std::size_t queued_ = 0;
  std::uint64_t next_call_ = 0;
  std::uint64_t last_added_ = 0;
  std::uint64_t hostile_ = 0;
  std::set<std::uint64_t> rewritten_;
};

// A read connection beside the running program (WAL readers do not block it).
class Reader {
 public:
  explicit Reader(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      violation("cannot open the database: " + std::string(sqlite3_errmsg(db_)));
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Reader() { sqlite3_close(db_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      violation(fmt::format("query '{}' failed: {}", sql, sqlite3_errmsg(db_)));
    std::vector<std::vector<std::string>> out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      out.push_back(std::move(row));
    }
    const std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    if (!error.empty()) violation(fmt::format("query '{}' failed: {}", sql, error));
    return out;
  }

  std::string text(const std::string& sql) {
    auto found = rows(sql);
    return found.empty() || found[0].empty() ? "" : found[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

std::filesystem::path database_in(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof head);
    if (std::string(head, 15) == "SQLite format 3") return entry.path();
  }
  violation("no database in " + folder.string());
}

constexpr std::size_t kMessagesPerConversation = 30;

// What the harness knows must hold after every restart.
struct Ledger {
  std::string conversation;                                // the one new messages go to
  std::map<std::string, std::vector<std::string>> acknowledged;  // conversation -> contents
  std::map<std::string, std::pair<std::string, std::string>> closed_runs;  // id -> status, summary
  std::uint64_t interrupted = 0;
  std::uint64_t effects = 0;
  std::uint64_t blocked = 0;
  std::uint64_t steered_away = 0;  // runs ended by a steer queued while a result was prepared
  std::uint64_t hostile_ends = 0;  // runs a hostile reply failed
  std::uint64_t refused = 0;       // messages refused at send
  std::size_t messages = 0;

  void acknowledge(const std::string& content) {
    acknowledged[conversation].push_back(content);
    ++messages;
  }
};

void check_conversation(Program& program, Reader& reader, const std::string& conversation,
                        const std::vector<std::string>& contents, Ledger& ledger, bool blocked) {
  const json state = program.value("get_conversation_state", {{"id", conversation}});
  // The state shows the latest page of messages only; a long conversation's
  // earlier ones are read from the database.
  std::multiset<std::string> present;
  for (const auto& row : reader.rows(fmt::format("SELECT content FROM execution_messages WHERE conversation_id = '{}'",
                                                 conversation)))
    present.insert(row[0]);
  for (const auto& steer : state.value("pendingSteers", json::array())) present.insert(steer.value("content", ""));
  bool steered = false;
  for (const auto& content : contents) {
    if (!present.contains(content)) violation("acknowledged message lost: " + content);
    steered = steered || content.starts_with("steer ");
  }

  for (const auto& run : state["runs"]) {
    const std::string id = run["id"], status = run["status"];
    const std::string summary = run.value("summary", "");
    if (status == "running" || status == "waiting") violation(fmt::format("run {} still {} after restart", id, status));
    if (auto known = ledger.closed_runs.find(id); known != ledger.closed_runs.end()) {
      if (known->second != std::pair{status, summary})
        violation(fmt::format("closed run {} changed to {} '{}'", id, status, summary));
      continue;
    }
    if (status == "failed" && summary == kInterruptedSummary) {
      ++ledger.interrupted;
    } else if (status == "failed" && summary == kSteeredSummary && steered) {
      ++ledger.steered_away;
    } else if (status == "failed" && hostile_end(summary)) {
      ++ledger.hostile_ends;
    } else if (!(status == "completed" || (blocked && status == "failed" && summary == kUncertainSummary))) {
      violation(fmt::format("run {} ended {} with '{}'", id, status, summary));
    }
    ledger.closed_runs[id] = {status, summary};
  }
}

// True when a call of the current conversation started and has no result:
// its effect is uncertain, so the conversation takes no further model turn.
bool check_after_restart(Program& program, const std::filesystem::path& data, const Script& script, Ledger& ledger) {
  Reader reader(database_in(data));
  if (auto verdict = reader.text("PRAGMA integrity_check"); verdict != "ok")
    violation("integrity_check: " + verdict);
  std::set<std::string> uncertain;
  for (const auto& row : reader.rows("SELECT DISTINCT session_id FROM agent_calls WHERE started = 1 AND result_seq IS NULL"))
    uncertain.insert(row[0]);
  for (const auto& [conversation, contents] : ledger.acknowledged)
    check_conversation(program, reader, conversation, contents, ledger, uncertain.contains(conversation));
  if (auto open = reader.text("SELECT COUNT(*) FROM execution_runs WHERE status IN ('running', 'waiting')"); open != "0")
    violation(open + " runs still running or waiting after restart");
  if (auto open = reader.text("SELECT COUNT(*) FROM execution_steps WHERE status = 'running'"); open != "0")
    violation(open + " steps still running after restart");

  // A call that never started did nothing and must not hold the conversation.
  if (auto idle = reader.text("SELECT COUNT(*) FROM agent_calls WHERE started = 0 AND result_seq IS NULL"); idle != "0")
    violation(idle + " calls that never started are still open after restart");

  // Every effect file had its durable start mark first, and no call started twice.
  const auto twice = reader.rows("SELECT call_id FROM agent_calls GROUP BY call_id HAVING COUNT(*) > 1");
  if (!twice.empty()) violation("call started twice: " + twice[0][0]);
  std::set<std::string> started;
  for (const auto& row : reader.rows("SELECT call_id FROM agent_calls WHERE started = 1")) started.insert(row[0]);
  std::uint64_t effects = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && entry.path().parent_path().filename() == "stray")
      violation("a call the program had to refuse wrote " + name);
    if (!entry.is_regular_file() || entry.path().parent_path().filename() != "effects") continue;
    // A file still being written has no name yet, or a hidden one.
    if (name.starts_with(".morvane-") && name.ends_with(".part")) continue;
    if (!name.starts_with("e") || !name.ends_with(".txt")) violation("stray file " + name + " among the effects");
    ++effects;
    const std::uint64_t k = std::strtoull(name.c_str() + 1, nullptr, 10);
    const std::string call = fmt::format("call_{}", k);
    if (!started.contains(call)) violation("effect " + name + " without a started call " + call);
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool whole = content == effect_content(k, false) || (script.rewrite_asked(k) && content == effect_content(k, true));
    if (!whole) violation(fmt::format("effect {} holds {} bytes that are neither its old nor its new content", name,
                                      content.size()));
  }
  if (effects < ledger.effects) violation(fmt::format("effects went from {} to {}", ledger.effects, effects));
  ledger.effects = effects;
  const auto repeated = reader.text("SELECT COUNT(*) FROM agent_events WHERE payload LIKE '%already exists%'");
  if (repeated != "0") violation("a patch met the file it had added before " + repeated + " times");
  return uncertain.contains(ledger.conversation);
}

int run_harness(std::uint64_t seed, int runs) {
  std::mt19937_64 rng(seed);
  char pattern[] = "/tmp/morvane-crash-XXXXXX";
  if (!::mkdtemp(pattern)) violation("no temporary folder");
  const std::filesystem::path home = pattern;
  // Left in place when a check fails, for a look at the data folder.
  std::fprintf(stderr, "crash-test: data under %s\n", pattern);
  const std::filesystem::path data = home / "com.morvane.desktop";
  FakeProviderServer server;
  Script script(server, rng);
  Ledger ledger;

  // Test builds keep credentials in memory: every start is given the key again.
  std::uint64_t revision = 0;
  auto save_endpoint = [&](Program& program) {
    const json endpoint = morvane::app::testing::fake_endpoint(server);
    json saved = program.value("save_model_settings", {{"input",
                                                        {{"expectedRevision", revision},
                                                         {"modelEndpoints", json::array({endpoint})},
                                                         {"activeModelEndpointId", "ep-1"}}}});
    revision = saved.contains("revision") ? saved["revision"].get<std::uint64_t>() : revision + 1;
  };
  auto new_conversation = [&](Program& program) {
    ledger.conversation = program.value("create_conversation")["conversation"]["id"];
    ledger.acknowledged[ledger.conversation];
  };
  auto send = [&](Program& program, const std::string& content) {
    json sent = program.ask("send_message", {{"conversationId", ledger.conversation}, {"content", content}});
    if (sent["ok"] != true) violation(fmt::format("the conversation refused a new message: {}", sent.dump()));
    ledger.acknowledge(content);
  };
  // Inputs the send must refuse without storing anything.
  auto send_refused = [&](Program& program, const json& args, const std::string& what) {
    json request = args;
    request["conversationId"] = ledger.conversation;
    json sent = program.ask("send_message", request);
    if (sent["ok"] == true) violation(what + " was accepted");
    ++ledger.refused;
  };
  const std::filesystem::path latin1 = home / "latin1-notes.txt";
  {
    std::ofstream out(latin1, std::ios::binary);
    out << "caf\xe9 cr\xe8me\n";
  }
  auto program = std::make_unique<Program>(home);
  save_endpoint(*program);
  new_conversation(*program);

  int killed_mid_run = 0;
  for (int i = 0; i < runs; ++i) {
    script.top_up();
    switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
      case 0:
        send_refused(*program, {{"content", std::string(30000, 'a')}}, "a message longer than the endpoint holds");
        break;
      case 1:
        send_refused(*program, {{"content", "read this"}, {"attachments", json::array({{{"path", "/proc/self/environ"}}})}},
                     "a /proc attachment");
        break;
      default:
        break;
    }
    bool sent_with_notes = false;
    if (std::uniform_int_distribution<int>(0, 5)(rng) == 0) {
      const std::string content = fmt::format("message {} of seed {} with notes", i, seed);
      json sent = program->ask("send_message", {{"conversationId", ledger.conversation},
                                                {"content", content},
                                                {"attachments", json::array({{{"path", latin1.string()}}})}});
      sent_with_notes = sent["ok"] == true;
      // Steers a kill left queued keep attachments out until they have run.
      if (!sent_with_notes && sent["error"] != kAttachmentsWaitForSteers)
        violation(fmt::format("a Latin-1 attachment was refused: {}", sent.dump()));
      if (sent_with_notes) ledger.acknowledge(content);
    }
    if (!sent_with_notes) send(*program, fmt::format("message {} of seed {}", i, seed));
    const int delay = std::uniform_int_distribution<int>(0, 400)(rng);
    if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
      program->pump(milliseconds(delay / 2));
      const std::string steer = fmt::format("steer {} of seed {}", i, seed);
      json queued = program->ask("send_message", {{"conversationId", ledger.conversation}, {"content", steer}});
      if (queued["ok"] == true) ledger.acknowledge(steer);
      program->pump(milliseconds(delay / 2));
    } else {
      program->pump(milliseconds(delay));
    }
    if (!program->saw_progress("completed")) ++killed_mid_run;
    program->kill();
    program.reset();
    program = std::make_unique<Program>(home);
    try {
      if (check_after_restart(*program, data, script, ledger)) {
        // The conversation still takes the message; its run ends at once
        // with the text that says why, and the work goes on in a new one.
        save_endpoint(*program);
        send(*program, fmt::format("after an uncertain effect, kill {} of seed {}", i + 1, seed));
        if (!program->wait_progress("failed", kAnswerBound))
          violation("the run of a conversation with an uncertain effect did not end");
        ++ledger.blocked;
        new_conversation(*program);
      } else {
        save_endpoint(*program);
        // A long conversation would reach history compaction, whose model
        // call the fake does not script; the work goes on in a new one.
        if (ledger.acknowledged[ledger.conversation].size() >= kMessagesPerConversation) new_conversation(*program);
      }
    } catch (Violation& v) {
      v.text = fmt::format("after kill {}: {}", i + 1, v.text);
      throw;
    }
  }
  // One more restart checks the last kill; then a message runs to its end.
  script.top_up();
  send(*program, "after the last kill");
  if (!program->wait_progress("completed", kAnswerBound) && !program->wait_progress("failed", milliseconds(0)))
    violation("the last run did not end");
  program->stop();
  program.reset();
  program = std::make_unique<Program>(home);
  check_after_restart(*program, data, script, ledger);
  program->stop();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  fmt::print("crash-test: seed {}: {} kills ({} before the run's end), {} runs interrupted and closed, {} messages "
             "acknowledged and kept, {} files each whole and written once of {} calls asked, {} conversations stopped at an "
             "uncertain effect, {} runs ended by a steer, {} by hostile replies, {} messages refused at send, "
             "integrity ok: PASSED\n",
             seed, runs, killed_mid_run, ledger.interrupted, ledger.messages, ledger.effects, script.calls_asked(),
             ledger.blocked, ledger.steered_away, ledger.hostile_ends, ledger.refused);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = std::random_device{}();
  if (argc > 1) seed = std::strtoull(argv[1], nullptr, 10);
  else if (const char* given = std::getenv("CRASH_SEED"); given && *given) seed = std::strtoull(given, nullptr, 10);
  int runs = 120;
  if (argc > 2) runs = std::atoi(argv[2]);
  else if (const char* given = std::getenv("CRASH_RUNS"); given && *given) runs = std::atoi(given);
  fmt::print("crash-test: seed {}, {} runs\n", seed, runs);
  std::fflush(stdout);
  try {
    return run_harness(seed, runs);
  } catch (const Violation& v) {
    fmt::print("crash-test: seed {}: FAILED {}\n", seed, v.text);
    return 1;
  }
}
