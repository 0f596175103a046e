#pragma once

// File access and grants: the local file permission model (stored grants,
// enterprise policies, process-node and run-scoped grants, each with a tier),
// the decision whether a path may be read, written or deleted, pinning of
// every local path by descriptor, and the local file operations of the
// built-in tools. Callers use these headers only; the rest of the area is in
// detail/.

#include "file_access/access_root.hpp"                          // AccessRoot
#include "file_access/approved_path_grant.hpp"                   // what approving a path grants
#include "file_access/effective_access_roots.hpp"               // the roots a decision works from
#include "file_access/enterprise_file_access_policy_storage.hpp" // enterprise policy sets
#include "file_access/file_access_context.hpp"                  // FileAccessContext
#include "file_access/file_access_grant_record.hpp"             // one entry of the settings list
#include "file_access/file_access_grant_storage.hpp"            // stored grants
#include "file_access/file_access_grant_upsert.hpp"             // a grant approved permanently
#include "file_access/file_access_settings.hpp"                 // the files folder's entry
#include "file_access/file_access_status.hpp"                   // whether a path is granted
#include "file_access/file_access_tier.hpp"                     // read < write < delete
#include "file_access/file_policy_lock.hpp"                     // the file policy lock
#include "file_access/local_path_authorization.hpp"             // authorize_local_paths
#include "file_access/managed_skills.hpp"                        // organization skills stay read-only
#include "file_access/office_output.hpp"                         // an Office call's output folder
#include "file_access/pinned_delete.hpp"                        // deletes through pinned parents
#include "file_access/pinned_open.hpp"                          // opening a pinned path
#include "file_access/pinned_outputs.hpp"                       // new files and folders, pinned
#include "file_access/pinned_paths.hpp"                         // normalizing and pinning a path
#include "file_access/policy_path.hpp"                          // normalize_policy_path
#include "file_access/portable_path_components.hpp"             // portable names inside archives
#include "file_access/process_file_access.hpp"                  // a process node's files
#include "file_access/process_file_access_entry.hpp"            // one entry of it
#include "file_access/process_node_access.hpp"                  // coverage of a node's entries
#include "file_access/temporary_file_access_grant.hpp"          // access for one run
#include "file_access/tool_file_access_tier.hpp"                // the tier a tool call needs
#include "file_access/workspace_patch.hpp"                      // the patch text format

// The local file operations of the built-in tools.
#include "file_access/local_files/create_local_folder.hpp"
#include "file_access/local_files/descriptor_chunks.hpp"
#include "file_access/local_files/list_local_folder.hpp"
#include "file_access/local_files/local_delete.hpp"
#include "file_access/local_files/local_file_digest.hpp"
#include "file_access/local_files/local_move.hpp"
#include "file_access/local_files/read_digest_cache.hpp"
#include "file_access/local_files/patch_local_file.hpp"
#include "file_access/local_files/read_local_text_file.hpp"
#include "file_access/local_files/search_local_files.hpp"
#include "file_access/local_files/text_row_stream.hpp"
#include "file_access/local_files/text_window.hpp"
#include "file_access/local_files/write_local_file.hpp"
