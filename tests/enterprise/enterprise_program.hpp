#pragma once

// `morvane --headless` against the enterprise fake, connected to "e1". The
// credential store lives only as long as the program, so rows are seeded with
// the sqlite3 shell beside the running program.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/headless_program.hpp"
#include "enterprise_fake/enterprise_fake.hpp"

namespace morvane::enterprise::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

inline Env service_env(const morvane::testing::FakeEnterpriseServer& fake) {
  return {{"MORVANE_TEST_SERVICE_ORIGINS", fake.origins()}, {"MORVANE_TEST_CA_FILE", fake.ca_file().string()}};
}

inline void connect_program(app::testing::Program& program) {
  ASSERT_EQ(program
                .ask("save_enterprise_account",
                     {{"input", {{"email", "person@example.com"}, {"token", "acct-Zq-token"}}}})["ok"],
            true)
      << program.raw();
  ASSERT_EQ(program.ask("connect_enterprise", {{"input", {{"enterpriseId", "e1"}}}})["ok"], true) << program.raw();
}

inline void sqlite_exec(const app::testing::TempFolder& home, const std::string& sql) {
  const auto script = home.path() / "seed.sql";
  std::ofstream(script) << sql;
  const std::string command = fmt::format(
      "sqlite3 '{}' < '{}'", (app::testing::data_folder(home) / "morvane-v05.sqlite").string(), script.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// One value read with the sqlite3 shell while the program holds the database.
inline std::string sqlite_text(const app::testing::TempFolder& home, const std::string& sql) {
  std::string out;
  const std::string command = fmt::format("sqlite3 '{}' \"{}\" 2>&1",
                                          (app::testing::data_folder(home) / "morvane-v05.sqlite").string(), sql);
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace morvane::enterprise::testing
