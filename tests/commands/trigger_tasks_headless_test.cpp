// The trigger tasks of a started program: interval triggers fire on time,
// polling triggers when their source changes, event triggers on the
// program's own events, and a run's end dispatches what waited behind it.
//
// "site.test" is a loopback page server on 127.0.0.2 known only to the
// program's test resolver; the connection recorder on 127.0.0.1 is a private
// target nothing may reach, and stands in as the environment's proxy.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/headless_program.hpp"
#include "app/process_program.hpp"
#include "connections/connection_recorder.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::commands::trigger_tasks_headless_test {
namespace {

using app::testing::Database;
using app::testing::data_folder;
using app::testing::prepared_data_folder;
using app::testing::read_beside;
using app::testing::TempFolder;
using app::testing::processes::board;
using app::testing::processes::decision_node;
using app::testing::processes::edge;
using app::testing::processes::ProcessProgram;
using connections::testing::ConnectionRecorder;
using morvane::testing::FakeProviderServer;
using morvane::testing::RecordedRequest;
using morvane::testing::ScriptedResponse;
using nlohmann::json;

// An upper limit for waiting, not a pause: the helpers return as soon as their condition holds.
constexpr auto kWait = std::chrono::seconds(30);
// Also the base of the polling configurations, which add a source to the same schedule.
const json kEverySecond = {{"every", 1}, {"unit", "seconds"}};

json start_to_stop() { return board({}, {edge("e1", "terminal-start", "terminal-stop")}); }

// The test thread changes what the site serves while the server answers the program's requests, so
// the body is guarded by a mutex. The waiting helpers ask the program repeatedly, because its
// tasks fire in the background and no command reports when they are done.
class TriggerTasks : public ::testing::Test {
 protected:
  TriggerTasks() {
    // Two paths have fixed answers: /missing fails with 404, and /silent is held back so that the
    // poll gets no reply. Other paths, such as /feed, return the current body, and the lock is
    // needed for that alone.
    site.set_responder([this](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
      if (request.path == "/missing") return ScriptedResponse::json(404, R"({"error":"no such feed"})");
      if (request.path == "/silent") return ScriptedResponse::json(200, "{}").held();
      std::lock_guard lock(body_mutex);
      return ScriptedResponse::json(200, body);
    });
  }
  // Requests to /silent may still be held when a test ends; they are let go before the members,
  // the server among them, are destroyed.
  ~TriggerTasks() override { site.release_held(); }

  // The test name resolves to a loopback address, which would count as a blocked target, so that
  // address is also declared public. The poll time-out of 1.5 seconds lets a silent source fail
  // well within kWait.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"MORVANE_TEST_RESOLVE", "site.test=127.0.0.2"},
            {"MORVANE_TEST_PUBLIC_ADDRESS", "127.0.0.2"},
            {"MORVANE_TEST_POLL_TIMEOUT_MS", "1500"}};
  }
  // Uses the host name instead of the address, so a poll has to pass through the program's
  // resolver. The port is known once the server is up.
  std::string site_url(const std::string& path) const {
    return fmt::format("http://site.test:{}{}", site.port(), path);
  }
  void serve(const std::string& text) {
    std::lock_guard lock(body_mutex);
    body = text;
  }

  std::string save(ProcessProgram& program, const std::string& name, const std::string& kind, const json& config) {
    return program.value("save_trigger", {{"input", {{"name", name}, {"kind", kind}, {"config", config}}}})["id"];
  }
  // The enabled flag is left out; the firings in these tests show that such a binding is active.
  void bind(ProcessProgram& program, const std::string& trigger, const std::string& process) {
    program.value("bind_trigger_to_process",
                  {{"input", {{"triggerId", trigger}, {"processId", process}, {"concurrencyPolicy", "queue"}}}});
  }
  json events_of(ProcessProgram& program, const std::string& trigger) {
    return program.value("list_trigger_events", {{"triggerId", trigger}});
  }
  // Asks again until `done` holds of the answer; the last answer.
  json until(const std::function<json()>& ask, const std::function<bool(const json&)>& done) {
    // A steady clock keeps the limit right if the system time is changed. With 100 ms between
    // questions there are at most about 300 of them in the 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    json last = ask();
    while (!done(last) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      last = ask();
    }
    // A time-out is recorded as a failure that does not end the test, and the last answer is still
    // returned, so callers may receive one for which `done` does not hold.
    EXPECT_TRUE(done(last)) << last;
    return last;
  }
  // The trigger's events once there are at least `count`, oldest first.
  json wait_events(ProcessProgram& program, const std::string& trigger, std::size_t count) {
    // Repeating triggers can add events between two questions, so the result may hold more than
    // `count`. The list comes newest first and is reversed, which makes index 0 the earliest
    // firing.
    json events = until([&] { return events_of(program, trigger); }, [&](const json& e) { return e.size() >= count; });
    std::reverse(events.begin(), events.end());
    return events;
  }
  json wait_trigger(ProcessProgram& program, const std::string& trigger,
                    const std::function<bool(const json&)>& done) {
    return until([&] { return program.value("get_trigger", {{"id", trigger}}); }, done);
  }
  std::string beside(const std::string& sql) { return read_beside(home, sql); }

  TempFolder home;
  FakeProviderServer site{{.address = "127.0.0.2"}};
  std::mutex body_mutex;
  std::string body = R"({"status":"open","n":1})";
};

