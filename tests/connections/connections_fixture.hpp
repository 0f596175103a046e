#pragma once

// A created database with an in-memory credential store behind an
// InternalToolService, for the connection operations run in process.

#include "connections/internal_tool_service.hpp"
#include "secrets/secret_db_fixture.hpp"

namespace morvane::connections::testing {

class ConnectionsTest : public secrets::testing::SecretDbTest {
 protected:
  void SetUp() override {
    SecretDbTest::SetUp();
    service_.emplace(new_internal_tool_service(db(), store()));
  }
  const InternalToolService& service() const { return *service_; }

 private:
  std::optional<InternalToolService> service_;
};

}  // namespace morvane::connections::testing
