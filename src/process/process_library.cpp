/*
 * Keeps process drafts, their groups and their published versions in SQL tables, running its
 * statements inside db_read and db_write callbacks. A draft is a row of processes, with its board
 * as JSON text and a revision that both save paths raise; publishing copies that board into
 * process_versions and points the process at the new row. Writes check names, groups and locks
 * first, then run the statement, then use tx.changes() to tell a missing row from a changed one.
 * The row mappers read columns by position, so each depends on the column order of the SELECT it
 * is used with.
 */
#include "process/process_library.hpp"

#include <utility>

#include <fmt/format.h>

#include "db/db_facade.hpp"
#include "process/board_checks.hpp"
#include "utils/ids.hpp"
#include "utils/json/codec.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::process {
namespace {

using records::ProcessBoardSnapshot;
using records::ProcessDraftRecord;
using records::ProcessGroupRecord;
using records::ProcessVersionRecord;
using Result = std::expected<void, std::string>;

// The pattern is only known at run time, so fmt cannot check it while compiling: it must hold no
// more than one placeholder. kVersionNotFound has two, which is why load_process_version formats
// its own text.
std::string not_found(const char* pattern, std::string_view id) { return fmt::format(fmt::runtime(pattern), shown_id(id)); }

// A stored board that does not read fails its row as a conversion error of that column.
std::expected<ProcessBoardSnapshot, std::string> board_column(const db::Statement& row, int column) {
  // The index is the zero-based place in the SELECT list, and it also ends up in the error text: 7
  // for the board of a draft, 4 for the board of a version.
  auto board = json::from_json_text<ProcessBoardSnapshot>(row.column_text(column));
  if (!board) return std::unexpected(fmt::format("Conversion error from type Text at index: {}, {}", column, board.error()));
  return std::move(*board);
}

// The positions follow the SELECT in read_process_draft_row, so a column added or moved there must
// be moved here too. The board is read first because it is the one column whose content can be
// refused, and the record is then built in one go.
std::expected<ProcessDraftRecord, std::string> map_process_draft_row(const db::Statement& row) {
  auto board = board_column(row, 7);
  if (!board) return std::unexpected(std::move(board.error()));
  return ProcessDraftRecord{.id = row.column_text(0),
                            .revision = static_cast<std::uint64_t>(row.column_int64(1)),
                            .group_id = row.column_optional_text(2),
                            .title = row.column_text(3),
                            .preview = row.column_text(4),
                            .updated_at = row.column_text(5),
                            .current_published_version = row.column_optional_text(6),
                            .snapshot = std::move(*board),
                            .managed_by = row.column_optional_text(8),
                            .managed_resource_id = row.column_optional_text(9),
                            .locked = row.column_int64(10) != 0};
}

// Positions follow kVersionColumns, not the order of the record's fields: the board is column 4
// and published_at is column 5.
std::expected<ProcessVersionRecord, std::string> map_process_version_row(const db::Statement& row) {
  auto board = board_column(row, 4);
  if (!board) return std::unexpected(std::move(board.error()));
  return ProcessVersionRecord{.process_id = row.column_text(0),
                              .version = row.column_text(1),
                              .title = row.column_text(2),
                              .preview = row.column_text(3),
                              .published_at = row.column_text(5),
                              .snapshot = std::move(*board)};
}

// Has no board to parse and so returns a plain record instead of an expected. Both group queries
// select id, name, created_at, updated_at in this order.
ProcessGroupRecord map_process_group_row(const db::Statement& row) {
  return ProcessGroupRecord{.id = row.column_text(0),
                            .name = row.column_text(1),
                            .created_at = row.column_text(2),
                            .updated_at = row.column_text(3)};
}

// Ends with a space because callers append their WHERE clause directly to it.
constexpr const char* kVersionColumns =
    "SELECT process_id, version, title, preview, snapshot_json, published_at FROM process_versions ";

std::expected<std::optional<ProcessGroupRecord>, std::string> read_process_group_row(db::Transaction& tx,
                                                                                    const std::string& id) {
  // An unknown id is not an error here but an empty optional; the caller picks the message.
  return tx.query_optional("SELECT id, name, created_at, updated_at FROM process_groups WHERE id = ?1",
                           map_process_group_row, id);
}

std::expected<std::string, std::string> group_name(std::string_view name) {
  // Trimming comes before both checks, so outer whitespace neither saves a blank name nor counts
  // towards the limit. The limit is in bytes, not characters: 256 bytes pass, while 100 characters
  // of three bytes each make 300 and are refused.
  const std::string_view trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty()) return std::unexpected(std::string(kGroupNameEmpty));
  if (trimmed.size() > kMaxGroupNameBytes) return std::unexpected(std::string(kGroupNameTooLong));
  return std::string(trimmed);
}

