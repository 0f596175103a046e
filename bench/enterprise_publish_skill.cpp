// Publishing a skill of 200 files and 20 MB to the organization's service
// costs little more than packing it and posting it by hand: the program's
// publish_skill_to_enterprise against the enterprise fake, beside `zip -q -r`
// of the same folder and `curl -F` of that archive to the same path with the
// same token, in the same run. The goal: at most 1.5 times the tools' time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive_bench_data.hpp"
#include "bench_against.hpp"
#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "enterprise_fake/enterprise_fake.hpp"
#include "headless_program.hpp"

namespace {

using namespace morvane;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kFiles = 200;
constexpr std::size_t kBytes = 20u << 20;
constexpr double kGoal = 1.5;

std::string in_quotes(const fs::path& path) { return "'" + path.string() + "'"; }

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) bench::fail("failed: " + command);
}

void BM_PublishSkillAgainstZipAndCurl(benchmark::State& state) {
  const fs::path folder = bench::bench_folder("enterprise-publish");
  testing::FakeEnterpriseServer fake;
  fake.set_account("person@example.com", "acct-bench-token");
  std::string origin = fake.origins();
  origin.erase(0, origin.find('=') + 1);
  bench::HeadlessProgram program(folder / "home", {{"MORVANE_TEST_SERVICE_ORIGINS", fake.origins()},
                                                   {"MORVANE_TEST_CA_FILE", fake.ca_file().string()}});
  program.value("save_enterprise_account", {{"input", {{"email", "person@example.com"}, {"token", "acct-bench-token"}}}});
  program.value("connect_enterprise", {{"input", {{"enterpriseId", "e1"}}}});
  const json skill = program.value(
      "save_skill",
      {{"input", {{"metadataYaml", "name: \"big-skill\"\ndescription: \"Many files\""}, {"body", "# Use\n"}, {"enabled", true}}}});
  const std::string id = skill["id"];
  const fs::path skill_folder = folder / "home" / "com.morvane.desktop" / "files" / "skills" / id;
  if (!fs::is_regular_file(skill_folder / "SKILL.md")) bench::fail("no skill folder at " + skill_folder.string());
  const std::size_t each = (kBytes - fs::file_size(skill_folder / "SKILL.md")) / (kFiles - 1);
  for (int i = 1; i < kFiles; ++i) {
    const fs::path file = skill_folder / ("part-" + std::to_string(i / 50)) / ("notes-" + std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bench::varied_rows(i, each);
  }

  const fs::path archive = folder / "theirs.zip";
  const std::string url = origin + testing::enterprise_path("skills/publish");
  const auto totals = bench::time_against(
      state,
      [&] {
        const json published = program.value("publish_skill_to_enterprise", {{"id", id}});
        if (published["managedBy"] != "enterprise_publisher") bench::fail("not published: " + published.dump());
      },
      [&] {
        fs::remove(archive);
        // No "Expect: 100-continue": the program's engine does not wait for it either.
        shell("cd " + in_quotes(skill_folder) + " && zip -q -r " + in_quotes(archive) + " . && curl -sSf -o /dev/null " +
              "--cacert " + in_quotes(fake.ca_file()) + " -H 'Expect:' -H 'Authorization: Bearer " + fake.access_token() +
              "' -F kind=skill -F source_skill_id=" + id + " -F name=big-skill -F 'description=Many files' " +
              "-F revision_label=x -F 'file=@" + archive.string() + ";type=application/zip;filename=" + id + ".zip' " +
              in_quotes(url));
      });
  state.counters["zip_curl_s"] = totals.theirs / totals.rounds;
  state.counters["ratio"] = totals.ratio();
  if (totals.ratio() > kGoal)
    bench::fail("publishing takes " + std::to_string(totals.ratio()) + " times zip and curl (" +
                std::to_string(totals.ours / totals.rounds) + " s against " +
                std::to_string(totals.theirs / totals.rounds) + " s), goal 1.5");
}

BENCHMARK(BM_PublishSkillAgainstZipAndCurl)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
