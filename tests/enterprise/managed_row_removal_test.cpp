/*
 * Removes rows the enterprise manages and checks what the removal leaves in the tables around
 * them. For an endpoint that is the active choice and the revision of the model settings; for a
 * process it is the published versions and the runs. Each test fills the fixture's database with
 * plain SQL, calls the removal and reads the rows back as joined text.
 */
#include <gtest/gtest.h>

#include <string>

#include "enterprise/managed_row_removal.hpp"
#include "enterprise_db_fixture.hpp"

namespace morvane::enterprise {
namespace {

class ManagedRowRemovalTest : public testing::EnterpriseDbTest {
 protected:
  // A is a disabled local endpoint, B and C are enabled local ones, and M is managed. The settings
  // row may already exist, hence the upsert, which also sets updated_at to 't0' so that a later
  // write shows.
  void endpoints(const std::string& active) {
    exec("INSERT INTO model_endpoints (id,name,provider,enabled,managed_by,managed_resource_id,locked,created_at,"
         "updated_at) VALUES ('A','a','openai',0,NULL,NULL,0,'t','t'),('B','b','openai',1,NULL,NULL,0,'t','t'),"
         "('C','c','openai',1,NULL,NULL,0,'t','t'),('M','m','openai',1,'enterprise','rm',1,'t','t')");
    exec("INSERT INTO app_settings (id,active_model_endpoint_id,updated_at) VALUES ('app','" + active +
         "','t0') ON CONFLICT(id) DO UPDATE SET active_model_endpoint_id=excluded.active_model_endpoint_id,"
         "updated_at='t0'");
  }
  // Gives 'none' when the section has no row yet, so the tests hold whether or not the database
  // starts with one.
  std::string models_revision() {
    return text("SELECT COALESCE((SELECT revision FROM settings_sections WHERE section='models'), 'none')");
  }
};

TEST_F(ManagedRowRemovalTest, AManagedEndpointGoesAndTheActiveOneIsPickedAgain) {
  endpoints("M");
  const std::string before = models_revision();
  ASSERT_TRUE(delete_managed_model_endpoint(db(), "M", "t1").has_value());
  EXPECT_EQ(text("SELECT group_concat(id, ',') FROM (SELECT id FROM model_endpoints ORDER BY id)"), "A,B,C");
  // A comes first by id but is disabled, so the choice falls on B, and the settings row takes the
  // time passed to the call.
  EXPECT_EQ(text("SELECT active_model_endpoint_id || '@' || updated_at FROM app_settings"), "B@t1");
  // A missing row starts at 1, and an existing revision rises by one, for example from 4 to 5.
  EXPECT_EQ(models_revision(), before == "none" ? "1" : std::to_string(std::stoi(before) + 1));

  // Another active endpoint stays; a local endpoint is never deleted; the
  // revision rises all the same.
  ASSERT_TRUE(delete_managed_model_endpoint(db(), "C", "t2").has_value());
  EXPECT_EQ(text("SELECT count(*) FROM model_endpoints WHERE id='C'"), "1");
  // Still t1 and not t2: the active endpoint was not affected, so the settings row was not written
  // again.
  EXPECT_EQ(text("SELECT active_model_endpoint_id || '@' || updated_at FROM app_settings"), "B@t1");
  EXPECT_EQ(models_revision(), before == "none" ? "2" : std::to_string(std::stoi(before) + 2));
}

TEST_F(ManagedRowRemovalTest, WithoutAnotherEnabledEndpointNoneIsActive) {
  // Z is the only endpoint left after M and it is disabled, so the active id must become NULL and
  // not keep pointing at a deleted row.
  exec("INSERT INTO model_endpoints (id,name,provider,enabled,managed_by,managed_resource_id,locked,created_at,"
       "updated_at) VALUES ('M','m','openai',1,'enterprise','rm',1,'t','t'),('Z','z','openai',0,NULL,NULL,0,'t','t')");
  exec("INSERT INTO app_settings (id,active_model_endpoint_id,updated_at) VALUES ('app','M','t0') "
       "ON CONFLICT(id) DO UPDATE SET active_model_endpoint_id='M'");
  ASSERT_TRUE(delete_managed_model_endpoint(db(), "M", "t1").has_value());
  EXPECT_EQ(text("SELECT active_model_endpoint_id IS NULL FROM app_settings"), "1");
}

TEST_F(ManagedRowRemovalTest, ProcessesAreDeletedArchivedOrHandedBack) {
  // One process for each outcome: 'never' has no runs, 'ran' gets one below, 'mine' is marked for
  // its publisher, and 'local' is not managed at all.
  exec("INSERT INTO processes (id,title,draft_json,current_published_version,archived,managed_by,managed_resource_id,"
       "locked,created_at,updated_at) VALUES "
       "('never','T','{}','1',0,'enterprise','r1',1,'t','t'),"
       "('ran','T','{}','1',0,'enterprise','r2',1,'t','t'),"
       "('mine','T','{}','1',0,'enterprise_publisher','r3',1,'t','t'),"
       "('local','T','{}','1',0,NULL,NULL,0,'t','t')");
  exec("INSERT INTO process_versions (process_id,version,title,preview,snapshot_json,published_at) VALUES "
       "('never','1','T','','{}','t'),('ran','1','T','','{}','t'),('mine','1','T','','{}','t')");
  exec("INSERT INTO process_runs (id,process_id,process_version,status,started_at,updated_at) "
       "VALUES ('run','ran','1','completed','t','t')");
  // The local process and an id that does not exist must succeed too, without changing anything.
  for (const char* id : {"never", "ran", "mine", "local", "missing"})
    ASSERT_TRUE(remove_managed_process(db(), id).has_value()) << id;
  // 'never' is gone. 'ran' has a run that refers to it, so it stays, archived and locked. 'mine'
  // stays as an ordinary local process, unlocked and with its managed columns cleared. COALESCE
  // keeps those NULLs from blanking the whole text.
  EXPECT_EQ(text("SELECT group_concat(id || ':' || archived || ':' || locked || ':' || COALESCE(managed_by, '-') || ':' "
                 "|| COALESCE(managed_resource_id, '-'), ' ') FROM (SELECT * FROM processes ORDER BY id)"),
            "local:0:0:-:- mine:0:0:-:- ran:1:1:enterprise:r2");
  // The versions follow their process: deleted with 'never', kept for the other two.
  EXPECT_EQ(text("SELECT group_concat(process_id, ',') FROM (SELECT process_id FROM process_versions ORDER BY 1)"),
            "mine,ran");
}

}  // namespace
}  // namespace morvane::enterprise
