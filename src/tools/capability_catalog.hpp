#pragma once

// Every tool one run may see, in three ordered lists (one per run mode), and
// the texts of the capability groups the model reaches only by search. Built
// anew from the current configuration by every call; a built catalog is
// shared, read-only, by whoever holds it.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/run_modes.hpp"
#include "settings/document_tool_settings.hpp"
#include "tools/capability_filters.hpp"
#include "tools/tool_descriptor.hpp"
#include "tools/tool_runtimes.hpp"

namespace morvane::tools {

struct CapabilityCatalog {
  std::vector<ToolDescriptor> chat_tools;
  std::vector<ToolDescriptor> plan_tools;
  std::vector<ToolDescriptor> process_node_tools;
  std::vector<std::string> deferred_groups;

  const std::vector<ToolDescriptor>& tools_for(records::RunMode mode) const;
};

// A built catalog held by reference: copies share it, so a run's iterations
// and the calls inside them never copy its descriptors. `edit` gives a copy
// of one's own first when the catalog is shared.
class SharedCapabilityCatalog {
 public:
  SharedCapabilityCatalog() = default;
  SharedCapabilityCatalog(CapabilityCatalog catalog) { edit() = std::move(catalog); }
  SharedCapabilityCatalog(std::shared_ptr<const CapabilityCatalog> catalog) : catalog_(std::move(catalog)) {}

  explicit operator bool() const { return catalog_ != nullptr; }
  // The catalog itself; while another holds it, an edit copies it first.
  const std::shared_ptr<const CapabilityCatalog>& shared() const { return catalog_; }
  const CapabilityCatalog& operator*() const { return *catalog_; }
  const CapabilityCatalog* operator->() const { return catalog_.get(); }
  CapabilityCatalog& edit();

 private:
  std::shared_ptr<const CapabilityCatalog> catalog_;
  CapabilityCatalog* own_ = nullptr;  // set when this handle made the catalog
};

using ToolList = std::vector<ToolDescriptor>;
using ToolListSource = std::function<ToolList()>;

// A definition source whose list never changes, made on first use: a
// catalog takes it without a copy and knows it unchanged by its address.
struct FixedToolList {
  const ToolList& (*list)();
  ToolList operator()() const { return list(); }
};
template <ToolList (*Define)()>
FixedToolList fixed_tool_list() {
  return FixedToolList{[]() -> const ToolList& {
    static const ToolList tools = Define();
    return tools;
  }};
}

using FallibleToolListSource = std::function<std::expected<ToolList, std::string>()>;

// The definition sources of the built-in families, each owned by its area.
// A source left empty contributes no tools; files and PDF default to the
// definitions of this area. `builtin_tool_sources` fills every family this
// area defines.
struct BuiltinToolSources {
  ToolListSource archives;
  ToolListSource document_basic;
  ToolListSource spreadsheet_basic;
  ToolListSource spreadsheet_create;
  ToolListSource presentation_basic;
  ToolListSource word;
  ToolListSource excel;
  // Asked only while the matching detailed switch is on.
  std::function<bool(std::string_view application)> office_application_available;
  FallibleToolListSource google;
  FallibleToolListSource web;
  FallibleToolListSource browser;
  ToolListSource delegation;
  ToolListSource files;
  ToolListSource workspace;
  ToolListSource pdf;
  ToolListSource images;
  ToolListSource processes;
  ToolListSource triggers;
};

// The stored servers and agents in stored order, or the storage error.
struct ConnectionLists {
  std::function<std::expected<std::vector<McpServerRecord>, std::string>()> mcp_list;
  std::function<std::expected<std::vector<A2aAgentRecord>, std::string>()> a2a_list;
};

struct CatalogInputs {
  ConnectionLists lists;
  McpRuntimeHandle mcp;
  A2aRuntimeHandle a2a;
  BuiltinToolSources builtins;
  CapabilityFilters filters;
  std::optional<settings::DocumentToolSettingsRecord> document_tools;  // none: the defaults
};

// Fails with the text of a failing list or connection-dependent source.
std::expected<CapabilityCatalog, std::string> build_capability_catalog(const CatalogInputs& inputs);

struct CatalogParts;

// The catalog of the last build, given again while what it is made of stays
// the same: every call asks all the sources, as a build does, and builds anew
// only when one of them (or the filters or settings) gives something else.
// Runs that start after a change take the new catalog; one already started
// keeps its own. Shared between threads.
class CatalogMemo {
 public:
  std::expected<SharedCapabilityCatalog, std::string> current(const CatalogInputs& inputs);

 private:
  std::mutex mutex_;
  std::shared_ptr<const CatalogParts> parts_;
  std::shared_ptr<const CapabilityCatalog> catalog_;
};

// The descriptor of one discovered MCP tool of a server.
ToolDescriptor mcp_tool_descriptor(const McpServerRecord& server, const McpToolRecord& tool);

}  // namespace morvane::tools
