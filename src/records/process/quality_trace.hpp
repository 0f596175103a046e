#pragma once

// The quality step and case a run serves when the organization's quality
// suite tests a process, and the one writer of the "[quality]" lines that
// the process runner, the node executor and the orchestrator loops write for
// such a run. The context travels with the run (in its checkpoint and in the
// orchestrator run of each node), never as ambient state of a thread.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json/record.hpp"

namespace morvane::records {

struct QualityTraceContext {
  std::optional<std::string> step_id;
  std::optional<std::string> case_id;

  friend bool operator==(const QualityTraceContext&, const QualityTraceContext&) = default;
};

// Both keys always written, an absent id as null.
inline auto json_record(json::Of<QualityTraceContext>) {
  using R = QualityTraceContext;
  return json::record<R>("QualityTraceContext", json::field(&R::step_id, "stepId").or_default(),
                         json::field(&R::case_id, "caseId").or_default());
}

inline constexpr const char* kQualityLogTarget = "quality";
inline constexpr const char* kNonStringPanicPayload = "non-string panic payload";

// "step_id={} case_id={}", an absent id as "none".
std::string quality_log_prefix(const QualityTraceContext& context);

// "[quality] {prefix} phase={phase} thread_id=ThreadId(N)[ {detail}]" on
// standard error; nothing at all without a context.
void log_quality_trace(const QualityTraceContext* context, std::string_view phase, std::string detail);
inline void log_quality_trace(const std::optional<QualityTraceContext>& context, std::string_view phase,
                              std::string detail) {
  log_quality_trace(context ? &*context : nullptr, phase, std::move(detail));
}

// The text a failure caught at a task boundary carried, or
// "non-string panic payload".
std::string panic_payload_text(const std::exception_ptr& payload);

}  // namespace morvane::records
