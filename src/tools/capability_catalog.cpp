/*
 * Builds the tool lists a run offers in plan, process-node and chat mode, plus short notes on
 * groups of capabilities that can be searched for. The work has two steps: read_catalog_parts asks
 * the sources and keeps their raw answers in CatalogParts, then assemble_catalog filters those
 * answers and lays out the lists without asking a source again. CatalogMemo relies on that split,
 * comparing fresh parts with the stored ones and assembling anew only when they differ. Finished
 * catalogs are shared between holders, so SharedCapabilityCatalog::edit copies one before it is
 * changed.
 */
#include "tools/capability_catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <tuple>

#include "tools/file_tools.hpp"
#include "tools/model_tool_definition.hpp"
#include "tools/pdf_tools.hpp"
#include "tools/system_tools.hpp"
#include "utils/json/strict_equal.hpp"

namespace morvane::tools {

namespace {

// Starts with a space because it is appended directly to a group text that ends in a full stop.
constexpr std::string_view search_hint = " Use internal.capabilities_search to discover matching capabilities.";

ToolList take(const ToolListSource& source) { return source ? source() : ToolList{}; }

// An unset source counts as success with no tools, so only a source that was really asked can fail
// the build.
std::expected<ToolList, std::string> take(const FallibleToolListSource& source) {
  return source ? source() : ToolList{};
}

// Works on its own copy: callers pass a dereferenced family list, which may be shared with the
// memo or live in a fixed source and must keep its unfiltered content. Built-in ids are checked
// against the MCP filter.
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
  // Parsing with exceptions off turns malformed text into a discarded value, which the object
  // check below answers with false.
  const nlohmann::json value = nlohmann::json::parse(*annotations, nullptr, false);
  if (!value.is_object()) return false;
  constexpr const char* key = "anthropic/alwaysLoad";
  // A flag that is not a boolean is passed over, not read as false. With false under "_meta" and
  // true at the top level the answer is false; with the text "yes" under "_meta" the top-level
  // true counts.
  if (const auto meta = value.find("_meta"); meta != value.end() && meta->is_object()) {
    if (const auto flag = meta->find(key); flag != meta->end() && flag->is_boolean()) return flag->get<bool>();
  }
  if (const auto flag = value.find(key); flag != value.end() && flag->is_boolean()) return flag->get<bool>();
  return false;
}

}  // namespace

const std::vector<ToolDescriptor>& CapabilityCatalog::tools_for(records::RunMode mode) const {
  // Chat leaves the switch for the final return, which also serves a value outside the named
  // modes.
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
  // Copy on write: own_ stays null until this object has made its own copy, so a catalog received
  // from CatalogMemo, created const, is never written to. A later edit copies again if someone
  // else has come to share catalog_, which means a reference from an earlier call may then point
  // at the older copy.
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
  // The server id keeps equally named tools of two servers apart: tool "read" on servers "a" and
  // "b" gives "mcp:a:read" and "mcp:b:read".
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
  // Only the exact effect "read_only" marks a tool as safe to run concurrently; any other text
  // makes it exclusive.
  d.concurrency_safe = tool.effect == "read_only";
  d.exclusive = !d.concurrency_safe;
  d.mcp = McpToolTarget{server, server.id, server.name, tool.name, tool.server_instructions};
  return d;
}

using ToolFamily = std::shared_ptr<const ToolList>;

namespace {

// The list of a family that was not asked.
const ToolFamily& no_family() {
  // One shared empty list instead of a null pointer: families can be dereferenced without a check,
  // and two that were not asked compare equal by address.
  static const ToolFamily none = std::make_shared<const ToolList>();
  return none;
}

}  // namespace

// Everything a catalog is made of, as the sources gave it: the run's filters
// and settings, each family's definitions before the filters, and the MCP
// servers and agents that contribute, with their tools and cards.
struct CatalogParts {
  // Both the record and the listed tools take part in the comparison, so a server that gains,
  // loses or changes a tool leads to a new catalog.
  struct Server {
    McpServerRecord server;
    std::vector<McpToolRecord> tools;
    friend bool operator==(const Server&, const Server&) = default;
  };
  struct Agent {
    A2aAgentRecord agent;
    A2aAgentCardSummary card;
    friend bool operator==(const Agent&, const Agent&) = default;
  };
  // A family's list as its source gave it; empty where it was not asked.
  using Family = ToolFamily;
  // Kept beside the lists because assembly depends on the filters, and a change of either must
  // make the stored catalog stop matching.
  CapabilityFilters filters;
  settings::DocumentToolSettingsRecord settings;
  Family archives = no_family(), document_basic = no_family(), spreadsheet_basic = no_family(),
         presentation_basic = no_family(), spreadsheet_create = no_family(), word = no_family(), excel = no_family();
  std::vector<Server> servers;
  std::vector<Agent> agents;
  Family google = no_family(), web = no_family(), browser = no_family(), delegation = no_family(),
         files = no_family(), workspace = no_family(), pdf = no_family(), images = no_family(),
         processes = no_family(), triggers = no_family();

