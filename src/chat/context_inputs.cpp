/*
 * Gathers the messages, summaries and legacy memory that a chat turn starts from, all within one
 * read transaction. A conversation with a row in agent_sessions skips the legacy state; for
 * others, planner memory, runtime state and archived source messages are loaded and merged into
 * the transcript. Planner memory is then checked against those merged messages, and the first
 * mismatch fails the whole read. Artifacts are filtered last, so that superseded or replaced
 * summaries are left out.
 */
#include "chat/context_inputs.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "chat/runtime_state_storage.hpp"
#include "chat/transcript_storage.hpp"
#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "utils/json/codec.hpp"
#include "utils/sha256.hpp"
#include "utils/utf8.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::chat {
namespace {

using storage_steps::bound;
using storage_steps::collect;
using storage_steps::first_row;

// Rows of a type not listed here are dropped. The two compaction summary types also compete among
// themselves, while the other three are all kept.
constexpr std::string_view kContextArtifactTypes[] = {"artifact_memory", "delegation_brief",
                                                      "capability_result_summary", "compaction_tool_summary",
                                                      "compaction_full_context_summary"};

std::string with_id(const char* pattern, std::string_view id) { return fmt::format(fmt::runtime(pattern), id); }

// Later rows win on a greater rank, then a greater created_at, then a greater id.
template <class Rank>
bool replaces(const ConversationArtifactRow& later, const Rank& later_rank, const ConversationArtifactRow& kept,
              const Rank& kept_rank) {
  // The comparison is strict, so a full tie keeps the row already held. Rank comes first: version
  // 3 created earlier still beats version 2 created later.
  return std::tie(later_rank, later.created_at, later.id) > std::tie(kept_rank, kept.created_at, kept.id);
}

// Stored hashes and offsets are checked against exactly this text, so a change to the note's
// wording or to the attachments' JSON form would make existing records with attachments fail.
std::string source_text(const records::MessageRecord& source) {
  if (source.attachments.empty()) return source.content;
  return fmt::format(fmt::runtime(kStoredAttachmentsNote), source.content, json::to_json_text(source.attachments));
}

// Takes the half-open range from start to end, counted in Unicode scalars, not bytes: in "aéb", 1
// to 2 gives "é", which is two bytes. The first test also keeps end - start from wrapping, and a
// start beyond the text gives an empty slice.
std::string_view scalar_slice(std::string_view text, std::uint64_t start, std::uint64_t end) {
  if (end <= start) return {};
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < start && pos < text.size(); ++i) next_scalar(text, pos);
  return cut_to_scalars(text.substr(pos), end - start);
}

std::expected<void, std::string> check_planner_memory(db::Transaction& tx, std::string_view conversation_id,
                                                      const records::PlannerMemory& memory,
                                                      const std::vector<records::MessageRecord>& messages) {
  // Each referenced archive must exist in this same conversation; one with the same id elsewhere
  // does not count.
  for (const auto& ref : memory.artifact_refs) {
    auto row = first_row(tx, "SELECT EXISTS(SELECT 1 FROM compaction_artifacts WHERE conversation_id=?1 AND id=?2)",
                         conversation_id, ref);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || (*row)->column_int64(0) == 0) return std::unexpected(with_id(kLegacyArchiveMissing, ref));
  }
  for (const auto& record : memory.records) {
    const auto source = std::find_if(messages.begin(), messages.end(),
                                     [&](const records::MessageRecord& m) { return m.id == record.source_id; });
    if (source == messages.end()) return std::unexpected(with_id(kLegacySourceMissing, record.source_id));
    const std::string text = source_text(*source);
    // The hash shows that the whole source is unchanged, the slice that the remembered text really
    // stands at its recorded position. Both must hold.
    if (sha256_hex(text) != record.source_hash || scalar_slice(text, record.start, record.end) != record.text) {
      return std::unexpected(with_id(kLegacySourceInvalid, record.source_id));
    }
  }
  return {};
}

// An archived message replaces the transcript message with the same id, and a later archive row
// replaces an earlier one. Replacements go to the end of the list, so the caller has to sort
// afterwards.
std::expected<void, std::string> merge_legacy_sources(db::Transaction& tx, std::string_view conversation_id,
                                                      std::vector<records::MessageRecord>& messages) {
  auto statement = bound(tx,
                         "SELECT json_extract(content_json,'$.message') FROM compaction_artifacts WHERE "
                         "conversation_id=?1 AND artifact_type='history_source' ORDER BY created_at,rowid",
                         conversation_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<std::optional<std::string>> values;
  auto read = storage_steps::each_row(*statement, [&](const db::Statement& row) {
    values.push_back(row.column_optional_text(0));
  });
  if (!read) return read;
  for (const auto& value : values) {
    // A SQL NULL here means that the JSON has no message value; it fails the read instead of being
    // skipped.
    if (!value) return std::unexpected(std::string(kLegacySourceNotText));
    auto source = json::from_json_text<records::MessageRecord>(*value);
    if (!source) return std::unexpected(with_id(kInvalidLegacySource, source.error()));
    std::erase_if(messages, [&](const records::MessageRecord& m) { return m.id == source->id; });
    messages.push_back(std::move(*source));
  }
  return {};
}

}  // namespace

