#include "db/wal_write_merge.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstring>

namespace morvane::db {

namespace {

// SQLite writes a frame as its 24-byte header and then its page, after the
// log's 32-byte header when the log starts again. Only that pattern is held,
// and only where it extends the log; any other write goes down at once,
// after what is held.
constexpr int kFrameHeader = 24;
constexpr int kLogHeader = 32;
// Held bytes are sent at this size even inside a commit, and no write below
// is larger: SQLite's own layer takes at most 128 KiB less one byte per call.
constexpr int kHeldMax = 64 * 1024;

struct Layer {
  sqlite3_vfs vfs;
  sqlite3_vfs* below;
};

struct alignas(std::max_align_t) MergeFile {
  sqlite3_file base;
  sqlite3_file* below;  // the lower layer's file, stored right after this one
  sqlite3_int64 held_offset;
  int held_size;
  int held_capacity;
  unsigned char* held;
  bool header_last;  // the last held write is a frame's header
  bool commit_last;  // and that frame ends a commit
  // Where this file's writes since the log last started end. A frame header
  // written before it is a checksum rewritten after the commit's last frame
  // (a transaction that wrote some pages twice); held, it would stay out of
  // the file after the commit returned.
  sqlite3_int64 frontier;
};

MergeFile* merged(sqlite3_file* file) { return reinterpret_cast<MergeFile*>(file); }
sqlite3_file* lower(sqlite3_file* file) { return merged(file)->below; }
const sqlite3_io_methods& lower_methods(sqlite3_file* file) { return *lower(file)->pMethods; }
sqlite3_vfs* lower_vfs(sqlite3_vfs* vfs) { return static_cast<Layer*>(vfs->pAppData)->below; }

int send_held(MergeFile* f) {
  f->header_last = false;
  f->commit_last = false;
  if (f->held_size == 0) return SQLITE_OK;
  const int size = f->held_size;
  f->held_size = 0;
  for (int sent = 0; sent < size;) {
    const int piece = size - sent < kHeldMax ? size - sent : kHeldMax;
    if (int rc = f->below->pMethods->xWrite(f->below, f->held + sent, piece, f->held_offset + sent); rc != SQLITE_OK)
      return rc;
    sent += piece;
  }
  return SQLITE_OK;
}

int send_held(sqlite3_file* file) { return send_held(merged(file)); }

bool make_room(MergeFile* f, int total) {
  if (total <= f->held_capacity) return true;
  int capacity = f->held_capacity == 0 ? kHeldMax : f->held_capacity;
  while (capacity < total) capacity *= 2;
  void* grown = sqlite3_realloc(f->held, capacity);
  if (grown == nullptr) return false;
  f->held = static_cast<unsigned char*>(grown);
  f->held_capacity = capacity;
  return true;
}

// The frame header's second word is the database's size in pages after a
// commit, and zero in every other frame.
bool ends_commit(const void* header) {
  const auto* bytes = static_cast<const unsigned char*>(header);
  return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

int write_below(MergeFile* f, const void* data, int amount, sqlite3_int64 offset) {
  if (int rc = send_held(f); rc != SQLITE_OK) return rc;
  return f->below->pMethods->xWrite(f->below, data, amount, offset);
}

// A commit's frames are held and sent as one write when the page of its
// last frame arrives. SQLite publishes a commit to readers only after that
// write returned, so readers never look at held bytes, and a failed send
// fails the commit.
int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  MergeFile* f = merged(file);
  const bool log_start = amount == kLogHeader && offset == 0;
  if (log_start) {
    if (int rc = send_held(f); rc != SQLITE_OK) return rc;
    f->frontier = 0;
  }
  const bool follows = f->held_size > 0 && offset == f->held_offset + f->held_size;
  const bool page = follows && f->header_last;
  const bool header =
      amount == kFrameHeader && !f->header_last && (f->held_size == 0 ? offset >= f->frontier : follows);
  const bool commit = page && f->commit_last;
  if (offset + amount > f->frontier) f->frontier = offset + amount;
  if ((!page && !header && !log_start) || !make_room(f, f->held_size + amount))
    return write_below(f, data, amount, offset);
  if (f->held_size == 0) f->held_offset = offset;
  std::memcpy(f->held + f->held_size, data, static_cast<std::size_t>(amount));
  f->held_size += amount;
  f->header_last = header;
  f->commit_last = header && ends_commit(data);
  if (commit || (page && f->held_size >= kHeldMax)) return send_held(f);
  return SQLITE_OK;
}

int file_close(sqlite3_file* file) {
  MergeFile* f = merged(file);
  const int sent = send_held(f);
  const int closed = f->below->pMethods ? f->below->pMethods->xClose(f->below) : SQLITE_OK;
  sqlite3_free(f->held);
  f->held = nullptr;
  f->held_capacity = 0;
  return sent != SQLITE_OK ? sent : closed;
}

// Every call but a write first sends what is held, so the lower layer sees
// the file as SQLite wrote it.
template <bool Log>
int ready(sqlite3_file* file) {
  return Log ? send_held(file) : SQLITE_OK;
}

template <bool Log>
const sqlite3_io_methods* methods() {
  static const sqlite3_io_methods table = {
      3,
      file_close,
      [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
        if (int rc = ready<Log>(f); rc != SQLITE_OK) return rc;
        return lower_methods(f).xRead(lower(f), data, amount, offset);
      },
      Log ? &log_write
          : +[](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
              return lower_methods(f).xWrite(lower(f), data, amount, offset);
            },
      [](sqlite3_file* f, sqlite3_int64 size) {
        if (int rc = ready<Log>(f); rc != SQLITE_OK) return rc;
        if (Log && merged(f)->frontier > size) merged(f)->frontier = size;
        return lower_methods(f).xTruncate(lower(f), size);
      },
      [](sqlite3_file* f, int flags) {
        if (int rc = ready<Log>(f); rc != SQLITE_OK) return rc;
        return lower_methods(f).xSync(lower(f), flags);
      },
      [](sqlite3_file* f, sqlite3_int64* size) {
        if (int rc = ready<Log>(f); rc != SQLITE_OK) return rc;
        return lower_methods(f).xFileSize(lower(f), size);
      },
      [](sqlite3_file* f, int level) {
        if (int rc = ready<Log>(f); rc != SQLITE_OK) return rc;
        return lower_methods(f).xLock(lower(f), level);
      },
      [](sqlite3_file* f, int level) {
        if (int rc = ready<Log>(f); rc != SQLITE_OK) return rc;
        return lower_methods(f).xUnlock(lower(f), level);
      },
      [](sqlite3_file* f, int* out) { return lower_methods(f).xCheckReservedLock(lower(f), out); },
      [](sqlite3_file* f, int op, void* arg) {
        if (int rc = ready<Log>(f); rc != SQLITE_OK) return rc;
        return lower_methods(f).xFileControl(lower(f), op, arg);
      },
      [](sqlite3_file* f) { return lower_methods(f).xSectorSize(lower(f)); },
      [](sqlite3_file* f) { return lower_methods(f).xDeviceCharacteristics(lower(f)); },
      [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        if (lower_methods(f).iVersion < 2) return SQLITE_IOERR_SHMMAP;
        if (int rc = ready<Log>(f); rc != SQLITE_OK) return rc;
        return lower_methods(f).xShmMap(lower(f), region, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) {
        if (lower_methods(f).iVersion < 2) return SQLITE_IOERR_SHMLOCK;
        if (int rc = ready<Log>(f); rc != SQLITE_OK) return rc;
        return lower_methods(f).xShmLock(lower(f), offset, n, flags);
      },
      [](sqlite3_file* f) {
        if (lower_methods(f).iVersion >= 2) lower_methods(f).xShmBarrier(lower(f));
      },
      [](sqlite3_file* f, int remove) {
        if (lower_methods(f).iVersion < 2) return SQLITE_OK;
        return lower_methods(f).xShmUnmap(lower(f), remove);
      },
      [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
        *out = nullptr;
        if (lower_methods(f).iVersion < 3) return SQLITE_OK;
        if (int rc = ready<Log>(f); rc != SQLITE_OK) return rc;
        return lower_methods(f).xFetch(lower(f), offset, amount, out);
      },
      [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
        if (lower_methods(f).iVersion < 3) return SQLITE_OK;
        return lower_methods(f).xUnfetch(lower(f), offset, page);
      },
  };
  return &table;
}

int open_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  MergeFile* f = merged(file);
  std::memset(f, 0, sizeof *f);
  f->below = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(MergeFile));
  sqlite3_vfs* below = lower_vfs(vfs);
  const int rc = below->xOpen(below, name, f->below, flags, out_flags);
  // SQLite closes a file whose methods are set even when its open failed.
  if (f->below->pMethods == nullptr) {
    file->pMethods = nullptr;
    return rc;
  }
  file->pMethods = (flags & SQLITE_OPEN_WAL) != 0 ? methods<true>() : methods<false>();
  return rc;
}

}  // namespace

