/*
 * Prepares the data folder, records where the PDF library may lie, picks the credential store and
 * builds the application state from them. A folder failure is returned before the later steps run.
 */
#include "app/setup_application.hpp"

#include <fmt/format.h>

#include "app/data_folder.hpp"
#include "app/pdf_library_candidates.hpp"
#include "platform/credential_store.hpp"

namespace morvane::app {

// run_shell calls this first without a folder, then set-up calls it again with the result, which
// skips resolving and repeats only the identifier check and the folder creation.
std::expected<std::filesystem::path, std::string> prepare_data_folder(std::string_view identifier,
                                                                      std::optional<std::filesystem::path> data_folder) {
  if (identifier != kAppIdentifier) return std::unexpected(std::string(kSourceDevelopmentProfile));
  if (!data_folder) {
    auto resolved = resolve_data_folder(kAppIdentifier);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    data_folder = std::move(*resolved);
  }
  if (auto made = make_private_folder(*data_folder); !made) return std::unexpected(std::move(made.error()));
  return std::move(*data_folder);
}

std::expected<AppState, std::string> setup_application(const SetupInputs& inputs, async::Runtime& runtime) {
  auto data_folder = prepare_data_folder(inputs.identifier, inputs.data_folder);
  if (!data_folder) return std::unexpected(std::move(data_folder.error()));

  auto program_folder = inputs.executable_folder ? inputs.executable_folder : executable_folder();
  // An unknown program folder stores an empty list, which readers can tell from the null of a list
  // never set. A repeated set-up in one process keeps the first list.
  set_pdf_library_candidates(program_folder ? resolve_pdf_library_candidates(*program_folder)
                                            : std::vector<std::filesystem::path>{});

  // A null store in the inputs selects the Secret Service.
  auto credentials = inputs.credentials ? inputs.credentials : platform::make_secret_service_store();
  return build_app_state(std::move(*data_folder), runtime, std::move(credentials));
}

std::string setup_failure_text(std::string_view error) { return fmt::format("Failed to setup app: {}", error); }

}  // namespace morvane::app
