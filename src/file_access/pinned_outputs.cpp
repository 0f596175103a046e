/*
 * Creates, replaces, deletes and renames files and folders through the descriptors of their pinned
 * parents. An operation normalizes its path, finds the parent's pin, checks with
 * check_pinned_chain that the pinned folders above still stand under their names, and then makes
 * its system call with the parent's descriptor and the leaf name. New outputs are added to the
 * caller's PinnedPaths, which is how a later delete or rename finds them. Whole-file writes go to
 * a pending file in the target folder that takes its final name only after its content is synced.
 */
#include "file_access/pinned_outputs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "file_access/pinned_open.hpp"
#include "utils/descriptor_write.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::file_access {
namespace {


// The descriptor passes to the pin, so callers must not close it afterwards. The Delete tier marks
// the file as this operation's own output.
PathPin pin_from_open_file(int fd) {
  struct stat status {};
  ::fstat(fd, &status);
  return PathPin(fd, FileAccessTier::Delete, static_cast<unsigned long>(status.st_dev),
                 static_cast<unsigned long>(status.st_ino));
}

// Creates a new file exclusively inside the pinned parent.
std::expected<int, std::string> create_new_file(const PathPin& parent, const std::string& path) {
  // O_EXCL makes a taken name fail with EEXIST, even when it is a dangling link, so existing
  // content is never opened here. The umask still reduces 0666, for example to 0644 with 022.
  const int fd = ::openat(parent.fd(), leaf_name_of(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  return fd;
}

// The pinned parent a new output is created in, its chain still standing.
std::expected<const PathPin*, std::string> output_parent(const PinnedPaths& pins, const std::string& path) {
  // Null for "/" as well as for a parent that isn't pinned; both end in the same error.
  const PathPin* parent = pinned_parent(pins, path);
  if (parent == nullptr) return std::unexpected(std::string(kOutputParentUnpinned));
  auto chain = check_pinned_chain(pins, path);
  if (!chain) return std::unexpected(std::move(chain.error()));
  return parent;
}


// A file being written before it takes its name. `name` is empty for an
// unnamed one.
struct PendingFile {
  int fd = -1;
  std::string name;
};

// A hidden name no other writer in the folder picks.
std::string pending_name() {
  // The process id separates processes and the counter separates threads: process 41 gets
  // ".morvane-41-0.part", then ".morvane-41-1.part". A leftover with the same name is handled by
  // the retry in with_free_name.
  static std::atomic<unsigned> counter{0};
  return fmt::format(".morvane-{}-{}.part", ::getpid(), counter.fetch_add(1));
}

// Creates a pending name inside the folder by calling `make` with it until
// one is free.
template <typename Make>
std::expected<std::string, std::string> with_free_name(Make make) {
  // `make` must leave errno set when it returns false. Only EEXIST leads to another name; an error
  // such as a full disk would repeat, so it is returned at once.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name = pending_name();
    if (make(name)) return name;
    if (errno != EEXIST) return std::unexpected(system_error_text(errno));
  }
  return std::unexpected(system_error_text(EEXIST));
}

std::expected<PendingFile, std::string> create_pending_file(const PathPin& parent, mode_t mode) {
  // An unnamed file vanishes when its descriptor closes, so a process killed during the write
  // leaves nothing in the folder.
  const int fd = ::openat(parent.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0) return PendingFile{fd, {}};
  // File systems without unnamed files get a hidden named one.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(system_error_text(errno));
  PendingFile file;
  auto name = with_free_name([&](const std::string& candidate) {
    file.fd = ::openat(parent.fd(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    return file.fd >= 0;
  });
  if (!name) return std::unexpected(std::move(name.error()));
  // From here on the file is visible in the folder, and a non-empty name tells write_whole to
  // unlink it if a later step fails.
  file.name = std::move(*name);
  return file;
}

// Gives an unnamed file a name in the folder; fails when the name is taken.
bool link_pending(const PendingFile& file, int folder, const std::string& name) {
  // The /proc entry is a link to the open file, and AT_SYMLINK_FOLLOW makes linkat link the file
  // itself instead of that entry. This needs /proc to be mounted.
  const std::string self = fmt::format("/proc/self/fd/{}", file.fd);
  return ::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Moves the written file to its name: over the old file with `replace`,
// never over anything without.
std::expected<void, std::string> publish_pending(PendingFile& file, int folder, const std::string& leaf, bool replace) {
  if (file.name.empty()) {
    if (!replace) return link_pending(file, folder, leaf) ? std::expected<void, std::string>{}
                                                         : std::unexpected(system_error_text(errno));
    // linkat can't replace an existing name, so a replacement first gets a hidden name and is then
    // renamed over the old file in one step.
    auto named = with_free_name([&](const std::string& candidate) { return link_pending(file, folder, candidate); });
    if (!named) return std::unexpected(std::move(named.error()));
    // Stored before the rename, so that the hidden name is cleaned up if the rename fails.
    file.name = std::move(*named);
  }
  // RENAME_NOREPLACE has the kernel test for the destination and rename in one step, leaving no
  // gap in which another file could appear and be overwritten.
  if (::renameat2(folder, file.name.c_str(), folder, leaf.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) {
    return std::unexpected(system_error_text(errno));
  }
  // The hidden name is gone after the rename; an empty name tells write_whole that there is
  // nothing to unlink.
  file.name.clear();
  return {};
}

}  // namespace

const PathPin* pinned_parent(const PinnedPaths& pins, const std::string& path) {
  if (path == "/") return nullptr;
  return pins.find(parent_path_of(path));
}

// Compares what the name holds now with the pinned object. Device and inode are both needed, since
// inode numbers repeat across file systems, and a link is compared as itself, so one put in the
// folder's place doesn't match.
std::expected<void, std::string> check_pinned_identity(int parent_fd, const std::string& name, const PathPin& pin) {
  struct stat status {};
  if (::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(system_error_text(errno));
  if (static_cast<unsigned long>(status.st_dev) != pin.device() ||
      static_cast<unsigned long>(status.st_ino) != pin.inode()) {
    return std::unexpected(system_error_text(ESTALE));
  }
  return {};
}

// Checks the folders above `path`, not `path` itself, which may not exist yet. For "/a/b/c" it
// checks b inside a, then a inside "/".
std::expected<void, std::string> check_pinned_chain(const PinnedPaths& pins, const std::string& path) {
  // Each folder's pin is looked up once: as the parent of the one below it,
  // then as the folder checked in its own parent.
  std::string current = parent_path_of(path);
  const PathPin* pin = current == "/" ? nullptr : pins.find(current);
  while (current != "/") {
    std::string above = parent_path_of(current);
    const PathPin* parent = pins.find(above);
    // A level is compared only when both it and its parent are pinned; other levels are passed
    // over without an error.
    if (pin != nullptr && parent != nullptr) {
      auto same = check_pinned_identity(parent->fd(), leaf_name_of(current), *pin);
      if (!same) return same;
    }
    current = std::move(above);
    pin = parent;
  }
  return {};
}

// Makes sure `folder` and its ancestors exist as real folders and are pinned. Folders that already
// exist are accepted, and `mode` applies only to those created here. If a level fails, the ones
// above it stay created and pinned.
std::expected<void, std::string> create_pinned_folder(PinnedPaths& pins, std::string_view folder, mode_t mode) {
  auto normalized = normalize_policy_path(folder);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  std::vector<std::string> missing;
  // Collects upwards until a pinned ancestor is met. With "/w" pinned and "/w/a/b" asked for,
  // `missing` becomes "/w/a/b", "/w/a", and the loop below runs through it backwards to create
  // parents first.
  for (std::string path = *normalized; !pins.contains(path);) {
    missing.push_back(path);
    if (path == "/") break;
    path = parent_path_of(path);
  }
  if (!missing.empty()) {
    // The last entry is the topmost unpinned folder, so this covers the pinned folders above it
    // before anything is created.
    auto chain = check_pinned_chain(pins, missing.back());
    if (!chain) return chain;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string& path = *it;
    const PathPin* parent = pinned_parent(pins, path);
    // Null only for "/", which needs no creating: each pass pins its folder before the next one
    // looks it up as a parent.
    if (parent != nullptr) {
      struct stat status {};
      if (::fstatat(parent->fd(), leaf_name_of(path).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return std::unexpected(system_error_text(errno));
        if (::mkdirat(parent->fd(), leaf_name_of(path).c_str(), mode) != 0) return std::unexpected(system_error_text(errno));
      }
    }
    auto pin = pin_path_handle(path, FileAccessTier::Read, parent);
    if (!pin) {
      // A link in the chain is refused as a non-folder, like a file.
      if (pin.error() == fmt::format(fmt::runtime(kReparseOrHardlink), path)) {
        return std::unexpected(std::string(kParentNotDirectory));
      }
      return std::unexpected(std::move(pin.error()));
    }
    // The type is read from the pin's own descriptor, so a file that already held the name is
    // refused before it gets into the set.
    struct stat status {};
    if (::fstat(pin->fd(), &status) != 0) return std::unexpected(system_error_text(errno));
    if (!S_ISDIR(status.st_mode)) return std::unexpected(std::string(kParentNotDirectory));
    pins.insert(path, std::move(*pin));
  }
  return {};
}

std::expected<void, std::string> pin_new_output_folder(PinnedPaths& pins, std::string_view folder, mode_t mode) {
  auto path = normalize_policy_path(folder);
  if (!path) return std::unexpected(std::move(path.error()));
  auto parent = output_parent(pins, *path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  // Unlike in create_pinned_folder, a name that already exists is an error here, and missing
  // parents are not created.
  if (::mkdirat((*parent)->fd(), leaf_name_of(*path).c_str(), mode) != 0) return std::unexpected(system_error_text(errno));
  auto pin = pin_path_handle(*path, FileAccessTier::Delete, *parent);
  if (!pin) return std::unexpected(fmt::format(fmt::runtime(kOutputNotPinned), *path, pin.error()));
  pins.insert(*path, std::move(*pin));
  return {};
}

// Takes one of three ways: a pinned file with `overwrite` is replaced whole or rewritten in place,
// and anything else is created exclusively. Without `overwrite` an existing file therefore fails
// with EEXIST, pinned or not.
std::expected<void, std::string> write_new_file_pinned(PinnedPaths& pins, std::string_view path, std::string_view bytes,
                                                       bool create_parents, bool overwrite) {
  auto file = normalize_policy_path(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (create_parents) {
    if (*file == "/") return std::unexpected(std::string(kFileHasNoParent));
    auto parents = create_pinned_folder(pins, parent_path_of(*file));
    if (!parents) return parents;
  }
  auto parent = output_parent(pins, *file);
  if (!parent) return std::unexpected(std::move(parent.error()));

  if (const PathPin* old = pins.find(*file); old != nullptr && overwrite) {
    // Replaced whole where the folder lets us, so a kill mid-write leaves the
    // old content rather than a cut file. A file we do not own, or one in a
    // folder we may not write, is still rewritten in place.
    struct stat status {};
    if (::fstat(old->fd(), &status) != 0) return std::unexpected(system_error_text(errno));
    // A replacement is a new file owned by us, so someone else's file would change owner.
    // AT_EACCESS tests with the effective ids, the ones the create and rename will use.
    if (status.st_uid == ::geteuid() && ::faccessat((*parent)->fd(), ".", W_OK | X_OK, AT_EACCESS) == 0) {
      // The mask drops the file type and keeps the permission, set-id and sticky bits, so 0100664
      // becomes 0664. The last argument asks for an exact mode, as a umask of 022 would otherwise
      // turn that into 0644.
      return write_file_whole_pinned(pins, *file, bytes, true, status.st_mode & 07777, true);
    }
    auto fd = open_pinned_path(pins, *file, O_WRONLY);
    if (!fd) return std::unexpected(std::move(fd.error()));
    // Truncated only once the descriptor is known to hold the pinned file.
    std::expected<void, std::string> done =
        ::ftruncate(*fd, 0) != 0 ? std::unexpected(system_error_text(errno)) : write_all(*fd, bytes);
    ::close(*fd);
    return done;
  }

  auto fd = create_new_file(**parent, *file);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto written = write_all(*fd, bytes);
  // Pinned even when the write failed, so the caller can still remove the cut file with
  // delete_pinned_path.
  pins.insert(*file, pin_from_open_file(*fd));
  return written;
}

namespace {

// Shared by the whole-file writers. Each step runs only if the ones before it succeeded, and until
// publish_pending the target name is untouched, so an earlier failure leaves an old file as it
// was.
std::expected<void, std::string> write_whole(PinnedPaths& pins, std::string_view path, const PendingFileWriter& write,
                                             bool replace, mode_t mode, bool exact_mode) {
  auto file = normalize_policy_path(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (*file == "/") return std::unexpected(std::string(kFileHasNoParent));
  auto parent = output_parent(pins, *file);
  if (!parent) return std::unexpected(std::move(parent.error()));
  const int folder = (*parent)->fd();
  const std::string leaf = leaf_name_of(*file);
  // Only a pinned file is replaced, and only while its name still holds it.
  const PathPin* old = pins.find(*file);
  // Without a pin the request falls back to plain creation, and a file already at that name makes
  // publishing fail instead of being overwritten.
  replace = replace && old != nullptr;
  if (replace) {
    auto same = check_pinned_identity(folder, leaf, *old);
    if (!same) return same;
  }
  // Created in the target's own folder because neither linkat nor renameat2 works across file
  // systems.
  auto pending = create_pending_file(**parent, mode);
  if (!pending) return std::unexpected(std::move(pending.error()));
  std::expected<void, std::string> done;
  // fchmod ignores the umask, which the open had applied to `mode`. It runs before the content is
  // written, so the bytes are never there under other permissions.
  if (exact_mode && ::fchmod(pending->fd, mode) != 0) done = std::unexpected(system_error_text(errno));
  if (done) done = write(pending->fd);
  // On disk before it takes the name, so the name never shows a short file.
  if (done && ::fsync(pending->fd) != 0) done = std::unexpected(system_error_text(errno));
  if (done) done = publish_pending(*pending, folder, leaf, replace);
  // A name is left only when a named pending file was not published; an unnamed one goes away with
  // its descriptor.
  if (!pending->name.empty()) ::unlinkat(folder, pending->name.c_str(), 0);
  if (!done) {
    ::close(pending->fd);
    return done;
  }
  pins.insert(*file, pin_from_open_file(pending->fd));
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_whole_pinned(PinnedPaths& pins, std::string_view path, std::string_view bytes,
                                                         bool replace, mode_t mode, bool exact_mode) {
  return write_whole(pins, path, [bytes](int fd) { return write_all(fd, bytes); }, replace, mode, exact_mode);
}

// Never replaces: an existing file makes publishing fail. `write` gets the pending descriptor and
// must not close it, as it is synced and pinned afterwards. The umask applies to `mode`.
std::expected<void, std::string> write_new_file_streamed_pinned(PinnedPaths& pins, std::string_view path,
                                                                const PendingFileWriter& write, mode_t mode) {
  return write_whole(pins, path, write, false, mode, false);
}

// Writes `bytes` to a new file and removes that file again only if the write fails. The caller
// gets the write error alone when the removal worked, and both errors with the path when it
// didn't.
std::expected<void, std::string> cleanup_partial_output(PinnedPaths& pins, std::string_view path,
                                                        std::string_view bytes) {
  auto file = normalize_policy_path(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto parent = output_parent(pins, *file);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto fd = create_new_file(**parent, *file);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto written = write_all(*fd, bytes);
  // Must come before the removal below, since delete_pinned_path refuses a path without a pin.
  pins.insert(*file, pin_from_open_file(*fd));
  if (written) return {};
  auto removed = delete_pinned_path(pins, *file);
  if (removed) return written;
  return std::unexpected(fmt::format(fmt::runtime(kPartialOutputLeft), written.error(), *file, removed.error()));
}

std::expected<void, std::string> delete_pinned_path(PinnedPaths& pins, std::string_view path) {
  auto normalized = normalize_policy_path(path);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  // The pin leaves the set here and isn't put back if a later check fails, so a second call for
  // the same path ends in kRemovalNeedsPin. Held locally, it keeps the object open until the
  // function returns.
  std::optional<PathPin> pin = pins.take(*normalized);
  if (!pin) return std::unexpected(std::string(kRemovalNeedsPin));
  const PathPin* parent = pinned_parent(pins, *normalized);
  // Reached for "/" too, which has no parent to be unlinked from.
  if (parent == nullptr) return std::unexpected(system_error_text(EBUSY));
  const std::string name = leaf_name_of(*normalized);
  auto chain = check_pinned_chain(pins, *normalized);
  if (!chain) return chain;
  auto same = check_pinned_identity(parent->fd(), name, *pin);
  if (!same) return same;
  struct stat status {};
  if (::fstat(pin->fd(), &status) != 0) return std::unexpected(system_error_text(errno));
  // The pinned object, not the name, decides the kind of removal. AT_REMOVEDIR takes only an empty
  // folder, so one with entries left fails and keeps them.
  if (::unlinkat(parent->fd(), name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return std::unexpected(system_error_text(errno));
  }
  return {};
}

std::expected<void, std::string> rename_pinned_path(PinnedPaths& pins, std::string_view source,
                                                    std::string_view destination) {
  auto from = normalize_policy_path(source);
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = normalize_policy_path(destination);
  if (!to) return std::unexpected(std::move(to.error()));
  struct stat status {};
  // An early answer only; RENAME_NOREPLACE below settles the matter if something appears in
  // between.
  if (::stat(to->c_str(), &status) == 0) return std::unexpected(std::string(kMoveDestinationExists));
  // Done before the lookups, so the set isn't altered while the pointers into it are in use.
  pins.erase_below(*from);
  const PathPin* pin = pins.find(*from);
  if (pin == nullptr) return std::unexpected(std::string(kMoveNeedsPinnedSource));
  const PathPin* from_parent = pinned_parent(pins, *from);
  const PathPin* to_parent = pinned_parent(pins, *to);
  if (from_parent == nullptr) return std::unexpected(std::string(kMoveNeedsPinnedSource));
  if (to_parent == nullptr) return std::unexpected(std::string(kOutputParentUnpinned));
  const std::string name = leaf_name_of(*from);
  // Both ends are checked, as the rename relies on the source's parent and the destination's
  // parent alike.
  for (const std::string* path : {&*from, &*to}) {
    auto chain = check_pinned_chain(pins, *path);
    if (!chain) return chain;
  }
  auto same = check_pinned_identity(from_parent->fd(), name, *pin);
  if (!same) return same;
  if (::renameat2(from_parent->fd(), name.c_str(), to_parent->fd(), leaf_name_of(*to).c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return std::unexpected(std::string(kMoveDestinationExists));
    return std::unexpected(system_error_text(errno));
  }
  // The set isn't updated: the source's pin stays under its old path and the destination gets no
  // entry.
  return {};
}

}  // namespace morvane::file_access
