/*
 * Builds a fresh enterprise service for each test, with its secret, skill, MCP and A2A parts
 * sharing one database handle and secret store. Setup opens the database before creating anything
 * that holds the handle, and teardown drops the service before shutting storage down.
 */
#pragma once

// A database, an in-memory credential store and the enterprise fake for
// tests that call the enterprise service directly.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_test_support.hpp"
#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "enterprise/enterprise.hpp"
#include "enterprise_fake/enterprise_fake.hpp"
#include "net/http_engine.hpp"
#include "platform/memory_credential_store.hpp"

namespace morvane::enterprise::testing {

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::open_database(home_.path() / "enterprise.sqlite");
    ASSERT_TRUE(db.has_value()) << db.error();
    db_ = *db;
    // The engine is shared by the whole process, so this CA file is not confined to one fixture
    // object.
    ASSERT_TRUE(net::HttpEngine::shared().set_extra_ca_file(fake_.ca_file().string()).has_value());
    const secrets::SecretStore store(*db_, platform::make_memory_credential_store());
    service_.emplace(EnterpriseService{
        .client = ServiceClient{.base_url = fake_.origins().substr(std::string("enterprise=").size()) + "/api"},
        .desktop_client_id = "11111111-2222-4333-8444-555555555555",
        .data_folder = home_.path(),
        .db = *db_,
        .secrets = store,
        .skills = skills::SkillService{.root = home_.path() / "files" / "skills", .db = *db_},
        .mcp = mcp::McpRepository{*db_, store, nullptr},
        .a2a = a2a::A2aService{*db_, store, a2a::A2aRuntime()},
    });
  }
  void TearDown() override {
    service_.reset();
    // Teardown also runs after a failed setup, when no handle was ever stored.
    if (db_) (void)db::shutdown_storage(*db_);
  }

  EnterpriseService& service() { return *service_; }

  app::testing::TempFolder home_;
  morvane::testing::FakeEnterpriseServer fake_;
  std::optional<db::DbHandle> db_;
  std::optional<EnterpriseService> service_;
};

}  // namespace morvane::enterprise::testing
