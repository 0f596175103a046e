// Artifacts, reservations and decisions: what tasks of one plan share.
#include <utility>

#include <fmt/format.h>

#include "delegation/delegation_limits.hpp"
#include "delegation/delegation_reads.hpp"
#include "delegation/delegation_repository.hpp"
#include "delegation/delegation_service.hpp"

namespace morvane::delegation {

namespace {

// The task named by a write, which must belong to the plan the write names.
std::expected<void, std::string> ensure_task_in_plan(const DelegationRepository& repository,
                                                     const std::string& task_id, const std::string& plan_id,
                                                     const char* other_plan_text) {
  // Two layers come back: the outer result carries a failed read, the inner optional is empty when
  // no row has this id. They are unwrapped in that order, and only then is the plan compared.
  auto task = repository.load_task(task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  // The text passes through fmt::runtime, so its placeholders are not checked at compile time. A
  // change to kTaskDoesNotExist that asks for more than this one argument would throw when the
  // message is built.
  if (!*task) return std::unexpected(fmt::format(fmt::runtime(kTaskDoesNotExist), task_id));
  if ((*task)->plan_id != plan_id) return std::unexpected(other_plan_text);
  return {};
}

}  // namespace

// Checks run from cheap to costly: sizes of the input's own fields, then the plan, then the task's
// membership of that plan. The first failure is returned and nothing is written before all have
// passed.
std::expected<DelegationArtifact, std::string> DelegationService::write_artifact(
    const WriteArtifactInput& input) const {
  if (auto checked = ensure_text_within_limit("planId", input.plan_id, kIdentifierBytes); !checked)
    return std::unexpected(std::move(checked.error()));
  if (input.task_id) {
    if (auto checked = ensure_text_within_limit("taskId", *input.task_id, kIdentifierBytes); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = ensure_text_within_limit("logicalName", input.logical_name, kIdentifierBytes); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto checked = ensure_text_within_limit("mediaType", input.media_type, kIdentifierBytes); !checked)
    return std::unexpected(std::move(checked.error()));
  // The two JSON values have separate limits, kArtifactContentBytes for the content and
  // kStructuredValueBytes for its provenance, so raising one leaves the other as it was.
  if (auto checked = ensure_json_within_limit(input.content, kArtifactContentBytes, "content"); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto checked = ensure_json_within_limit(input.provenance, kStructuredValueBytes, "provenance"); !checked)
    return std::unexpected(std::move(checked.error()));
  // An artifact may come without a task, in which case the membership check below is skipped. This
  // read is then the one step that proves the plan exists.
  if (auto plan = read_existing_plan(db, input.plan_id); !plan) return std::unexpected(std::move(plan.error()));
  const DelegationRepository repository{db, hub};
  if (input.task_id) {
    if (auto member = ensure_task_in_plan(repository, *input.task_id, input.plan_id,
                                          "Artifact task belongs to another delegation plan.");
        !member)
      return std::unexpected(std::move(member.error()));
  }
  return repository.write_artifact(input);
}

std::expected<DelegationArtifact, std::string> DelegationService::load_artifact(const std::string& artifact_id) const {
  auto artifact = read_artifact(db, artifact_id);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  if (!*artifact) return std::unexpected(fmt::format("Delegation artifact '{}' does not exist.", artifact_id));
  // The first dereference opens the result and the second the optional; both were tested above, so
  // the record can be moved out instead of copied.
  return std::move(**artifact);
}

// A reservation always names a task, unlike an artifact. Finding that task with the same plan id
// stands in for a separate read of the plan.
std::expected<ResourceReservation, std::string> DelegationService::reserve_resource(
    const ReserveResourceInput& input) const {
  if (auto checked = ensure_text_within_limit("planId", input.plan_id, kIdentifierBytes); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto checked = ensure_text_within_limit("taskId", input.task_id, kIdentifierBytes); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto checked = ensure_text_within_limit("resourceKey", input.resource_key, kResourceKeyBytes); !checked)
    return std::unexpected(std::move(checked.error()));
  if (input.expires_at) {
    if (auto checked = ensure_length_within_limit("expiresAt", *input.expires_at, kIdentifierBytes); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  // The comparison is exact, so "Write" or " write" is refused as well as an unknown mode.
  if (input.mode != "write" && input.mode != "exclusive")
    return std::unexpected("Reservation mode must be 'write' or 'exclusive'.");
  const DelegationRepository repository{db, hub};
  if (auto member = ensure_task_in_plan(repository, input.task_id, input.plan_id,
                                        "Reservation task belongs to another delegation plan.");
      !member)
    return std::unexpected(std::move(member.error()));
  // No current holder is looked up here. reserve_resource_row lets the insert itself decide
  // between rivals, which avoids a gap between a check and the write.
  return repository.reserve_resource(input);
}

std::expected<std::string, std::string> DelegationService::record_decision(const RecordDecisionInput& input) const {
  if (auto checked = ensure_text_within_limit("planId", input.plan_id, kIdentifierBytes); !checked)
    return std::unexpected(std::move(checked.error()));
  if (input.task_id) {
    if (auto checked = ensure_text_within_limit("taskId", *input.task_id, kIdentifierBytes); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = ensure_text_within_limit("decisionType", input.decision_type, kIdentifierBytes); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto checked = ensure_text_within_limit("rationale", input.rationale, kLongTextBytes); !checked)
    return std::unexpected(std::move(checked.error()));
  // The item count is tested before the items are measured, so an overlong list is refused without
  // that work. A list of exactly kListItems passes.
  if (input.evidence.size() > kListItems)
    return std::unexpected(fmt::format("evidence cannot contain more than {} items.", kListItems));
  if (auto checked = ensure_json_list_within_limit(input.evidence, "evidence"); !checked)
    return std::unexpected(std::move(checked.error()));
  return DelegationRepository{db, hub}.record_decision(input);
}

}  // namespace morvane::delegation