TEST_F(TriggerTasks, AnIntervalTriggerFiresOnItsOwnWithThePassTime) {
  ProcessProgram program(home, env());
  const std::string process = program.publish(start_to_stop(), "P");
  const std::string interval = save(program, "Every second", "interval", kEverySecond);
  bind(program, interval, process);
  // Services start after the trigger is bound, so the first due pass already finds a process to
  // run.
  EXPECT_TRUE(program.value("start_application_services").is_null());

  // Listed once claimed, the event names its run a moment later.
  const json event = until([&] { return events_of(program, interval); },
                           [](const json& e) { return !e.empty() && e.back()["processRunId"].is_string(); })
                         .back();
  EXPECT_EQ(event["sourceKind"], "interval");
  EXPECT_TRUE(event["sourceEventName"].is_null());
  // The payload holds scheduledAt and nothing else. If it were missing, the default of empty text
  // would fail the pattern below instead of throwing.
  ASSERT_EQ(event["payload"].size(), 1u) << event;
  const std::string at = event["payload"].value("scheduledAt", "");
  EXPECT_TRUE(morvane::testing::whole_match(at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")) << at;
  EXPECT_TRUE(event["processRunId"].is_string()) << event;
  program.stop();
}

TEST_F(TriggerTasks, APollingTriggerFiresWhenTheSelectedValueChanges) {
  ProcessProgram program(home, env());
  const std::string process = program.publish(start_to_stop(), "P");
  // One object is reused for four triggers. Each save sends it as it stands, so replacing the
  // source afterwards changes nothing about those saved before, and the change detection stays in
  // all of them.
  json config = kEverySecond;
  config["source"] = {{"type", "http"}, {"url", site_url("/feed")}};
  config["changeDetection"] = {{"jsonPointer", "/status"}};
  const std::string poll = save(program, "Feed", "polling", config);
  bind(program, poll, process);
  // Written in lower case on purpose for the check further down, where the error names the method
  // as PATCH.
  config["source"] = {{"type", "http"}, {"url", site_url("/feed")}, {"method", "patch"}};
  const std::string patch = save(program, "Patch", "polling", config);
  config["source"] = {{"type", "http"}, {"url", site_url("/missing")}};
  const std::string missing = save(program, "Missing", "polling", config);
  config["source"] = {{"capabilityId", "internal.files.read_file"}};
  const std::string tool = save(program, "Tool", "polling", config);
  program.value("start_application_services");

  // Reads the stored position of the poll as "cursor|hash". COALESCE is needed because joining
  // text with NULL gives NULL in SQL. With a JSON pointer the selected value is kept as the cursor
  // and the hash stays NULL.
  const std::string state = fmt::format(
      "SELECT COALESCE(cursor_json, 'NULL') || '|' || COALESCE(response_hash, 'NULL') FROM trigger_poll_state "
      "WHERE trigger_id = '{}'",
      poll);
  // The count takes in requests for /missing as well as /feed, so the test waits for several more
  // requests rather than one. The assertion inside leaves this lambda, not the test.
  const auto polls_after = [&](std::size_t count) {
    ASSERT_TRUE(site.wait_for_requests(count, kWait));
  };
  polls_after(2);
  // n goes from 1 to 2 while the selected status stays "open", so no event may appear. The first
  // poll fires nothing either: it just sets the value later ones are compared with.
  serve(R"({"status":"open","n":2})");
  polls_after(site.request_count() + 3);
  EXPECT_EQ(events_of(program, poll), json::array());
  EXPECT_EQ(beside(state), "\"open\"|NULL");

  // Now the selected value goes from "open" to "closed" and one event follows. Its payload is the
  // whole response, including n, not just the value that changed.
  serve(R"({"status":"closed","n":3})");
  const json fired = wait_events(program, poll, 1);
  EXPECT_EQ(fired[0]["sourceKind"], "polling");
  EXPECT_EQ(fired[0]["sourceEventName"], "polling.changed");
  EXPECT_EQ(fired[0]["payload"], json({{"status", "closed"}, {"n", 3}}));
  // Further polls see "closed" again. The new cursor was stored with the firing, so the same
  // change is not reported twice.
  polls_after(site.request_count() + 3);
  EXPECT_EQ(events_of(program, poll).size(), 1u);
  EXPECT_EQ(beside(state), "\"closed\"|NULL");

  // Waits for the background poll to record a failure on the trigger, then gives its message.
  const auto failed_with = [&](const std::string& id) {
    return wait_trigger(program, id, [](const json& t) { return t["lastStatus"] == "failed"; })["lastError"];
  };
  EXPECT_EQ(failed_with(patch), "Unsupported polling HTTP method 'PATCH'.");
  EXPECT_EQ(failed_with(missing), R"(HTTP 404: {"error":"no such feed"})");
  EXPECT_EQ(failed_with(tool), "Internal tool 'internal.files.read_file' is not implemented.");
  // A failed poll leaves the poll state as it was: here, none.
  EXPECT_EQ(beside(fmt::format("SELECT COUNT(*) FROM trigger_poll_state WHERE trigger_id IN ('{}', '{}', '{}')",
                               patch, missing, tool)),
            "0");
  program.stop();
}

TEST_F(TriggerTasks, PollsReachOnlyPublicTargetsDirectlyAndASilentSourceHoldsNoOtherTrigger) {
  // Declared before the program, so it listens through the program's whole life. It serves as both
  // the proxy and the private target, and a single count of zero therefore covers either way of
  // reaching it.
  ConnectionRecorder recorder;
  auto extra = env();
  extra.emplace_back("http_proxy", recorder.base_url());
  extra.emplace_back("https_proxy", recorder.base_url());
  ProcessProgram program(home, extra);
  const std::string process = program.publish(start_to_stop(), "P");
  // No change detection is configured here, so these polls are about whether the target may be
  // reached and what is recorded for it.
  const auto polling = [&](const std::string& name, const std::string& url) {
    json config = kEverySecond;
    config["source"] = {{"type", "http"}, {"url", url}};
    return save(program, name, "polling", config);
  };
  const std::string silent = polling("Silent", site_url("/silent"));
  const std::string local = polling("Local", recorder.url("/"));
  const std::string ftp = polling("Ftp", "ftp://x/");
  const std::string direct = polling("Direct", site_url("/feed"));
  const std::string interval = save(program, "Every second", "interval", kEverySecond);
  bind(program, interval, process);
  program.value("start_application_services");

  // The site never answers, so the 1.5 second limit from env() ends the poll and the trigger
  // records it as a failure.
  const json timed_out = wait_trigger(program, silent, [](const json& t) { return t["lastStatus"] == "failed"; });
  EXPECT_NE(timed_out["lastError"].get<std::string>().find("timed out"), std::string::npos) << timed_out;
  // Fired at passes held by the silent source.
  EXPECT_GE(wait_events(program, interval, 2).size(), 2u);
  EXPECT_EQ(wait_trigger(program, local, [](const json& t) { return t["lastStatus"] == "failed"; })["lastError"],
            "Private, local, link-local, multicast, and unspecified URL targets are blocked.");
  EXPECT_EQ(wait_trigger(program, ftp, [](const json& t) { return t["lastStatus"] == "failed"; })["lastError"],
            "Only http and https URLs are allowed.");
  // Direct has no binding and its body does not change, yet its status becomes "fired" with no
  // error: a poll that got its answer is enough for that.
  const json reached = wait_trigger(program, direct, [](const json& t) { return t["lastStatus"] == "fired"; });
  EXPECT_TRUE(reached["lastError"].is_null()) << reached;
  program.stop();
  // Counted after the program has stopped, so a late poll cannot slip in behind the check.
  EXPECT_EQ(recorder.connection_count(), 0u);
  // Zero connections at the recorder would also result from no polling at all. A request for /feed
  // at the site shows that a poll did go out, and went there directly.
  bool fed = false;
  for (const auto& request : site.requests()) fed = fed || request.path == "/feed";
  EXPECT_TRUE(fed);
}

TEST_F(TriggerTasks, AnExitCutsASilentPollShort) {
  // The poll's own time-out is a minute here.
  ProcessProgram program(home, {{"MORVANE_TEST_RESOLVE", "site.test=127.0.0.2"},
                                {"MORVANE_TEST_PUBLIC_ADDRESS", "127.0.0.2"}});
  json config = kEverySecond;
  config["source"] = {{"type", "http"}, {"url", site_url("/silent")}};
  const std::string silent = save(program, "Silent", "polling", config);
  program.value("start_application_services");
  // The poll must be under way before the program is stopped, otherwise there would be nothing to
  // cut short.
  ASSERT_TRUE(site.wait_for_requests(1, kWait));
  const auto start = std::chrono::steady_clock::now();
  program.stop();
  // 15 seconds leaves room for a slow shutdown but is far below the minute the poll would last if
  // the exit waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // Cut short by the exit, the poll is no failure of the trigger's own.
  Database db(data_folder(home));
  EXPECT_EQ(db.text(fmt::format("SELECT COALESCE(last_status, 'none') FROM triggers WHERE id = '{}'", silent)), "none");
}

TEST_F(TriggerTasks, EventTriggersFireOnMatchingEnvelopesOnly) {
  ProcessProgram program(home, env());
  const std::string p = program.publish(start_to_stop(), "P");
  const std::string q = program.publish(start_to_stop(), "Q");
  // A node that runs Q inside R, so finishing R involves a sub-process as well as a run of its
  // own.
  const json sub = {{"id", "Sub"},       {"type", "sub_process"}, {"label", "Sub"}, {"x", 0}, {"y", 0},
                    {"subProcessSettings", {{"processId", q}, {"payloadJson", ""}}}};
  const std::string r =
      program.publish(board({sub}, {edge("e1", "terminal-start", "Sub"), edge("e2", "Sub", "terminal-stop")}), "R");
  const std::string e =
      save(program, "E", "event", {{"eventName", "process.completed"}, {"filter", {{"processId", p}}}});
  // A null in the filter is not a wildcard. The envelope's subjectId is the process id, which
  // never equals null, so this trigger stays without events.
  const std::string never =
      save(program, "Never", "event", {{"eventName", "process.completed"}, {"filter", {{"subjectId", nullptr}}}});
  const std::string started = save(program, "Started", "event", {{"eventName", "app.started"}});
  // All three start Q, not P. Their own runs therefore end with a processId that E's filter
  // rejects, and the event counts below stay predictable.
  for (const auto& t : {e, never, started}) bind(program, t, q);
  program.value("start_application_services");
  // The second call must not announce app.started again; the count of one near the end depends on
  // it.
  program.value("start_application_services");
  EXPECT_EQ(wait_events(program, started, 1)[0]["sourceEventName"], "app.started");

  const std::string thread = program.new_conversation();
  // Starts a run by hand and waits for its end, so runs follow one another and their completion
  // events come in a known order.
  const auto run = [&](const std::string& process) {
    const std::string id = program.start(thread, process)["value"]["run"]["id"];
    EXPECT_EQ(program.wait_end(id)["status"], "completed");
    return id;
  };
  const std::string p_run = run(p);
  const json first = wait_events(program, e, 1)[0];
  EXPECT_EQ(first["sourceKind"], "event");
  EXPECT_EQ(first["sourceEventName"], "process.completed");
  // The origin is the run whose end caused the event. That run was started by hand and not by a
  // trigger, so there is no origin event.
  EXPECT_EQ(first["originProcessRunId"], p_run);
  EXPECT_TRUE(first["originTriggerEventId"].is_null());
  const json envelope = first["payload"]["event"];
  ASSERT_EQ(first["payload"].size(), 1u) << first;
  std::vector<std::string> keys;
  // The json object iterates its keys in sorted order, which allows an exact comparison with the
  // list below.
  for (const auto& [key, value] : envelope.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "occurredAt", "originProcessRunId", "originTriggerEventId",
                                            "payload", "source", "subjectId"}));
  EXPECT_EQ(envelope["name"], "process.completed");
  EXPECT_EQ(envelope["source"], "process");
  EXPECT_EQ(envelope["subjectId"], p);
  EXPECT_EQ(envelope["payload"]["processRunId"], p_run);

  // Neither a run of Q nor a run with a sub-process node fires E, and the
  // sub-process announcement stops nothing: the next run of P still does.
  run(q);
  run(r);
  run(p);
  // P was run last, so its event arriving means the runs of Q and R have had their turn. The exact
  // count then shows that neither of them fired E.
  EXPECT_EQ(wait_events(program, e, 2).size(), 2u);
  EXPECT_EQ(events_of(program, e).size(), 2u);
  EXPECT_EQ(events_of(program, never), json::array());
  EXPECT_EQ(events_of(program, started).size(), 1u);
  program.stop();

  // The next start of the program is announced again, once.
  ProcessProgram again(home, env());
  again.value("start_application_services");
  again.value("start_application_services");
  // The event from the first start is still in the shared home folder: one from before and one
  // from now make two, despite the repeated call.
  EXPECT_EQ(wait_events(again, started, 2).size(), 2u);
  EXPECT_EQ(events_of(again, started).size(), 2u);
  again.stop();
}

