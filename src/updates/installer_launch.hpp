#pragma once

// Starting the staged installer from the descriptor it was verified through.

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace morvane::updates {

// What the installer is told: wait for this program, update, restart it.
inline constexpr std::array<std::string_view, 3> kInstallerArguments = {"/P", "/UPDATE", "/R"};

// Runs the program open on `installer_fd` (an ELF executable; a script
// cannot run from a close-on-exec descriptor) with kInstallerArguments after
// `program_name`, in a session of its own with /dev/null on its standard
// input and output, and this program's environment without the variables it
// set for itself. It is not waited for: it outlives this program. Fails
// with the system's text of the exec failure (for example "Exec format
// error") once the child has reported it.
std::expected<void, std::string> start_installer(int installer_fd, const std::string& program_name);

}  // namespace morvane::updates
