/*
 * Keeps a database queue of deletions below the files root and carries them out. Jobs are inserted
 * inside the caller's transaction; run_next_file_job later claims the earliest due one under a
 * lease, deletes on disk, and records the result in a second write. Rows go from pending to
 * claimed and then to completed, failed or back to pending. A worker that stops midway leaves a
 * claimed row, which can be claimed again when its lease runs out. A deletion may therefore run
 * twice, and a missing target counts as done.
 */
#include "workspace/file_jobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/kernel_submit.hpp"
#include "file_access/pinned_delete.hpp"
#include "utils/async/io_thread.hpp"
#include "utils/ids.hpp"
#include "utils/log.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::workspace {
namespace {

using storage_steps::bound;
using storage_steps::run;
using storage_steps::sql;

constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max();

// Signed overflow is undefined, so the test compares against the room left: with a = kMaxSeconds -
// 5 and b = 10 the sum would pass the end, and kMaxSeconds is returned. A b of zero or less is
// added without a test.
std::int64_t saturating_add_seconds(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > kMaxSeconds - b) return kMaxSeconds;
  return a + b;
}


// Folders of the root that belong to no single conversation.
bool is_reserved_top_level(std::string_view name) {
  // The names are matched exactly, case included. A conversation with the id "threads" would
  // otherwise queue the removal of the folder that conversations share.
  static constexpr std::string_view kReserved[] = {"skills", "workspace", "threads", "processes",
                                                   "enterprise", "staging", "attachments"};
  for (std::string_view reserved : kReserved) {
    if (name == reserved) return true;
  }
  return false;
}

// Runs a write operation, keeping whether its failure may pass by itself.
template <class F>
std::expected<db::closure_value_t<F>, FileJobStepError> write_step(const db::DbHandle& handle,
                                                                   std::string_view op_key,
                                                                   std::string correlation_id, F&& closure) {
  async::assert_not_io_thread(op_key);
  auto kernel = db::kernel_handle(handle);
  // Marked not retryable, which ends the task in run_file_job_task instead of starting a new try
  // each second.
  if (!kernel) return std::unexpected(FileJobStepError{std::move(kernel.error()), false});
  auto result = db::submit_write(**kernel, db::OperationContext{std::move(correlation_id), std::string(op_key)},
                                 std::forward<F>(closure), db::CallerLocation::from(std::source_location::current()));
  if (!result) {
    // Read before the error is moved into its text.
    const bool retryable = result.error().retryable();
    return std::unexpected(FileJobStepError{db::db_error_text(std::move(result.error())), retryable});
  }
  if constexpr (std::is_void_v<db::closure_value_t<F>>) {
    return {};
  } else {
    return std::move(*result);
  }
}

std::vector<std::string> split_segments(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // Empty parts are kept: "a//b" gives "a", "" and "b", which lets normalize_file_job_path
    // refuse them. Even an empty path gives one segment, so the result has a last element.
    segments.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return segments;
    start = slash + 1;
  }
}

// Whether `path`, with links resolved, is the root or lies beneath it.
bool resolves_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return false;
  // Compared component by component, since as plain text "/d/files2" would seem to lie under
  // "/d/files". `root` must be canonical already; a path that cannot be resolved counts as
  // outside.
  auto r = root.begin();
  auto p = canonical.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == canonical.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

std::string_view file_job_operation_text(FileJobOperation operation) {
  // These texts are stored in the operation column and compared again in carry_out_file_job, so a
  // changed spelling would make rows already queued unsupported.
  switch (operation) {
    case FileJobOperation::delete_file: return "delete_file";
    case FileJobOperation::delete_tree: return "delete_tree";
    case FileJobOperation::retire_revision: return "retire_revision";
  }
  return "delete_tree";
}

std::expected<FileJobStore, std::string> open_file_job_store(db::DbHandle db,
                                                             const std::filesystem::path& data_folder) {
  std::error_code ec;
  const auto files = data_folder / "files";
  std::filesystem::create_directories(files, ec);
  if (ec) return std::unexpected(ec.message());
  // canonical needs an existing path, hence the folder is made first. The resolved root is what
  // resolves_within compares against and what carry_out_file_job opens without following a link.
  auto root = std::filesystem::canonical(files, ec);
  if (ec) return std::unexpected(ec.message());
  return FileJobStore{std::move(root), std::move(db)};
}

