#pragma once

// SQLite writes each frame of its write-ahead log as two writes, the frame's
// 24-byte header and then its page, one frame after the other. This layer
// over the system's file layer holds a commit's frames where they extend the
// log and sends them as one write when the page of its last frame arrives,
// inside SQLite's own write call: a commit's failure is still the commit's,
// and SQLite shows a commit to readers only after that call returned. Any
// other call on the log first sends what is held; writes that do not follow
// SQLite's pattern go down as they come.

struct sqlite3_vfs;

namespace morvane::db {

inline constexpr const char* kWalWriteMergeVfs = "morvane-unix";

// Registers the layer over `below` (the default file layer when null) under
// `name`, as the default when `make_default`. The layer lives as long as the
// process. SQLITE_OK, or SQLite's code when it cannot be registered.
int register_wal_write_merge(const char* name, sqlite3_vfs* below, bool make_default);

}  // namespace morvane::db
