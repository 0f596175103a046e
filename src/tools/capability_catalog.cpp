#include "tools/capability_catalog.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tools/file_tools.hpp"
#include "tools/model_tool_definition.hpp"
#include "tools/pdf_tools.hpp"
#include "tools/system_tools.hpp"

namespace morvane::tools {

namespace {

constexpr std::string_view search_hint = " Use internal.capabilities_search to discover matching capabilities.";

ToolList take(const ToolListSource& source) { return source ? source() : ToolList{}; }

std::expected<ToolList, std::string> take(const FallibleToolListSource& source) {
  return source ? source() : ToolList{};
}

ToolList filtered(ToolList tools, const CapabilityFilters& filters) {
  std::erase_if(tools, [&](const ToolDescriptor& d) { return !internal_tool_admitted(filters.mcp_filter, d.id); });
  return tools;
}

void append(ToolList& target, const ToolList& source) { target.insert(target.end(), source.begin(), source.end()); }

bool has_prefix(const ToolList& tools, std::string_view prefix) {
  return std::ranges::any_of(tools, [&](const ToolDescriptor& d) { return d.id.starts_with(prefix); });
}

// "_meta" {"anthropic/alwaysLoad": bool} wins over a top-level member.
bool always_load_of(const std::optional<std::string>& annotations) {
  if (!annotations) return false;
  const nlohmann::json value = nlohmann::json::parse(*annotations, nullptr, false);
  if (!value.is_object()) return false;
  constexpr const char* key = "anthropic/alwaysLoad";
  if (const auto meta = value.find("_meta"); meta != value.end() && meta->is_object()) {
    if (const auto flag = meta->find(key); flag != meta->end() && flag->is_boolean()) return flag->get<bool>();
  }
  if (const auto flag = value.find(key); flag != value.end() && flag->is_boolean()) return flag->get<bool>();
  return false;
}

}  // namespace

const std::vector<ToolDescriptor>& CapabilityCatalog::tools_for(records::RunMode mode) const {
  switch (mode) {
    case records::RunMode::Plan:
      return plan_tools;
    case records::RunMode::ProcessNode:
      return process_node_tools;
    case records::RunMode::Chat:
      break;
  }
  return chat_tools;
}

CapabilityCatalog& SharedCapabilityCatalog::edit() {
  if (!own_ || catalog_.use_count() > 1) {
    auto copy = std::make_shared<CapabilityCatalog>(catalog_ ? *catalog_ : CapabilityCatalog{});
    own_ = copy.get();
    catalog_ = std::move(copy);
  }
  return *own_;
}

ToolDescriptor mcp_tool_descriptor(const McpServerRecord& server, const McpToolRecord& tool) {
  ToolDescriptor d;
  d.kind = ToolKind::Mcp;
  d.id = fmt::format("mcp:{}:{}", server.id, tool.name);
  d.name = tool.name;
  if (tool.description) {
    d.description = *tool.description;
  } else if (tool.title) {
    d.description = *tool.title;
  } else {
    d.description = fmt::format("Call MCP tool '{}'", tool.name);
  }
  d.effect = tool.effect;
  // An unreadable stored schema becomes {}, which normalization refuses.
  d.input_schema = nlohmann::json::parse(tool.input_schema_json, nullptr, false);
  if (d.input_schema.is_discarded()) d.input_schema = nlohmann::json::object();
  d.always_load = always_load_of(tool.annotations_json);
  d.concurrency_safe = tool.effect == "read_only";
  d.exclusive = !d.concurrency_safe;
  d.mcp = McpToolTarget{server, server.id, server.name, tool.name, tool.server_instructions};
  return d;
}

std::expected<CapabilityCatalog, std::string> build_capability_catalog(const CatalogInputs& in) {
  const auto& f = in.filters;
  const auto& b = in.builtins;
  const bool mcp_selection = non_empty_whitelist(f.mcp_filter);
  const bool a2a_selection = non_empty_whitelist(f.a2a_filter);
  const bool full = full_selection(f);
  const auto settings = in.document_tools.value_or(settings::default_document_tool_settings());

  const ToolList archives = settings.archives_enabled ? filtered(take(b.archives), f) : ToolList{};
  const auto available = [&](std::string_view app) {
    return b.office_application_available && b.office_application_available(app);
  };
  const bool word_available = settings.detailed_word_enabled && available("word");
  const bool excel_available = settings.detailed_excel_enabled && available("excel");

  ToolList basic_readers;
  if (settings.basic_word_enabled) append(basic_readers, take(b.document_basic));
  if (settings.basic_spreadsheet_enabled) append(basic_readers, take(b.spreadsheet_basic));
  if (settings.basic_presentation_enabled) append(basic_readers, take(b.presentation_basic));
  basic_readers = filtered(std::move(basic_readers), f);
  const ToolList spreadsheet_create =
      settings.basic_spreadsheet_enabled ? filtered(take(b.spreadsheet_create), f) : ToolList{};
  ToolList detailed;
  if (word_available) append(detailed, take(b.word));
  if (excel_available) append(detailed, take(b.excel));
  detailed = filtered(std::move(detailed), f);

  CapabilityCatalog catalog;
  ToolList external;

  if (in.lists.mcp_list) {
    auto servers = in.lists.mcp_list();
    if (!servers) return std::unexpected(std::move(servers.error()));
    for (const auto& server : *servers) {
      if (!server.enabled || !filter_admits(f.mcp_filter, {server.id, server.name})) continue;
      if (!in.mcp) continue;
      auto tools = in.mcp->server_tools(server);
      if (!tools) continue;
      if (!mcp_selection) {
        catalog.deferred_groups.push_back(fmt::format(
            "MCP {}: {} available tool(s). Use internal.capabilities_search to discover matching capabilities "
            "when needed.",
            server.name, tools->size()));
      }
      for (const auto& tool : *tools) external.push_back(mcp_tool_descriptor(server, tool));
    }
  }

  if (in.lists.a2a_list) {
    auto agents = in.lists.a2a_list();
    if (!agents) return std::unexpected(std::move(agents.error()));
    for (const auto& agent : *agents) {
      if (!agent.enabled || !filter_admits(f.a2a_filter, {agent.id, agent.name})) continue;
      if (!in.a2a) continue;
      auto cards = in.a2a->agent_cards({agent});
      if (!cards || cards->empty()) continue;
      const auto& card = cards->front();
      if (!a2a_selection) {
        catalog.deferred_groups.push_back(
            fmt::format("A2A {}: {}. Use internal.capabilities_search to discover matching agents when needed.",
                        agent.name, card.description.value_or("peer agent delegation capability")));
      }
      external.push_back(a2a_capabilities(agent, card));
    }
  }

  auto google = take(b.google);
  if (!google) return std::unexpected(std::move(google.error()));
  auto web = take(b.web);
  if (!web) return std::unexpected(std::move(web.error()));
  auto browser = take(b.browser);
  if (!browser) return std::unexpected(std::move(browser.error()));
  const ToolList google_tools = filtered(std::move(*google), f);
  const ToolList web_tools = filtered(std::move(*web), f);
  const ToolList browser_tools = filtered(std::move(*browser), f);
  const ToolList delegation = filtered(take(b.delegation), f);

  if (!mcp_selection) {
    const auto admits = [&](std::string_view id) { return internal_tool_admitted(f.mcp_filter, id); };
    const auto group = [&](bool condition, std::string_view text, bool hint) {
      if (condition) catalog.deferred_groups.push_back(fmt::format("{}{}", text, hint ? search_hint : ""));
    };
    group(!delegation.empty(),
          "Delegation: durable local and remote worker task planning, dispatch, coordination, artifacts, and "
          "reservations.",
          true);
    group(has_prefix(google_tools, "internal.gmail."), "Internal Gmail: connected mail capabilities.", true);
    group(has_prefix(google_tools, "internal.google_drive."),
          "Internal Google Drive, Docs, and Sheets: connected workspace capabilities.", true);
    group(!web_tools.empty(), "Internal Web: opt-in public web fetch and provider-backed search.", true);
    group(!browser_tools.empty(),
          "Internal Browser: isolated headless Chromium page control with refs for reading, clicking, and typing.",
          true);
    group(admits("internal.files.read_file"),
          "Internal files: allowed local and managed workspace file listing, filename search, and bounded UTF-8 "
          "file reading.",
          true);
    group(admits("internal.pdf.read_pages"),
          "Internal PDF: local PDF read, search, preview, merge, and transform capabilities.", true);
    group(!basic_readers.empty() || !spreadsheet_create.empty(),
          "Internal Office tools: bounded DOC/DOCX, spreadsheet, and PPT/PPTX inspection plus native XLSX creation "
          "without Microsoft Office.",
          false);
    group(!detailed.empty(),
          "Detailed Microsoft Word and Excel: isolated COM automation, modern-format output, validation, and "
          "rendering.",
          false);
    group(admits("internal.images.read"), "Internal images: approved local image reading for visual analysis.", true);
    group(admits("internal.workspace.apply_patch"),
          "Internal workspace: atomic Codex-envelope file patches plus app-managed and approved local folder "
          "operations. Use relative paths for current-thread files.",
          true);
    group(admits("internal.processes.search"),
          "Internal processes: search, inspect, create, update, publish, and run saved process boards.", true);
    group(admits("internal.triggers.search"),
          "Internal triggers: search, create, update, bind, and test-run process triggers.", true);
    group(!archives.empty(), "Archives: create, list, and extract ZIP, TAR, and TAR.GZ in approved local folders.",
          false);
  }

  const ToolList files = filtered(b.files ? b.files() : define_file_tools(), f);
  const ToolList workspace = filtered(take(b.workspace), f);
  const ToolList pdf = filtered(take(b.pdf), f);
  const ToolList images = filtered(take(b.images), f);
  const ToolList processes = filtered(take(b.processes), f);
  const ToolList triggers = filtered(take(b.triggers), f);
  const ToolDescriptor update_task = update_task_tool_definition();
  const ToolList system = full ? ToolList{} : define_capabilities_search_tool();

  auto& plan = catalog.plan_tools;
  append(plan, system);
  append(plan, archives);
  plan.push_back(update_task);
  for (const ToolList* list : std::initializer_list<const ToolList*>{
           &files, &workspace, &pdf, &images, &basic_readers, &detailed, &browser_tools, &google_tools, &web_tools,
           &delegation}) {
    append(plan, *list);
  }
  // Plan mode plans; of the external tools it sees the read-only ones and the agents.
  append_plan_mode_capabilities(plan, external);

  auto& chat = catalog.chat_tools;
  append(chat, external);
  chat.push_back(update_task);
  for (const ToolList* list : std::initializer_list<const ToolList*>{&archives, &google_tools, &web_tools, &files, &workspace, &pdf, &images,
                               &basic_readers, &spreadsheet_create, &detailed, &browser_tools, &processes, &triggers,
                               &delegation}) {
    append(chat, *list);
  }
  catalog.process_node_tools = chat;
  append(chat, system);
  if (full) {
    catalog.process_node_tools.push_back(define_invoke_tool());
  } else {
    append(catalog.process_node_tools, system);
  }
  return catalog;
}

}  // namespace morvane::tools