std::expected<std::string, std::string> normalize_file_job_path(std::string_view path) {
  // " threads/c1/ " becomes "threads/c1". A lone "/" shrinks to nothing and is refused, so the
  // files root itself cannot be named.
  std::string_view text = trim_unicode_whitespace(path);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto refused = [] { return std::unexpected(std::string(kFileJobPathRefused)); };
  if (text.empty() || text.front() == '/' || text.find('\\') != std::string_view::npos ||
      text.find(':') != std::string_view::npos || text.find("..") != std::string_view::npos) {
    return refused();
  }
  for (const std::string& segment : split_segments(std::string(text))) {
    if (segment.empty() || segment == ".") return refused();
  }
  return std::string(text);
}

std::expected<std::string, std::string> enqueue_file_job(db::Transaction& tx, FileJobOperation operation,
                                                         std::string_view relative_path, std::int64_t now) {
  // Checked before the insert, so a refused path adds no row. In the statement ?4 fills both
  // available_at and created_at, which makes the job due at once.
  auto path = normalize_file_job_path(relative_path);
  if (!path) return std::unexpected(std::move(path.error()));
  std::string id = new_prefixed_id(kFileJobIdPrefix);
  auto inserted = run(tx,
                      "INSERT INTO file_jobs (id, operation, relative_path, state, attempts, available_at, "
                      "created_at) VALUES (?1, ?2, ?3, 'pending', 0, ?4, ?4)",
                      id, file_job_operation_text(operation), *path, now);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return id;
}

bool is_conversation_folder_name(std::string_view id) {
  if (id.empty() || id.size() > 255 || id == "." || id.front() == '.') return false;
  // normalize_file_job_path trims its input, so the id "c1 " would end up removing the folder of
  // "c1".
  if (trim_unicode_whitespace(id).size() != id.size()) return false;
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return id.find("..") == std::string_view::npos && !is_reserved_top_level(id);
}

std::expected<void, std::string> enqueue_conversation_file_cleanup(db::Transaction& tx,
                                                                   std::string_view conversation_id,
                                                                   std::int64_t now) {
  if (!is_conversation_folder_name(conversation_id)) {
    // Such an id would name a shared folder (or none); its rows go, its folders stay.
    log_line("file_jobs", fmt::format("no folder removal queued for conversation id {:?}: not a plain folder name",
                                      conversation_id));
    return {};
  }
  const std::string id(conversation_id);
  // For "c1" this queues "c1", "threads/c1" and "workspace/c1"; the last is where
  // store_message_attachment puts uploads. The first failure is returned at once, leaving the
  // caller to give up the transaction.
  for (const std::string& path : {id, "threads/" + id, "workspace/" + id}) {
    auto queued = enqueue_file_job(tx, FileJobOperation::delete_tree, path, now);
    if (!queued) return std::unexpected(std::move(queued.error()));
  }
  return {};
}

std::expected<std::optional<ClaimedFileJob>, std::string> claim_file_job(db::Transaction& tx,
                                                                        std::string_view worker_id,
                                                                        std::int64_t now,
                                                                        std::int64_t lease_seconds) {
  // Leases that have run out go back to pending first, so the claim below can take them in the
  // same call. The attempts count is kept, so tries of a worker that stopped still count.
  auto returned = run(tx,
                      "UPDATE file_jobs SET state = 'pending', lease_owner = NULL, lease_expires_at = NULL "
                      "WHERE state = 'claimed' AND lease_expires_at <= ?1",
                      now);
  if (!returned) return std::unexpected(std::move(returned.error()));
  const std::int64_t lease_end = saturating_add_seconds(now, lease_seconds);
  // Choosing and marking happen in one statement, so the row chosen is the row marked. The id as
  // last sort key settles ties. The attempts count rises at the claim, so a first try reports 1.
  auto claim = bound(tx,
                     "UPDATE file_jobs SET state = 'claimed', attempts = attempts + 1, lease_owner = ?1, "
                     "lease_expires_at = ?2 WHERE id = (SELECT id FROM file_jobs WHERE state = 'pending' AND "
                     "available_at <= ?3 ORDER BY available_at ASC, created_at ASC, id ASC LIMIT 1) "
                     "RETURNING id, operation, relative_path, attempts, lease_owner, lease_expires_at",
                     worker_id, lease_end, now);
  if (!claim) return std::unexpected(std::move(claim.error()));
  auto row = sql(claim->step());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  ClaimedFileJob job{
      .id = claim->column_text(0),
      .operation = claim->column_text(1),
      .relative_path = claim->column_text(2),
      .attempts = static_cast<std::uint32_t>(
          std::clamp<std::int64_t>(claim->column_int64(3), 0, std::numeric_limits<std::uint32_t>::max())),
      .lease_owner = claim->column_text(4),
      .lease_expires_at = claim->column_int64(5),
  };
  // RETURNING rows are only final once the statement has run to its end.
  if (auto done = sql(claim->run()); !done) return std::unexpected(std::move(done.error()));
  return job;
}

