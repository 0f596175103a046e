/*
 * Keeps user-visible messages, one log line and two pieces of generated skill text as constants,
 * so wording is changed in one place. A `{}` is a hole filled by position when the text is
 * formatted, which makes the number and order of holes part of the contract with the caller.
 * Several texts spell out a limit in digits; they hold no link to the constant that enforces it,
 * so the two have to be changed together.
 */
#pragma once

// Every text the skill operations answer or write, quoted by the tests.

namespace morvane::skills {

// The folder fills the first hole and the reason the second, a pattern shared by the other "Failed
// to ... '{}': {}" texts here.
inline constexpr const char* kCreateFolderFailed = "Failed to create skills folder '{}': {}";
inline constexpr const char* kMissingOpening = "SKILL.md must start with YAML frontmatter delimiter '---'.";
inline constexpr const char* kMissingClosing = "SKILL.md frontmatter is missing a closing '---' delimiter.";
inline constexpr const char* kReadFailed = "Failed to read '{}': {}";
inline constexpr const char* kParseFailed = "Failed to parse '{}': {}";
// Worded as a recommendation, whereas kNameTooLong words 128 characters as a limit. A name of 100
// characters lies between the two.
inline constexpr const char* kNameTooLongDiagnostic = "Skill name exceeds the Agent Skills 64-character recommendation.";
// The declared name comes first and the folder second; swapped arguments would still format but
// blame the wrong one.
inline constexpr const char* kFolderMismatchDiagnostic = "Skill name '{}' does not match folder '{}'.";
inline constexpr const char* kUnsafeId = "Skill id is not safe.";
// States the whole naming rule, so a change to the accepted characters or length has to be
// repeated here. By this wording "my-skill" fits, while "My Skill" and "my--skill" do not.
inline constexpr const char* kNotCanonicalFolderName =
    "Skill name '{}' is not a canonical skill folder name. Use 1-64 lowercase letters, digits, and single hyphens.";
inline constexpr const char* kUnsafeResourcePath = "Skill resource path '{}' is not safe.";
inline constexpr const char* kSkillMdEdit = "Use the skill editor to modify SKILL.md.";
inline constexpr const char* kSkillMdRead = "Use the skill editor to read SKILL.md.";
inline constexpr const char* kTraversal = "Path traversal outside the allowed folder is not permitted.";
inline constexpr const char* kResolveAllowedFailed = "Failed to resolve allowed folder '{}': {}";
inline constexpr const char* kResolvePathFailed = "Failed to resolve path '{}': {}";
// Has a single hole because the reason is part of the sentence, unlike kResolvePathFailed, which
// takes the reason as a second argument.
inline constexpr const char* kNoExistingAncestor = "Failed to resolve path '{}': no existing ancestor was found.";
inline constexpr const char* kNoParentDirectory = "Failed to resolve path '{}': path has no parent directory.";
inline constexpr const char* kOutsideAllowed = "Resolved path is outside the allowed folder.";
// Three labelled values in the order requested, root, resolved; the labels are fixed text, so a
// wrong argument order would go unnoticed.
inline constexpr const char* kContainmentLine =
    "skill path containment rejected: requested='{}' root='{}' resolved='{}'";
inline constexpr const char* kEmptyExpectedSha = "expectedSha256 cannot be empty.";
// The expected digest comes before the actual one. Each is followed directly by punctuation, which
// is not part of the digest.
inline constexpr const char* kFileChanged = "File changed before write. expectedSha256={}, actualSha256={}.";
inline constexpr const char* kSkillMdTooLarge = "SKILL.md cannot exceed 1 MiB.";
inline constexpr const char* kListFailed = "Failed to list '{}': {}";

// Catalogue.
inline constexpr const char* kIntegrityMetadataInvalid = "Managed skill '{}' integrity metadata is invalid: {}";
// Separate from kIntegrityMetadataInvalid: that text says the recorded integrity data is itself
// unusable, this one that the check against it failed.
inline constexpr const char* kIntegrityFailed = "Managed skill '{}' failed integrity verification: {}";
inline constexpr const char* kReadSkillsFolderFailed = "Failed to read skills folder '{}': {}";
inline constexpr const char* kSkillNotFound = "Skill '{}' was not found.";
inline constexpr const char* kDiscoveredNoParent = "Discovered skill path has no parent directory.";
inline constexpr const char* kEmptyLookupName = "internal.skill_load requires a non-empty skill name.";
inline constexpr const char* kSkillNameNotFound = "Skill '{}' was not found in the app skills folder.";

// Editing.
inline constexpr const char* kNameRequired = "Skill metadata requires a non-empty name.";
inline constexpr const char* kDescriptionRequired = "Skill metadata requires a non-empty description.";
inline constexpr const char* kNameTooLong = "Skill name cannot exceed 128 characters.";
inline constexpr const char* kNoFreeFolder = "Could not allocate a unique skill folder.";
inline constexpr const char* kReadOnlyManaged = "Enterprise-managed skills are read-only in desktop.";
// The first hole is the wanted skill name and the second the folder that is in the way.
inline constexpr const char* kRenameTargetExists = "Cannot rename skill to '{}' because folder '{}' already exists.";
inline constexpr const char* kFolderExists = "A skill folder already exists for '{}'.";
inline constexpr const char* kSkillPathNoParent = "Skill path has no parent directory.";
inline constexpr const char* kWriteSkillFileFailed = "Failed to write skill file '{}': {}";
// Takes three arguments: the old folder, the new folder and then the reason.
inline constexpr const char* kRenameFolderFailed = "Failed to rename skill folder '{}' to '{}': {}";
inline constexpr const char* kDeleteFolderFailed = "Failed to delete skill folder '{}': {}";
inline constexpr const char* kNotFoundAfterUpdate = "Skill was not found after updating settings.";
// Turns "notes" into "notes local". The suffix adds 6 characters, so a name of 123 becomes 129 and
// passes the 128 stated in kNameTooLong. The space also keeps the result outside the folder-name
// form described by kNotCanonicalFolderName.
inline constexpr const char* kForkName = "{} local";
// A heading with its line end and nothing below it.
inline constexpr const char* kForkBlankBody = "# Instructions\n";

// Resources.
inline constexpr const char* kResourceNotFile = "Skill resource is not a file.";
// Names no figure, unlike kResourceTooLarge, because it speaks of editing as text and not of the
// 16 MB limit on the resource itself.
inline constexpr const char* kResourceTooLargeForText = "Skill resource is too large to edit as text.";
inline constexpr const char* kResourceNotUtf8 = "Skill resource is not valid UTF-8 text.";
inline constexpr const char* kResourceTooLarge = "Skill resource cannot exceed 16 MB.";
inline constexpr const char* kResourceBase64Invalid = "Skill resource contentBase64 is invalid: {}";
inline constexpr const char* kShaOnCreate = "Cannot use expectedSha256 when creating a new resource.";
inline constexpr const char* kParentMissing = "Skill resource parent folder does not exist.";
inline constexpr const char* kDestinationExists = "A skill resource already exists at the destination path.";
inline constexpr const char* kMoveIntoItself = "A skill resource folder cannot be moved into itself.";

// Archives.
inline constexpr const char* kArchiveNotZip = "{} is not a valid zip: {}";
// As in the neighbouring texts that begin with a hole, the first argument names the archive and
// opens the sentence, so it should read well as a subject.
inline constexpr const char* kArchiveEntryCount = "{} has an invalid number of entries.";
inline constexpr const char* kArchiveUnsafePath = "{} contains unsafe path '{}'.";
// Covers paths that differ in case alone: "Docs/a.md" and "docs/a.md" are two zip entries but land
// on one file on a case-insensitive file system.
inline constexpr const char* kArchiveDuplicate = "{} contains a duplicate or case-colliding path '{}'.";
inline constexpr const char* kArchiveSymlink = "{} cannot contain symbolic links.";
inline constexpr const char* kArchiveSizeOverflow = "{} expanded size overflowed.";
inline constexpr const char* kArchiveTooLarge = "{} expands beyond the allowed size.";
inline constexpr const char* kArchiveRatio = "{} contains a suspicious compression ratio.";
inline constexpr const char* kArchiveOutside = "{} contains a path outside the install folder.";
// The archive comes first and the entry inside it second.
inline constexpr const char* kArchiveSizeMismatch = "{} entry '{}' size did not match.";
inline constexpr const char* kNoManagedFilesRoot = "Skills directory has no managed files root.";
inline constexpr const char* kStagingInvalid = "Enterprise skill staging path is invalid: {}";
inline constexpr const char* kArchiveNoSkillMd =
    "Skill archive did not contain SKILL.md at the root or inside one wrapper folder.";
inline constexpr const char* kArchiveManySkillMd = "Skill archive must contain exactly one SKILL.md.";
inline constexpr const char* kArchiveEmpty = "Skill archive is empty.";
inline constexpr const char* kArchiveWrapperNotAlone = "Skill archive wrapper folder must contain the entire skill.";
inline constexpr const char* kEnterpriseMetadataMissing = "Enterprise SKILL.md requires name and description metadata.";
// Takes three arguments in order: the skill, the name its SKILL.md declares and the skill_name of
// the manifest.
inline constexpr const char* kEnterpriseNameMismatch =
    "Enterprise skill '{}' declares name '{}', which does not match manifest skill_name '{}'.";
inline constexpr const char* kPublishNeedsSkillMd = "Skill folder must contain SKILL.md before publishing.";

}  // namespace morvane::skills
