#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/json/record.hpp"

namespace morvane::json {

enum class ErrorCode {
  InputInvalid,
  ResourceNotFound,
  RevisionConflict,
  RuntimeBusy,
  AuthExpired,
  NetworkTimeout,
  OperationCancelled,
  OperationConflict,
  ServiceUnavailable,
  InternalError,
};

constexpr auto json_enum(Of<ErrorCode>) {
  return unit_enum<ErrorCode>("ErrorCode",
                              {"input.invalid", "resource.not_found", "revision.conflict", "runtime.busy",
                               "auth.expired", "network.timeout", "operation.cancelled", "operation.conflict",
                               "service.unavailable", "internal.error"});
}

// The structured error of the commands whose failures the front end tells apart.
struct AppError {
  ErrorCode code = ErrorCode::InternalError;
  std::string message;
  bool retryable = false;
  std::string correlation_id;
  std::optional<nlohmann::json> details;
};

inline auto json_record(Of<AppError>) {
  return record<AppError>("AppError", field(&AppError::code, "code"), field(&AppError::message, "message"),
                          field(&AppError::retryable, "retryable"),
                          field(&AppError::correlation_id, "correlationId"), field(&AppError::details, "details"));
}

AppError app_error_new(ErrorCode code, std::string message, bool retryable, std::string correlation_id);

// The same error with its details replaced.
AppError app_error_with_details(AppError error, nlohmann::json details);

std::string_view error_code_text(ErrorCode code);

// {"code","message","retryable","correlationId","details"} in this order; details null when absent.
std::string app_error_to_json(const AppError& error);

// The same as an in-memory object (keys then sorted).
nlohmann::json app_error_to_value(const AppError& error);

}  // namespace morvane::json

namespace morvane {
using json::AppError;
using json::ErrorCode;
}  // namespace morvane