TEST_F(TriggerTasks, ATriggersOwnRunDoesNotFireItAgainUnlessAllowed) {
  ProcessProgram program(home, env());
  const std::string p = program.publish(start_to_stop(), "P");
  const std::string q = program.publish(start_to_stop(), "Q");
  json config = {{"eventName", "process.completed"}, {"filter", {{"processId", p}}}};
  const std::string self = save(program, "A self", "event", config);
  bind(program, self, p);
  // Sorted after "A self", so its event shows that one's turn has passed.
  const std::string watch = save(program, "Z watch", "event", config);
  bind(program, watch, q);
  program.value("start_application_services");

  // Testing the trigger starts P, and the end of that run matches the trigger's own filter.
  // Without allowSelfTrigger this must not lead to another event.
  const json tested = program.value("test_trigger", {{"input", {{"triggerId", self}}}});
  ASSERT_EQ(tested.size(), 1u);
  wait_events(program, watch, 1);
  EXPECT_EQ(events_of(program, self).size(), 1u);

  config["allowSelfTrigger"] = true;
  // Passing the id changes the existing trigger, so its earlier event stays in the list and counts
  // in the index below.
  program.value("save_trigger", {{"input", {{"id", self}, {"name", "A self"}, {"kind", "event"}, {"config", config}}}});
  const json again = program.value("test_trigger", {{"input", {{"triggerId", self}}}});
  ASSERT_EQ(again.size(), 1u);
  // Oldest first, index 0 is the first test, index 1 the second test and index 2 the first firing
  // caused by the trigger's own run.
  const json fired = wait_events(program, self, 3)[2];
  // With self-triggering allowed, each run of P fires the trigger again and starts another.
  // Disabling it breaks that circle before the checks go on.
  program.value("set_trigger_enabled", {{"input", {{"id", self}, {"enabled", false}}}});
  EXPECT_EQ(fired["sourceKind"], "event");
  EXPECT_EQ(fired["originTriggerEventId"], again[0]["id"]);
  program.stop();
}