  // Every family, so that a comparison of two catalogs' parts misses none.
  auto families() const {
    // Holds pointers into this object, so the array must not outlive it. A new family has to be
    // added here too; otherwise a change in it would go unnoticed and CatalogMemo would keep
    // handing out the old catalog.
    return std::array{&archives,  &document_basic, &spreadsheet_basic, &presentation_basic,
                      &spreadsheet_create, &word,  &excel,             &google,
                      &web,       &browser,        &delegation,        &files,
                      &workspace, &pdf,            &images,            &processes,
                      &triggers};
  }
};

namespace {

// Schemas compare as their texts would: 1 and 1.0 differ.
bool same_tool(const ToolDescriptor& a, const ToolDescriptor& b) {
  // The tie compares the target's fields by reference, without copying them. Wrapping it in an
  // optional makes a missing target equal only to another missing one.
  const auto mcp = [](const ToolDescriptor& d) {
    return d.mcp ? std::optional(std::tie(d.mcp->server, d.mcp->server_id, d.mcp->server_name, d.mcp->tool_name,
                                          d.mcp->server_instructions))
                 : std::nullopt;
  };
  const auto a2a = [](const ToolDescriptor& d) {
    return d.a2a ? std::optional(std::tie(d.a2a->agent, d.a2a->agent_id, d.a2a->skills)) : std::nullopt;
  };
  // The schema comparison comes last, so a difference in a plain field ends the check before any
  // JSON is walked.
  return a.kind == b.kind && a.id == b.id && a.name == b.name && a.description == b.description &&
         a.effect == b.effect && a.always_load == b.always_load && a.concurrency_safe == b.concurrency_safe &&
         a.exclusive == b.exclusive && mcp(a) == mcp(b) && a2a(a) == a2a(b) &&
         json::json_equal_strict(a.input_schema, b.input_schema);
}

// A fixed list is the same one wherever it is taken.
bool same_family(const CatalogParts::Family& a, const CatalogParts::Family& b) {
  // Equal addresses settle fixed and unasked families at once. Lists built afresh on each read are
  // compared tool by tool, and a changed order counts as a difference.
  return a == b || std::ranges::equal(*a, *b, same_tool);
}

// A fixed source's list is held where it lives, not copied.
CatalogParts::Family take_family(const ToolListSource& source) {
  if (!source) return no_family();
  // The shared pointer is made from an empty owner: it points at the list but neither counts
  // references nor frees it. The fixed list must therefore outlive all parts that hold it,
  // including those stored in CatalogMemo.
  if (const auto* fixed = source.target<FixedToolList>())
    return CatalogParts::Family(std::shared_ptr<void>(), &fixed->list());
  // Any other source is called on each read and its result gets a new address, so only its content
  // can show that nothing changed.
  return std::make_shared<const ToolList>(source());
}

bool same_parts(const CatalogParts& a, const CatalogParts& b) {
  // Servers and agents are compared in list order, so the same servers in another order also count
  // as a change, as their tools would be laid out differently.
  if (a.filters != b.filters || a.settings != b.settings || a.servers != b.servers || a.agents != b.agents)
    return false;
  const auto left = a.families();
  const auto right = b.families();
  for (std::size_t i = 0; i < left.size(); ++i)
    if (!same_family(*left[i], *right[i])) return false;
  return true;
}

// The sources asked in the order, and under the conditions, a build has
// always asked them; the first failing list ends the read.
std::expected<CatalogParts, std::string> read_catalog_parts(const CatalogInputs& in) {
  const auto& f = in.filters;
  const auto& b = in.builtins;
  CatalogParts parts;
  parts.filters = f;
  // The defaults are filled in before storing, so absent settings and settings equal to the
  // defaults give the same parts.
  parts.settings = in.document_tools.value_or(settings::default_document_tool_settings());
  const auto& settings = parts.settings;

  if (settings.archives_enabled) parts.archives = take_family(b.archives);
  // With no availability check bound, the answer is no. The check is asked only for an application
  // whose detailed setting is on, because the setting is tested first.
  const auto available = [&](std::string_view app) {
    return b.office_application_available && b.office_application_available(app);
  };
  const bool word_available = settings.detailed_word_enabled && available("word");
  const bool excel_available = settings.detailed_excel_enabled && available("excel");

  if (settings.basic_word_enabled) parts.document_basic = take_family(b.document_basic);
  if (settings.basic_spreadsheet_enabled) parts.spreadsheet_basic = take_family(b.spreadsheet_basic);
  if (settings.basic_presentation_enabled) parts.presentation_basic = take_family(b.presentation_basic);
  // Creation hangs on the same setting as reading but is kept as a family of its own, since plan
  // mode gets the readers without it.
  if (settings.basic_spreadsheet_enabled) parts.spreadsheet_create = take_family(b.spreadsheet_create);
  if (word_available) parts.word = take_family(b.word);
  if (excel_available) parts.excel = take_family(b.excel);

  if (in.lists.mcp_list) {
    auto servers = in.lists.mcp_list();
    // Failing to list the servers ends the whole read, whereas a single server whose tools cannot
    // be fetched is only left out below.
    if (!servers) return std::unexpected(std::move(servers.error()));
    for (const auto& server : *servers) {
      if (!server.enabled || !filter_admits(f.mcp_filter, {server.id, server.name})) continue;
      if (!in.mcp) continue;
      auto tools = in.mcp->server_tools(server);
      // Skipping the server keeps the rest of the catalog usable. Once its tools can be listed
      // again the parts differ from the stored ones, and the memo assembles a catalog that
      // includes it.
      if (!tools) continue;
      parts.servers.push_back({server, std::move(*tools)});
    }
  }

  if (in.lists.a2a_list) {
    auto agents = in.lists.a2a_list();
    if (!agents) return std::unexpected(std::move(agents.error()));
    for (const auto& agent : *agents) {
      if (!agent.enabled || !filter_admits(f.a2a_filter, {agent.id, agent.name})) continue;
      if (!in.a2a) continue;
      auto cards = in.a2a->agent_cards({agent});
      // Agents are asked one at a time, so a failed or empty answer drops just this agent and the
      // front card belongs to it.
      if (!cards || cards->empty()) continue;
      parts.agents.push_back({agent, std::move(cards->front())});
    }
  }

  // These three sources can fail, and unlike a single MCP server or agent a failure here ends the
  // read. The pairs hold pointers so that each result lands in its member of parts.
  for (auto [list, source] : {std::pair{&parts.google, &b.google}, std::pair{&parts.web, &b.web},
                              std::pair{&parts.browser, &b.browser}}) {
    auto tools = take(*source);
    if (!tools) return std::unexpected(std::move(tools.error()));
    *list = std::make_shared<const ToolList>(std::move(*tools));
  }
  parts.delegation = take_family(b.delegation);
  // Files are the exception among the families: an unset source falls back to the built-in
  // definitions instead of an empty list.
  parts.files = b.files ? take_family(b.files) : std::make_shared<const ToolList>(define_file_tools());
  parts.workspace = take_family(b.workspace);
  parts.pdf = take_family(b.pdf);
  parts.images = take_family(b.images);
  parts.processes = take_family(b.processes);
  parts.triggers = take_family(b.triggers);
  return parts;
}

CapabilityCatalog assemble_catalog(const CatalogParts& parts) {
  const auto& f = parts.filters;
  // A non-empty whitelist already names what the run may use, so the matching search notes are
  // left out of deferred_groups.
  const bool mcp_selection = non_empty_whitelist(f.mcp_filter);
  const bool a2a_selection = non_empty_whitelist(f.a2a_filter);
  const bool full = full_selection(f);

  const ToolList archives = filtered(*parts.archives, f);
  ToolList basic_readers;
  for (const auto* family : {&parts.document_basic, &parts.spreadsheet_basic, &parts.presentation_basic})
    append(basic_readers, **family);
  basic_readers = filtered(std::move(basic_readers), f);
  const ToolList spreadsheet_create = filtered(*parts.spreadsheet_create, f);
  ToolList detailed = *parts.word;
  append(detailed, *parts.excel);
  detailed = filtered(std::move(detailed), f);

  CapabilityCatalog catalog;
  ToolList external;
  for (const auto& [server, tools] : parts.servers) {
    // The count is the number of tools the server listed: a server named "Docs" with three tools
    // gives "MCP Docs: 3 available tool(s)."
    if (!mcp_selection) {
      catalog.deferred_groups.push_back(fmt::format(
          "MCP {}: {} available tool(s). Use internal.capabilities_search to discover matching capabilities "
          "when needed.",
          server.name, tools.size()));
    }
    // External tools do not pass through filtered; their server was admitted or refused as a whole
    // while the parts were read.
    for (const auto& tool : tools) external.push_back(mcp_tool_descriptor(server, tool));
  }
  for (const auto& [agent, card] : parts.agents) {
    if (!a2a_selection) {
      catalog.deferred_groups.push_back(
          fmt::format("A2A {}: {}. Use internal.capabilities_search to discover matching agents when needed.",
                      agent.name, card.description.value_or("peer agent delegation capability")));
    }
    external.push_back(a2a_capabilities(agent, card));
  }

  const ToolList google_tools = filtered(*parts.google, f);
  const ToolList web_tools = filtered(*parts.web, f);
  const ToolList browser_tools = filtered(*parts.browser, f);
  const ToolList delegation = filtered(*parts.delegation, f);

  if (!mcp_selection) {
    // Groups that use this are decided by one id standing for the family, while the others look at
    // whether their filtered list has tools.
    const auto admits = [&](std::string_view id) { return internal_tool_admitted(f.mcp_filter, id); };
    const auto group = [&](bool condition, std::string_view text, bool hint) {
      if (condition) catalog.deferred_groups.push_back(fmt::format("{}{}", text, hint ? search_hint : ""));
    };
    group(!delegation.empty(),
          "Delegation: durable local and remote worker task planning, dispatch, coordination, artifacts, and "
          "reservations.",
          true);
    // Gmail and Drive tools arrive in one Google list, so the id prefix decides which of the two
    // notes is added.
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

  const ToolList files = filtered(*parts.files, f);
  const ToolList workspace = filtered(*parts.workspace, f);
  const ToolList pdf = filtered(*parts.pdf, f);
  const ToolList images = filtered(*parts.images, f);
  const ToolList processes = filtered(*parts.processes, f);
  const ToolList triggers = filtered(*parts.triggers, f);
  const ToolDescriptor update_task = update_task_tool_definition();
  // In a full selection this list is empty, so the appends of it below add nothing and no mode
  // gets the search tool.
  const ToolList system = full ? ToolList{} : define_capabilities_search_tool();

  // Plan mode leaves out spreadsheet creation, processes and triggers, which only the chat and
  // process-node lists receive.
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
  // Copied before the search tool joins the chat list. The process-node list then ends with either
  // the invoke tool, in a full selection, or the search tool, and never has the latter twice.
  catalog.process_node_tools = chat;
  append(chat, system);
  if (full) {
    catalog.process_node_tools.push_back(define_invoke_tool());
  } else {
    append(catalog.process_node_tools, system);
  }
  return catalog;
}

}  // namespace

std::expected<CapabilityCatalog, std::string> build_capability_catalog(const CatalogInputs& in) {
  auto parts = read_catalog_parts(in);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return assemble_catalog(*parts);
}

std::expected<SharedCapabilityCatalog, std::string> CatalogMemo::current(const CatalogInputs& in) {
  // The sources are asked on every call, since only their answers can show a change; a match saves
  // the assembly, not the read. This runs outside the lock so that a slow server does not hold up
  // other callers.
  auto read = read_catalog_parts(in);
  if (!read) return std::unexpected(std::move(read.error()));
  auto parts = std::make_shared<const CatalogParts>(std::move(*read));
  {
    const std::lock_guard lock(mutex_);
    if (parts_ && same_parts(*parts_, *parts)) return SharedCapabilityCatalog(catalog_);
  }
  // Assembled without the lock, so two callers may both do the work. Each still gets the catalog
  // of its own parts, and the last one to store wins.
  auto catalog = std::make_shared<const CapabilityCatalog>(assemble_catalog(*parts));
  const std::lock_guard lock(mutex_);
  // Parts and catalog are replaced under one lock, so a reader never matches new parts against an
  // old catalog.
  parts_ = std::move(parts);
  catalog_ = catalog;
  return SharedCapabilityCatalog(std::move(catalog));
}

}  // namespace morvane::tools
