/*
 * Builds tool descriptors, derives their display names and path targets, writes them as JSON and
 * finds the one that a called name means. The display name ties these together: serialization
 * writes it and alias matching compares against it. The kind decides which optional target is
 * read, and a descriptor whose target is absent is still handled, with the bare name and empty
 * values.
 */
#include "tools/tool_descriptor.hpp"

#include <fmt/format.h>

#include <array>

#include "tools/model_tool_name.hpp"

namespace morvane::tools {

namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view tool_kind_text(ToolKind kind) {
  switch (kind) {
    case ToolKind::Mcp:
      return "mcp";
    case ToolKind::A2a:
      return "a2a";
    case ToolKind::Internal:
      return "internal";
    case ToolKind::System:
      return "system";
  }
  // Reached just for a value outside the enum. The switch has no default label, so a compiler can
  // warn when a new kind is not handled.
  return "internal";
}

// always_load, mcp and a2a keep their defaults, so a descriptor of kind Mcp or A2a made here has
// no target until the caller sets one.
ToolDescriptor builtin_tool(ToolKind kind, std::string id, std::string name, std::string description,
                            std::string effect, nlohmann::json input_schema, bool concurrency_safe, bool exclusive) {
  ToolDescriptor d;
  d.kind = kind;
  d.id = std::move(id);
  d.name = std::move(name);
  d.description = std::move(description);
  d.effect = std::move(effect);
  d.input_schema = std::move(input_schema);
  d.concurrency_safe = concurrency_safe;
  d.exclusive = exclusive;
  return d;
}

std::string tool_display_name(const ToolDescriptor& d) {
  // Server "files" with tool "read" gives "files.read".
  if (d.kind == ToolKind::Mcp && d.mcp) return fmt::format("{}.{}", d.mcp->server_name, d.mcp->tool_name);
  return d.name;
}

// The target follows from the id alone, so a renamed id or a new family must be matched here too;
// without a match the serialized "access" is null.
std::optional<ToolPathTarget> tool_path_target_kind(const ToolDescriptor& d) {
  const std::string_view id = d.id;
  if (id == "internal.files.read_file") return ToolPathTarget{"file", true};
  if (id == "internal.files.list_folder") return ToolPathTarget{"folder", true};
  if (id.starts_with("internal.pdf.")) return ToolPathTarget{"file", true};
  // The closing dot is part of each prefix: "internal.spreadsheet." does not cover
  // "internal.spreadsheet_basic." ids, which is why both are listed.
  static constexpr std::array<std::string_view, 6> office = {
      "internal.document_basic.", "internal.spreadsheet_basic.", "internal.spreadsheet.",
      "internal.presentation_basic.", "internal.word.", "internal.excel."};
  for (const auto prefix : office) {
    // A create tool may be called without a path: "internal.spreadsheet.create" gives {"file",
    // false}, while another id under that prefix gives {"file", true}.
    if (id.starts_with(prefix)) return ToolPathTarget{"file", !id.ends_with(".create")};
  }
  if (id.starts_with("internal.images.")) return ToolPathTarget{"file", true};
  if (id.starts_with("internal.workspace.") || id.starts_with("internal.archives.")) {
    return ToolPathTarget{"file_or_folder", true};
  }
  return std::nullopt;
}

nlohmann::json serialize_tool_descriptor(const ToolDescriptor& d) {
  // nlohmann::json keeps object keys sorted, so the order of the assignments below does not affect
  // the output.
  nlohmann::json out = nlohmann::json::object();
  out["id"] = d.id;
  out["type"] = tool_kind_text(d.kind);
  out["name"] = tool_display_name(d);
  out["description"] = d.description;
  out["effect"] = d.effect;
  const auto target = tool_path_target_kind(d);
  out["access"] =
      target ? nlohmann::json{{"kind", target->kind}, {"required", target->required}} : nlohmann::json(nullptr);
  out["concurrencySafe"] = d.concurrency_safe;
  out["exclusive"] = d.exclusive;
  // The keys depend on the kind alone. A missing target gives an empty id and null or an empty
  // list, so a reader finds the same keys either way.
  switch (d.kind) {
    case ToolKind::Mcp:
      out["serverId"] = d.mcp ? d.mcp->server_id : std::string();
      out["serverInstructions"] = d.mcp ? optional_text(d.mcp->server_instructions) : nlohmann::json(nullptr);
      out["inputSchema"] = d.input_schema;
      out["alwaysLoad"] = d.always_load;
      break;
    case ToolKind::A2a:
      out["agentId"] = d.a2a ? d.a2a->agent_id : std::string();
      out["skills"] = d.a2a ? nlohmann::json(d.a2a->skills) : nlohmann::json::array();
      out["alwaysLoad"] = d.always_load;
      break;
    case ToolKind::Internal:
    case ToolKind::System:
      out["inputSchema"] = d.input_schema;
      break;
  }
  return out;
}

bool match_mcp_tool_name(const ToolDescriptor& d, std::string_view name) {
  const std::string display = tool_display_name(d);
  if (name == display || name == model_tool_name(d)) return true;
  if (d.kind == ToolKind::Mcp) {
    // Two servers may offer a tool of the same bare name, so this alias can match several
    // descriptors; resolve_visible_tool reports that case.
    if (d.mcp && name == d.mcp->tool_name) return true;
    return name.starts_with("mcp:") && name.substr(4) == display;
  }
  return name == d.name;
}

// Ids get a full pass of their own, so an alias of an earlier descriptor cannot hide the exact id
// of a later one. The alias pass goes on after a hit to detect a second. The result refers into
// the vector, which must outlive it and stay unchanged.
std::expected<std::reference_wrapper<const ToolDescriptor>, std::string> resolve_visible_tool(
    const std::vector<ToolDescriptor>& descriptors, std::string_view name) {
  for (const auto& d : descriptors) {
    if (d.id == name) return std::cref(d);
  }
  const ToolDescriptor* found = nullptr;
  for (const auto& d : descriptors) {
    if (!match_mcp_tool_name(d, name)) continue;
    if (found != nullptr) {
      return std::unexpected(
          fmt::format("Tool '{}' is ambiguous in this run. Use the canonical tool id instead.", name));
    }
    found = &d;
  }
  if (found == nullptr) return std::unexpected(fmt::format("Tool '{}' is not visible in this run.", name));
  return std::cref(*found);
}

ToolDescriptor a2a_capabilities(const A2aAgentRecord& agent, const A2aAgentCardSummary& card) {
  ToolDescriptor d;
  d.kind = ToolKind::A2a;
  d.id = fmt::format("a2a-agent:{}", agent.id);
  d.name = agent.name;
  // The card's text wins over the stored record's. A description that is present but empty still
  // counts as given.
  if (card.description) {
    d.description = *card.description;
  } else if (agent.description) {
    d.description = *agent.description;
  } else {
    d.description = fmt::format("Delegate work to '{}'", agent.name);
  }
  d.effect = "delegate";
  // Null replaces the default empty object; validate_tool_arguments skips agents before it would
  // read this.
  d.input_schema = nullptr;
  d.always_load = false;
  d.concurrency_safe = true;
  d.exclusive = false;
  d.a2a = A2aAgentTarget{agent, agent.id, card.skills};
  return d;
}

}  // namespace morvane::tools
