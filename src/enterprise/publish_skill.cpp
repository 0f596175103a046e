/*
 * Publishes a local skill to the enterprise service and records the result in the local database.
 * publish_skill looks up the enterprise and its token, builds the archive, asks the database for a
 * resource id from an earlier publish, and posts the multipart form. The service's answer supplies
 * the artifact id and revision that mark_skill_published stores, so the row can only be written
 * after the answer has been read. A failing step returns its error at once and the later steps do
 * not run.
 */
#include <nlohmann/json.hpp>

#include "enterprise/detail/service_record.hpp"
#include "enterprise/enterprise_service.hpp"
#include "enterprise/publish_records.hpp"
#include "enterprise/publish_rows.hpp"
#include "enterprise/publish_skill_form.hpp"
#include "skills/skill_archives.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise {

namespace {

// Handed to send_with_token_retry as the refusal text for this call; the quality run calls pass an
// empty one there.
constexpr const char* kSkillRoleRefused = "Only organization owners and admins can publish skills";

}  // namespace

// Joins two sources into one row: id and revision come from the service's answer, while name,
// description and local id come from the archive that was sent.
std::expected<void, std::string> EnterpriseService::mark_skill_published(
    const std::string& enterprise_id, const skills::SkillArchive& archive,
    const BackendSkillPublishResponse& answer) const {
  // The manifest carries the digest reported by the service, whereas the row's content_sha256
  // further down takes the digest of the local archive.
  const nlohmann::json manifest = {{"archive_sha256", answer.archive_sha256},
                                   {"description", archive.description},
                                   {"id", answer.id},
                                   {"kind", "skill"},
                                   {"locked", false},
                                   {"managed", true},
                                   {"name", archive.name},
                                   {"publisher_local_id", archive.id},
                                   {"revision", answer.revision_id}};
  // Read before the row is built, so a clock error leaves the database untouched.
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // The replace handler makes dump put U+FFFD in place of invalid UTF-8; the default handler would
  // throw on a name or description with such bytes.
  return mark_skill_published_row(
      db,
      PublishedSkillRow{
          .artifact_id = answer.id,
          .enterprise_id = enterprise_id,
          .revision = answer.revision_id,
          .name = archive.name,
          .description = archive.description,
          .local_id = archive.id,
          .folder_path = (data_folder / "files" / "skills" / archive.id).string(),
          .manifest_json = manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
          .content_sha256 = archive.archive_sha256,
      },
      *now);
}

std::expected<skills::SkillRecord, std::string> EnterpriseService::publish_skill(const std::string& skill_id) const {
  auto enterprise_id = publisher_enterprise_id();
  if (!enterprise_id) return std::unexpected(std::move(enterprise_id.error()));
  auto token = artifact_token(*enterprise_id);
  if (!token) return std::unexpected(std::move(token.error()));
  auto archive = skills::build_skill_archive(skills, skill_id);
  if (!archive) return std::unexpected(std::move(archive.error()));
  // Keyed by the local archive id. A value here becomes the form's resource_id part; without one
  // the form leaves that part out.
  auto earlier = published_skill_resource_id(db, archive->id);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  // Overwritten by each attempt, so after the call it holds the bearer of the last one, which is
  // the one the answer belongs to.
  std::string bearer_sent;
  auto sent = send_with_token_retry(*enterprise_id, *token, kSkillRoleRefused, [&](const std::string& bearer) {
    bearer_sent = bearer;
    // Each attempt writes its form anew, under a boundary of its own.
    auto form = multipart_body(skill_publish_form(*archive, *earlier));
    return post_service_body(client, "/v2/desktop/skills/publish", bearer, std::move(form.content_type),
                             std::move(form.body));
  });
  if (!sent.answer) return std::unexpected(std::move(sent.answer.error()));
  auto answer = detail::read_service_record<BackendSkillPublishResponse>(*sent.answer, {bearer_sent});
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The service has already accepted the upload here, so an error from this step concerns the
  // local record alone.
  if (auto marked = mark_skill_published(*enterprise_id, *archive, *answer); !marked)
    return std::unexpected(std::move(marked.error()));
  return skills.get_skill(archive->id);
}

}  // namespace morvane::enterprise
