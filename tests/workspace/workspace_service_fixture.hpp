/*
 * Gives each workspace test a service over the "data" folder. The base SetUp comes first because
 * the service needs its context, and a derived SetUp must call this one before using service_.
 */
#pragma once

#include <gtest/gtest.h>

#include "file_access/file_access_context_fixture.hpp"
#include "workspace/message_attachment_service.hpp"
#include "workspace/workspace_logical_path.hpp"

namespace morvane::workspace::testing {

// The start-up context and the service over its files root.
class WorkspaceServiceTest : public file_access::testing::FileAccessContextTest {
 protected:
  void SetUp() override {
    FileAccessContextTest::SetUp();
    auto service = new_message_attachment_service(folder_ / "data", context_);
    ASSERT_TRUE(service.has_value()) << service.error();
    service_ = *service;
  }

  MessageAttachmentService service_;
};

}  // namespace morvane::workspace::testing
