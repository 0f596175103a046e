#include "platform/detail/cms_library.hpp"

#include <fmt/format.h>

#include <mutex>

#include "utils/program_module.hpp"

namespace morvane::platform::detail {

std::expected<CmsVerify, std::string> cms_verify() {
  static std::mutex mutex;
  static CmsVerify loaded = nullptr;
  std::lock_guard lock(mutex);
  if (loaded != nullptr) return loaded;
  auto entry = load_program_module(kCmsModuleFileName, kCmsModuleEntry);
  if (!entry) return std::unexpected(fmt::format(fmt::runtime(kCmsModuleMissing), entry.error()));
  loaded = reinterpret_cast<CmsVerify>(*entry);
  return loaded;
}

}  // namespace morvane::platform::detail
