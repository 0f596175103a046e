#pragma once

// One Word or Excel tool call on headless LibreOffice: path checks, the
// call's output folder, the availability count, the sandboxed process and
// its deadline.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::documents {

// Removes the output folder, with what it holds, when the last holder lets go.
class ScratchFolderGuard {
 public:
  explicit ScratchFolderGuard(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ScratchFolderGuard(const ScratchFolderGuard&) = delete;
  ScratchFolderGuard& operator=(const ScratchFolderGuard&) = delete;
  ~ScratchFolderGuard();
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

struct OfficeComOutput {
  nlohmann::json value;
  std::shared_ptr<ScratchFolderGuard> scratch;  // producing operations only
};

std::expected<OfficeComOutput, std::string> run_office_com_operation(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    std::string_view application, std::string_view tool_id, const nlohmann::json& arguments,
    const async::CancellationToken* cancel = nullptr);

}  // namespace morvane::documents