// Checked before the write, which the schema would refuse with its own text.
Result refuse_taken_group_name(db::Transaction& tx, const std::string& name, const std::string& except_id) {
  // Leaving out except_id lets a group be renamed to the name it already has. On create the id is
  // freshly made, so the condition merely keeps the query the same for both callers.
  auto taken = tx.query_optional("SELECT 1 FROM process_groups WHERE name = ?1 AND id <> ?2",
                                 [](const db::Statement& row) { return row.column_int64(0); }, name, except_id);
  // Two layers are unwrapped here: the outer expected says whether the query ran, the inner
  // optional whether a row was found. Testing only the outer one would let a taken name through.
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken) return std::unexpected(fmt::format(fmt::runtime(kGroupNameTaken), name));
  return {};
}

Result refuse_unknown_group(db::Transaction& tx, const std::optional<std::string>& group_id) {
  // A draft may belong to no group, so an absent id passes without a query. An id that is present
  // must name an existing group.
  if (!group_id) return {};
  auto known = tx.query_optional("SELECT 1 FROM process_groups WHERE id = ?1",
                                 [](const db::Statement& row) { return row.column_int64(0); }, *group_id);
  if (!known) return std::unexpected(std::move(known.error()));
  if (!*known) return std::unexpected(not_found(kGroupMissing, *group_id));
  return {};
}

std::string title_or(std::string_view title, const char* fallback) {
  // A title of nothing but whitespace counts as missing and gives the fallback; "  Intake "
  // becomes "Intake".
  const std::string_view trimmed = trim_unicode_whitespace(title);
  return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

// Refuses a locked process, archived or not; a missing row is no refusal here.
Result refuse_locked(db::Transaction& tx, const std::string& id, const char* refusal) {
  // The query has no archived filter, so a locked process is refused as locked even when it is
  // archived. With no row, value_or(0) reads as unlocked, and the caller must find the missing row
  // itself, which the callers do through tx.changes().
  auto locked = tx.query_optional("SELECT locked FROM processes WHERE id = ?1",
                                  [](const db::Statement& row) { return row.column_int64(0); }, id);
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (locked->value_or(0) != 0) return std::unexpected(std::string(refusal));
  return {};
}

// Reads the draft inside a write and refuses a missing one.
std::expected<ProcessDraftRecord, std::string> existing_draft(db::Transaction& tx, const std::string& id) {
  // Archived processes are filtered out by this read, so they are reported as not found, just like
  // ids that never existed.
  auto draft = read_process_draft_row(tx, id);
  if (!draft) return std::unexpected(std::move(draft.error()));
  if (!*draft) return std::unexpected(not_found(kProcessNotFound, id));
  return std::move(**draft);
}

}  // namespace