std::vector<ConversationArtifactRow> choose_context_artifacts(std::vector<ConversationArtifactRow> rows) {
  std::vector<ConversationArtifactRow> kept;
  std::optional<std::pair<ConversationArtifactRow, std::uint64_t>> full;
  std::map<std::pair<std::string, std::string>, std::pair<ConversationArtifactRow, std::uint64_t>> tool_summaries;
  std::vector<std::pair<std::string, std::string>> tool_order;
  for (auto& row : rows) {
    if (row.status == "superseded" || row.status == "suspended") continue;
    if (std::find(std::begin(kContextArtifactTypes), std::end(kContextArtifactTypes), row.artifact_type) ==
        std::end(kContextArtifactTypes)) {
      continue;
    }
    if (row.artifact_type == "compaction_tool_summary") {
      auto metadata = parse_compaction_summary_metadata(row.metadata_json);
      // Without readable metadata there is no source and kind to group by, so the row is left out.
      if (!metadata || !*metadata) continue;
      std::pair key{(*metadata)->stable_source_id, (*metadata)->summary_kind};
      const std::uint64_t version = (*metadata)->summary_version;
      auto found = tool_summaries.find(key);
      if (found == tool_summaries.end()) {
        // Recorded once per key, before the key is moved into the map, so the loop at the end
        // moves each summary out only once.
        tool_order.push_back(key);
        tool_summaries.emplace(std::move(key), std::pair{std::move(row), version});
      } else if (replaces(row, version, found->second.first, found->second.second)) {
        found->second = {std::move(row), version};
      }
    } else if (row.artifact_type == "compaction_full_context_summary") {
      auto metadata = parse_compaction_summary_metadata(row.metadata_json);
      // A full summary without readable metadata or generation still takes part, as generation 0,
      // and loses to any higher generation.
      const std::uint64_t generation =
          metadata && *metadata ? (*metadata)->rollover_generation.value_or(0) : 0;
      if (!full || replaces(row, generation, full->first, full->second)) full.emplace(std::move(row), generation);
    } else {
      kept.push_back(std::move(row));
    }
  }
  // One full summary drops all tool summaries, even those created after it.
  if (full) {
    kept.push_back(std::move(full->first));
  } else {
    for (const auto& key : tool_order) kept.push_back(std::move(tool_summaries.at(key).first));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const ConversationArtifactRow& a, const ConversationArtifactRow& b) {
    return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
  });
  return kept;
}

std::expected<ChatContextInputs, std::string> read_context_inputs(db::Transaction& tx,
                                                                  std::string_view conversation_id) {
  auto session = first_row(tx, "SELECT EXISTS(SELECT 1 FROM agent_sessions WHERE id=?1)", conversation_id);
  if (!session) return std::unexpected(std::move(session.error()));
  const bool journaled = *session && (*session)->column_int64(0) != 0;

  ChatContextInputs inputs;
  // For a journaled conversation this and the cutoff keep their defaults, so the shared steps
  // below run without legacy data.
  records::ConversationRuntimeState runtime;
  std::optional<std::string> cutoff;
  if (!journaled) {
    auto memory = load_planner_memory(tx, conversation_id);
    if (!memory) return std::unexpected(std::move(memory.error()));
    inputs.planner_memory = std::move(memory->first);
    cutoff = std::move(memory->second);
    auto stored = load_runtime_state(tx, conversation_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    runtime = std::move(*stored);
  }
  auto messages = load_history_checking_cutoff(tx, conversation_id, cutoff, kCompactionNotePrefix);
  if (!messages) return std::unexpected(std::move(messages.error()));
  inputs.messages = std::move(*messages);
  for (const auto& hidden : runtime.hidden_transcript_messages) inputs.messages.push_back(hidden);

  if (!journaled) {
    // Must come before the memory check, since a record may cite a source that survives only in
    // the archive.
    if (auto merged = merge_legacy_sources(tx, conversation_id, inputs.messages); !merged) {
      return std::unexpected(std::move(merged.error()));
    }
    if (inputs.planner_memory) {
      if (auto checked = check_planner_memory(tx, conversation_id, *inputs.planner_memory, inputs.messages);
          !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
    // Hidden and archived messages were appended at the end; this puts them back in time order,
    // with the id settling equal times.
    std::stable_sort(inputs.messages.begin(), inputs.messages.end(),
                     [](const records::MessageRecord& a, const records::MessageRecord& b) {
                       return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
                     });
  }

  auto artifacts = load_compaction_summaries(tx, conversation_id, false);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  inputs.artifacts = choose_context_artifacts(std::move(*artifacts));
  inputs.reattached_context_blocks = std::move(runtime.reattached_context_blocks);
  return inputs;
}

std::expected<ChatContextInputs, std::string> load_context_inputs(const db::DbHandle& db,
                                                                  const std::string& conversation_id,
                                                                  const std::string& run_id) {
  return db::db_read(db, kOpContextInputs, run_id,
                     [conversation_id](db::Transaction& tx) { return read_context_inputs(tx, conversation_id); });
}

}  // namespace morvane::chat
