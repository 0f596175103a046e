/*
 * Loads the network module on the first call and hands out its table of libcurl functions.
 */
#include "net/detail/curl_library.hpp"

#include <fmt/format.h>

#include <mutex>

#include "utils/program_module.hpp"

namespace morvane::net {

std::expected<const CurlLibrary*, std::string> curl_library() {
  static std::mutex mutex;
  static const CurlLibrary* loaded = nullptr;
  // Held through loading and global_init, so a second caller waits for the result instead of
  // running them at the same time.
  std::lock_guard lock(mutex);
  if (loaded != nullptr) return loaded;
  auto entry = load_program_module(kNetModuleFileName, kNetModuleEntry);
  if (!entry) return std::unexpected(fmt::format(fmt::runtime(kNetModuleMissing), entry.error()));
  const CurlLibrary* library = reinterpret_cast<NetModuleEntry>(*entry)();
  // Before any other call and while no other thread uses libcurl.
  library->global_init(CURL_GLOBAL_DEFAULT);
  loaded = library;
  return loaded;
}

}  // namespace morvane::net
