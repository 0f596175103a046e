/*
 * Holds the answer records for processes and their runs, each with the JSON keys it is written
 * under. The library summary and the picker entry leave the board out, while version and draft
 * records carry a full snapshot. Times and versions are plain text throughout, so nothing here
 * checks or orders them. The one function, group_thread_runs, gathers run records into groups and
 * relies on the order in which they are passed.
 */
#pragma once

// What the process library and run commands answer: processes, picker
// entries, versions, drafts, groups, runs and the approval a node waits for.
// Written only, every key every time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/approval_details.hpp"
#include "records/process/process_board.hpp"
#include "utils/json/record.hpp"

namespace morvane::records {

struct ProcessSummaryRecord {
  std::string id;
  // Group id and name are separate optionals, and the type does not force them to be set together.
  std::optional<std::string> group_id;
  std::optional<std::string> group_name;
  std::string title;
  std::string preview;
  std::string updated_at;
  // Optional because a process can be listed with a draft alone; compare latest_version in
  // ProcessPickerItem, which must have a value.
  std::optional<std::string> published_version;
  bool has_draft = true;
  std::optional<std::string> managed_by;
  std::optional<std::string> managed_resource_id;
  bool locked = false;
};

inline auto json_record(json::Of<ProcessSummaryRecord>) {
  using R = ProcessSummaryRecord;
  // No field has a fallback or may be skipped, so an unset optional such as "groupId" still gets
  // its key.
  return json::record<R>("ProcessSummaryRecord", json::field(&R::id, "id"), json::field(&R::group_id, "groupId"),
                         json::field(&R::group_name, "groupName"), json::field(&R::title, "title"),
                         json::field(&R::preview, "preview"), json::field(&R::updated_at, "updatedAt"),
                         json::field(&R::published_version, "publishedVersion"),
                         json::field(&R::has_draft, "hasDraft"), json::field(&R::managed_by, "managedBy"),
                         json::field(&R::managed_resource_id, "managedResourceId"), json::field(&R::locked, "locked"));
}

struct ProcessPickerItem {
  std::string process_id;
  std::optional<std::string> group_id;
  std::optional<std::string> group_name;
  std::string title;
  std::string preview;
  // Not optional, so whoever builds a picker entry needs a version to put here; a process without
  // one does not fit this record.
  std::string latest_version;
  std::string updated_at;
};

inline auto json_record(json::Of<ProcessPickerItem>) {
  using R = ProcessPickerItem;
  return json::record<R>("ProcessPickerItem", json::field(&R::process_id, "processId"),
                         json::field(&R::group_id, "groupId"), json::field(&R::group_name, "groupName"),
                         json::field(&R::title, "title"), json::field(&R::preview, "preview"),
                         json::field(&R::latest_version, "latestVersion"), json::field(&R::updated_at, "updatedAt"));
}

struct ProcessVersionRecord {
  std::string process_id;
  std::string version;
  std::string title;
  std::string preview;
  std::string published_at;
  // Held by value, so later edits to the draft's board do not reach this copy.
  ProcessBoardSnapshot snapshot;
};

inline auto json_record(json::Of<ProcessVersionRecord>) {
  using R = ProcessVersionRecord;
  return json::record<R>("ProcessVersionRecord", json::field(&R::process_id, "processId"),
                         json::field(&R::version, "version"), json::field(&R::title, "title"),
                         json::field(&R::preview, "preview"), json::field(&R::published_at, "publishedAt"),
                         json::field(&R::snapshot, "snapshot"));
}

struct ProcessDraftRecord {
  std::string id;
  // The number a caller sends back as ProcessEditRequest::base_revision. If it is left at its
  // initial 0, the next batch names the wrong starting point.
  std::uint64_t revision = 0;
  std::optional<std::string> group_id;
  std::string title;
  std::string preview;
  std::string updated_at;
  std::optional<std::string> current_published_version;
  ProcessBoardSnapshot snapshot;
  std::optional<std::string> managed_by;
  std::optional<std::string> managed_resource_id;
  bool locked = false;
};

inline auto json_record(json::Of<ProcessDraftRecord>) {
  using R = ProcessDraftRecord;
  // The whole board is written with the draft, so the size of this answer grows with the number of
  // nodes and edges. ProcessSummaryRecord is the lighter choice for lists.
  return json::record<R>("ProcessDraftRecord", json::field(&R::id, "id"), json::field(&R::revision, "revision"),
                         json::field(&R::group_id, "groupId"), json::field(&R::title, "title"),
                         json::field(&R::preview, "preview"), json::field(&R::updated_at, "updatedAt"),
                         json::field(&R::current_published_version, "currentPublishedVersion"),
                         json::field(&R::snapshot, "snapshot"), json::field(&R::managed_by, "managedBy"),
                         json::field(&R::managed_resource_id, "managedResourceId"), json::field(&R::locked, "locked"));
}

// Does not list its processes; they point to the group through their own group_id.
struct ProcessGroupRecord {
  std::string id;
  std::string name;
  std::string created_at;
  std::string updated_at;
};

inline auto json_record(json::Of<ProcessGroupRecord>) {
  using R = ProcessGroupRecord;
  return json::record<R>("ProcessGroupRecord", json::field(&R::id, "id"), json::field(&R::name, "name"),
                         json::field(&R::created_at, "createdAt"), json::field(&R::updated_at, "updatedAt"));
}

struct ProcessRunSummaryRecord {
  // Written as "runId", while ProcessRunRecord calls the same kind of value "id", so a reader of
  // both answers must use the right key for each.
  std::string run_id;
  std::string workspace_thread_id;  // empty when the run has no thread
  std::string process_id;
  std::string process_title;
  std::string process_version;
  std::string status;
  std::string summary;
  std::string started_at;
  std::string updated_at;
  // Unset for a run with no recorded end; the key is written all the same.
  std::optional<std::string> finished_at;
};

inline auto json_record(json::Of<ProcessRunSummaryRecord>) {
  using R = ProcessRunSummaryRecord;
  return json::record<R>(
      "ProcessRunSummaryRecord", json::field(&R::run_id, "runId"),
      json::field(&R::workspace_thread_id, "workspaceThreadId"), json::field(&R::process_id, "processId"),
      json::field(&R::process_title, "processTitle"), json::field(&R::process_version, "processVersion"),
      json::field(&R::status, "status"), json::field(&R::summary, "summary"), json::field(&R::started_at, "startedAt"),
      json::field(&R::updated_at, "updatedAt"), json::field(&R::finished_at, "finishedAt"));
}

struct ProcessRunRecord {
  std::string id;
  std::string workspace_thread_id;  // empty when the run has no thread
  std::string process_id;
  std::string process_title;
  std::string process_version;
  // Stands beside process_version, the version of the run, so the two can be compared. Empty when
  // no latest version is known, which must not be taken as "up to date".
  std::optional<std::string> latest_known_version;
  std::string status;
  std::string summary;
  std::optional<std::string> next_node_id;
  std::string started_at;
  std::string updated_at;
  std::optional<std::string> finished_at;

