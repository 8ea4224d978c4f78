// The configuration methods over gRPC: the LED configuration (checked before it
// is applied) and the self-encrypting-drive keys, which never leave the service
// and never reach the log, a reply or the configuration file in the clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "kavro/led/kavro_led_manager.h"
#include "kavro/base/event_db.h"
#include "kavro/base/testing/test_support.h"
#include "kavro/server/cc_manager.h"
#include "kavro/server/service_fixture.h"
#include "inactive_service.h"
#include "kavro/storage/kavro_config.h"

namespace kavro::server::testing {
namespace {

// Each test sends edit, describe or delete requests through the fixture's gRPC stub and then looks
// behind the service, at the configuration record, the LED manager, the saved file and the
// captured log. The small call helpers return just the gRPC status, so a test can check a refusal
// as easily as a success. Requests are built by static helpers that start from valid values, and
// the refusal tests spoil one thing at a time. State lives in the fixture, which gtest builds anew
// for each test, but within one test the calls build on each other and their order matters. The
// three keys differ in full, so a search for one cannot match another.
constexpr const char* KEY_A = "Alpha-range0-secret";
constexpr const char* KEY_B0 = "Bravo-range0-secret";
constexpr const char* KEY_B1 = "Bravo-range1-secret";

// The log capture is declared before the service fixture, so it exists before the service is built
// and is destroyed after it. Keep that order, or lines written while the service starts or ends
// could fall outside the capture.
class ConfigMethods : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test calls a service that failed to
  // start.
  void SetUp() override { ASSERT_EQ(f.init_result(), 0); }

  kavro::testing::LogCapture log;
  ServiceFixture f;

