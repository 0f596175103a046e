/*
 * Builds the descriptors for four folder operations and one patch tool, each from an id, a
 * description for the model and an input schema. Nothing is carried out here: the function only
 * assembles data with the shared builders, and a new list is made on each call.
 */
#include "tools/workspace_tools.hpp"

#include "tools/builtin_definitions.hpp"

namespace morvane::tools {

namespace {

// Shared by the rename, move and delete schemas, whose path names a folder that is already there.
// create_folder words its own path text, because that folder is still to be made.
constexpr std::string_view existing_folder = "Existing workspace folder path.";

}  // namespace

std::vector<ToolDescriptor> workspace_tool_definitions() {
  std::vector<ToolDescriptor> tools;
  // Only path is required, so a call may leave createParents out.
  tools.push_back(write_tool_definition(
      "internal.workspace.create_folder",
      "Create a folder in the app workspace or an approved local folder. Relative paths and /threads/current/... "
      "target the current thread workspace; /skills/... targets app skills; absolute OS paths require local file "
      "access approval.",
      object_schema({{"path", typed_property("string",
                                             "Workspace path to create, such as reports, /threads/current/reports, "
                                             "/skills/demo, or an absolute local folder path.")},
                     {"createParents", boolean_property(true)}},
                    {"path"})));
  // newName is a bare name because the parent stays the same; putting a folder elsewhere is left
  // to move_folder.
  tools.push_back(write_tool_definition(
      "internal.workspace.rename_folder", "Rename an existing workspace folder without changing its parent folder.",
      object_schema({{"path", typed_property("string", existing_folder)},
                     {"newName", typed_property("string", "New folder name only, not a path.")}},
                    {"path", "newName"})));
  tools.push_back(write_tool_definition(
      "internal.workspace.move_folder",
      "Move an existing workspace folder to a new destination path. Existing destinations are refused.",
      object_schema({{"path", typed_property("string", existing_folder)},
                     {"destinationPath", typed_property("string", "Destination workspace folder path.")}},
                    {"path", "destinationPath"})));
  // The one entry built as destructive; the other four go through write_tool_definition. recursive
  // is optional in the schema.
  tools.push_back(destructive_tool_definition(
      "internal.workspace.delete_folder",
      "Delete an existing workspace folder. Non-empty folders require recursive=true.",
      object_schema({{"path", typed_property("string", existing_folder)}, {"recursive", boolean_property(false)}},
                    {"path"})));
  // The whole change travels in one string, so the schema can demand only that it is present. The
  // envelope format is told to the model in the two descriptions alone.
  tools.push_back(write_tool_definition(
      "internal.workspace.apply_patch",
      "Apply an atomic Codex-envelope patch to app-managed workspace files or approved absolute local paths. "
      "Supports Add File, Update File with contextual hunks and optional Move to, and Delete File. Relative paths "
      "target the current thread workspace.",
      object_schema({{"patch", typed_property("string",
                                              "A patch beginning with *** Begin Patch and ending with *** End Patch.")}},
                    {"patch"})));
  return tools;
}

}  // namespace morvane::tools
