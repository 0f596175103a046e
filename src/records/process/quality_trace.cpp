/*
 * Builds the log lines of quality runs and turns caught exceptions into text; log_quality_trace
 * puts the shared prefix before phase, thread and detail.
 */
#include "records/process/quality_trace.hpp"

#include <fmt/format.h>

#include "utils/async/panic.hpp"
#include "utils/log.hpp"

namespace morvane::records {

std::string quality_log_prefix(const QualityTraceContext& context) {
  return fmt::format("step_id={} case_id={}", context.step_id.value_or("none"), context.case_id.value_or("none"));
}

void log_quality_trace(const QualityTraceContext* context, std::string_view phase, std::string detail) {
  if (!context) return;
  // The separating space belongs to the tail, so an empty detail leaves no trailing blank after
  // the thread id.
  const std::string tail = detail.empty() ? std::string() : " " + detail;
  log_line(kQualityLogTarget, fmt::format("{} phase={} thread_id={}{}", quality_log_prefix(*context), phase,
                                          async::current_thread_label(), tail));
}

std::string panic_payload_text(const std::exception_ptr& payload) {
  return async::panic_message(payload).value_or(kNonStringPanicPayload);
}

}  // namespace morvane::records
