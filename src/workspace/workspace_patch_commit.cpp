/*
 * Applies a patch over several local files so that a failure undoes the steps already done, as far
 * as it can. apply_workspace_patch authorizes the paths together, plan_patch reads the old files
 * and computes the new bytes in memory, recheck confirms that the files are still as planned, and
 * PatchCommit then changes the disk. The phases share the pins taken at authorization and pass a
 * list of Planned entries along. That list must stay unchanged during the commit, which keeps
 * pointers into it for the rollback.
 */
#include "workspace/workspace_patch_commit.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <unordered_set>

#include "file_access/local_files/descriptor_chunks.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_open.hpp"
#include "file_access/pinned_outputs.hpp"
#include "utils/hex.hpp"
#include "file_access/local_files/patch_local_file.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "workspace/patch_hunks.hpp"

namespace morvane::workspace {

namespace fa = file_access;
using Error = std::unexpected<std::string>;

namespace {

// A snapshot of a file before the patch. The size and hash come from the bytes actually read, the
// mode from the inspection before it.
struct Source {
  std::string bytes;  // the whole file, only when `kept`
  bool kept = false;
  std::uint64_t size = 0;
  std::string sha256;
  mode_t mode = 0;
};

// What a source's bytes are needed for: an update rewrites them, a delete
// keeps them only to restore the file on rollback (a large one is deleted
// last instead), a re-check only hashes them.
enum class Hold { always, when_small, never };

enum class Kind { add, remove, update };

// One change, fully worked out before the commit. As new_bytes is already computed here, a hunk
// that does not apply fails while the disk is still untouched.
struct Planned {
  Kind kind;
  std::string source;  // delete and update
  std::string target;  // add and update (the source when not moved)
  Source old;
  std::string new_bytes;
};

// The resulting text is used to look up pins, find paths touched twice and write messages, so each
// path goes through here once, at planning.
std::string path_text(const std::filesystem::path& path) {
  auto normalized = fa::normalize_policy_path(path.string());
  return normalized ? *normalized : decode_utf8_lossy(path.string());
}

// Inspected and read through the pins taken at authorization, so a link
// swapped in after it is never followed. Memory stays within the patch
// limit whatever the file's size.
std::expected<Source, std::string> read_patch_source(const fa::PinnedPaths& pins, const std::string& path, Hold hold,
                                                     std::uint64_t keep_up_to = fa::kPatchMaxBytes) {
  const fa::PathPin* pin = pins.find(path);
  struct stat status {};
  // A path without a pin is reported like a missing file.
  if (pin == nullptr) return Error(fmt::format("Could not inspect '{}': {}", path, std::strerror(ENOENT)));
  if (::fstat(pin->fd(), &status) != 0) return Error(fmt::format("Could not inspect '{}': {}", path, std::strerror(errno)));
  if (!S_ISREG(status.st_mode)) return Error(fmt::format("Path '{}' is not a file.", path));
  // Also serves as a marker: the reader below returns this same text, and the comparison after it
  // passes it on without the "Could not read" wording.
  const std::string too_large = fmt::format(fmt::runtime(fa::kCouldNotReadFile), fa::kFileTooLarge);
  // Refuses an update by its reported size before reading a byte. A delete of any size goes on, as
  // it can do without its bytes.
  if (hold == Hold::always && static_cast<std::uint64_t>(status.st_size) > fa::kPatchMaxBytes) return Error(too_large);
  auto fd = fa::open_pinned_file_read(pins, path);
  if (!fd) return Error(fmt::format("Could not read '{}': {}", path, fd.error()));
  Source source;
  // The mask drops the file type and keeps the permissions with the setuid, setgid and sticky
  // bits: 0100644 becomes 0644.
  source.mode = status.st_mode & 07777;
  source.kept = hold != Hold::never && static_cast<std::uint64_t>(status.st_size) <= keep_up_to;
  Sha256 digest;
  auto read = fa::read_descriptor_chunks(*fd, [&](std::string_view piece) -> std::expected<void, std::string> {
    // Hash and size take in each piece even when the bytes are not kept, since the re-check
    // compares hashes for large deletes too.
    digest.update(piece);
    source.size += piece.size();
    if (!source.kept) return {};
    // The file may grow after the size check.
    if (source.size > keep_up_to) {
      if (hold == Hold::always) return Error(too_large);
      source.kept = false;
      // Swapping with an empty string gives the memory back, where clear() could leave it
      // reserved.
      std::string().swap(source.bytes);
      return {};
    }
    source.bytes.append(piece);
    return {};
  });
  ::close(*fd);
  if (!read && read.error() == too_large) return Error(too_large);
  if (!read) return Error(fmt::format("Could not read '{}': {}", path, read.error()));
  const Sha256Digest hash = digest.finish();
  source.sha256 = lower_hex(hash);
  return source;
}

// Creates the missing folders above a file and records them, outermost first.
std::expected<void, std::string> create_missing_parents(fa::PinnedPaths& pins, const std::string& file,
                                                        std::vector<std::string>& created) {
  if (file == "/") return Error(fmt::format("Path '{}' has no parent folder.", file));
  const std::string parent = fa::parent_path_of(file);
  std::vector<std::string> missing;
  std::string at = parent;
  // Walks up to the nearest existing folder. For "/a/b/c/f" with only "/a" present, this collects
  // "/a/b/c" and "/a/b", and the reversed insert below records "/a/b" first.
  while (!fa::path_exists_no_follow(at)) {
    missing.push_back(at);
    if (at == "/") return Error(fmt::format("No existing parent for '{}'.", file));
    at = fa::parent_path_of(at);
  }
  // The missing folders have to be listed before this call, because afterwards nothing shows which
  // of them are new. They are recorded for removal only once it succeeds.
  if (auto made = fa::create_pinned_folder(pins, parent); !made) {
    return Error(fmt::format("Could not create parent '{}': {}", parent, made.error()));
  }
  created.insert(created.end(), missing.rbegin(), missing.rend());
  return {};
}

class PatchCommit {
 public:
  explicit PatchCommit(fa::PinnedPaths& pins) : pins_(pins) {}