// The LEFT JOIN keeps processes without a group, and COALESCE turns their absent group name into
// an empty text that sorts ahead of the named groups. Within a group the latest update comes
// first. Group names that differ only in case share one sort key, so their processes would be
// mixed by update time.
std::expected<std::vector<records::ProcessSummaryRecord>, std::string> list_processes_op(const db::DbHandle& db) {
  return db::db_read(db, kOpProcessList, kAllCorrelation, [](db::Transaction& tx) {
    return tx.query_rows(
        "SELECT p.id, p.group_id, g.name, p.title, p.preview, p.updated_at, p.current_published_version, "
        "p.managed_by, p.managed_resource_id, p.locked FROM processes p LEFT JOIN process_groups g ON g.id = "
        "p.group_id WHERE p.archived = 0 ORDER BY COALESCE(LOWER(g.name), '') ASC, p.updated_at DESC",
        [](const db::Statement& row) {
          // has_draft is a constant because a process row is itself the draft: creating one stores
          // its board in the same INSERT.
          return records::ProcessSummaryRecord{.id = row.column_text(0),
                                               .group_id = row.column_optional_text(1),
                                               .group_name = row.column_optional_text(2),
                                               .title = row.column_text(3),
                                               .preview = row.column_text(4),
                                               .updated_at = row.column_text(5),
                                               .published_version = row.column_optional_text(6),
                                               .has_draft = true,
                                               .managed_by = row.column_optional_text(7),
                                               .managed_resource_id = row.column_optional_text(8),
                                               .locked = row.column_int64(9) != 0};
        });
  });
}

std::expected<std::vector<ProcessGroupRecord>, std::string> list_process_groups_op(const db::DbHandle& db) {
  return db::db_read(db, kOpProcessGroupList, kAllCorrelation, [](db::Transaction& tx) {
    return tx.query_rows("SELECT id, name, created_at, updated_at FROM process_groups ORDER BY LOWER(name) ASC",
                         map_process_group_row);
  });
}

std::expected<std::vector<ProcessVersionRecord>, std::string> list_process_versions_op(const db::DbHandle& db,
                                                                                      const std::string& process_id) {
  // Only process_versions is queried, so an unknown process gives an empty list rather than an
  // error, and an archived process still lists its versions.
  return db::db_read(db, kOpProcessVersionList, process_id, [process_id](db::Transaction& tx) {
    return tx.query_rows(std::string(kVersionColumns) + "WHERE process_id = ?1 ORDER BY published_at DESC",
                         map_process_version_row, process_id);
  });
}

std::expected<std::vector<records::ProcessPickerItem>, std::string> list_process_picker_items_op(
    const db::DbHandle& db) {
  return db::db_read(db, kOpProcessPickerList, kAllCorrelation, [](db::Transaction& tx) {
    // Offers just the processes that have been published at least once. The title and preview come
    // from the draft row, not from the version, so a draft renamed after publishing appears here
    // under its new title beside the older version name.
    return tx.query_rows(
        "SELECT p.id, p.group_id, g.name, p.title, p.preview, p.current_published_version, p.updated_at FROM "
        "processes p LEFT JOIN process_groups g ON g.id = p.group_id WHERE p.archived = 0 AND "
        "p.current_published_version IS NOT NULL ORDER BY COALESCE(LOWER(g.name), '') ASC, LOWER(p.title) ASC, "
        "p.updated_at DESC",
        [](const db::Statement& row) {
          // latest_version can be read as plain text only because the WHERE clause drops rows
          // where current_published_version is null.
          return records::ProcessPickerItem{.process_id = row.column_text(0),
                                            .group_id = row.column_optional_text(1),
                                            .group_name = row.column_optional_text(2),
                                            .title = row.column_text(3),
                                            .preview = row.column_text(4),
                                            .latest_version = row.column_text(5),
                                            .updated_at = row.column_text(6)};
        });
  });
}

