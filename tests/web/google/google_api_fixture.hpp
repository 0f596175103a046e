#pragma once

// The Google API fake behind the four API endpoints of this process.

#include <gtest/gtest.h>

#include "net/service_endpoints.hpp"
#include "web/fake_google_api.hpp"

namespace morvane::web::testing {

class GoogleApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using endpoints::OutsideService;
    for (auto api : {OutsideService::GoogleDrive, OutsideService::Gmail, OutsideService::GoogleDocs,
                     OutsideService::GoogleSheets})
      ASSERT_TRUE(endpoints::set_service_origin_for_tests(api, api_.base_url()));
  }
  void TearDown() override { endpoints::reset_service_origins_for_tests(); }

  // The one request the fake saw last.
  RecordedRequest last() const {
    auto all = api_.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? RecordedRequest{} : all.back();
  }

  FakeGoogleApi api_;
};

}  // namespace morvane::web::testing
