/*
 * Answers a request for one process with its draft's metadata, its latest published version, and a
 * board snapshot with the policies of its nodes. Once the arguments decode, the draft and the
 * version list are loaded whether or not a version is requested; a requested version then replaces
 * only the board that is shown. A failing load ends the call with its error, so there is no
 * partial answer. Snapshot and policies are built from the same board and so agree with each
 * other.
 */
#include "orchestrator/turn/json_values.hpp"
#include "process/process_library.hpp"
#include "process/process_tools.hpp"
#include "records/process/process_inputs.hpp"
#include "utils/json/codec.hpp"

namespace morvane::process {

namespace {

// Fixed help text sent with each answer, describing the shape a create or update call takes. It is
// tied to no type, so a change to the records' JSON fields must be repeated here by hand.
nlohmann::json schema_guide() {
  return {
      {"snapshot", "ProcessBoardSnapshot has nodes[] and edges[]. Create/update requires a complete snapshot."},
      {"terminalNodes",
       "Use node type 'terminal' for start/end style terminals; terminal nodes do not carry processSettings."},
      {"processNodes",
       "Process nodes require processSettings with description, modelEndpointId, inputs[], outputs[], mcpConfig, "
       "a2aConfig, skillConfig, autoAllowWriteIds, and autoAllowDestructiveIds."},
      {"fields",
       "Outputs are generic fields with name, dataType, isArray, required, description, and children[] for object "
       "fields."},
      {"edges", "Edges connect node ids with from/to and fromAnchor/toAnchor; optional label is used for branches."},
      {"mcpConfig",
       "processSettings.mcpConfig is { mode: 'whitelist' | 'blacklist', items: string[] }. Items can include MCP "
       "ids/names and internal ids such as internal:files, internal:workspace, internal:processes, internal:triggers."},
      {"a2aConfig", "processSettings.a2aConfig is { mode: 'whitelist' | 'blacklist', items: string[] } for agent ids/names."},
      {"skillConfig",
       "processSettings.skillConfig is { mode: 'whitelist' | 'blacklist', items: string[] } for skill ids/names. Use "
       "skill:<id> as the canonical whitelist item."},
      {"autoAllowIds",
       "autoAllowWriteIds and autoAllowDestructiveIds accept capability ids, service ids, or aliases that should not "
       "ask for approval."}};
}

nlohmann::json node_policies(const records::ProcessBoardSnapshot& board) {
  // Started as an array so that a board without process settings yields [] rather than null.
  nlohmann::json policies = nlohmann::json::array();
  for (const auto& node : board.nodes) {
    if (!node.process_settings) continue;
    const auto& settings = *node.process_settings;
    policies.push_back({{"nodeId", node.id},
                        {"label", node.label},
                        {"mcpConfig", morvane::json::to_json_value(settings.mcp_config)},
                        {"a2aConfig", morvane::json::to_json_value(settings.a2a_config)},
                        {"skillConfig", morvane::json::to_json_value(settings.skill_config)},
                        {"autoAllowWriteIds", settings.auto_allow_write_ids},
                        {"autoAllowDestructiveIds", settings.auto_allow_destructive_ids}});
  }
  return policies;
}

}  // namespace

std::expected<nlohmann::json, std::string> get_process_details_tool(const db::DbHandle& db,
                                                                    const nlohmann::json& arguments) {
  auto args = morvane::json::from_json_value<records::ProcessIdArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  auto draft = load_process_draft(db, args->process_id);
  if (!draft) return std::unexpected(std::move(draft.error()));
  auto versions = list_process_versions_op(db, args->process_id);
  if (!versions) return std::unexpected(std::move(versions.error()));
  // Stays JSON null when the version list is empty, so the key is present in either case.
  nlohmann::json latest = nullptr;
  if (!versions->empty()) {
    // Relies on the list being ordered newest first; another order would report the wrong version
    // as latest.
    const auto& newest = versions->front();
    latest = {{"version", newest.version},
              {"title", newest.title},
              {"preview", newest.preview},
              {"publishedAt", newest.published_at}};
  }
  nlohmann::json source = {{"kind", "draft"}};
  const records::ProcessBoardSnapshot* shown = &draft->snapshot;
  // Declared outside the if block because `shown` may point into it and is still read when the
  // answer is built.
  std::optional<records::ProcessVersionRecord> version;
  if (args->version) {
    auto loaded = load_process_version(db, args->process_id, *args->version);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    version = std::move(*loaded);
    source = {{"kind", "published"}, {"version", version->version}, {"publishedAt", version->published_at}};
    shown = &version->snapshot;
  }
  // Title, preview, group and update time come from the draft even when a version is shown. For
  // example, with versions 1 to 3 and version 1 requested, source and snapshot describe version 1
  // while latestPublished describes version 3.
  return nlohmann::json{{"processId", draft->id},
                        {"title", draft->title},
                        {"preview", draft->preview},
                        {"groupId", orchestrator::turn::json_or_null(draft->group_id)},
                        {"updatedAt", draft->updated_at},
                        {"currentPublishedVersion", orchestrator::turn::json_or_null(draft->current_published_version)},
                        {"latestPublished", std::move(latest)},
                        {"source", std::move(source)},
                        {"snapshot", morvane::json::to_json_value(*shown)},
                        {"nodePolicies", node_policies(*shown)},
                        {"schemaGuide", schema_guide()}};
}

}  // namespace morvane::process
