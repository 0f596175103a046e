/*
 * Settles the settings of process and decision nodes as they are read from JSON. Reading goes
 * through a raw record, which shows whether a context mode was given, and a conversion then fills
 * in what was left out and moves the rest over. The codecs join the two steps, so settings read
 * through them have a definite context mode. Writing works straight from the settled record.
 */
#include "records/process/process_board.hpp"

#include <utility>

#include "utils/json/codec.hpp"
#include "utils/text.hpp"

namespace morvane::records {

// An explicit mode wins even when it does not fit the inputs: None with three inputs stays None.
// Without a mode, three inputs give Inputs and zero give None.
ProcessContextMode settle_context_mode(std::optional<ProcessContextMode> mode, std::size_t input_count) {
  if (mode) return *mode;
  return input_count > 0 ? ProcessContextMode::Inputs : ProcessContextMode::None;
}

std::expected<ProcessNodeSettingsRecord, std::string> process_node_settings_from_raw(RawProcessNodeSettingsRecord raw) {
  // Comes first, so a refused file access ends the conversion before anything is moved. The call
  // gets raw's own object, the same one that is moved into out below.
  if (raw.file_access) {
    if (auto failure = file_access::normalize_process_file_access(*raw.file_access)) return std::unexpected(*failure);
  }
  ProcessNodeSettingsRecord out;
  // Must run before raw.inputs is moved out below; a moved-from list has no dependable size, and
  // the mode could wrongly become None.
  out.context_mode = settle_context_mode(raw.context_mode, raw.inputs.size());
  // Surrounding whitespace is removed, and an id that is blank after that counts as not given,
  // leaving the member at its default.
  if (raw.model_endpoint_id) {
    const std::string_view trimmed = trim_unicode_whitespace(*raw.model_endpoint_id);
    if (!trimmed.empty()) out.model_endpoint_id = std::string(trimmed);
  }
  out.file_access = std::move(raw.file_access);
  out.inputs = std::move(raw.inputs);
  out.outputs = std::move(raw.outputs);
  out.description = std::move(raw.description);
  out.mcp_config = std::move(raw.mcp_config);
  out.a2a_config = std::move(raw.a2a_config);
  out.skill_config = std::move(raw.skill_config);
  out.auto_allow_write_ids = std::move(raw.auto_allow_write_ids);
  out.auto_allow_destructive_ids = std::move(raw.auto_allow_destructive_ids);
  return out;
}

// Unlike its process counterpart this cannot fail, as there is no file access to check, so it
// returns the record directly.
DecisionNodeSettingsRecord decision_node_settings_from_raw(RawDecisionNodeSettingsRecord raw) {
  DecisionNodeSettingsRecord out;
  out.context_mode = settle_context_mode(raw.context_mode, raw.inputs.size());
  out.inputs = std::move(raw.inputs);
  out.description = std::move(raw.description);
  out.human_approval = raw.human_approval;
  return out;
}

}  // namespace morvane::records

namespace morvane::json {

using records::DecisionNodeSettingsRecord;
using records::ProcessNodeSettingsRecord;

// Input is read in the raw shape, so the expectation named in errors is the raw record's too.
std::string Codec<ProcessNodeSettingsRecord>::expecting() {
  return Codec<records::RawProcessNodeSettingsRecord>::expecting();
}

bool Codec<ProcessNodeSettingsRecord>::read(const Node& n, ProcessNodeSettingsRecord& out, const ReadCtx& ctx,
                                            ReadFailure& f) {
  records::RawProcessNodeSettingsRecord raw;
  if (!Codec<records::RawProcessNodeSettingsRecord>::read(n, raw, ctx, f)) return false;
  auto settled = records::process_node_settings_from_raw(std::move(raw));
  // The settling failure concerns the node as a whole rather than one key, so it is reported at
  // the node's end. out is still untouched at this point.
  if (!settled) return fail_at(f, ctx, std::move(settled.error()), n.end);
  out = std::move(*settled);
  return true;
}

// The object is opened and closed here, around the fields written from the settled record; the raw
// record plays no part in writing.
void Codec<ProcessNodeSettingsRecord>::write(const ProcessNodeSettingsRecord& v, TextWriter& w) {
  w.begin_object();
  detail::write_record_fields(v, w);
  w.end_object();
}

nlohmann::json Codec<ProcessNodeSettingsRecord>::to_value(const ProcessNodeSettingsRecord& v) {
  auto out = nlohmann::json::object();
  detail::put_record_fields(v, out);
  return out;
}

std::string Codec<DecisionNodeSettingsRecord>::expecting() {
  return Codec<records::RawDecisionNodeSettingsRecord>::expecting();
}

bool Codec<DecisionNodeSettingsRecord>::read(const Node& n, DecisionNodeSettingsRecord& out, const ReadCtx& ctx,
                                             ReadFailure& f) {
  // A failed read returns before out is assigned, so the caller's record keeps its former value.
  records::RawDecisionNodeSettingsRecord raw;
  if (!Codec<records::RawDecisionNodeSettingsRecord>::read(n, raw, ctx, f)) return false;
  out = records::decision_node_settings_from_raw(std::move(raw));
  return true;
}

void Codec<DecisionNodeSettingsRecord>::write(const DecisionNodeSettingsRecord& v, TextWriter& w) {
  w.begin_object();
  detail::write_record_fields(v, w);
  w.end_object();
}

// Builds the same object as a value in memory instead of text.
nlohmann::json Codec<DecisionNodeSettingsRecord>::to_value(const DecisionNodeSettingsRecord& v) {
  auto out = nlohmann::json::object();
  detail::put_record_fields(v, out);
  return out;
}

}  // namespace morvane::json
