/*
 * Publishes one process version to the enterprise service and records the returned id locally. The
 * local-files check, the publisher connection, the token, the earlier resource id and the board
 * mapping must all succeed before a request is sent. The mapped board is then hashed, posted with
 * its dependencies, and the answer decoded. The local row is marked last, so a refused or
 * unreadable answer leaves it as it was.
 */
#include <nlohmann/json.hpp>

#include "enterprise/connection_rows.hpp"
#include "enterprise/detail/service_record.hpp"
#include "enterprise/enterprise_service.hpp"
#include "enterprise/publish_checksum.hpp"
#include "enterprise/publish_mapping.hpp"
#include "enterprise/publish_records.hpp"
#include "enterprise/publish_rows.hpp"
#include "utils/json/codec.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise {

namespace {

constexpr const char* kProcessRoleRefused = "Only organization owners and admins can publish processes";

}  // namespace

// The publisher check comes first; a stored connection may still be absent or lack an enterprise
// id, and each case has its own error.
std::expected<std::string, std::string> EnterpriseService::publisher_enterprise_id() const {
  if (auto publisher = require_publisher_connection(); !publisher) return std::unexpected(publisher.error());
  auto connection = load_connection_row(db);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (!*connection) return std::unexpected(std::string(kNoActiveConnection));
  if (!(*connection)->enterprise_id) return std::unexpected(std::string(kMissingEnterpriseId));
  return *(*connection)->enterprise_id;
}

std::expected<void, std::string> EnterpriseService::publish_process(
    const records::ProcessVersionRecord& version) const {
  // map_process_for_publish repeats this check, but running it here reports bindings before the
  // connection or token is looked at.
  if (auto local = ensure_no_local_file_bindings(db, version.snapshot); !local) return local;
  auto enterprise_id = publisher_enterprise_id();
  if (!enterprise_id) return std::unexpected(std::move(enterprise_id.error()));
  auto token = artifact_token(*enterprise_id);
  if (!token) return std::unexpected(std::move(token.error()));
  // Empty on a first publish, which sends resource_id as null; later publishes send the id stored
  // by mark_process_published.
  auto earlier = published_process_resource_id(db, version.process_id);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  auto mapped = map_process_for_publish(db, version.snapshot);
  if (!mapped) return std::unexpected(std::move(mapped.error()));

  // Sent in the record's own member order; hashed in byte order.
  const auto snapshot = nlohmann::ordered_json::parse(json::to_json_text(mapped->snapshot), nullptr, false);
  if (snapshot.is_discarded()) return std::unexpected(std::string("Process snapshot could not be written as JSON"));
  // Parsing into plain json sorts the object keys, which the checksum text relies on; ordered_json
  // would keep the record's order and give another digest.
  auto checksum = verify_process_snapshot_checksum(nlohmann::json::parse(snapshot.dump()), kSnapshotChecksumAlgorithm);
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  const auto& deps = mapped->dependencies;
  nlohmann::ordered_json body = {
      {"resource_id", *earlier ? nlohmann::ordered_json(**earlier) : nlohmann::ordered_json(nullptr)},
      {"source_process_id", version.process_id},
      {"title", version.title},
      {"preview", version.preview},
      {"version", version.version},
      {"snapshot_json", snapshot},
      {"snapshot_sha256", *checksum},
      {"snapshot_checksum_algorithm", kSnapshotChecksumAlgorithm},
      {"dependencies",
       {{"model_endpoint_ids", deps.model_endpoint_ids},
        {"mcp_binary_ids", deps.mcp_binary_ids},
        {"skill_ids", deps.skill_ids}}},
  };
  // Built once outside the lambda, so a repeated send posts the same bytes.
  const std::string text = detail::compact_body(body);
  // Holds the token of the latest attempt, which may differ from the one fetched above, for use
  // when the answer is read.
  std::string bearer_sent;
  auto sent = send_with_token_retry(*enterprise_id, *token, kProcessRoleRefused, [&](const std::string& bearer) {
    bearer_sent = bearer;
    return post_service_json(client, "/v2/desktop/processes/publish", bearer, text);
  });
  if (!sent.answer) return std::unexpected(std::move(sent.answer.error()));
  auto answer = detail::read_service_record<BackendProcessPublishResponse>(*sent.answer, {bearer_sent});
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // The id stored here is what the next publish of this process finds as its earlier resource id.
  return mark_process_published(db, version.process_id, answer->id, *now);
}

}  // namespace morvane::enterprise
