#pragma once

#include <utility>  // before Boost.Asio, whose awaitable header needs std::exchange
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "db/db_handle.hpp"
#include "db/kernel_submit.hpp"
#include "utils/async/io_thread.hpp"

namespace morvane::db {

// The storage facade. A closure receives the open transaction on a kernel
// worker thread, or for a blocking call that finds its connection idle on the
// caller's own thread, and returns std::expected<T, std::string>:
//
//   auto name = db_read(handle, "settings.load", "settings",
//       [](Transaction& tx) -> std::expected<std::string, std::string> { ... });
//
// The result is the closure's value, the closure's own error text unchanged,
// or the full "Database operation '...' failed: ..." text of any other
// failure. The blocking forms belong on plain threads and the blocking pool;
// asynchronous tasks use the awaitable forms.
template <class F>
using facade_result_t = std::expected<closure_value_t<F>, std::string>;

namespace detail {

template <class F>
facade_result_t<F> to_facade(submit_result_t<F> result) {
  if (!result) return std::unexpected(db_error_text(std::move(result.error())));
  if constexpr (std::is_void_v<closure_value_t<F>>) {
    return {};
  } else {
    return std::move(*result);
  }
}

inline OperationContext make_context(std::string_view op_key, std::string correlation_id,
                                     Durability durability = Durability::Synced) {
  return OperationContext{std::move(correlation_id), op_key, durability};
}

template <class F>
boost::asio::awaitable<facade_result_t<F>> facade_async(boost::asio::awaitable<submit_result_t<F>> submitted,
                                                        std::shared_ptr<DatabaseKernel> kernel) {
  // The kernel reference lives for the whole operation.
  auto result = co_await std::move(submitted);
  co_return to_facade<F>(std::move(result));
}

template <class F>
boost::asio::awaitable<facade_result_t<F>> facade_async(DbAccess access, const DbHandle& handle,
                                                        std::string_view op_key, std::string correlation_id,
                                                        F&& closure, const std::source_location& location) {
  auto kernel = kernel_handle(handle);
  if (!kernel) return ready_awaitable<facade_result_t<F>>(std::unexpected(std::move(kernel.error())));
  auto submitted = submit_async(*kernel, access, make_context(op_key, std::move(correlation_id)),
                                std::forward<F>(closure), CallerLocation::from(location));
  return facade_async<F>(std::move(submitted), std::move(*kernel));
}

}  // namespace detail

template <class F>
facade_result_t<F> db_read(const DbHandle& handle, std::string_view op_key, std::string correlation_id, F&& closure,
                           const std::source_location& location = std::source_location::current()) {
  async::assert_not_io_thread("db_read");
  auto kernel = kernel_handle(handle);
  if (!kernel) return std::unexpected(std::move(kernel.error()));
  return detail::to_facade<F>(submit_read(**kernel, detail::make_context(op_key, std::move(correlation_id)),
                                          std::forward<F>(closure), CallerLocation::from(location)));
}

template <class F>
facade_result_t<F> db_write(const DbHandle& handle, std::string_view op_key, std::string correlation_id, F&& closure,
                            const std::source_location& location = std::source_location::current()) {
  async::assert_not_io_thread("db_write");
  auto kernel = kernel_handle(handle);
  if (!kernel) return std::unexpected(std::move(kernel.error()));
  return detail::to_facade<F>(submit_write(**kernel, detail::make_context(op_key, std::move(correlation_id)),
                                           std::forward<F>(closure), CallerLocation::from(location)));
}

// A write that guards no outside effect: its commit is not flushed on its
// own (see `Durability`).
template <class F>
facade_result_t<F> db_write_deferred(const DbHandle& handle, std::string_view op_key, std::string correlation_id,
                                     F&& closure, const std::source_location& location = std::source_location::current()) {
  async::assert_not_io_thread("db_write");
  auto kernel = kernel_handle(handle);
  if (!kernel) return std::unexpected(std::move(kernel.error()));
  return detail::to_facade<F>(
      submit_write(**kernel, detail::make_context(op_key, std::move(correlation_id), Durability::Deferred),
                   std::forward<F>(closure), CallerLocation::from(location)));
}

template <class F>
boost::asio::awaitable<facade_result_t<F>> db_read_async(
    const DbHandle& handle, std::string_view op_key, std::string correlation_id, F&& closure,
    const std::source_location& location = std::source_location::current()) {
  return detail::facade_async(DbAccess::Read, handle, op_key, std::move(correlation_id), std::forward<F>(closure),
                              location);
}

template <class F>
boost::asio::awaitable<facade_result_t<F>> db_write_async(
    const DbHandle& handle, std::string_view op_key, std::string correlation_id, F&& closure,
    const std::source_location& location = std::source_location::current()) {
  return detail::facade_async(DbAccess::Write, handle, op_key, std::move(correlation_id), std::forward<F>(closure),
                              location);
}

}  // namespace morvane::db
