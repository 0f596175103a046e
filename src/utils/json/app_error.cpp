/*
 * Builds error records and passes their text and JSON forms on to the codec templates, so that
 * users of app_error.hpp need not include the codec header. Errors taken by value are moved into
 * the result.
 */
#include "utils/json/app_error.hpp"

#include "utils/json/codec.hpp"

namespace morvane::json {

AppError app_error_new(ErrorCode code, std::string message, bool retryable, std::string correlation_id) {
  return AppError{code, std::move(message), retryable, std::move(correlation_id), std::nullopt};
}

AppError app_error_with_details(AppError error, nlohmann::json details) {
  error.details = std::move(details);
  return error;
}

std::string_view error_code_text(ErrorCode code) { return enum_text(code); }

std::string app_error_to_json(const AppError& error) { return to_json_text(error); }

nlohmann::json app_error_to_value(const AppError& error) { return to_json_value(error); }

}  // namespace morvane::json