int register_wal_write_merge(const char* name, sqlite3_vfs* below, bool make_default) {
  if (below == nullptr) below = sqlite3_vfs_find(nullptr);
  if (below == nullptr) return SQLITE_ERROR;
  // Registered once per name and kept for the life of the process, as SQLite
  // holds on to it.
  auto* layer = new Layer{*below, below};
  sqlite3_vfs& vfs = layer->vfs;
  vfs.pNext = nullptr;
  vfs.zName = name;
  vfs.pAppData = layer;
  vfs.szOsFile = static_cast<int>(sizeof(MergeFile)) + below->szOsFile;
  vfs.xOpen = open_file;
  vfs.xDelete = [](sqlite3_vfs* v, const char* path, int sync) { return lower_vfs(v)->xDelete(lower_vfs(v), path, sync); };
  vfs.xAccess = [](sqlite3_vfs* v, const char* path, int flags, int* out) {
    return lower_vfs(v)->xAccess(lower_vfs(v), path, flags, out);
  };
  vfs.xFullPathname = [](sqlite3_vfs* v, const char* path, int size, char* out) {
    return lower_vfs(v)->xFullPathname(lower_vfs(v), path, size, out);
  };
  if (below->xDlOpen) vfs.xDlOpen = [](sqlite3_vfs* v, const char* path) { return lower_vfs(v)->xDlOpen(lower_vfs(v), path); };
  if (below->xDlError)
    vfs.xDlError = [](sqlite3_vfs* v, int size, char* out) { lower_vfs(v)->xDlError(lower_vfs(v), size, out); };
  if (below->xDlSym)
    vfs.xDlSym = [](sqlite3_vfs* v, void* handle, const char* symbol) {
      return lower_vfs(v)->xDlSym(lower_vfs(v), handle, symbol);
    };
  if (below->xDlClose) vfs.xDlClose = [](sqlite3_vfs* v, void* handle) { lower_vfs(v)->xDlClose(lower_vfs(v), handle); };
  vfs.xRandomness = [](sqlite3_vfs* v, int size, char* out) { return lower_vfs(v)->xRandomness(lower_vfs(v), size, out); };
  vfs.xSleep = [](sqlite3_vfs* v, int micros) { return lower_vfs(v)->xSleep(lower_vfs(v), micros); };
  vfs.xCurrentTime = [](sqlite3_vfs* v, double* out) { return lower_vfs(v)->xCurrentTime(lower_vfs(v), out); };
  vfs.xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
    return lower_vfs(v)->xGetLastError ? lower_vfs(v)->xGetLastError(lower_vfs(v), size, out) : 0;
  };
  if (below->iVersion >= 2 && below->xCurrentTimeInt64)
    vfs.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
      return lower_vfs(v)->xCurrentTimeInt64(lower_vfs(v), out);
    };
  if (below->iVersion >= 3) {
    vfs.xSetSystemCall = [](sqlite3_vfs* v, const char* call, sqlite3_syscall_ptr to) {
      return lower_vfs(v)->xSetSystemCall(lower_vfs(v), call, to);
    };
    vfs.xGetSystemCall = [](sqlite3_vfs* v, const char* call) { return lower_vfs(v)->xGetSystemCall(lower_vfs(v), call); };
    vfs.xNextSystemCall = [](sqlite3_vfs* v, const char* call) {
      return lower_vfs(v)->xNextSystemCall(lower_vfs(v), call);
    };
  }
  const int rc = sqlite3_vfs_register(&vfs, make_default ? 1 : 0);
  if (rc != SQLITE_OK) delete layer;
  return rc;
}

}  // namespace morvane::db
