// Messages, artifact versions, decisions and resource reservations.
#include <utility>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/typed_columns.hpp"
#include "delegation/delegation_rows.hpp"
#include "delegation/delegation_storage.hpp"
#include "delegation/delegation_storage_keys.hpp"
#include "delegation/task_recovery.hpp"

namespace morvane::delegation {

// The content arrives already turned into text. The event names only the message's kind and id, so
// a reader of events has to fetch the content from the message itself.
std::expected<void, std::string> add_message_row(db::Transaction& tx, const DelegationMessage& message,
                                                 const std::string& content_text) {
  auto inserted = tx.run(
      "INSERT INTO delegation_messages (id,plan_id,task_id,sender_task_id,kind,content_json,created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7)",
      message.id, message.plan_id, message.task_id, message.sender_task_id, message.kind, content_text,
      message.created_at);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  auto event = append_event(tx, message.plan_id, message.task_id, "task.message",
                            nlohmann::json{{"kind", message.kind}, {"messageId", message.id}});
  if (!event) return std::unexpected(std::move(event.error()));
  return {};
}

// The artifact is taken by value and returned with its version filled in; whatever version the
// caller set is overwritten.
std::expected<DelegationArtifact, std::string> write_artifact_row(db::Transaction& tx, DelegationArtifact artifact) {
  // MAX over no rows is NULL, which COALESCE turns into 0, so the first artifact of a name gets
  // version 1; after versions 1, 2 and 3 the next is 4. Numbering is separate for each plan and
  // logical name. Earlier versions stay as rows of their own, since writing always inserts.
  auto version = tx.query_one(
      "SELECT COALESCE(MAX(version),0)+1 FROM delegation_artifacts WHERE plan_id=?1 AND logical_name=?2",
      [](const db::Statement& row) { return db::int64_column(row, 0); }, artifact.plan_id, artifact.logical_name);
  if (!version) return std::unexpected(std::move(version.error()));
  artifact.version = *version;
  // Both values are turned into text before the insert, so a value that cannot be written stops
  // the call while the table is still untouched.
  auto content = json_value_to_text(artifact.content);
  if (!content) return std::unexpected(std::move(content.error()));
  auto provenance = json_value_to_text(artifact.provenance);
  if (!provenance) return std::unexpected(std::move(provenance.error()));
  auto inserted = tx.run(
      "INSERT INTO delegation_artifacts (id,plan_id,task_id,logical_name,version,media_type,content_json,"
      "provenance_json,created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
      artifact.id, artifact.plan_id, artifact.task_id, artifact.logical_name, artifact.version, artifact.media_type,
      *content, *provenance, artifact.created_at);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // This must come after the version is set, because the event carries it along with the id and
  // name. The content itself is not repeated there.
  auto event = append_event(
      tx, artifact.plan_id, artifact.task_id, "artifact.written",
      nlohmann::json{{"artifactId", artifact.id}, {"logicalName", artifact.logical_name}, {"version", artifact.version}});
  if (!event) return std::unexpected(std::move(event.error()));
  return artifact;
}

std::expected<std::optional<DelegationArtifact>, std::string> query_artifact(db::Transaction& tx,
                                                                             const std::string& artifact_id) {
  // The leading space in the added text matters, since it is joined straight onto the shared
  // select. The string is built once and reused for later calls.
  static const std::string select = std::string(kArtifactSelect) + " WHERE id=?1";
  // An unknown id gives an empty optional and not an error; DelegationService::load_artifact turns
  // an empty one into its "does not exist" message.
  return tx.query_optional(select, delegation_artifact_from_row, artifact_id);
}

// Evidence is the one field that needs converting, so it is done first and a failure there writes
// nothing. The event holds the decision's id and type but leaves out the rationale and the
// evidence.
std::expected<void, std::string> record_decision_row(db::Transaction& tx, const DecisionRow& decision) {
  auto evidence = value_list_to_json(decision.evidence);
  if (!evidence) return std::unexpected(std::move(evidence.error()));
  auto inserted = tx.run(
      "INSERT INTO delegation_decisions (id,plan_id,task_id,decision_type,rationale,evidence_json,created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7)",
      decision.id, decision.plan_id, decision.task_id, decision.decision_type, decision.rationale, *evidence,
      decision.created_at);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  auto event = append_event(tx, decision.plan_id, decision.task_id, "decision.recorded",
                            nlohmann::json{{"decisionId", decision.id}, {"decisionType", decision.decision_type}});
  if (!event) return std::unexpected(std::move(event.error()));
  return {};
}

// The insert does not name the status column, so a new row takes the table's default.
// release_resource_row looks for 'active', so the two have to agree.
std::expected<void, std::string> reserve_resource_row(db::Transaction& tx, const ResourceReservation& reservation) {
  auto inserted = tx.run(
      "INSERT INTO delegation_resource_reservations (id,plan_id,task_id,resource_key,mode,expires_at,created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7)",
      reservation.id, reservation.plan_id, reservation.task_id, reservation.resource_key, reservation.mode,
      reservation.expires_at, reservation.created_at);
  // The conflict is recognised by SQLite's own wording inside the error text. If the error were
  // reworded on its way here, a taken key would come back as a plain database error instead of the
  // message that names the key.
  if (!inserted) {
    // The one unique rule the insert can break: one active reservation per key.
    if (inserted.error().find("UNIQUE constraint failed") != std::string::npos)
      return std::unexpected(fmt::format(fmt::runtime(kResourceReserved), reservation.resource_key));
    // Other failures keep their own text, so they are not mistaken for a key that is already held.
    return std::unexpected(std::move(inserted.error()));
  }
  auto event =
      append_event(tx, reservation.plan_id, reservation.task_id, "resource.reserved",
                   nlohmann::json{{"reservationId", reservation.id}, {"resourceKey", reservation.resource_key}});
  if (!event) return std::unexpected(std::move(event.error()));
  return {};
}

// Releasing is an update, not a delete: the row stays with status 'released' and the time given by
// the caller. A second release of the same id finds no active row and gets the error for a missing
// reservation.
std::expected<ReleasedReservation, std::string> release_resource_row(db::Transaction& tx,
                                                                     const std::string& reservation_id,
                                                                     const std::string& released_at) {
  // The row is read before the update because the event and the return value need its plan, task
  // and key, and the caller passes only the id.
  auto held = tx.query_optional(
      "SELECT plan_id, task_id, resource_key FROM delegation_resource_reservations WHERE id=?1 AND status='active'",
      [](const db::Statement& row) -> std::expected<ReleasedReservation, std::string> {
        auto plan_id = db::text_column(row, 0);
        auto task_id = db::text_column(row, 1);
        auto key = db::text_column(row, 2);
        // The columns are tested through pointers, in order, and the first unreadable one supplies
        // the error. Only after that are their values moved into the record.
        for (const auto* column : {&plan_id, &task_id, &key})
          if (!*column) return std::unexpected(column->error());
        return ReleasedReservation{std::move(*plan_id), std::move(*task_id), std::move(*key)};
      },
      reservation_id);
  if (!held) return std::unexpected(std::move(held.error()));
  auto updated = tx.run(
      "UPDATE delegation_resource_reservations SET status='released',released_at=?2 WHERE id=?1 AND status='active'",
      reservation_id, released_at);
  if (!updated) return std::unexpected(std::move(updated.error()));
  // The change count must be read directly after the update. Testing the optional too guards the
  // dereferences that follow.
  if (tx.changes() == 0 || !*held)
    return std::unexpected(fmt::format(fmt::runtime(kNoActiveReservation), reservation_id));
  auto event = append_event(tx, (*held)->plan_id, (*held)->task_id, "resource.released",
                            nlohmann::json{{"reservationId", reservation_id}, {"resourceKey", (*held)->resource_key}});
  if (!event) return std::unexpected(std::move(event.error()));
  // The fields are moved out last, because building the event above still reads them.
  return std::move(**held);
}

}  // namespace morvane::delegation