  // Compares all members, updated_at included, so two readings of one run differ once its update
  // time changes.
  friend bool operator==(const ProcessRunRecord&, const ProcessRunRecord&) = default;
};

inline auto json_record(json::Of<ProcessRunRecord>) {
  using R = ProcessRunRecord;
  return json::record<R>(
      "ProcessRunRecord", json::field(&R::id, "id"), json::field(&R::workspace_thread_id, "workspaceThreadId"),
      json::field(&R::process_id, "processId"), json::field(&R::process_title, "processTitle"),
      json::field(&R::process_version, "processVersion"),
      json::field(&R::latest_known_version, "latestKnownVersion"), json::field(&R::status, "status"),
      json::field(&R::summary, "summary"), json::field(&R::next_node_id, "nextNodeId"),
      json::field(&R::started_at, "startedAt"), json::field(&R::updated_at, "updatedAt"),
      json::field(&R::finished_at, "finishedAt"));
}

// The runs of one process within one thread, most recently started first.
struct ProcessThreadRunGroup {
  std::string process_id;
  std::string process_title;
  // This and the start time are copied from the first run met and not revised when later runs
  // join. Given runs of one process started at 10:00 and 09:00 in that order, the group keeps
  // 10:00 and holds both; given 09:00 first, it would keep 09:00 as the latest. The caller's
  // sorting is what makes these two members true.
  std::string latest_run_id;
  std::string latest_started_at;
  // Includes the run that started the group, so a group made by group_thread_runs has at least one
  // entry and its first is the one named by latest_run_id.
  std::vector<ProcessRunRecord> runs;
};

inline auto json_record(json::Of<ProcessThreadRunGroup>) {
  using R = ProcessThreadRunGroup;
  // Each run is written in full, so process id and title appear both on the group and in its runs.
  return json::record<R>("ProcessThreadRunGroup", json::field(&R::process_id, "processId"),
                         json::field(&R::process_title, "processTitle"), json::field(&R::latest_run_id, "latestRunId"),
                         json::field(&R::latest_started_at, "latestStartedAt"), json::field(&R::runs, "runs"));
}

// Groups runs read by lower-cased title, then newest start first: each
// process's first run met starts its group.
std::vector<ProcessThreadRunGroup> group_thread_runs(std::vector<ProcessRunRecord> runs);

struct ProcessNodeApprovalRecord {
  std::string id;
  std::string run_id;
  std::string node_id;
  std::string node_label;
  std::int64_t attempt = 0;
  std::string capability_kind;
  std::string capability_id;
  std::string capability_name;
  std::string effect;
  std::string summary;
  std::vector<std::string> warnings;
  std::string created_at;
  std::string updated_at;
  std::optional<ApprovalDetailsRecord> approval_details;  // none when the payload does not read
  // The payload's own text is carried beside the parsed details, so an approval whose details are
  // unset still shows what was asked.
  std::string approval_payload_json;
  // Unset is different from empty text: the first means there is no input to show.
  std::optional<std::string> input_json;

  friend bool operator==(const ProcessNodeApprovalRecord&, const ProcessNodeApprovalRecord&) = default;
};

inline auto json_record(json::Of<ProcessNodeApprovalRecord>) {
  using R = ProcessNodeApprovalRecord;
  // "approvalDetails" is written even when unset, so readers should test its value and not whether
  // the key is there, and fall back to "approvalPayloadJson".
  return json::record<R>(
      "ProcessNodeApprovalRecord", json::field(&R::id, "id"), json::field(&R::run_id, "runId"),
      json::field(&R::node_id, "nodeId"), json::field(&R::node_label, "nodeLabel"),
      json::field(&R::attempt, "attempt"), json::field(&R::capability_kind, "capabilityKind"),
      json::field(&R::capability_id, "capabilityId"), json::field(&R::capability_name, "capabilityName"),
      json::field(&R::effect, "effect"), json::field(&R::summary, "summary"), json::field(&R::warnings, "warnings"),
      json::field(&R::created_at, "createdAt"), json::field(&R::updated_at, "updatedAt"),
      json::field(&R::approval_details, "approvalDetails"),
      json::field(&R::approval_payload_json, "approvalPayloadJson"), json::field(&R::input_json, "inputJson"));
}

}  // namespace morvane::records
