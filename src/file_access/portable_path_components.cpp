/*
 * Checks a relative name component by component and returns the first one that Windows could not
 * hold as written.
 */
#include "file_access/portable_path_components.hpp"

#include <fmt/format.h>

#include <array>

#include "utils/text.hpp"

namespace morvane::file_access {
namespace {

bool is_reserved_device(std::string_view component) {
  // Windows ignores the extension of a device name, so the text before the first dot decides:
  // "NUL.tar.gz" is tested as "nul". Without a dot the whole component is used.
  const std::string base = ascii_lower(component.substr(0, component.find('.')));
  static constexpr std::array<std::string_view, 4> kDevices{"con", "prn", "aux", "nul"};
  for (std::string_view device : kDevices) {
    if (base == device) return true;
  }
  // "com1" matches, while "com0" and the five-character "com10" do not.
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' && base[3] <= '9';
}

}  // namespace

std::expected<void, std::string> validate_windows_path_components(std::string_view label, std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view component = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    // A leading separator is the root: an absolute name is refused as "\".
    const std::string_view shown = component.empty() && start == 0 && end == 0 ? std::string_view("\\") : component;
    // The dot test also catches "." and "..", and the empty test catches "a//b" as well as a
    // trailing separator as in "a/".
    if (component.empty() || component.ends_with(' ') || component.ends_with('.') ||
        component.find(':') != std::string_view::npos) {
      return std::unexpected(fmt::format(fmt::runtime(kUnsafeComponent), label, shown));
    }
    if (is_reserved_device(component)) {
      return std::unexpected(fmt::format(fmt::runtime(kReservedComponent), label, component));
    }
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

}  // namespace morvane::file_access
