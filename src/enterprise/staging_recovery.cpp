/*
 * Settles at startup what an unfinished sync left in the database and on disk. The database part
 * runs first and yields the set of generations whose skills must stay; the folder part then uses
 * that set to choose between plain removal and undoing promotions before removal. Database errors
 * stop the work and are returned, whereas trouble with one folder is collected and logged while
 * the other folders are still handled.
 */
#include "enterprise/staging_recovery.hpp"

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "enterprise/detail/staging_files.hpp"
#include "enterprise/generation_records.hpp"
#include "enterprise/generation_store.hpp"
#include "enterprise/skill_promotion.hpp"
#include "enterprise/staging_folders.hpp"
#include "utils/log.hpp"
#include "utils/system_error_text.hpp"
#include "utils/utf8.hpp"

namespace morvane::enterprise {

namespace fs = std::filesystem;
using detail::EntryKind;
using detail::failed_to;

StagingRecovery recover_enterprise_staging(const fs::path& data_folder,
                                           const std::unordered_set<std::string>& committed_generation_ids) {
  StagingRecovery recovery;
  const fs::path root = enterprise_staging_folder(data_folder);
  // A missing staging folder means there is nothing to settle; one whose kind cannot be read gives
  // the same empty result.
  auto root_kind = detail::entry_kind(root);
  if (!root_kind || *root_kind != EntryKind::folder) return recovery;

  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(root.c_str()), ::closedir);
  if (!stream) {
    recovery.failures.push_back(failed_to("read enterprise staging directory", root, system_error_text(errno)));
    return recovery;
  }
  // Names are collected before anything is deleted, because POSIX leaves open what readdir returns
  // for entries removed during the listing.
  std::vector<std::string> folders;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) {
        recovery.failures.push_back(
            failed_to("read enterprise staging directory entry", root, system_error_text(errno)));
      }
      // Names read before an error are still handled below.
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto kind = detail::entry_kind(root / name);
    if (!kind) {
      recovery.failures.push_back(failed_to("read enterprise staging directory entry", root, kind.error()));
      continue;
    }
    if (*kind == EntryKind::folder) folders.push_back(name);
  }
  stream.reset();

  for (const std::string& name : folders) {
    const fs::path folder = root / name;
    // A name that is not valid UTF-8 names no generation.
    const bool committed = validate_utf8(name).has_value() && committed_generation_ids.contains(name);
    // Undoing the promotions of a committed generation would take away skills that are in use.
    if (!committed) {
      if (auto settled = recover_skill_promotions(data_folder, folder); !settled) {
        recovery.failures.push_back(std::move(settled.error()));
        // The folder must stay: it may hold the only copy of a moved-aside skill and the marker
        // needed to bring it back.
        continue;
      }
    }
    if (auto removed = detail::remove_tree(folder); !removed) {
      recovery.failures.push_back(failed_to("remove abandoned enterprise staging directory", folder, removed.error()));
      continue;
    }
    ++recovery.removed;
  }
  return recovery;
}

std::expected<void, std::string> recover_enterprise_sync_state(const db::DbHandle& db, const fs::path& data_folder) {
  auto committed = load_current_generation_ids(db);
  if (!committed) return std::unexpected(std::move(committed.error()));
  auto retired = load_retired_generation_ids(db);
  if (!retired) return std::unexpected(std::move(retired.error()));
  // Retired ids join the current ones. An id missing from this set would get its promotions rolled
  // back, so a failure to load either list returns before any folder is touched.
  committed->merge(*retired);
  if (auto failed = fail_abandoned_generations(db, kRecoveredOnStartup); !failed) {
    return std::unexpected(std::move(failed.error()));
  }
  const StagingRecovery recovery = recover_enterprise_staging(data_folder, *committed);
  // These failures are only logged, so a stuck folder does not make the recovery fail.
  for (const std::string& failure : recovery.failures) {
    log_line("enterprise", fmt::format(fmt::runtime(kStagingRecoveryFailedLine), failure));
  }
  return {};
}

}  // namespace morvane::enterprise