std::expected<ProcessGroupRecord, std::string> create_process_group_op(const db::DbHandle& db, std::string_view name) {
  // The name is checked before a transaction is opened, so a bad name costs no database work.
  auto trimmed = group_name(name);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // The record is complete before the write, with one timestamp for both fields, so it can be
  // returned as it is without reading the row back.
  ProcessGroupRecord group{.id = new_prefixed_id("pgroup"), .name = *trimmed, .created_at = *now, .updated_at = *now};
  auto done = db::db_write(db, kOpProcessGroupCreate, group.id, [group](db::Transaction& tx) -> Result {
    // Runs in the same transaction as the INSERT, so the check and the write belong together.
    if (auto taken = refuse_taken_group_name(tx, group.name, group.id); !taken) return taken;
    return tx.run("INSERT INTO process_groups (id, name, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)", group.id,
                  group.name, group.created_at, group.updated_at);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return group;
}

std::expected<ProcessGroupRecord, std::string> rename_process_group_op(const db::DbHandle& db, const std::string& id,
                                                                       std::string_view name) {
  auto trimmed = group_name(name);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  return db::db_write(db, kOpProcessGroupRename, id,
                      [id, name = *trimmed](db::Transaction& tx) -> std::expected<ProcessGroupRecord, std::string> {
                        auto now = utc_timestamp_now();
                        if (!now) return std::unexpected(std::move(now.error()));
                        if (auto taken = refuse_taken_group_name(tx, name, id); !taken)
                          return std::unexpected(std::move(taken.error()));
                        if (auto ran = tx.run("UPDATE process_groups SET name = ?1, updated_at = ?2 WHERE id = ?3",
                                              name, *now, id);
                            !ran)
                          return std::unexpected(std::move(ran.error()));
                        // An UPDATE that matches no row still succeeds, so the count of changed
                        // rows is what reveals an unknown id.
                        if (tx.changes() == 0) return std::unexpected(not_found(kGroupNotFound, id));
                        // Read back because the caller gets the full record, and created_at is
                        // known only to the row.
                        auto group = read_process_group_row(tx, id);
                        if (!group) return std::unexpected(std::move(group.error()));
                        if (!*group) return std::unexpected(not_found(kGroupNotFound, id));
                        return std::move(**group);
                      });
}

std::expected<void, std::string> delete_process_group_op(const db::DbHandle& db, const std::string& id) {
  return db::db_write(db, kOpProcessGroupDelete, id, [id](db::Transaction& tx) -> Result {
    auto now = utc_timestamp_now();
    if (!now) return std::unexpected(std::move(now.error()));
    // Reaches every process of the group, archived and locked ones included, and refreshes their
    // updated_at. The draft revision stays the same, although the group shown with the draft
    // changes.
    if (auto ran = tx.run("UPDATE processes SET group_id = NULL, updated_at = ?1 WHERE group_id = ?2", *now, id); !ran)
      return ran;
    if (auto ran = tx.run("DELETE FROM process_groups WHERE id = ?1", id); !ran) return ran;
    // Must come after the DELETE: here the count tells whether the group itself existed, whereas
    // after the UPDATE above it would tell how many processes were released, which may well be
    // zero for a real group.
    if (tx.changes() == 0) return std::unexpected(not_found(kGroupNotFound, id));
    return {};
  });
}

std::expected<void, std::string> archive_process_op(const db::DbHandle& db, const std::string& id) {
  return db::db_write(db, kOpProcessArchive, id, [id](db::Transaction& tx) -> Result {
    // Must run before the UPDATE, whose WHERE clause does not look at the lock. An unknown id
    // passes this check and is caught by the changes() test below.
    if (auto refused = refuse_locked(tx, id, kLockedNoRemove); !refused) return refused;
    auto now = utc_timestamp_now();
    if (!now) return std::unexpected(std::move(now.error()));
    // Only sets a flag: the row, its draft and its versions stay. The id alone is matched, so
    // archiving an archived process succeeds again and refreshes updated_at.
    if (auto ran = tx.run("UPDATE processes SET archived = 1, updated_at = ?1 WHERE id = ?2", *now, id); !ran)
      return ran;
    if (tx.changes() == 0) return std::unexpected(not_found(kProcessNotFound, id));
    return {};
  });
}

std::expected<std::optional<ProcessDraftRecord>, std::string> read_process_draft_row(db::Transaction& tx,
                                                                                    const std::string& id) {
  // Works on the caller's transaction, so a save can read back its own UPDATE and publishing can
  // read the draft and write the version together. The column order is bound to
  // map_process_draft_row.
  return tx.query_optional(
      "SELECT id, draft_revision, group_id, title, preview, updated_at, current_published_version, draft_json, "
      "managed_by, managed_resource_id, locked FROM processes WHERE id = ?1 AND archived = 0",
      map_process_draft_row, id);
}

namespace {

// The operation name is a parameter so that the read made for a duplicate runs under its own name,
// while the result and errors are the same as for a plain load.
std::expected<ProcessDraftRecord, std::string> load_draft_as(const db::DbHandle& db, const char* op,
                                                             const std::string& id) {
  return db::db_read(db, op, id, [id](db::Transaction& tx) { return existing_draft(tx, id); });
}

}  // namespace

std::expected<ProcessDraftRecord, std::string> load_process_draft(const db::DbHandle& db, const std::string& id) {
  return load_draft_as(db, kOpProcessDraftLoad, id);
}

std::expected<ProcessDraftRecord, std::string> create_process_draft_op(const db::DbHandle& db,
                                                                       records::ProcessDraftUpsert input) {
  // The validator returns a text when something is wrong and nothing when all is well, so a value
  // here means failure. Drafts get just this check of node settings; validate_process_board is
  // left to publishing.
  if (auto failure = validate_node_capability_settings(input.snapshot)) return std::unexpected(std::move(*failure));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // Any id in the input is ignored in favour of a new one. Fields of a braced initialiser are
  // evaluated in order, so the preview is taken from the snapshot before the last field moves it
  // away; swapping the two would build the preview from a moved-from board.
  ProcessDraftRecord draft{.id = new_prefixed_id("proc"),
                           .revision = 0,
                           .group_id = std::move(input.group_id),
                           .title = title_or(input.title, kNewProcessTitle),
                           .preview = process_preview_text(input.snapshot),
                           .updated_at = *now,
                           .current_published_version = std::nullopt,
                           .snapshot = std::move(input.snapshot)};
  // Captures the draft by reference, which holds because the draft outlives the call and is
  // returned only after the write has reported its result.
  auto done = db::db_write(db, kOpProcessDraftCreate, draft.id, [&draft](db::Transaction& tx) -> Result {
    if (auto unknown = refuse_unknown_group(tx, draft.group_id); !unknown) return unknown;
    // ?6 is bound once and fills both created_at and updated_at. The literal 0 for draft_revision
    // must agree with the revision in the returned record, which is not read back. New rows start
    // unmanaged and unlocked.
    return tx.run(
        "INSERT INTO processes (id, group_id, title, preview, draft_json, draft_revision, current_published_version, "
        "archived, created_at, updated_at, managed_by, managed_resource_id, locked) VALUES (?1, ?2, ?3, ?4, ?5, 0, "
        "NULL, 0, ?6, ?6, NULL, NULL, 0)",
        draft.id, draft.group_id, draft.title, draft.preview, json::to_json_text(draft.snapshot), draft.updated_at);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return draft;
}

std::expected<ProcessDraftRecord, std::string> save_process_draft_op(const db::DbHandle& db,
                                                                     records::ProcessDraftUpsert input) {
  if (!input.id) return std::unexpected(std::string(kDraftIdRequired));
  if (auto failure = validate_node_capability_settings(input.snapshot)) return std::unexpected(std::move(*failure));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  const std::string id = *input.id;
  // Title, preview and JSON text are worked out while the callback is being built, so the
  // transaction only has to check and store them.
  return db::db_write(
      db, kOpProcessDraftSave, id,
      [id, group = input.group_id, title = title_or(input.title, kUntitledProcess),
       preview = process_preview_text(input.snapshot), text = json::to_json_text(input.snapshot),
       now = *now](db::Transaction& tx) -> std::expected<ProcessDraftRecord, std::string> {
        // The lock is tested on its own first, so that a locked process gets the lock message; the
        // UPDATE below does not test it.
        if (auto refused = refuse_locked(tx, id, kLockedNoEdit); !refused) return std::unexpected(refused.error());
        if (auto unknown = refuse_unknown_group(tx, group); !unknown) return std::unexpected(unknown.error());
        // Replaces the whole draft: with no group in the input, the process leaves its group.
        // Raising the revision in SQL works from the stored value, so a draft at 4 becomes 5 and
        // an edit batch prepared for 4 no longer matches. The published version is left alone.
        if (auto ran = tx.run("UPDATE processes SET group_id = ?1, title = ?2, preview = ?3, draft_json = ?4, "
                              "draft_revision = draft_revision + 1, updated_at = ?5 WHERE id = ?6 AND archived = 0",
                              group, title, preview, text, now, id);
            !ran)
          return std::unexpected(std::move(ran.error()));
        if (tx.changes() == 0) return std::unexpected(not_found(kProcessNotFound, id));
        // The read-back supplies what the input does not have: the new revision, the published
        // version and the management fields.
        return existing_draft(tx, id);
      });
}

std::expected<ProcessDraftRecord, std::string> save_enterprise_process_draft_op(const db::DbHandle& db,
                                                                                records::ProcessDraftUpsert input) {
  if (!input.id) return std::unexpected(std::string(kDraftIdRequired));
  if (auto failure = validate_node_capability_settings(input.snapshot)) return std::unexpected(std::move(*failure));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  const std::string id = *input.id;
  return db::db_write(
      db, kOpProcessDraftSaveEnterprise, id,
      [id, title = title_or(input.title, kUntitledProcess), preview = process_preview_text(input.snapshot),
       text = json::to_json_text(input.snapshot), now = *now](db::Transaction& tx)
          -> std::expected<ProcessDraftRecord, std::string> {
        // The WHERE clause does the work of refuse_locked in reverse, since the row must be locked
        // and managed by 'enterprise'. The UPDATE changes both of those values, so a second call
        // matches nothing, and later edits go through save_process_draft_op. The group is not
        // written, so a group in the input has no effect, and managed_resource_id stays.
        if (auto ran = tx.run("UPDATE processes SET title = ?1, preview = ?2, draft_json = ?3, draft_revision = "
                              "draft_revision + 1, managed_by = 'enterprise_publisher', locked = 0, updated_at = ?4 "
                              "WHERE id = ?5 AND managed_by = 'enterprise' AND managed_resource_id IS NOT NULL AND "
                              "locked = 1 AND archived = 0",
                              title, preview, text, now, id);
            !ran)
          return std::unexpected(std::move(ran.error()));
        // One message covers all the reasons for no match: the process is missing, archived,
        // unlocked or managed in another way.
        if (tx.changes() == 0) return std::unexpected(not_found(kEnterpriseDraftNotUpdated, id));
        return existing_draft(tx, id);
      });
}

std::expected<ProcessDraftRecord, std::string> duplicate_process_op(const db::DbHandle& db,
                                                                    records::DuplicateProcessInput input) {
  // The read and the create are two separate operations, so the group is checked again on create
  // and the copy fails if that group has been deleted in between.
  auto source = load_draft_as(db, kOpProcessDraftLoadForDuplicate, input.id);
  if (!source) return std::unexpected(std::move(source.error()));
  // Without a title, "Intake" is copied as "Intake Copy". A title that is given but blank does not
  // fall back to this; title_or then makes it "New process". An absent group means the source's
  // group, so a copy cannot be asked to leave it.
  records::ProcessDraftUpsert copy{
      .id = std::nullopt,
      .group_id = input.group_id ? std::move(input.group_id) : std::move(source->group_id),
      .title = input.title ? std::move(*input.title) : fmt::format(fmt::runtime(kCopyTitle), source->title),
      .snapshot = std::move(source->snapshot)};
  // Going through the normal create gives the copy revision 0, no published version and no lock,
  // even when the source is locked.
  return create_process_draft_op(db, std::move(copy));
}

std::expected<ProcessVersionRecord, std::string> publish_process_draft_op(const db::DbHandle& db,
                                                                          const std::string& id) {
  return db::db_write(db, kOpProcessDraftPublish, id,
                      [id](db::Transaction& tx) -> std::expected<ProcessVersionRecord, std::string> {
                        auto draft = existing_draft(tx, id);
                        if (!draft) return std::unexpected(std::move(draft.error()));
                        if (draft->locked) return std::unexpected(std::string(kLockedNoPublish));
                        if (auto failure = validate_process_board(draft->snapshot))
                          return std::unexpected(std::move(*failure));
                        // Serialised from the parsed board, not taken from the stored column. The
                        // same string is hashed, compared with existing versions and stored, and
                        // these three uses must stay in step for an unchanged board to find its
                        // own version again.
                        const std::string text = json::to_json_text(draft->snapshot);
                        // The lookup covers this process only, so two processes with the same
                        // board can carry the same version name.
                        auto version = version_name_for(sha256_hex(text), text, [&](const std::string& name) {
                          return tx.query_optional(
                              "SELECT snapshot_json FROM process_versions WHERE process_id = ?1 AND version = ?2",
                              [](const db::Statement& row) { return row.column_text(0); }, id, name);
                        });
                        if (!version) return std::unexpected(std::move(version.error()));
                        auto now = utc_timestamp_now();
                        if (!now) return std::unexpected(std::move(now.error()));
                        // The conflict arises when a board is published again, because
                        // version_name_for returns a taken name only if its row holds the same
                        // text. Publishing board A, then B, then A again leaves two rows, with A
                        // now the newest and carrying the current title.
                        if (auto ran = tx.run(
                                "INSERT INTO process_versions (process_id, version, title, preview, snapshot_json, "
                                "published_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (process_id, version) DO "
                                "UPDATE SET title = excluded.title, preview = excluded.preview, snapshot_json = "
                                "excluded.snapshot_json, published_at = excluded.published_at",
                                id, *version, draft->title, draft->preview, text, *now);
                            !ran)
                          return std::unexpected(std::move(ran.error()));
                        // No changes() test is needed, as existing_draft has found the row in this
                        // same transaction. The draft revision is not raised, since publishing
                        // does not alter the draft.
                        if (auto ran = tx.run(
                                "UPDATE processes SET current_published_version = ?1, updated_at = ?2 WHERE id = ?3",
                                *version, *now, id);
                            !ran)
                          return std::unexpected(std::move(ran.error()));
                        return ProcessVersionRecord{.process_id = id,
                                                    .version = *version,
                                                    .title = draft->title,
                                                    .preview = draft->preview,
                                                    .published_at = *now,
                                                    .snapshot = std::move(draft->snapshot)};
                      });
}

std::expected<ProcessVersionRecord, std::string> load_process_version(const db::DbHandle& db,
                                                                      const std::string& process_id,
                                                                      const std::string& version) {
  return db::db_read(db, kOpProcessVersionLoad, process_id,
                     [process_id, version](db::Transaction& tx) -> std::expected<ProcessVersionRecord, std::string> {
                       // The version must be the full stored name; a shorter prefix finds nothing.
                       // The process row is not consulted, so versions of archived processes can
                       // still be loaded.
                       auto row = tx.query_optional(
                           std::string(kVersionColumns) + "WHERE process_id = ?1 AND version = ?2",
                           map_process_version_row, process_id, version);
                       if (!row) return std::unexpected(std::move(row.error()));
                       if (!*row) return std::unexpected(fmt::format(fmt::runtime(kVersionNotFound), shown_id(process_id), version));
                       return std::move(**row);
                     });
}

}  // namespace morvane::process
