#pragma once

// The built-in web tools: the operations behind web fetch, web search and
// the Google Drive, Docs, Sheets and Gmail tools.
// They know no stored connection; the connections area decides whether a
// tool may run and hands the settings in. Callers use these headers only.

#include "web/browser_commands.hpp"      // run_browser_command, the browser tool's handler
#include "web/browser_page.hpp"          // page snapshot and reading, the result shape
#include "web/browser_request_guard.hpp" // every browser request checked and fetched by us
#include "web/browser_state.hpp"         // BrowserState, launch, navigation guard
#include "web/browser_texts.hpp"         // the browser tool's texts
#include "web/browser_tool_definition.hpp"  // the browser tool definition and its arguments
#include "web/fetch_target_guard.hpp"     // check_fetch_target, check_target_address
#include "web/html_to_text.hpp"           // html_to_text and its helpers
#include "web/http_response_helpers.hpp"  // error_for_http_status
#include "web/search_provider.hpp"        // SearchProvider, parse_search_provider
#include "web/web_fetch.hpp"              // fetch_web_page
#include "web/web_search.hpp"             // WebSearchRequest, web_search
#include "web/web_search_cache.hpp"       // the process-wide result cache
#include "web/web_tool_definitions.hpp"   // the two web tool definitions
#include "web/web_user_agent.hpp"         // the web tools' requests
#include "web/google/gmail_tools.hpp"            // the Gmail tools
#include "web/google/google_docs.hpp"            // the Google Docs tools and chunks
#include "web/google/google_docs_markdown.hpp"   // google_docs_to_markdown
#include "web/google/google_drive_requests.hpp"  // the plain Drive and Gmail reads
#include "web/google/google_request.hpp"         // the Google request convention
#include "web/google/google_sheets.hpp"          // the Google Sheets tools
