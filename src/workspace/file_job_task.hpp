#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "utils/async/asio.hpp"
#include "utils/async/cancellation_token.hpp"
#include "workspace/file_jobs.hpp"

namespace morvane::async {
class Runtime;
}

namespace morvane::workspace {

inline constexpr const char* kFileJobTaskName = "storage.file_jobs";
inline constexpr const char* kFileJobWorkerId = "desktop";
inline constexpr std::int64_t kFileJobLeaseSeconds = 30;
inline constexpr std::size_t kFileJobsPerPass = 16;

// One pass: runs up to 16 due jobs; stops early when none is due and at the
// first error. The number of jobs that were carried out.
std::expected<std::size_t, FileJobStepError> drain_file_jobs(const FileJobStore& store, std::int64_t now);

// The body of the supervised task: a pass every second on the blocking
// pool until the token is cancelled. A pass whose failure may pass by
// itself is logged and tried again at the next tick; any other ends the task
// with its text.
boost::asio::awaitable<std::expected<void, std::string>> run_file_job_task(FileJobStore store,
                                                                           async::Runtime& runtime,
                                                                           async::CancellationToken token);

}  // namespace morvane::workspace