std::expected<void, std::string> transition_file_job(db::Transaction& tx, std::string_view job_id,
                                                     std::string_view worker_id, std::string_view state,
                                                     const std::optional<std::string>& last_error,
                                                     std::int64_t completed_at) {
  // State and owner in the WHERE clause prove the claim: if the lease was returned or went to a
  // worker of another id, no row changes and the caller gets kFileJobNotClaimed.
  auto changed = run(tx,
                     "UPDATE file_jobs SET state = ?1, lease_owner = NULL, lease_expires_at = NULL, last_error = ?2, "
                     "completed_at = ?3 WHERE id = ?4 AND state = 'claimed' AND lease_owner = ?5",
                     state, last_error, completed_at, job_id, worker_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) return std::unexpected(fmt::format(fmt::runtime(kFileJobNotClaimed), job_id, worker_id));
  return {};
}

std::expected<void, std::string> fail_file_job(db::Transaction& tx, std::string_view job_id,
                                               std::string_view worker_id, std::string_view failure,
                                               std::optional<std::int64_t> retry_at, std::int64_t now) {
  // With a retry time the job returns to pending, held back from claims until then and without a
  // completion time; without one it ends as failed, completed at `now`.
  const std::string_view state = retry_at ? "pending" : "failed";
  const std::int64_t available_at = retry_at.value_or(now);
  const std::optional<std::int64_t> completed_at = retry_at ? std::nullopt : std::optional<std::int64_t>(now);
  auto changed = run(tx,
                     "UPDATE file_jobs SET state = ?1, available_at = ?2, lease_owner = NULL, lease_expires_at = NULL, "
                     "last_error = ?3, completed_at = ?4 WHERE id = ?5 AND state = 'claimed' AND lease_owner = ?6",
                     state, available_at, failure, completed_at, job_id, worker_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) return std::unexpected(fmt::format(fmt::runtime(kFileJobNotClaimed), job_id, worker_id));
  return {};
}

std::int64_t file_job_retry_at(std::int64_t now, std::uint32_t attempts) {
  // Waits double from 1 second: attempts 1, 2 and 5 give 1, 2 and 16 seconds, and from 9 on the
  // cap of 8 holds them at 256. Zero is singled out because 0 - 1 would wrap round in unsigned
  // arithmetic and land on the cap.
  const std::uint32_t exponent = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 8);
  return saturating_add_seconds(now, std::int64_t{1} << exponent);
}

