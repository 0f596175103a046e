// SKILL.md: the front matter between its two "---" lines and the manifest
// read from it. A name and description written by the skill editor read
// back as entered (trimmed), whatever the body after them.

#include <string>

#include "fuzz_input.hpp"
#include "skills/skill_format.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace {

using namespace morvane;

// The editor's fields are single lines of text.
bool editable(std::string_view field) { return validate_utf8(field) && !contains_control_character(field); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::string_view whole = input.rest();
  auto manifest = skills::read_skill_manifest("fuzz", "skills/fuzz/SKILL.md", whole);
  if (!manifest) {
    fuzz::show("refused: " + manifest.error());
  } else {
    fuzz::show(*manifest ? "read: " + (*manifest)->name : std::string("listed without a name or description"));
  }

  const std::string_view name = input.line();
  const std::string_view description = input.line();
  if (!editable(name) || !editable(description)) return 0;
  const std::string written =
      skills::compose_skill_md(skills::render_skill_front_matter(name, description), input.rest());
  auto front = skills::parse_skill_front_matter(written);
  if (!front) fuzz::property_violated("written front matter is not read back");
  if (front->name.value_or("") != skills::trim_text(name))
    fuzz::property_violated("the name does not read back as written");
  if (front->description.value_or("") != skills::trim_text(description))
    fuzz::property_violated("the description does not read back as written");
  return 0;
}
