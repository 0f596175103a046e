/*
 * Collects what a model turn offers the run journal: the conversation messages the session does
 * not hold yet, each followed by its attachment snapshots, then one environment document. A new
 * session also gets saved planner memory and reattached context blocks in front, and the mode text
 * at the end. The active task is settled from the user events before the document is written,
 * because the document contains that task. A failed session read or an attachment that cannot be
 * rendered ends the gathering with an error.
 */
#include "orchestrator/turn/admission_events.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "journal/context_reads.hpp"
#include "journal/session_key.hpp"
#include "orchestrator/turn/message_attachments.hpp"
#include "records/active_task.hpp"
#include "records/planner_memory.hpp"
#include "tools/capability_filters.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/text_writer.hpp"
#include "utils/sha256.hpp"

namespace morvane::orchestrator::turn {
namespace {

model::Content user_text(std::string text) { return model::TextContent{model::ModelMessageRole::User, std::move(text), {}}; }

// An absent text becomes the bare JSON literal null, while a present one becomes a quoted JSON
// string, so empty and absent stay distinct.
std::string text_or_null_json(const std::optional<std::string>& text) {
  return text ? json::write_json_compact(*text) : "null";
}

// Gives null without a skill service, an object with the error when the listing fails, and
// otherwise an array. A failed listing is thus recorded in the document and does not stop the
// turn.
std::string skills_json(const OrchestratorRun& run) {
  if (!run.tool_services.skills) return "null";
  auto listed = run.tool_services.skills->list_skills();
  if (!listed) return json::write_json_compact(nlohmann::json{{"unavailable", listed.error()}});
  nlohmann::json skills = nlohmann::json::array();
  for (const auto& skill : *listed) {
    // A filter entry may name a skill either way: for the id "notes", both "notes" and
    // "skill:notes" are tried.
    if (!tools::filter_admits(run.run_config.skill_filter, {skill.id, "skill:" + skill.id})) continue;
    skills.push_back({{"enabled", skill.enabled},
                      {"id", skill.id},
                      {"revision", nullptr},
                      {"sha256", skill.content_digest.empty() ? nlohmann::json(nullptr) : nlohmann::json(skill.content_digest)}});
  }
  return json::write_json_compact(skills);
}

std::string content_text(const model::Content& content) {
  if (const auto* text = std::get_if<model::TextContent>(&content)) return text->content;
  return {};
}

}  // namespace

// The keys stand in the order of these appends, so a new key must be inserted at its sorted place.
// The text is hashed into the event's source id below, and a changed order would give the same
// state a new id.
std::expected<std::string, std::string> environment_document(const OrchestratorRun& run) {
  const auto& state = run.session_state;
  const auto& env = run.environment;
  std::string doc = "{\"activeTask\":";
  doc += state.active_task ? records::serialize_active_task(*state.active_task) : "null";
  doc += ",\"approval\":" + text_or_null_json(state.pending_approval_summary);
  doc += ",\"artifacts\":" + json::write_json_compact(run.persistent_artifacts_note);
  doc += ",\"capabilityAvailability\":" +
         (env.capability_availability ? json::write_json_compact(*env.capability_availability) : std::string("null"));
  doc += ",\"destructivePermissions\":" + json::write_json_compact(env.destructive_permissions);
  doc += ",\"permissions\":" + json::write_json_compact(env.permissions);
  doc += ",\"plan\":" + text_or_null_json(state.plan_markdown);
  doc += ",\"skills\":" + skills_json(run) + "}";
  return doc;
}

std::expected<std::vector<journal::AdmissionEvent>, std::string> gather_admission_events(
    OrchestratorRun& run, std::string_view mode_text, journal::TurnReads& reads) {
  if (!reads.session) return std::unexpected(reads.session.error());
  const bool session_exists = reads.session->has_value();
  const auto& messages = run.context_inputs ? run.context_inputs->messages : run.history;
  // A new session takes over the whole history. An existing one accepts only what the user wrote,
  // not messages of other roles or those carrying an agent name.
  const auto admitted = [&](const records::MessageRecord& message) {
    return !session_exists || (message.role == "user" && !message.agent_name);
  };
  // One read for every message, not one per message: a long conversation
  // would pay for each of its messages on every turn.
  if (!reads.known_sources) return std::unexpected(reads.known_sources.error());
  const std::unordered_set<std::string>& known = *reads.known_sources;
  std::vector<journal::AdmissionEvent> events;
  for (const auto& message : messages) {
    if (!admitted(message)) continue;
    const bool user = message.role == "user" && !message.agent_name;
    // Skipped before rendering, so the attachments of a message already journaled are not read and
    // hashed again.
    if (known.contains(message.id)) continue;
    auto rendered = render_message_attachments(run.workspace_access, message);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    if (!rendered->content) continue;
    events.push_back({message.id, user ? "user" : "legacy", std::move(*rendered->content)});
    for (auto& snapshot : rendered->snapshots) events.push_back(std::move(snapshot));
  }
  if (!session_exists && run.context_inputs) {
    const auto& blocks = run.context_inputs->reattached_context_blocks;
    // Both inserts go to the front, so the later one ends up first: [m1] becomes [snippets, m1],
    // then [memory, snippets, m1].
    if (!blocks.empty()) events.insert(events.begin(), {"legacy:snippets", "legacy", user_text(json::to_json_text(blocks))});
    if (const auto& memory = run.context_inputs->planner_memory)
      events.insert(events.begin(), {"legacy:memory", "legacy", user_text(records::serialize_planner_memory(*memory))});
  }
  if (!reads.task) return std::unexpected(reads.task.error());
  // The journal's task replaces the run's when there is one; otherwise the run keeps its own. The
  // task is moved out, so the caller's reads no longer hold it.
  if (*reads.task) run.session_state.active_task = std::move(*reads.task);
  auto& task = run.session_state.active_task;
  // With an objective already set, a user event only adds its id to the request sources, once.
  // Otherwise it starts a fresh task whose objective is the rendered message text.
  const auto consider = [&](const journal::AdmissionEvent& event) {
    if (event.kind != "user") return;
    if (task && task->objective) {
      if (std::ranges::find(task->request_sources, event.source_id) == task->request_sources.end())
        task->request_sources.push_back(event.source_id);
      return;
    }
    records::ActiveTask fresh;
    fresh.request_sources = {event.source_id};
    fresh.objective = content_text(event.content);
    task = std::move(fresh);
  };
  // A new session derives its task from the last user event alone, and has none without such an
  // event. In an existing session every new user event counts: with no task yet, u1 and u2 give
  // the objective of u1 and the sources [u1, u2].
  if (!session_exists) {
    task.reset();
    const auto last_user = std::ranges::find_if(events.rbegin(), events.rend(),
                                                [](const auto& event) { return event.kind == "user"; });
    if (last_user != events.rend()) consider(*last_user);
  } else {
    for (const auto& event : events) consider(event);
  }
  auto document = environment_document(run);
  if (!document) return std::unexpected(std::move(document.error()));
  // The id follows the content: an unchanged document gets the same source id on the next turn,
  // and any change in task, plan or permissions gives another.
  const std::string source = "environment:" + sha256_hex(*document);
  events.push_back({source, "environment", user_text(std::move(*document))});
  if (!session_exists && !mode_text.empty()) events.push_back({"initial:mode", "environment", user_text(std::string(mode_text))});
  return events;
}

}  // namespace morvane::orchestrator::turn