  // A gRPC client context serves one call only, which is why every helper makes its own instead of
  // sharing a member.
  grpc::Status edit(const kvapi::ConfigEditRequest& req) {
    grpc::ClientContext ctx;
    kvapi::ConfigEditReply reply;
    return f.stub().ConfigEdit(&ctx, req, &reply);
  }
  // The type is a plain int, cast on the way in, so that a test can also send a number the service
  // does not know, such as 7.
  grpc::Status describe(int type, kvapi::ConfigDescribeReply* reply) {
    grpc::ClientContext ctx;
    kvapi::ConfigDescribeRequest req;
    req.set_type(static_cast<kvapi::ConfigType>(type));
    return f.stub().ConfigDescribe(&ctx, req, reply);
  }
  grpc::Status remove(const kvapi::ConfigDeleteRequest& req) {
    grpc::ClientContext ctx;
    kvapi::ConfigDeleteReply reply;
    return f.stub().ConfigDelete(&ctx, req, &reply);
  }
  grpc::Status remove_led() {
    kvapi::ConfigDeleteRequest req;
    req.set_type(kvapi::CT_LED);
    return remove(req);
  }
  // Indexing the protobuf maps inserts what is missing, so tuples with the same identifier share
  // one entry: {"nqn.b", 0, ...} and {"nqn.b", 1, ...} give one drive with two ranges. An empty
  // list still marks sed_conf as present, with an empty key map.
  static kvapi::ConfigEditRequest sed_edit(std::initializer_list<std::tuple<std::string, uint32_t, std::string>> keys) {
    kvapi::ConfigEditRequest req;
    req.set_type(kvapi::CT_SED);
    auto* map = req.mutable_sed_conf()->mutable_key_map();
    for (const auto& [guid, range, key] : keys) (*(*map)[guid].mutable_range_key())[range] = key;
    return req;
  }
  // With flags 0 the call names one drive. With flags 1 and an empty identifier it clears the
  // whole key map, as the stored-keys test shows.
  static kvapi::ConfigDeleteRequest sed_delete(const std::string& guid, uint32_t flags = 0, uint32_t range = 0) {
    kvapi::ConfigDeleteRequest req;
    req.set_type(kvapi::CT_SED);
    req.mutable_sed_req()->set_guid(guid);
    req.mutable_sed_req()->set_flags(flags);
    req.mutable_sed_req()->set_range(range);
    return req;
  }
  // The valid baseline: one address with one domain, and a locate pattern of two 250 ms steps, 500
  // ms in all. Cases that need an invalid configuration change a copy of this, so a new check in
  // the service may require a change here first.
  static kvapi::LedConfig led_conf() {
    kvapi::LedConfig c;
    c.set_vendor("Example Systems");
    c.set_product("R9000");
    c.add_led_bdf(0x3a0800);
    c.add_led_domain(0);
    c.set_slot_id_offset(1);
    auto& steps = (*c.mutable_special_pattern())[kvapi::LP_LOCATE];
    for (uint32_t ms : {250u, 250u}) {
      auto* step = steps.add_pattern_steps();
      step->set_type(kvapi::LT_ATTN);
      step->set_stat(kvapi::LS_ON);
      step->set_ms(ms);
    }
    return c;
  }
  // Uses EXPECT rather than ASSERT, so one run reports each key that leaked and the place it was
  // found.
  void expect_no_key_in(const std::string& text, const std::string& where) {
    for (const char* key : {KEY_A, KEY_B0, KEY_B1})
      EXPECT_EQ(text.find(key), std::string::npos) << key << " found in " << where;
  }
};

TEST_F(ConfigMethods, LedConfigIsAppliedDescribedAndDeleted) {
  kvapi::ConfigEditRequest req;
  req.set_type(kvapi::CT_LED);
  *req.mutable_led_conf() = led_conf();
  ASSERT_TRUE(edit(req).ok());
  EXPECT_TRUE(f.service().leds()->config_applied());
  EXPECT_EQ(f.config()->record().led_conf().product(), "R9000");

  kvapi::ConfigDescribeReply reply;
  ASSERT_TRUE(describe(kvapi::CT_LED, &reply).ok());
  // Comparing serialized bytes works because the one map that led_conf() fills has a single entry.
  // With two or more entries protobuf does not promise the same map order on both sides.
  EXPECT_EQ(reply.led_conf().SerializeAsString(), led_conf().SerializeAsString());

  kvapi::ConfigDeleteRequest del;
  del.set_type(kvapi::CT_LED);
  ASSERT_TRUE(remove(del).ok());
  // The delete has to undo both effects of the edit: the manager drops the applied configuration
  // and the record drops the stored one.
  EXPECT_FALSE(f.service().leds()->config_applied());
  EXPECT_FALSE(f.config()->record().has_led_conf());
  auto st = describe(kvapi::CT_LED, &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "LED config does not exist");
}

TEST_F(ConfigMethods, EmptyLedConfigIsAppliedAndStored) {
  kvapi::ConfigEditRequest req;
  req.set_type(kvapi::CT_LED);
  // The request never sets led_conf, yet the edit counts as a configuration with default values.
  // Presence in the record is what is checked, and the describe must return an LED value too, not
  // an unset one.
  ASSERT_TRUE(edit(req).ok());
  EXPECT_TRUE(f.config()->record().has_led_conf());
  kvapi::ConfigDescribeReply reply;
  ASSERT_TRUE(describe(kvapi::CT_LED, &reply).ok());
  EXPECT_TRUE(reply.has_led_conf());
}

TEST_F(ConfigMethods, UnfitLedConfigIsNeitherAppliedNorStored) {
  // Each spoil function receives a fresh valid configuration and breaks one rule. Adding a second
  // address leaves two addresses against one domain. Raising the second step to 1000 ms makes the
  // sequence 250 + 1000 = 1250 ms. Indexing LP_REBUILD creates that entry, so the sequence is
  // present but empty.
  struct Case {
    const char* what;
    std::function<void(kvapi::LedConfig&)> spoil;
  } cases[] = {
      {"address lists of different length", [](kvapi::LedConfig& c) { c.add_led_bdf(0x3b0800); }},
      {"a blink step shorter than one 125 ms tick",
       [](kvapi::LedConfig& c) { (*c.mutable_special_pattern())[kvapi::LP_LOCATE].mutable_pattern_steps(0)->set_ms(100); }},
      {"a blink sequence without steps",
       [](kvapi::LedConfig& c) { (*c.mutable_special_pattern())[kvapi::LP_REBUILD].clear_pattern_steps(); }},
      {"a blink sequence longer than one cycle",
       [](kvapi::LedConfig& c) {
         (*c.mutable_special_pattern())[kvapi::LP_LOCATE].mutable_pattern_steps(1)->set_ms(1000);
       }},
      {"register values missing",
       [](kvapi::LedConfig& c) {
         // Asks for configured addresses but supplies a value for LS_OFF alone, so the set of
         // register values is incomplete.
         c.set_use_conf_addr(true);
         (*c.mutable_pwr_state())[kvapi::LS_OFF] = 1;
       }},
  };
  // The machine's own LED files configured the manager at start-up: start from none.
  ASSERT_TRUE(remove_led().ok());
  // No case resets the service. Each relies on the refusal before it having left nothing applied
  // or stored, which the last two checks of the loop confirm.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kvapi::ConfigEditRequest req;
    req.set_type(kvapi::CT_LED);
    *req.mutable_led_conf() = led_conf();
    c.spoil(*req.mutable_led_conf());
    auto st = edit(req);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    // rfind with position 0 can match only at the very start, so this is a prefix test. The rest
    // of the message differs from case to case and is left open.
    EXPECT_EQ(st.error_message().rfind("Invalid LED config: ", 0), 0u) << st.error_message();
    EXPECT_FALSE(f.service().leds()->config_applied());
    EXPECT_FALSE(f.config()->record().has_led_conf());
  }
}