  std::expected<void, std::string> commit(const std::vector<Planned>& plan) {
    // A delete whose bytes were not kept cannot be undone: it goes last, once
    // everything else has succeeded.
    for (const bool restorable : {true, false}) {
      for (const Planned& change : plan) {
        // The first pass takes adds, updates and deletes with kept bytes; the second takes the
        // deletes without them. If one of several such deletes fails, those before it cannot be
        // brought back, and the rollback reports each of them.
        if ((change.kind != Kind::remove || change.old.kept) != restorable) continue;
        auto step = commit_one(change);
        if (!step) return Error(rollback(std::move(step.error())));
        done_.push_back(&change);
      }
    }
    return {};
  }

 private:
  std::expected<void, std::string> commit_one(const Planned& change) {
    switch (change.kind) {
      case Kind::add: {
        if (auto parents = create_missing_parents(pins_, change.target, created_); !parents) return parents;
        if (auto written = fa::write_file_whole_pinned(pins_, change.target, change.new_bytes, false); !written) {
          return Error(fmt::format("Could not add file '{}': {}", change.target, written.error()));
        }
        return {};
      }
      case Kind::remove:
        if (auto removed = fa::delete_pinned_path(pins_, change.source); !removed) {
          return Error(fmt::format("Could not delete file '{}': {}", change.source, removed.error()));
        }
        return {};
      case Kind::update: {
        // In place, the write replaces the existing source. For a move, the plan has required the
        // target name to be free.
        const bool in_place = change.target == change.source;
        if (!in_place) {
          if (auto parents = create_missing_parents(pins_, change.target, created_); !parents) return parents;
        }
        // The new bytes carry the source's permissions before they take the
        // name, so the file is never seen with other ones.
        if (auto written =
                fa::write_file_whole_pinned(pins_, change.target, change.new_bytes, in_place, change.old.mode, true);
            !written) {
          return Error(fmt::format("Could not update file '{}': {}", change.target, written.error()));
        }
        if (!in_place) {
          // The source goes only after the target is written, so the content has a name at each
          // point of the move.
          if (auto removed = fa::delete_pinned_path(pins_, change.source); !removed) {
            return Error(fmt::format("Could not remove moved source '{}': {}", change.source, removed.error()));
          }
        }
        return {};
      }
    }
    return {};
  }

  // Writes the kept bytes back under the source path with the old mode, making its folder again if
  // it is gone. Serves deletes and updates, both of which have a source.
  std::expected<void, std::string> restore(const Planned& change) {
    if (!change.old.kept) return Error(fmt::format("Could not restore '{}': it is too large to keep.", change.source));
    if (auto parents = fa::create_pinned_folder(pins_, fa::parent_path_of(change.source)); !parents) return parents;
    return fa::write_file_whole_pinned(pins_, change.source, change.old.bytes, true, change.old.mode, true);
  }

