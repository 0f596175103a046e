#pragma once

// The organization's enterprise service: connection, sync generations,
// publishing and usage reports. Calls mcp, a2a, skills and process; never
// called by them.

#include "enterprise/artifact_rows.hpp"      // installed artifact rows and local id lookups
#include "enterprise/connection_records.hpp"   // EnterpriseConnectionStatus, command inputs
#include "enterprise/connection_tokens.hpp"    // token keys, freshness, token failures
#include "enterprise/enterprise_service.hpp"   // EnterpriseService
#include "enterprise/enterprise_startup.hpp"   // recover_enterprise_at_startup
#include "enterprise/enterprise_texts.hpp"     // texts and op keys
#include "enterprise/generation_records.hpp" // EnterpriseGeneration, StagedArtifactRevision, texts
#include "enterprise/generation_store.hpp"   // EnterpriseGenerationStore and its operations
#include "enterprise/installation_identity.hpp"  // installation.json
#include "enterprise/managed_rows.hpp"       // managed local rows and file-access policies
#include "enterprise/service_client.hpp"       // the request envelope
#include "enterprise/skill_promotion.hpp"    // skill promotion, rollback and marker recovery
#include "enterprise/staging_folders.hpp"    // staging folder layout and payload promotion
#include "enterprise/staging_recovery.hpp"   // start-up recovery of generations and staging
#include "enterprise/publish_checksum.hpp"   // "morvane-json-v1" snapshot checksums
#include "enterprise/publish_mapping.hpp"    // process boards rewritten to enterprise ids
#include "enterprise/publish_records.hpp"    // the publish answers
#include "enterprise/publish_rows.hpp"       // local-files check, resource id lookups, publish marks
#include "enterprise/publish_skill_form.hpp" // the multipart form of a skill publish
#include "enterprise/usage_records.hpp"      // process run usage reports
#include "enterprise/usage_rows.hpp"         // report state and the pending listing
#include "enterprise/sync_artifacts.hpp"     // sync_artifacts, EnterpriseSyncResult
