// One edit batch (a single moveNode) on a 200-node process draft through the
// command dispatcher, against the least work the same change needs when done
// by hand on a copy of the database: read draft_json, parse it, set x and y,
// write it back with one UPDATE. The batch also looks up its key, checks the
// revision, reads and checks the whole board and records itself; its time
// must stay within three times the bare change.
// Also one batch on a draft of 10,000 nodes against one on 100 nodes: a
// batch that touches one node must not cost as much as the whole board
// (goal: at most five times). Timed are the batches after the first on a
// draft, as a person editing makes them; the first, which parses the draft,
// is reported beside them, and so is a transaction that only rewrites the
// large draft's stored text: the floor that keeping the draft as one text
// in its row sets for any batch.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "app/shutdown_storage.hpp"
#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "dispatch_call.hpp"
#include "commands/process_commands.hpp"
#include "db/db_facade.hpp"
#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "db/vouched_json.hpp"
#include "platform/memory_credential_store.hpp"
#include "process/process_library.hpp"
#include "utils/async/runtime.hpp"
#include "utils/json/codec.hpp"

namespace {

using namespace morvane;
using Tree = nlohmann::json;

constexpr int kNodes = 200;
constexpr double kMostRatio = 3.0;
constexpr int kSmallDraft = 100;
constexpr int kLargeDraft = 10000;
constexpr double kMostSizeRatio = 5.0;

records::ProcessBoardSnapshot large_board(int nodes = kNodes) {
  records::ProcessBoardSnapshot board;
  board.nodes.push_back({.id = records::kStartNodeId, .type = "terminal", .label = "Start"});
  for (int i = 0; i < nodes - 2; ++i) {
    records::ProcessNodeSettingsRecord settings;
    settings.description = fmt::format("Step {} of the flow", i);
    settings.mcp_config = {.mode = "blacklist", .items = {}};
    settings.a2a_config = {.mode = "blacklist", .items = {}};
    settings.outputs.push_back({.id = "o", .name = "Result", .data_type = "text"});
    board.nodes.push_back({.id = fmt::format("n{}", i),
                           .type = "process",
                           .label = fmt::format("Node {}", i),
                           .x = i * 10,
                           .y = 0,
                           .process_settings = settings});
    board.edges.push_back({.id = fmt::format("e{}", i),
                           .from = i == 0 ? std::string(records::kStartNodeId) : fmt::format("n{}", i - 1),
                           .to = fmt::format("n{}", i),
                           .from_anchor = "out",
                           .to_anchor = "in"});
  }
  board.nodes.push_back({.id = records::kStopNodeId, .type = "terminal", .label = "Stop"});
  return board;
}

// Seconds per call of `step`, over `count` calls.
template <class Step>
double seconds_per(int count, Step&& step) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) step(i);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / count;
}

void BM_ProcessEditBatchAgainstBareUpdate(benchmark::State& state) {
  const auto folder = bench::bench_folder("process-edits");
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  auto built = app::build_app_state(folder / "data", runtime, platform::make_memory_credential_store());
  bench::check(built, "application state");
  auto draft = process::create_process_draft_op(built->storage,
                                                records::ProcessDraftUpsert{.title = "Large", .snapshot = large_board()});
  bench::check(draft, "draft");
  const std::string id = draft->id;

  auto bare = db::open_database(folder / "copy.sqlite");
  bench::check(bare, "copy");
  const std::string draft_text = morvane::json::to_json_text(draft->snapshot);
  bench::check(db::db_write(*bare, "bench.seed", "bench",
                            [&](db::Transaction& tx) {
                              return tx.run("INSERT INTO processes (id, title, draft_json, created_at, updated_at) "
                                            "VALUES (?1, 'Large', ?2, 'x', 'x')",
                                            id, draft_text);
                            }),
               "copy seed");

  app::CommandTable table;
  commands::register_process_commands(table);
  app::Dispatcher dispatcher(std::move(table), runtime, app::AppHandle());
  dispatcher.manage(app::clone_app_state(*built));

  int revision = 0;
  const int calls = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const double batch = seconds_per(calls, [&](int i) {
      Tree request = {{"processId", id},
                      {"baseRevision", revision},
                      {"idempotencyKey", fmt::format("k{}", revision)},
                      {"commands", {{{"kind", "moveNode"}, {"nodeId", "n100"}, {"x", i}, {"y", revision}}}}};
      const app::Answer answer = bench::dispatch_call(dispatcher, "apply_process_edits", {{"request", request}});
      if (!answer.ok) bench::fail("batch: " + answer.json);
      ++revision;
    });
    const double direct = seconds_per(calls, [&](int i) {
      auto done = db::db_write(*bare, "bench.move", id, [&](db::Transaction& tx) -> std::expected<void, std::string> {
        auto text = tx.query_one("SELECT draft_json FROM processes WHERE id = ?1",
                                 [](const db::Statement& row) { return row.column_text(0); }, id);
        if (!text) return std::unexpected(text.error());
        Tree tree = Tree::parse(*text);
        for (auto& node : tree["nodes"]) {
          if (node["id"] == "n100") {
            node["x"] = i;
            node["y"] = i;
            break;
          }
        }
        return tx.run("UPDATE processes SET draft_json = ?1 WHERE id = ?2", tree.dump(), id);
      });
      bench::check(done, "bare update");
    });
    state.counters["batch_ms"] = batch * 1000;
    state.counters["bare_ms"] = direct * 1000;
    state.counters["ratio"] = batch / direct;
    if (batch / direct > kMostRatio) state.SkipWithError("the batch costs more than three bare updates");
  }
  (void)db::shutdown_storage(*bare);
  app::shutdown_storage(runtime, *built);
  runtime.stop();
}

