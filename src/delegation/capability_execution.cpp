// One call of an "internal.delegation." tool: the size checks, the argument
// reading and the service operation, with the result as one JSON value.
#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "delegation/delegation_limits.hpp"
#include "delegation/delegation_reads.hpp"
#include "delegation/delegation_repository.hpp"
#include "delegation/delegation_service.hpp"
#include "tools/parallel_tool_batch.hpp"
#include "utils/json/codec.hpp"

namespace morvane::delegation {

namespace {

// Counted in bytes and inclusive: an id of 512 bytes passes, one of 513 is refused.
constexpr std::size_t kToolIdBytes = 512;
// 4.5 MiB (4.5 * 1048576), compared with the arguments serialized again as JSON text, so spacing
// in the caller's original text does not count.
constexpr std::size_t kArgumentBytes = 4718592;
constexpr std::int64_t kDefaultWaitSeconds = 30;
constexpr std::int64_t kLongestWaitSeconds = 300;
// Passed with each page read in await_event, so a caller with a longer backlog needs several
// calls, each with a higher afterSequence.
constexpr std::int64_t kEventsPerWait = 100;

// Input cannot be deduced from the argument, so each call names the type it reads. A shape error
// comes back as text and is handed on unchanged as the result of the tool.
template <class Input>
std::expected<Input, std::string> read_input(nlohmann::json arguments) {
  return json::from_json_value<Input>(arguments);
}

// Last step of most operations: an error passes through untouched, and convert runs only on a
// value, which it gets by reference. Whatever convert returns must turn into a JSON value.
template <class T, class Convert>
std::expected<nlohmann::json, std::string> converted(std::expected<T, std::string> result, Convert convert) {
  if (!result) return std::unexpected(std::move(result.error()));
  return convert(*result);
}

// A fixed answer that asks neither the service nor the database. The limits are literals with no
// link to the code that applies them, so a change to one has to be repeated here.
nlohmann::json list_agents_result() {
  return {{"agents", nlohmann::json::array({{{"capabilityId", "local-agent:default"},
                                   {"delegationMode", "local"},
                                   {"available", true}}})},
          {"limits", {{"directChildren", 3}, {"depth", 2}, {"activeAgents", 13}}}};
}

// An integer that fits a signed 64-bit value; a larger non-negative one and
// anything else read as 0.
std::int64_t after_sequence_argument(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return 0;
  auto found = arguments.find("afterSequence");
  if (found == arguments.end()) return 0;
  // is_number_integer is also true for unsigned values, so they are excluded here and go to the
  // range check below. Negative numbers come back as they are: -5 gives -5.
  if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
  // The comparison is made unsigned, before the cast: 9223372036854775807 is kept, while
  // 9223372036854775808 would turn negative and so falls through to 0.
  if (found->is_number_unsigned() &&
      found->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(found->get<std::uint64_t>());
  return 0;
}

// A non-negative integer brought into 1..300; anything else 30.
std::int64_t wait_seconds_argument(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return kDefaultWaitSeconds;
  auto found = arguments.find("timeoutSeconds");
  if (found == arguments.end()) return kDefaultWaitSeconds;
  // Clamped while still unsigned, so that a huge value becomes 300 instead of a negative number
  // after the cast. 0 gives 1, 45 gives 45 and 1000 gives 300.
  if (found->is_number_unsigned())
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(found->get<std::uint64_t>(), 1, kLongestWaitSeconds));
  // The JSON parser stores non-negative integers as unsigned, so this serves signed values built
  // in code. A negative one is not raised to 1 but takes the default below.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return std::clamp<std::int64_t>(found->get<std::int64_t>(), 1, kLongestWaitSeconds);
  // Reached by -5, 12.5 and the string "60" alike.
  return kDefaultWaitSeconds;
}

// Long poll for the events of one plan: it answers at once when some lie past afterSequence, and
// otherwise sleeps on the hub and reads again after each wake-up. The database page decides the
// answer; a hub event serves only as a signal to look.
std::expected<nlohmann::json, std::string> await_event(const DelegationService& service, const nlohmann::json& arguments,
                                             const async::CancellationToken& cancel) {
  auto plan_id = required_string_argument(arguments, "planId");
  if (!plan_id) return std::unexpected(std::move(plan_id.error()));
  const auto after_sequence = after_sequence_argument(arguments);
  // Fixed once, before the loop, so wake-ups by events that concern other plans do not lengthen
  // the wait. The steady clock keeps it unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds_argument(arguments));
  // Running out of time is a normal result, not an error. It echoes afterSequence so that the
  // caller can repeat the call from the same place.
  const auto timed_out = [&] {
    return nlohmann::json{{"events", nlohmann::json::array()}, {"timedOut", true}, {"afterSequence", after_sequence}};
  };
  // Taken before the first page, so a change committed in between still wakes the wait.
  auto subscription = service.hub.subscribe_app_events();
  for (;;) {
    // Only the read is floored at 0; the timed-out reply still echoes the number given. With -5
    // the page is read from 0 and the reply says -5.
    auto page = read_event_page(service.db, *plan_id, std::max<std::int64_t>(after_sequence, 0), kEventsPerWait);
    if (!page) return std::unexpected(std::move(page.error()));
    if (!page->empty()) return nlohmann::json{{"events", json::to_json_value(*page)}, {"timedOut", false}};
    // Waits only until an event, the deadline or the cancellation of the run,
    // so a stopped run does not hold a blocking thread for the whole wait.
    auto next = subscription.next_app_event_until(deadline, cancel);
    // Tested before the result of the wait, so a cancelled run gets the cancellation text even if
    // an event or the deadline came at the same moment.
    if (cancel.is_cancelled()) return std::unexpected(std::string(tools::tool_execution_cancelled_text));
    // A closed hub also answers as timed out, possibly well before the deadline, because no
    // further event could wake this loop.
    if (!next || std::holds_alternative<async::Closed>(*next)) return timed_out();
    // An event of any name, or a lag: read the page again.
  }
}

using Operation = std::expected<nlohmann::json, std::string> (*)(const DelegationService&, nlohmann::json, const async::CancellationToken&);

// Ignores its parameters; they are there to fit the Operation signature that the table needs.
std::expected<nlohmann::json, std::string> list_agents(const DelegationService&, nlohmann::json, const async::CancellationToken&) {
  return list_agents_result();
}

// The pattern of the operations that take a record: read the input, return a shape error as it is,
// call the service, convert its record to JSON.
std::expected<nlohmann::json, std::string> create_plan(const DelegationService& service, nlohmann::json arguments,
                                             const async::CancellationToken&) {
  auto input = read_input<CreateDelegationPlanInput>(std::move(arguments));
  if (!input) return std::unexpected(std::move(input.error()));
  return converted(service.create_plan(*input), plan_to_json);
}

// A missing tasks key reads as an empty list and still reaches the service, which decides what
// that means.
std::expected<nlohmann::json, std::string> dispatch(const DelegationService& service, nlohmann::json arguments,
                                          const async::CancellationToken&) {
  auto input = read_input<DispatchDelegationTasksInput>(std::move(arguments));
  if (!input) return std::unexpected(std::move(input.error()));
  return converted(service.dispatch_tasks(*input), task_list_to_json);
}

// Adapter to the table's signature, and the one operation that uses its cancellation token; the
// others do not look at it once started.
std::expected<nlohmann::json, std::string> await(const DelegationService& service, nlohmann::json arguments,
                                       const async::CancellationToken& cancel) {
  return await_event(service, arguments, cancel);
}

std::expected<nlohmann::json, std::string> get_status(const DelegationService& service, nlohmann::json arguments,
                                            const async::CancellationToken&) {
  auto plan_id = required_string_argument(arguments, "planId");
  if (!plan_id) return std::unexpected(std::move(plan_id.error()));
  return converted(service.plan_snapshot(*plan_id), plan_snapshot_to_json);
}

std::expected<nlohmann::json, std::string> send_message(const DelegationService& service, nlohmann::json arguments,
                                              const async::CancellationToken&) {
  auto input = read_input<TaskMessageInput>(std::move(arguments));
  if (!input) return std::unexpected(std::move(input.error()));
  return converted(service.send_message(*input), message_to_json);
}

// Shares input and service call with send_message; only the kind differs.
std::expected<nlohmann::json, std::string> assign_followup(const DelegationService& service, nlohmann::json arguments,
                                                 const async::CancellationToken&) {
  auto input = read_input<TaskMessageInput>(std::move(arguments));
  if (!input) return std::unexpected(std::move(input.error()));
  // Overwrites whatever kind the caller sent, as well as the default "instruction".
  input->kind = "follow_up";
  return converted(service.send_message(*input), message_to_json);
}

std::expected<nlohmann::json, std::string> cancel_tasks(const DelegationService& service, nlohmann::json arguments,
                                              const async::CancellationToken&) {
  // Lenient: the string items in order, as given; anything else is skipped.
  std::vector<std::string> task_ids;
  // Arguments of another shape leave the list empty, and the service is still called with it.
  // ["a", 7, "b", "a"] gives a, b, a: duplicates stay and nothing is trimmed.
  if (arguments.is_object()) {
    auto found = arguments.find("taskIds");
    if (found != arguments.end() && found->is_array()) {
      for (const auto& item : *found) {
        if (item.is_string()) task_ids.push_back(item.get<std::string>());
      }
    }
  }
  return converted(service.cancel_tasks(task_ids), task_list_to_json);
}

std::expected<nlohmann::json, std::string> retry(const DelegationService& service, nlohmann::json arguments,
                                       const async::CancellationToken&) {
  auto task_id = required_string_argument(arguments, "taskId");
  if (!task_id) return std::unexpected(std::move(task_id.error()));
  return converted(service.retry_task(*task_id), task_to_json);
}

std::expected<nlohmann::json, std::string> read_artifact_tool(const DelegationService& service, nlohmann::json arguments,
                                                    const async::CancellationToken&) {
  auto artifact_id = required_string_argument(arguments, "artifactId");
  if (!artifact_id) return std::unexpected(std::move(artifact_id.error()));
  return converted(service.load_artifact(*artifact_id), artifact_to_json);
}

std::expected<nlohmann::json, std::string> write_artifact(const DelegationService& service, nlohmann::json arguments,
                                                const async::CancellationToken&) {
  auto input = read_input<WriteArtifactInput>(std::move(arguments));
  if (!input) return std::unexpected(std::move(input.error()));
  return converted(service.write_artifact(*input), artifact_to_json);
}

std::expected<nlohmann::json, std::string> reserve_resource(const DelegationService& service, nlohmann::json arguments,
                                                  const async::CancellationToken&) {
  auto input = read_input<ReserveResourceInput>(std::move(arguments));
  if (!input) return std::unexpected(std::move(input.error()));
  return converted(service.reserve_resource(*input), reservation_to_json);
}

std::expected<nlohmann::json, std::string> release_resource(const DelegationService& service, nlohmann::json arguments,
                                                  const async::CancellationToken&) {
  auto reservation_id = required_string_argument(arguments, "reservationId");
  if (!reservation_id) return std::unexpected(std::move(reservation_id.error()));
  // Unlike its neighbours this goes straight to a repository, built for this one call over the
  // service's database and hub.
  auto released = DelegationRepository{service.db, service.hub}.release_resource(*reservation_id);
  if (!released) return std::unexpected(std::move(released.error()));
  // Success carries nothing to convert, so the reply is a constant.
  return nlohmann::json{{"released", true}};
}

std::expected<nlohmann::json, std::string> record_decision(const DelegationService& service, nlohmann::json arguments,
                                                 const async::CancellationToken&) {
  auto input = read_input<RecordDecisionInput>(std::move(arguments));
  if (!input) return std::unexpected(std::move(input.error()));
  // The service returns just the new decision's id, so a small lambda wraps it where the others
  // pass a named converter.
  return converted(service.record_decision(*input), [](const std::string& id) { return nlohmann::json{{"decision", id}}; });
}

// One table row. The id is a view, so it must point at text that outlives the table, as the string
// literals below do; run is a plain function pointer and can hold no state.
struct Capability {
  std::string_view id;
  Operation run;
};

// Keep the count equal to the number of rows. Too many rows do not compile, but too few do, and
// leave rows with an empty id and a null function that an empty tool id would then match.
constexpr std::array<Capability, 14> kCapabilities = {{
    {"internal.delegation.list_agents", list_agents},
    {"internal.delegation.create_plan", create_plan},
    {"internal.delegation.dispatch", dispatch},
    {"internal.delegation.await_event", await},
    {"internal.delegation.get_status", get_status},
    {"internal.delegation.send_message", send_message},
    {"internal.delegation.assign_followup", assign_followup},
    {"internal.delegation.cancel", cancel_tasks},
    {"internal.delegation.retry", retry},
    {"internal.delegation.read_artifact", read_artifact_tool},
    {"internal.delegation.write_artifact", write_artifact},
    {"internal.delegation.reserve_resource", reserve_resource},
    {"internal.delegation.release_resource", release_resource},
    {"internal.delegation.record_decision", record_decision},
}};

}  // namespace

// Both size checks come before the lookup, so no operation sees oversized arguments, and the id
// quoted in the unknown-capability text is at most 512 bytes long.
std::expected<nlohmann::json, std::string> DelegationService::execute_capability(const std::string& tool_id, nlohmann::json arguments,
                                                                       const async::CancellationToken& cancel) const {
  // Checks the length only; an empty id passes here and ends as unknown below.
  if (auto checked = ensure_length_within_limit("capabilityId", tool_id, kToolIdBytes); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto checked = ensure_json_within_limit(arguments, kArgumentBytes, "capability arguments"); !checked)
    return std::unexpected(std::move(checked.error()));
  // A linear search for an exact, case-sensitive match on the full id, prefix included.
  auto capability = std::ranges::find(kCapabilities, std::string_view(tool_id), &Capability::id);
  if (capability == kCapabilities.end())
    return std::unexpected(fmt::format("Unknown delegation capability '{}'.", tool_id));
  return capability->run(*this, std::move(arguments), cancel);
}

}  // namespace morvane::delegation
