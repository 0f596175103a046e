/*
 * Declares the calls through which processes are listed, edited and published, with the operation
 * names and error texts they use. A draft is created, saved any number of times and then
 * published, which stores its board as a version and makes the process eligible for the picker.
 * The operations take a DbHandle and open their own transaction, while read_process_draft_row
 * joins one the caller already holds. version_name_for is a template, so its body has to stand
 * here for callers to pass their own lookup.
 */
#pragma once

// The process library on the storage facade: groups, drafts, publishing,
// versions, archive and the listings. Each operation blocks the calling
// thread (run it on the blocking pool) and fails with one text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_handle.hpp"
#include "records/process/process_inputs.hpp"
#include "records/process/process_listing.hpp"

namespace morvane::db {
// A forward declaration is enough because the header only mentions the type by reference; a caller
// that uses a transaction needs its full definition.
class Transaction;
}

namespace morvane::process {

inline constexpr const char* kOpProcessList = "process.list";
inline constexpr const char* kOpProcessGroupList = "process.group.list";
inline constexpr const char* kOpProcessVersionList = "process.version.list";
inline constexpr const char* kOpProcessPickerList = "process.picker.list";
inline constexpr const char* kOpProcessGroupCreate = "process.group.create";
inline constexpr const char* kOpProcessGroupRename = "process.group.rename";
inline constexpr const char* kOpProcessGroupDelete = "process.group.delete";
inline constexpr const char* kOpProcessArchive = "process.archive";
inline constexpr const char* kOpProcessDraftCreate = "process.draft.create";
inline constexpr const char* kOpProcessDraftLoad = "process.draft.load";
// Names only the reading half of a duplicate; the new row is then written under
// process.draft.create.
inline constexpr const char* kOpProcessDraftLoadForDuplicate = "process.draft.load_for_duplicate";
inline constexpr const char* kOpProcessDraftSave = "process.draft.save";
inline constexpr const char* kOpProcessDraftSaveEnterprise = "process.draft.save_enterprise";
inline constexpr const char* kOpProcessDraftPublish = "process.draft.publish";
inline constexpr const char* kOpProcessVersionLoad = "process.version.load";
// Stands in for an id in the listings that span all processes or groups. The version listing
// passes its process id instead.
inline constexpr const char* kAllCorrelation = "all";

inline constexpr const char* kGroupNameEmpty = "Process group name cannot be empty";
inline constexpr const char* kGroupNameTooLong = "Process group name cannot exceed 256 bytes";
// The text above spells out the same number, so the two must be changed together.
inline constexpr std::size_t kMaxGroupNameBytes = 256;
inline constexpr const char* kGroupNotFound = "Process group '{}' was not found";
// Used when a draft refers to an unknown group; the text before it, without the full stop, answers
// a rename or delete of one.
inline constexpr const char* kGroupMissing = "Process group '{}' was not found.";
inline constexpr const char* kGroupNameTaken = "A process group named '{}' already exists.";
inline constexpr const char* kProcessNotFound = "Process '{}' was not found";
inline constexpr const char* kVersionNotFound = "Process version '{}@{}' was not found";
inline constexpr const char* kDraftIdRequired = "Process draft id is required";
inline constexpr const char* kLockedNoRemove = "Enterprise-managed processes cannot be removed locally";
inline constexpr const char* kLockedNoPublish = "Enterprise-managed processes cannot be published locally";
inline constexpr const char* kLockedNoEdit = "Enterprise-managed processes cannot be edited locally";
inline constexpr const char* kEnterpriseDraftNotUpdated = "Enterprise-managed process '{}' could not be updated";
inline constexpr const char* kNewProcessTitle = "New process";
// The fallback for a blank title when saving; creating uses the one above.
inline constexpr const char* kUntitledProcess = "Untitled process";
inline constexpr const char* kCopyTitle = "{} Copy";
// A minimum, not a fixed length. Seven hex characters give 16^7, or 268,435,456, different names.
inline constexpr std::size_t kVersionNameLength = 7;

std::expected<std::vector<records::ProcessSummaryRecord>, std::string> list_processes_op(const db::DbHandle& db);
std::expected<std::vector<records::ProcessGroupRecord>, std::string> list_process_groups_op(const db::DbHandle& db);
std::expected<std::vector<records::ProcessVersionRecord>, std::string> list_process_versions_op(
    const db::DbHandle& db, const std::string& process_id);
std::expected<std::vector<records::ProcessPickerItem>, std::string> list_process_picker_items_op(
    const db::DbHandle& db);

std::expected<records::ProcessGroupRecord, std::string> create_process_group_op(const db::DbHandle& db,
                                                                                std::string_view name);
std::expected<records::ProcessGroupRecord, std::string> rename_process_group_op(const db::DbHandle& db,
                                                                                const std::string& id,
                                                                                std::string_view name);
// Its processes lose their group first, in the same transaction.
std::expected<void, std::string> delete_process_group_op(const db::DbHandle& db, const std::string& id);
// Hides the process from the listings and from draft loading without deleting its row or its
// versions.
std::expected<void, std::string> archive_process_op(const db::DbHandle& db, const std::string& id);

// The draft of a process that is not archived; none when there is no such row.
std::expected<std::optional<records::ProcessDraftRecord>, std::string> read_process_draft_row(
    db::Transaction& tx, const std::string& id);
std::expected<records::ProcessDraftRecord, std::string> load_process_draft(const db::DbHandle& db,
                                                                           const std::string& id);
std::expected<records::ProcessDraftRecord, std::string> create_process_draft_op(const db::DbHandle& db,
                                                                                records::ProcessDraftUpsert input);
// The input must carry an id and is taken as the complete new draft, not as a set of changes.
std::expected<records::ProcessDraftRecord, std::string> save_process_draft_op(const db::DbHandle& db,
                                                                              records::ProcessDraftUpsert input);
// A locked draft managed by "enterprise" becomes an unlocked working copy of a publisher.
std::expected<records::ProcessDraftRecord, std::string> save_enterprise_process_draft_op(
    const db::DbHandle& db, records::ProcessDraftUpsert input);
std::expected<records::ProcessDraftRecord, std::string> duplicate_process_op(const db::DbHandle& db,
                                                                             records::DuplicateProcessInput input);

// Validates the draft and stores it as the version named after its text.
std::expected<records::ProcessVersionRecord, std::string> publish_process_draft_op(const db::DbHandle& db,
                                                                                   const std::string& id);
std::expected<records::ProcessVersionRecord, std::string> load_process_version(const db::DbHandle& db,
                                                                               const std::string& process_id,
                                                                               const std::string& version);

// The version name of a board text within one process: the first seven hex
// characters of its SHA-256, lengthened while a row of that name holds
// another board (`stored` gives a row's text, none when there is no row).
template <class Stored>
std::expected<std::string, std::string> version_name_for(const std::string& digest_hex, const std::string& text,
                                                         Stored&& stored) {
  // The upper bound is inclusive, so the whole digest is the last name tried: for 64 characters,
  // the lengths 7 to 64.
  for (std::size_t length = kVersionNameLength; length <= digest_hex.size(); ++length) {
    const std::string name = digest_hex.substr(0, length);
    auto existing = stored(name);
    // A failed lookup ends the search at once, because going on could skip a name that already
    // belongs to this board.
    if (!existing) return std::unexpected(std::move(existing.error()));
    // With a digest starting 3fa91c27, the name is 3fa91c2 if no row has it or if its row holds
    // this same text. If that row holds another board, 3fa91c27 is tried next. The caller must
    // therefore be ready to write over an existing row.
    if (!*existing || **existing == text) return name;
  }
  // Also reached when the digest is shorter than seven characters, as the loop then never runs.
  return std::unexpected(std::string("Every version name of this board is taken"));
}

}  // namespace morvane::process
