#include "db/schema/chunk_a.hpp"

namespace morvane::db::schema {

// Grants stored before tiers existed keep the authority they had: the
// default tier is 'delete', and folders cover their whole tree again.
const std::string_view kChunkASql = R"sql(
ALTER TABLE file_access_grants ADD COLUMN tier TEXT NOT NULL DEFAULT 'delete'
    CHECK (tier IN ('read', 'write', 'delete'));

ALTER TABLE file_access_grants ADD COLUMN migrated_legacy INTEGER NOT NULL DEFAULT 0;

UPDATE file_access_grants
SET recursive = CASE WHEN kind = 'folder' THEN 1 ELSE 0 END,
    migrated_legacy = 1;

CREATE TABLE enterprise_file_access_policies (
    enterprise_id TEXT NOT NULL,
    resource_id TEXT NOT NULL,
    generation_id TEXT NOT NULL,
    revision TEXT NOT NULL,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('file', 'folder')),
    recursive INTEGER NOT NULL CHECK (recursive IN (0, 1)),
    tier TEXT NOT NULL CHECK (tier IN ('read', 'write', 'delete')),
    trusted_until INTEGER NOT NULL,
    CHECK (kind = 'folder' OR recursive = 0),
    PRIMARY KEY (enterprise_id, resource_id)
);

CREATE TABLE enterprise_file_access_state (
    enterprise_id TEXT PRIMARY KEY,
    generation_id TEXT NOT NULL,
    supported INTEGER NOT NULL CHECK (supported IN (0, 1)),
    updated_at TEXT NOT NULL
);
)sql";

}  // namespace morvane::db::schema
