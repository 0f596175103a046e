#pragma once

// The organization's enterprise service: connection, sync generations,
// publishing and usage reports. Calls mcp, a2a, skills and process; never
// called by them.

#include "enterprise/connection_records.hpp"   // EnterpriseConnectionStatus, command inputs
#include "enterprise/connection_tokens.hpp"    // token keys, freshness, token failures
#include "enterprise/enterprise_service.hpp"   // EnterpriseService
#include "enterprise/enterprise_startup.hpp"   // recover_enterprise_at_startup
#include "enterprise/enterprise_texts.hpp"     // texts and op keys
#include "enterprise/installation_identity.hpp"  // installation.json
#include "enterprise/service_client.hpp"       // the request envelope
