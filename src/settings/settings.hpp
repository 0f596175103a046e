#pragma once

// Settings and model endpoints: the four revisioned sections (models,
// file_access, tool_policy, document_tools), the model endpoint list with the
// active endpoint and the budgets, and the snapshot handed to the runtime
// with each endpoint's key from the secret store. Callers use these headers
// only; the rest of the area is in detail/.

#include "settings/document_tool_settings.hpp"   // document tool families and formats
#include "settings/file_access_settings_view.hpp" // the files and folders list of the page
#include "settings/settings_load.hpp"            // load_settings
#include "settings/settings_repository.hpp"      // the storage handles of the settings
#include "settings/settings_save.hpp"            // one section saved with its revision
#include "settings/settings_save_request.hpp"    // what the page sends
#include "settings/settings_section.hpp"         // SettingsSection
#include "settings/settings_section_io.hpp"      // section inputs and replies
#include "settings/settings_snapshot.hpp"        // SettingsSnapshot
#include "settings/tool_policy_settings.hpp"     // the tool policy section

// Model endpoints: records, config options and budgets, the active endpoint.
#include "settings/endpoint/model_endpoint_options.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "settings/endpoint/provider_endpoint.hpp"
#include "settings/endpoint/resolved_endpoint.hpp"
