#pragma once

#include <expected>
#include <memory>
#include <string>

#include "utils/async/cancellation_token.hpp"

namespace morvane::app {

class ExecutionRegistration;

// Which agent runs execute right now, each with its cancellation token.
// Copies share the table. An application update may restart only while no
// run is registered, and no run can register while the restart starts.
class ExecutionRegistry {
 public:
  ExecutionRegistry();

  // Registers `attempt_id` under a new token. A second registration of the
  // same id cancels the first one's token and takes its place.
  std::expected<ExecutionRegistration, std::string> register_execution(std::string attempt_id) const;

  // The registered token, or "Execution attempt '{}' is not registered.".
  std::expected<async::CancellationToken, std::string> execution_token(const std::string& attempt_id) const;

  // True when the id was registered (its token is now cancelled); the entry
  // stays until its registration is dropped.
  std::expected<bool, std::string> cancel_execution(const std::string& attempt_id) const;

  // Cancels every registered token (the orderly end of the program); the
  // number cancelled.
  std::size_t cancel_all() const;

  // Fails while any run is registered; otherwise refuses registrations until
  // clear_update_restart.
  std::expected<void, std::string> begin_update_restart() const;
  void clear_update_restart() const;

 private:
  friend class ExecutionRegistration;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Held by a run while it executes; dropping it unregisters the run, unless a
// later registration of the same id replaced it.
class ExecutionRegistration {
 public:
  ExecutionRegistration(ExecutionRegistration&& other) noexcept = default;
  ExecutionRegistration& operator=(ExecutionRegistration&& other) noexcept;
  ExecutionRegistration(const ExecutionRegistration&) = delete;
  ExecutionRegistration& operator=(const ExecutionRegistration&) = delete;
  ~ExecutionRegistration();

  const std::string& attempt_id() const noexcept { return attempt_id_; }
  const async::CancellationToken& token() const noexcept { return token_; }

 private:
  friend class ExecutionRegistry;
  ExecutionRegistration(std::string attempt_id, ExecutionRegistry registry, async::CancellationToken token);
  void release() noexcept;

  std::string attempt_id_;
  std::shared_ptr<ExecutionRegistry::Shared> shared_;
  async::CancellationToken token_;
};

}  // namespace morvane::app
