#pragma once

// SQLite writes each frame of its write-ahead log as two writes: the frame's
// 24-byte header, then the page. This layer over the system's file layer
// holds a short write to a log until the next call on the same file and
// sends it with the write that follows when that one starts where it ends:
// one system call per frame instead of two. Nothing is held past that next
// call, and a commit makes its frames visible to readers only after the last
// page is written, so readers never look at a held header.

struct sqlite3_vfs;

namespace morvane::db {

inline constexpr const char* kWalWriteMergeVfs = "morvane-unix";

// Registers the layer over `below` (the default file layer when null) under
// `name`, as the default when `make_default`. The layer lives as long as the
// process. SQLITE_OK, or SQLite's code when it cannot be registered.
int register_wal_write_merge(const char* name, sqlite3_vfs* below, bool make_default);

}  // namespace morvane::db
