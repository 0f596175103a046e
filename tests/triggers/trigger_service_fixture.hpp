#pragma once

#include "events/event_hub.hpp"
#include "platform/memory_credential_store.hpp"
#include "trigger_db_fixture.hpp"
#include "triggers/trigger_service.hpp"

namespace morvane::triggers::testing {

// The trigger service over the test's database, without a process runner or
// connected tools: firings of triggers with bindings fail at dispatch.
class TriggerServiceTest : public TriggerDbTest {
 protected:
  TriggerService service() {
    return TriggerService{.worker_id = "trigger-worker-test",
                          .processes = nullptr,
                          .db = db(),
                          .secrets = secrets::SecretStore(db(), platform::make_memory_credential_store()),
                          .internal_tools = std::nullopt,
                          .events = hub};
  }

  events::EventHub hub = events::new_event_hub();
};

}  // namespace morvane::triggers::testing