TEST_F(TriggerTasks, ATriggerWithoutANextFireTimeIsDisabledAndTheOthersKeepFiring) {
  // Written straight into the database, since save_trigger refuses an "every" of 0. The fire time
  // lies in the past, so the trigger is due at the first pass.
  prepared_data_folder(home,
                       "INSERT INTO triggers (id, name, kind, config_json, enabled, next_fire_at, created_at, "
                       "updated_at) VALUES ('trig-broken', 'Broken', 'interval', '{\"every\":0,\"unit\":\"minutes\"}', "
                       "1, '2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z')");
  ProcessProgram program(home, env());
  const std::string process = program.publish(start_to_stop(), "P");
  bind(program, "trig-broken", process);
  const std::string interval = save(program, "Every second", "interval", kEverySecond);
  bind(program, interval, process);
  program.value("start_application_services");

  const json broken = wait_trigger(program, "trig-broken", [](const json& t) { return t["enabled"] == false; });
  EXPECT_EQ(broken["lastStatus"], "failed");
  EXPECT_EQ(broken["lastError"], "Interval trigger requires a positive 'every' value.");
  // No next time can be computed from an interval of zero, so the field is cleared and the trigger
  // is switched off instead of being due at every pass.
  EXPECT_TRUE(broken["nextFireAt"].is_null());
  EXPECT_GE(wait_events(program, interval, 3).size(), 3u);
  // It fired once, at the pass that found it could not be scheduled.
  EXPECT_EQ(events_of(program, "trig-broken").size(), 1u);
  program.stop();
}