  // Undoes the finished steps, last one first, and returns the text to report. A step that cannot
  // be undone does not stop the others; its error is added after the original message.
  std::string rollback(std::string message) {
    std::vector<std::string> failures;
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      const Planned& change = **it;
      std::expected<void, std::string> undone;
      if (change.kind == Kind::add) {
        // A default expected<void> holds success, so an added file that is already gone counts as
        // undone.
        if (fa::path_exists_no_follow(change.target)) undone = fa::delete_pinned_path(pins_, change.target);
      } else {
        // Undoing a move takes two parts: the target is removed, then the source is written again.
        // Only the outcome of the second part is reported.
        if (change.kind == Kind::update && change.target != change.source &&
            fa::path_exists_no_follow(change.target)) {
          (void)fa::delete_pinned_path(pins_, change.target);
        }
        undone = restore(change);
      }
      if (!undone) failures.push_back(std::move(undone.error()));
    }
    // Deepest first; a folder that is not empty stays.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) (void)fa::delete_pinned_path(pins_, *it);
    if (failures.empty()) return message;
    std::string joined;
    for (const std::string& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
    return fmt::format("{} Rollback also failed: {}", message, joined);
  }

  fa::PinnedPaths& pins_;
  // Points into the plan passed to commit, so the plan's vector must not grow or be destroyed
  // while a commit runs.
  std::vector<const Planned*> done_;
  // Each step appends its new folders with parents before children, so walking the list backwards
  // meets a child before its parent.
  std::vector<std::string> created_;
};

// Only reads, so an error here leaves the files as they were. Each operation is planned against
// the disk as it stands, not against the result of an earlier one, which is why a path may appear
// just once.
std::expected<std::vector<Planned>, std::string> plan_patch(const fa::PinnedPaths& pins,
                                                            const std::vector<ResolvedPatchOperation>& operations) {
  std::unordered_set<std::string> touched;
  auto register_path = [&](const std::string& path) -> std::expected<void, std::string> {
    // The key is lowercased, so "A.txt" and "a.txt" clash even where the file system tells them
    // apart.
    if (!touched.insert(ascii_lower(path)).second) {
      return Error(fmt::format("Resolved path '{}' is touched more than once.", path));
    }
    return {};
  };
  std::vector<Planned> plan;
  // The bytes kept to undo deletes, all deletes together.
  std::uint64_t delete_budget = fa::kPatchMaxBytes;
  for (const ResolvedPatchOperation& item : operations) {
    Planned change{};
    if (const auto* add = std::get_if<fa::AddFile>(&item.operation)) {
      if (!item.destination) return Error("Resolved Add File is missing its destination.");
      change.kind = Kind::add;
      change.target = path_text(*item.destination);
      if (auto ok = register_path(change.target); !ok) return Error(ok.error());
      if (fa::path_exists_no_follow(change.target)) {
        return Error(fmt::format("Add File destination '{}' already exists.", change.target));
      }
      change.new_bytes = add->contents;
    } else if (std::holds_alternative<fa::DeleteFile>(item.operation)) {
      if (!item.source) return Error("Resolved Delete File is missing its source.");
      change.kind = Kind::remove;
      change.source = path_text(*item.source);
      if (auto ok = register_path(change.source); !ok) return Error(ok.error());
      // Deletes share the budget in patch order. With 10 bytes left, files of 6, 5 and 4 bytes
      // give: 6 kept, leaving 4; 5 not kept; 4 kept, leaving 0.
      auto old = read_patch_source(pins, change.source, Hold::when_small, delete_budget);
      if (!old) return Error(old.error());
      change.old = std::move(*old);
      // A kept file is never larger than the budget it was read with, so this unsigned subtraction
      // cannot wrap.
      if (change.old.kept) delete_budget -= change.old.size;
    } else {
      const auto& update = std::get<fa::UpdateFile>(item.operation);
      if (!item.source) return Error("Resolved Update File is missing its source.");
      change.kind = Kind::update;
      change.source = path_text(*item.source);
      if (auto ok = register_path(change.source); !ok) return Error(ok.error());
      change.target = item.destination ? path_text(*item.destination) : change.source;
      // A move touches two names, so both are registered and neither can be used by another
      // operation.
      if (change.target != change.source) {
        if (auto ok = register_path(change.target); !ok) return Error(ok.error());
        if (fa::path_exists_no_follow(change.target)) {
          return Error(fmt::format("Move destination '{}' already exists.", change.target));
        }
      } else if (update.move_to) {
        return Error("Move destination resolves to the source file.");
      }
      auto old = read_patch_source(pins, change.source, Hold::always);
      if (!old) return Error(old.error());
      change.old = std::move(*old);
      if (update.hunks.empty()) {
        // Without hunks the bytes are carried over as they are, so a file that is not UTF-8 can
        // still be moved.
        change.new_bytes = change.old.bytes;
      } else {
        if (!validate_utf8(change.old.bytes)) {
          return Error(fmt::format("Update File '{}' is not valid UTF-8.", change.source));
        }
        auto text = apply_patch_hunks(change.old.bytes, update.hunks, change.source);
        if (!text) return Error(text.error());
        change.new_bytes = std::move(*text);
      }
    }
    plan.push_back(std::move(change));
  }
  return plan;
}

// Run right before the commit to catch changes made since planning: a target that has appeared, or
// a source whose content differs. It compares hashes, so a file rewritten with the same bytes
// passes.
std::expected<void, std::string> recheck(const fa::PinnedPaths& pins, const std::vector<Planned>& plan) {
  for (const Planned& change : plan) {
    if (change.kind != Kind::remove && change.target != change.source &&
        fa::path_exists_no_follow(change.target)) {
      return Error(fmt::format("Destination '{}' appeared before commit.", change.target));
    }
    if (change.kind == Kind::add) continue;
    // Hashes without keeping bytes, so the second read adds no large buffers to those the plan
    // already holds.
    auto again = read_patch_source(pins, change.source, Hold::never);
    if (!again) return Error(fmt::format("File '{}' changed or disappeared before commit: {}", change.source, again.error()));
    if (again->sha256 != change.old.sha256) return Error(fmt::format("File '{}' changed before commit.", change.source));
  }
  return {};
}

// Sizes and hashes come from the plan, without reading the disk again. An add reports no previous
// state and a delete no later one.
PatchFileResult result_of(const Planned& change) {
  PatchFileResult out;
  if (change.kind == Kind::add) {
    out.operation = "added_file";
    out.path = change.target;
    out.bytes_after = change.new_bytes.size();
    out.sha256 = sha256_hex(change.new_bytes);
    return out;
  }
  out.bytes_before = change.old.size;
  out.previous_sha256 = change.old.sha256;
  if (change.kind == Kind::remove) {
    out.operation = "deleted_file";
    out.path = change.source;
    return out;
  }
  const bool moved = change.target != change.source;
  out.operation = moved ? "moved_file" : "updated_file";
  out.path = change.target;
  if (moved) out.previous_path = change.source;
  out.bytes_after = change.new_bytes.size();
  out.sha256 = sha256_hex(change.new_bytes);
  return out;
}

}  // namespace

std::expected<std::vector<PatchFileResult>, std::string> apply_workspace_patch(
    const fa::FileAccessContext& context, const std::vector<ResolvedPatchOperation>& operations,
    const std::vector<fa::TemporaryFileAccessGrant>& temporary_grants, const std::function<void()>& before_recheck) {
  std::vector<fa::LocalPathRequest> requests;
  for (const ResolvedPatchOperation& item : operations) {
    const auto* update = std::get_if<fa::UpdateFile>(&item.operation);
    if (item.source) {
      // A source that will disappear, through a delete or a move, needs the Delete tier; an update
      // in place needs Write. An operation with a source that is not an update counts as a delete.
      const bool moving = update == nullptr || update->move_to.has_value();
      requests.push_back({item.source->string(), moving ? fa::FileAccessTier::Delete : fa::FileAccessTier::Write, false});
    }
    if (item.destination) requests.push_back({item.destination->string(), fa::FileAccessTier::Write, false});
  }
  // The paths are authorized in one call, so a refusal ends the patch before any source is read.
  auto authorization = fa::authorize_local_paths(context, requests, temporary_grants);
  if (!authorization) return Error(authorization.error());

  auto plan = plan_patch(authorization->pins, operations);
  if (!plan) return Error(plan.error());
  // Runs between planning and the re-check, so a change to a source's content made by this
  // callback is found. An empty function is skipped.
  if (before_recheck) before_recheck();
  if (auto same = recheck(authorization->pins, *plan); !same) return Error(same.error());
  if (auto committed = PatchCommit(authorization->pins).commit(*plan); !committed) return Error(committed.error());

  std::vector<PatchFileResult> results;
  // Results follow the order of the operations, even where the commit moved a large delete to the
  // end.
  for (const Planned& change : *plan) results.push_back(result_of(change));
  return results;
}

}  // namespace morvane::workspace