// Walks from the root to the parent of the target, one open folder at a time, then removes the
// last entry relative to that descriptor. Holding descriptors instead of path strings ties the
// removal to the folders that were checked, even if one is renamed meanwhile. Success also covers
// a target that is already gone, which is what lets a job be repeated.
std::expected<void, std::string> carry_out_file_job(const std::filesystem::path& root, const ClaimedFileJob& job) {
  using file_access::BeneathEntry;
  auto path = normalize_file_job_path(job.relative_path);
  if (!path) return std::unexpected(std::move(path.error()));
  const bool removes_trees = job.operation == "delete_tree" || job.operation == "retire_revision";
  if (!removes_trees && job.operation != "delete_file") {
    return std::unexpected(fmt::format(fmt::runtime(kFileJobUnsupported), job.id, job.operation));
  }

  // The root itself is canonical; below it nothing is followed.
  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::unexpected(std::string(kFileJobPathEscapes));
    return std::unexpected(system_error_text(errno));
  }
  file_access::FolderFd parent(root_fd);
  const auto segments = split_segments(*path);
  // Stops before the last segment: for "threads/c1" it opens "threads" and leaves "c1" as the name
  // to remove.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    auto kind = file_access::entry_kind_at(parent.get(), segments[i]);
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Nothing can lie beneath a missing entry or a plain file, so the job is already done.
    if (*kind == BeneathEntry::missing || *kind == BeneathEntry::file) return {};
    if (*kind == BeneathEntry::link) return std::unexpected(std::string(kFileJobPathEscapes));
    auto next = file_access::open_folder_no_follow(parent.get(), segments[i].c_str());
    if (!next) {
      // The entry may have changed since it was looked at, so the open has to tell again between
      // gone, no longer a folder, and another failure.
      if (next.error() == ENOENT) return {};
      if (next.error() == ELOOP || next.error() == ENOTDIR) return std::unexpected(std::string(kFileJobPathEscapes));
      return std::unexpected(system_error_text(next.error()));
    }
    parent = std::move(*next);
  }

  const std::string& name = segments.back();
  auto kind = file_access::entry_kind_at(parent.get(), name);
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case BeneathEntry::missing: return {};
    case BeneathEntry::link: {
      // The link itself goes; what it points at is never touched.
      const auto target = root / *path;
      // A link whose existing target lies outside the root is refused. A dangling link does not
      // resolve either, but its target does not exist, so it goes on to be removed.
      if (!resolves_within(root, target)) {
        std::error_code ec;
        if (std::filesystem::exists(target, ec)) return std::unexpected(std::string(kFileJobTargetEscapes));
      }
      if (!removes_trees) {
        std::error_code ec;
        // delete_file is refused for a link to a folder just as for a folder itself.
        if (std::filesystem::is_directory(target, ec)) {
          return std::unexpected(fmt::format(fmt::runtime(kFileJobExpectedFile), job.id, job.relative_path));
        }
      }
      // With flags of 0 unlinkat removes a link or a file but not a folder; ENOENT means the entry
      // went in the meantime, with the same result.
      if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(system_error_text(errno));
      return {};
    }
    case BeneathEntry::folder:
      if (!removes_trees) {
        return std::unexpected(fmt::format(fmt::runtime(kFileJobExpectedFile), job.id, job.relative_path));
      }
      return file_access::remove_tree_at(parent.get(), name);
    case BeneathEntry::file:
      if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(system_error_text(errno));
      return {};
  }
  return {};
}

std::expected<std::optional<FileJobOutcome>, FileJobStepError> run_next_file_job(const FileJobStore& store,
                                                                                 std::string_view worker_id,
                                                                                 std::int64_t now,
                                                                                 std::int64_t lease_seconds) {
  // Both refusals are marked not retryable, since the same arguments would fail again.
  if (trim_unicode_whitespace(worker_id).empty()) return std::unexpected(FileJobStepError{kFileJobWorkerEmpty, false});
  if (lease_seconds < 1) return std::unexpected(FileJobStepError{kFileJobLeaseNotPositive, false});
  const std::string worker(worker_id);
  auto claimed = write_step(store.db, kOpFileJobClaim, worker, [worker, now, lease_seconds](db::Transaction& tx) {
    return claim_file_job(tx, worker, now, lease_seconds);
  });
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (!*claimed) return std::nullopt;
  const ClaimedFileJob job = std::move(**claimed);

  // Runs between the two writes, so neither has to stay open while a large tree is deleted.
  auto done = carry_out_file_job(store.root, job);
  if (done) {
    auto recorded = write_step(store.db, kOpFileJobTransition, job.id, [&job, worker, now](db::Transaction& tx) {
      return transition_file_job(tx, job.id, worker, "completed", std::nullopt, now);
    });
    // When recording fails, the files are gone but the row can stay claimed; after the lease
    // another claim finds the target missing and completes the job.
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return FileJobOutcome{FileJobOutcome::Kind::completed, job.id, 0};
  }
  // job.attempts already counts this try, so a first failure at now = 100 is due again at 101.
  const std::int64_t retry_at = file_job_retry_at(now, job.attempts);
  auto recorded = write_step(store.db, kOpFileJobFail, job.id, [&job, &done, worker, retry_at, now](db::Transaction& tx) {
    return fail_file_job(tx, job.id, worker, done.error(), retry_at, now);
  });
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // A job put off is a normal outcome, not an error, so drain_file_jobs counts it as handled and
  // goes on with the next.
  return FileJobOutcome{FileJobOutcome::Kind::retry_scheduled, job.id, retry_at};
}

}  // namespace morvane::workspace
