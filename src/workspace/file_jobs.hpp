#pragma once

// Deferred file jobs: storage operations that forget files queue their
// removal in `file_jobs` inside their own transaction; a worker claims due
// jobs under a lease, removes the paths below the managed file root and
// retries failures after a growing delay.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/db_handle.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::workspace {

inline constexpr const char* kFileJobPathRefused =
    "File-job path must be a normalized path relative to the managed file root.";
inline constexpr const char* kFileJobWorkerEmpty = "File-job worker id cannot be empty.";
inline constexpr const char* kFileJobLeaseNotPositive = "File-job lease duration must be positive.";
inline constexpr const char* kFileJobNoAncestor = "File-job path has no existing managed ancestor.";
inline constexpr const char* kFileJobPathEscapes = "File-job path escapes the managed file root.";
inline constexpr const char* kFileJobTargetEscapes = "File-job target escapes the managed file root.";
inline constexpr const char* kFileJobExpectedFile = "File job '{}' expected a file at '{}'.";
inline constexpr const char* kFileJobUnsupported = "File job '{}' has unsupported operation '{}'.";
inline constexpr const char* kFileJobNotClaimed = "File job '{}' is not claimed by worker '{}'.";

inline constexpr const char* kOpFileJobClaim = "file_job.claim";
inline constexpr const char* kOpFileJobTransition = "file_job.transition";
inline constexpr const char* kOpFileJobFail = "file_job.fail";
inline constexpr const char* kFileJobIdPrefix = "filejob";

enum class FileJobOperation { delete_file, delete_tree, retire_revision };

std::string_view file_job_operation_text(FileJobOperation operation);

// The managed file root (canonical) and the database.
struct FileJobStore {
  std::filesystem::path root;
  db::DbHandle db;
};

// Creates "files" in the data folder and takes its canonical path as root.
std::expected<FileJobStore, std::string> open_file_job_store(db::DbHandle db,
                                                             const std::filesystem::path& data_folder);

// Trims, drops trailing "/", and refuses anything but plain relative
// segments (kFileJobPathRefused).
std::expected<std::string, std::string> normalize_file_job_path(std::string_view path);

// Inside the caller's write transaction; due at once. The new job id.
std::expected<std::string, std::string> enqueue_file_job(db::Transaction& tx, FileJobOperation operation,
                                                         std::string_view relative_path, std::int64_t now);

// Whether a conversation id may name folders below the root: one plain path
// segment that is not one of the root's own top-level folders.
bool is_conversation_folder_name(std::string_view conversation_id);

// The three "delete_tree" jobs of a deleted conversation: "{id}",
// "threads/{id}", "workspace/{id}". An id that cannot name its own folders
// queues nothing and writes one diagnostic line.
std::expected<void, std::string> enqueue_conversation_file_cleanup(db::Transaction& tx,
                                                                   std::string_view conversation_id,
                                                                   std::int64_t now);

struct ClaimedFileJob {
  std::string id;
  std::string operation;
  std::string relative_path;
  std::uint32_t attempts = 0;
  std::string lease_owner;
  std::int64_t lease_expires_at = 0;
};

// Closures of "file_job.claim", "file_job.transition" and "file_job.fail".
std::expected<std::optional<ClaimedFileJob>, std::string> claim_file_job(db::Transaction& tx,
                                                                        std::string_view worker_id,
                                                                        std::int64_t now,
                                                                        std::int64_t lease_seconds);
std::expected<void, std::string> transition_file_job(db::Transaction& tx, std::string_view job_id,
                                                     std::string_view worker_id, std::string_view state,
                                                     const std::optional<std::string>& last_error,
                                                     std::int64_t completed_at);
std::expected<void, std::string> fail_file_job(db::Transaction& tx, std::string_view job_id,
                                               std::string_view worker_id, std::string_view failure,
                                               std::optional<std::int64_t> retry_at, std::int64_t now);

struct FileJobOutcome {
  enum class Kind { completed, retry_scheduled };
  Kind kind = Kind::completed;
  std::string job_id;
  std::int64_t available_at = 0;  // of a rescheduled job
};

// A failure of the storage operations of one step; `retryable` when trying
// again later can help (the kernel's own busy, admission or worker failures).
struct FileJobStepError {
  std::string text;
  bool retryable = false;
};

// The delay after the `attempts`-th failed claim: 1, 2, 4 ... 256 seconds.
std::int64_t file_job_retry_at(std::int64_t now, std::uint32_t attempts);

// Claims the next due job and carries it out. Blocks; never on an io thread.
std::expected<std::optional<FileJobOutcome>, FileJobStepError> run_next_file_job(const FileJobStore& store,
                                                                                 std::string_view worker_id,
                                                                                 std::int64_t now,
                                                                                 std::int64_t lease_seconds);

// Carries out one claimed job on disk: nothing when the path is gone, the
// failure text otherwise. Never follows a link below the root.
std::expected<void, std::string> carry_out_file_job(const std::filesystem::path& root, const ClaimedFileJob& job);

}  // namespace morvane::workspace