BENCHMARK(BM_ProcessEditBatchAgainstBareUpdate)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

struct BatchTimes {
  double first = 0;  // the first batch after the draft is written, which parses it
  double later = 0;  // each batch after it
  std::string process_id;
};

// Seconds per batch moving one node of a new draft of `nodes` nodes. With
// `growing`, every move changes the length of the stored text, as moves
// across a board do; otherwise the text keeps its length most times.
BatchTimes seconds_per_batch(app::Dispatcher& dispatcher, const db::DbHandle& storage, int nodes, int calls,
                             bool growing) {
  auto draft = process::create_process_draft_op(
      storage, records::ProcessDraftUpsert{.title = fmt::format("Draft {}", nodes), .snapshot = large_board(nodes)});
  bench::check(draft, "draft");
  auto batch = [&](int i) {
    Tree request = {{"processId", draft->id},
                    {"baseRevision", i},
                    {"idempotencyKey", fmt::format("k{}", i)},
                    {"commands", {{{"kind", "moveNode"}, {"nodeId", "n10"}, {"x", growing ? (i % 2) * 1000 : i}, {"y", i}}}}};
    const app::Answer answer = bench::dispatch_call(dispatcher, "apply_process_edits", {{"request", request}});
    if (!answer.ok) bench::fail("batch: " + answer.json);
  };
  BatchTimes times{.process_id = draft->id};
  times.first = seconds_per(1, batch);
  times.later = seconds_per(calls, [&](int i) { batch(i + 1); });
  return times;
}

// Seconds per transaction that only rewrites the stored draft of `id` with
// a text one byte different from the last, with the commit a batch has:
// the least any batch on that draft costs. With `other_length` the text's
// length changes at each rewrite, as after most moves; otherwise it stays.
double seconds_per_rewrite(const db::DbHandle& storage, const std::string& id, int calls, bool other_length) {
  auto stored = db::db_read(storage, "bench.read", id, [&](db::Transaction& tx) {
    return tx.query_one("SELECT draft_json FROM processes WHERE id = ?1",
                        [](const db::Statement& row) { return row.column_text(0); }, id);
  });
  bench::check(stored, "stored draft");
  const std::string label = R"("label":"Start")";
  const auto at = stored->find(label);
  if (at == std::string::npos) bench::fail("the draft has no start node");
  std::string texts[2] = {*stored, *stored};
  if (other_length) {
    texts[1].insert(at + label.size() - 1, " ");
  } else {
    texts[0][at + label.size() - 2] = 'x';
    texts[1][at + label.size() - 2] = 'y';
  }
  return seconds_per(calls, [&](int i) {
    const std::string& text = texts[(i + 1) % 2];
    auto done = db::db_write(storage, "bench.rewrite", id, [&](db::Transaction& tx) {
      const db::VouchedJsonText vouched(text);
      return tx.run("UPDATE processes SET draft_json = ?1 WHERE id = ?2", db::TextInPlace{text}, id);
    });
    bench::check(done, "rewrite");
  });
}

void BM_ProcessEditBatchByDraftSize(benchmark::State& state) {
  const auto folder = bench::bench_folder("process-edits-size");
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  auto built = app::build_app_state(folder / "data", runtime, platform::make_memory_credential_store());
  bench::check(built, "application state");
  app::CommandTable table;
  commands::register_process_commands(table);
  app::Dispatcher dispatcher(std::move(table), runtime, app::AppHandle());
  dispatcher.manage(app::clone_app_state(*built));
  const int calls = static_cast<int>(state.range(0));
  const bool growing = state.range(1) != 0;
  for (auto _ : state) {
    const BatchTimes small_times = seconds_per_batch(dispatcher, built->storage, kSmallDraft, calls, growing);
    const BatchTimes large_times = seconds_per_batch(dispatcher, built->storage, kLargeDraft, calls, growing);
    const double small = small_times.later;
    const double large = large_times.later;
    state.counters["small_ms"] = small * 1000;
    state.counters["large_ms"] = large * 1000;
    state.counters["small_first_ms"] = small_times.first * 1000;
    state.counters["large_first_ms"] = large_times.first * 1000;
    state.counters["ratio"] = large / small;
    // What the single-column rewrite of the large draft costs by itself.
    const double rewrite = seconds_per_rewrite(built->storage, large_times.process_id, calls, growing);
    state.counters["large_rewrite_ms"] = rewrite * 1000;
    state.counters["rewrite_ratio"] = rewrite / small;
    if (large / small > kMostSizeRatio)
      state.SkipWithError(fmt::format("a batch on 10,000 nodes ({:.1f} ms) costs more than five on 100 nodes ({:.1f} ms); "
                                      "rewriting its stored text alone costs {:.1f} ms",
                                      large * 1000, small * 1000, rewrite * 1000).c_str());
  }
  app::shutdown_storage(runtime, *built);
  runtime.stop();
}
BENCHMARK(BM_ProcessEditBatchByDraftSize)
    ->Args({10, 0})
    ->Args({60, 0})
    ->Args({60, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