TEST_F(TriggerTasks, AQueuedEventStartsByItselfWhenTheRunAheadOfItEnds) {
  ProcessProgram program(home, env());
  const std::string process = program.publish(
      board({decision_node("Gate", true)},
            {edge("e1", "terminal-start", "Gate"), edge("e-yes", "Gate", "terminal-stop", "yes", "Yes"),
             edge("e-no", "Gate", "terminal-stop", "no", "No")}),
      "Gated");
  // An hourly schedule does not come due here, so the events in this test come from test_trigger
  // alone.
  const std::string trigger = save(program, "G", "interval", {{"every", 1}, {"unit", "hours"}});
  bind(program, trigger, process);
  program.value("start_application_services");

  // The events task's dispatch pass may claim a firing before the command's
  // own does: each is read back once its dispatch has settled.
  auto settled = [&](const json& fired, auto done) {
    return until(
        [&] {
          for (const auto& event : events_of(program, trigger))
            if (event["id"] == fired[0]["id"]) return event;
          return json();
        },
        done);
  };
  const json first = settled(program.value("test_trigger", {{"input", {{"triggerId", trigger}}}}),
                             [](const json& event) { return event.is_object() && event["processRunId"].is_string(); });
  const std::string run = first["processRunId"];
  EXPECT_EQ(program.wait_end(run)["status"], "waiting_manual_gate");
  // "claimed" is the passing state while a dispatch is at work; any other status is an outcome.
  // Behind a run waiting at its gate, that outcome has to be "queued".
  const json second = settled(program.value("test_trigger", {{"input", {{"triggerId", trigger}}}}),
                              [](const json& event) { return event.is_object() && event["status"] != "claimed"; });
  ASSERT_EQ(second["status"], "queued");

  const std::size_t from = program.mark();
  program.value("resolve_manual_gate",
                {{"input", {{"runId", run}, {"gateNodeId", "Gate"}, {"selectedEdgeId", "e-yes"}, {"note", "go"}}}});
  EXPECT_EQ(program.wait_end(run, from)["status"], "completed");
  // Nothing is fired after the gate is answered, so a run id appearing on the second event can
  // come only from the end of the first run.
  const json dispatched = until(
      [&] {
        for (const auto& event : events_of(program, trigger))
          if (event["id"] == second["id"]) return event;
        return json();
      },
      [](const json& event) { return event.is_object() && event["processRunId"].is_string(); });
  EXPECT_NE(dispatched["processRunId"], run);
  program.stop();
}

}  // namespace
}  // namespace morvane::commands::trigger_tasks_headless_test