TEST_F(ConfigMethods, SedKeysAreStoredListedAndDeletedWithoutShowingThem) {
  ASSERT_TRUE(edit(sed_edit({{"nqn.a", 0, KEY_A}, {"nqn.b", 0, KEY_B0}, {"nqn.b", 1, KEY_B1}})).ok());
  // Reading through get_sed_keys gives the plain key back, while the record read below holds the
  // protected form.
  EXPECT_EQ(f.config()->get_sed_keys("nqn.a", 0), KEY_A);
  EXPECT_EQ(f.config()->get_sed_keys("nqn.b", 1), KEY_B1);

  // Held protected in the record, so no copy of it (file, member drives) has it in the clear.
  const auto& stored = f.config()->record().sed_conf().key_map().at("nqn.b").range_key().at(0);
  EXPECT_EQ(stored.rfind("kvsk1:", 0), 0u);
  // The explicit save brings the file up to date with the record, so the search that follows reads
  // what this edit produced.
  ASSERT_EQ(f.config()->save(), 0);
  expect_no_key_in(kavro::testing::read_text(f.config_path()), "kavro.conf");

  kvapi::ConfigDescribeReply reply;
  ASSERT_TRUE(describe(kvapi::CT_SED, &reply).ok());
  std::vector<std::string> guids(reply.sed_reply().guids().begin(), reply.sed_reply().guids().end());
  // Protobuf maps have no fixed iteration order, so the identifiers are sorted before they are
  // compared.
  std::sort(guids.begin(), guids.end());
  EXPECT_EQ(guids, (std::vector<std::string>{"nqn.a", "nqn.b"}));
  expect_no_key_in(reply.SerializeAsString(), "the describe reply");

  ASSERT_TRUE(remove(sed_delete("nqn.b", 0, 1)).ok());  // the range is not read: range 0 goes
  EXPECT_FALSE(f.config()->has_sed_key("nqn.b", 0));
  EXPECT_TRUE(f.config()->has_sed_key("nqn.b", 1));
  EXPECT_TRUE(f.config()->has_sed_key("nqn.a", 0));

  // Two entries are left here, nqn.a with range 0 and nqn.b with range 1. One call with flag 1
  // removes both, whatever their range.
  ASSERT_TRUE(remove(sed_delete("", 1)).ok());
  EXPECT_EQ(f.config()->record().sed_conf().key_map_size(), 0);
  ASSERT_TRUE(remove(sed_delete("", 1)).ok());  // nothing left: still OK

  ASSERT_EQ(f.config()->save(), 0);
  expect_no_key_in(kavro::testing::read_text(f.config_path()), "kavro.conf");
  // Checked last, so the search covers the log lines of every edit, describe, delete and save
  // above.
  expect_no_key_in(log.text(), "the log");
}

TEST_F(ConfigMethods, KeyOfAConfiguredDriveStaysOutOfTheFileAcrossARestart) {
  kvapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs(f.nqn("nvme0"));
  create.add_pd_ids(0);
  kvapi::PhysicalDriveCreateReply created;
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(f.stub().PhysicalDriveCreate(&ctx, create, &created).ok());
  }
  ASSERT_EQ(created.pds_size(), 1);
  ASSERT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();
  std::string guid;
  {
    // The inner block ends the hold before the edit below goes through the service. The map is
    // keyed by drive identifier, and with a single drive its first key is the one wanted.
    auto lock = f.service().hold();
    ASSERT_EQ(lock.pds().size(), 1u);
    guid = lock.pds().begin()->first;
  }
  ASSERT_TRUE(edit(sed_edit({{guid, 0, KEY_A}})).ok());

  // The start-up hands the drive its plain key in memory; every save after it
  // still writes the drive's entry without it.
  ASSERT_EQ(f.restart(), 0);
  EXPECT_EQ(f.config()->get_sed_keys(guid, 0), KEY_A);
  // An edit without keys changes none of them. It sends the configuration through the edit path
  // once more after the restart, before the file is read.
  ASSERT_TRUE(edit(sed_edit({})).ok());
  const std::string file = kavro::testing::read_text(f.config_path());
  expect_no_key_in(file, "kavro.conf");
  kvapi::KavroConfig saved;
  // The file is a serialized KavroConfig, so it can be parsed back. The field check is stricter
  // than the text search: it also fails if a drive entry holds a key in some other form.
  ASSERT_TRUE(saved.ParseFromString(file));
  for (const auto& [id, entry] : saved.pd_map_v3()) EXPECT_TRUE(entry.sed_key().empty()) << "PD" << id;

  kvapi::ConfigDescribeReply reply;
  ASSERT_TRUE(describe(kvapi::CT_SED, &reply).ok());
  ASSERT_EQ(reply.sed_reply().guids_size(), 1);
  EXPECT_EQ(reply.sed_reply().guids(0), guid);
  expect_no_key_in(reply.SerializeAsString(), "the describe reply");
  expect_no_key_in(log.text(), "the log");
}

