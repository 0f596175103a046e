#pragma once

// The tool connections: the stored connections of the built-in tool
// families, the Google sign-in with its tokens, and the web and browser
// settings. Callers use these headers only.

#include "connections/browser_tool_gate.hpp"        // browser_tool_definition_gate
#include "connections/connected_tool_executor.hpp"  // run_internal_tool, web_tools_enabled
#include "connections/google_access.hpp"            // google_access_token, disconnecting
#include "connections/google_connection_flow.hpp"   // begin, poll and cancel a Google sign-in
#include "connections/google_oauth_client.hpp"      // Google's OAuth endpoints, scope profiles
#include "connections/google_tool_catalog.hpp"      // google_tool_definitions
#include "connections/internal_tool_connection.hpp" // the connection rows
#include "connections/internal_tool_service.hpp"    // InternalToolService
#include "connections/oauth_loopback.hpp"           // the redirect listener
#include "connections/oauth_sessions.hpp"           // the pending sign-ins
#include "connections/oauth_token_secrets.hpp"      // tokens in the secret store
#include "connections/web_connection_settings.hpp"  // web and browser settings, web tool gates
