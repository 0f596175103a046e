#pragma once

// Skills: the skills folder (one folder per local skill: SKILL.md and its
// resources), the managed skills the enterprise sync installed, their
// editing under optimistic hashes, and skill archives. Callers use these
// headers only.

#include "skills/skill_archives.hpp"  // extract_archive_safely, build_skill_archive, SkillArchive
#include "skills/skill_format.hpp"    // SKILL.md front matter, names, ids and resource paths
#include "skills/skill_paths.hpp"     // containment, digest guard, listings and copies
#include "skills/skill_records.hpp"   // SkillRecord, SkillSummary and the command inputs
#include "skills/skill_service.hpp"   // SkillService
#include "skills/skill_storage.hpp"   // the skill rows
#include "skills/skill_texts.hpp"     // every text the operations answer