TEST_F(ConfigMethods, EmptySedEditChangesNothing) {
  ASSERT_TRUE(edit(sed_edit({{"nqn.a", 0, KEY_A}})).ok());
  // An edit adds to the stored map rather than replacing it. If it replaced the map, this call
  // would wipe nqn.a.
  ASSERT_TRUE(edit(sed_edit({})).ok());
  EXPECT_EQ(f.config()->get_sed_keys("nqn.a", 0), KEY_A);
  EXPECT_EQ(f.config()->record().sed_conf().key_map_size(), 1);
}

TEST_F(ConfigMethods, EmptySedMapDescribesAsNothing) {
  kvapi::ConfigDescribeReply reply;
  ASSERT_TRUE(describe(kvapi::CT_SED, &reply).ok());
  // No stored key is not an error: the status is OK and the reply's oneof stays unset. A missing
  // LED configuration, by contrast, answers NOT_FOUND.
  EXPECT_EQ(reply.value_case(), kvapi::ConfigDescribeReply::VALUE_NOT_SET);
}

TEST_F(ConfigMethods, Refusals) {
  // Two cases below depend on this set-up: nqn.c has a key under range 1 only, and no LED
  // configuration is left to describe.
  ASSERT_TRUE(edit(sed_edit({{"nqn.c", 1, KEY_A}})).ok());
  ASSERT_TRUE(remove_led().ok());
  kvapi::ConfigEditRequest kavro_edit;
  kavro_edit.set_type(kvapi::CT_KAVRO);
  kvapi::ConfigDeleteRequest kavro_delete;
  kavro_delete.set_type(kvapi::CT_KAVRO);
  kvapi::ConfigDescribeReply reply;
  // The calls are wrapped in functions so that each runs inside the loop, under its own trace. The
  // nqn.c delete passes range 1 and is still refused, because the lookup uses range 0.
  struct Case {
    const char* what;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"edit of type 2", [&] { return edit(kavro_edit); }, grpc::StatusCode::NOT_FOUND, "Unknown config type: 2"},
      {"describe of type 2", [&] { return describe(2, &reply); }, grpc::StatusCode::NOT_FOUND,
       "Unknown config type: 2"},
      {"delete of type 2", [&] { return remove(kavro_delete); }, grpc::StatusCode::NOT_FOUND,
       "Unknown config type: 2"},
      {"describe of type 7", [&] { return describe(7, &reply); }, grpc::StatusCode::NOT_FOUND,
       "Unknown config type: 7"},
      {"LED configuration deleted", [&] { return describe(kvapi::CT_LED, &reply); }, grpc::StatusCode::NOT_FOUND,
       "LED config does not exist"},
      {"unknown drive", [&] { return remove(sed_delete("nqn.zz")); }, grpc::StatusCode::NOT_FOUND,
       "nqn.zz not found in SED key map"},
      {"key held under range 1 only", [&] { return remove(sed_delete("nqn.c", 0, 1)); }, grpc::StatusCode::NOT_FOUND,
       "nqn.c not found in SED key map"},
      {"key for an empty identifier", [&] { return edit(sed_edit({{"", 0, KEY_B0}})); },
       grpc::StatusCode::INVALID_ARGUMENT, "Invalid SED drive identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = c.call();
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
  // None of the refused calls may have touched the map, neither by removing nqn.c nor by adding an
  // entry for the empty identifier.
  EXPECT_TRUE(f.config()->has_sed_key("nqn.c", 1));
  EXPECT_EQ(f.config()->record().sed_conf().key_map_size(), 1);

  InactiveService inactive(f.service());
  // The three calls run in the order written, before the loop body starts, and each must be turned
  // away for the same reason.
  for (auto st : {edit(sed_edit({{"nqn.d", 0, KEY_A}})), describe(kvapi::CT_SED, &reply), remove(sed_delete("nqn.c"))}) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "Service not activated");
  }
  // The refusal has to come before the edit reaches the record, not after.
  EXPECT_FALSE(f.config()->has_sed_key("nqn.d", 0));
}

}  // namespace
}  // namespace kavro::server::testing
