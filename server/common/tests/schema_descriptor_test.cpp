// The shape of both schema files as the runtime registered them: file frame,
// declaration order, the method tables of both services and every enum value.
#include "kavroapi.pb.h"
#include "kavroapiv2.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;

// A message descriptor leads to the descriptor of the file that declares it, so one message that
// is certain to exist is enough to reach the whole schema. The generated pool owns the result,
// which stays valid for the life of the program and must not be deleted.
const FileDescriptor* v1_file() { return kvapi::Void::descriptor()->file(); }
// If this message moves to another schema file, every version 2 check silently follows it there;
// the file name check in Version2Frame is what would show the move.
const FileDescriptor* v2_file() { return kvapiv2::ResourceChangeInfo::descriptor()->file(); }

TEST(SchemaFile, Version1Frame) {
  const FileDescriptor* f = v1_file();
  EXPECT_EQ(f->name(), "kavroapi.proto");
  // The package is the prefix of every full name used further down, such as "kvapi.PingRequest",
  // so changing it breaks those expectations as well.
  EXPECT_EQ(f->package(), "kvapi");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // Version 1 imports nothing, not even protobuf's well-known types. Version 2 imports version 1,
  // so the dependency runs one way only.
  EXPECT_EQ(f->dependency_count(), 0);
  // Only the Go generator uses this option, as the import path of its output. It has no effect on
  // the C++ classes or on the encoded bytes, but Go code that imports the package depends on it.
  EXPECT_EQ(f->options().go_package(), "kavroctl/internal/kvapi");
  // The method test below looks at service(0) alone; this count is what rules out a second service
  // that it would not see.
  EXPECT_EQ(f->service_count(), 1);
}

// Requests and replies of a list of methods, in turn.
std::vector<std::string> req_rep(std::initializer_list<const char*> methods) {
  // For {"ConfigEdit", "ConfigDelete"} the result is ConfigEditRequest, ConfigEditReply,
  // ConfigDeleteRequest, ConfigDeleteReply. It fits only where a reply directly follows its
  // request in the schema.
  std::vector<std::string> out;
  for (const char* m : methods) {
    out.push_back(std::string(m) + "Request");
    out.push_back(std::string(m) + "Reply");
  }
  return out;
}

// Expected top-level messages of version 1, built from groups that are joined in order. Runs of
// adjacent request and reply pairs go through req_rep; the others are spelled out because
// something stands between the two, as EventInfo does between EventListRequest and EventListReply,
// or because one half does not exist, as with EventDeleteRequest, whose method returns Void. Some
// pairs, such as DriveGroupEnable and ControllerList, belong to no method in v1_methods(), so the
// two tables can't be derived from each other.
std::vector<std::string> v1_message_order() {
  std::vector<std::vector<std::string>> groups = {
      {"Void", "VersionRequest", "VersionReply", "ServiceStatusRequest", "ServiceStatusReply", "NVMeDrive",
       "NVMeDriveListRequest", "NVMeDriveListReply", "NVMeDriveListPathRequest", "NVMeDriveListPathReply",
       "FailedIDStatus", "PortIdStatus", "PingRequest", "PingReply", "SCSIDrive", "SCSIDriveListRequest",
       "SCSIDriveListReply"},
      {"PhysicalDriveConfig", "PhysicalDriveAbstract", "NVMeSMARTLog", "PhysicalDriveInfo",
       "PhysicalDriveCreateRequest", "PhysicalDriveCreateResult", "PhysicalDriveCreateReply"},
      req_rep({"PhysicalDriveList", "PhysicalDriveListID", "PhysicalDriveDescribe", "PhysicalDriveDelete",
               "PhysicalDriveReplace", "PhysicalDriveEdit"}),
      {"DriveGroupConfig", "DriveGroupInfo", "DriveGroupAbstract"},
      req_rep({"DriveGroupCreate", "DriveGroupEnable", "DriveGroupDisable", "DriveGroupEdit", "DriveGroupList",
               "DriveGroupListID", "DriveGroupDescribe", "DriveGroupDelete"}),
      {"VirtualDriveConfig", "VirtualDriveInfo", "VirtualDriveAbstract"},
      req_rep({"VirtualDriveCreate", "VirtualDriveEdit", "VirtualDriveList", "VirtualDriveListID",
               "VirtualDriveDescribe", "VirtualDriveDelete"}),
      {"ExportedTarget"},
      req_rep({"NVMeoFTargetCreate", "NVMeoFTargetDelete", "NVMeoFTargetList", "NVMeoFTargetDescribe",
               "NVMeoFTargetExport", "NVMeoFTargetUnexport"}),
      {"NVMeoFTarget"},
      req_rep({"RemoteTargetConnect", "RemoteTargetDisconnect", "RemoteTargetList"}),
      {"LedReg", "LedPairState", "LedPatternStep", "LedPatternSteps", "LedConfig"},
      {"SedDeleteRequest", "SedDescribeReply", "SedKey", "SedConfig"},
      {"ControllerInfo"},
      req_rep({"ControllerList", "ControllerEnable", "ControllerDisable", "ControllerReplace", "ControllerDelete"}),
      {"TemperatureThreshold", "PCIeLink", "GdevStatus"},
      req_rep({"ControllerDescribe", "ControllerScan"}),
      req_rep({"ConfigEdit", "ConfigDescribe", "ConfigDelete"}),
      {"HotsparePDs", "KavroConfig"},
      {"EventListRequest", "EventInfo", "EventListReply", "EventDeleteRequest", "EventJsonEntity",
       "EventJsonRequest", "EventJsonReply", "CCSetScheduleModeRequest", "CCSetPolicyRequest",
       "CCSetExcludedDGsRequest", "CCDescribeReply", "CCSubTask", "CCTask", "CCConfig", "CCStartManualTaskRequest"},
      {"MDPhysicalDrive", "MDVirtualDrive", "MDDriveGroup", "MDConfig"},
      {"NqnNamespace"},
  };
  // Group borders vanish here: they only help the reader, and moving one changes nothing as long
  // as the overall order stays the same.
  std::vector<std::string> out;
  for (auto& g : groups) out.insert(out.end(), g.begin(), g.end());
  return out;
}

// message_type() counts top-level messages in the order they are declared and leaves out nested
// types and map entries, which NestedAndMapEntryNames covers. Comparing whole vectors makes a
// missing, an added and a moved message fail alike, so a new message must be entered in
// v1_message_order() at its exact place.
TEST(SchemaFile, Version1MessagesInDeclarationOrder) {
  const FileDescriptor* f = v1_file();
  std::vector<std::string> actual;
  for (int i = 0; i < f->message_type_count(); ++i) actual.push_back(f->message_type(i)->name());
  EXPECT_EQ(actual, v1_message_order());
}

using EnumValues = std::vector<std::pair<std::string, int>>;

// One expected enum. The values are a vector of pairs and not a map, because the comparison covers
// the order of declaration as well as the numbers.
struct EnumWant {
  std::string name;
  EnumValues values;  // in declaration order
};

// Expected enums of version 1, in file order. Numbers are what travels in the binary encoding, so
// a changed number would alter the meaning of messages exchanged with older peers. Each list
// starts with 0, as proto3 demands, and that value is what an unset field reads as. It is not
// always the "unknown" one: an unset EnableStatus reads as ES_DISABLED, since ES_UNKNOWN is 2.
// Numbers need not be consecutive either: RebuildSpeed uses 0, 1, 4 and 16.
std::vector<EnumWant> v1_enums() {
  return {
      {"PhysicalDriveState",
       {{"PDS_UNKNOWN", 0}, {"PDS_ONLINE", 1}, {"PDS_HOTSPARE", 2}, {"PDS_FAILED", 3}, {"PDS_OFFLINE", 4},
        {"PDS_REBUILD", 5}, {"PDS_MISSING", 6}, {"PDS_UNCONFIGURED_GOOD", 7}, {"PDS_UNCONFIGURED_BAD", 8}}},
      {"PhysicalDriveFlag",
       {{"PDF_ZERO", 0}, {"PDF_USED", 1}, {"PDF_ERROR", 2}, {"PDF_DISABLED", 4}, {"PDF_DEGRADED", 8},
        {"PDF_VWC_OFF", 16}, {"PDF_HOTSPARE", 32}, {"PDF_LOCATING", 64}, {"PDF_DIRTY", 128}, {"PDF_DBLFWD", 256},
        {"PDF_NO_METADATA", 0x40000000}}},
      {"PhysicalDriveType",
       {{"PDT_UNKNOWN", 0}, {"PDT_NVME_PCI", 1}, {"PDT_NVME_FABRIC", 2}, {"PDT_SCSI", 3}, {"PDT_FAKE", 4},
        {"PDT_GENERIC_BLK", 5}, {"PDT_NVME_FABRIC_NS", 6}}},
      {"PhysicalDriveMarker",
       {{"PDM_UNKNOWN", 0}, {"PDM_OFFLINE", 1}, {"PDM_ONLINE", 2}, {"PDM_BAD", 3}, {"PDM_GOOD", 4}}},
      {"DriveGroupMode",
       {{"DGM_UNKNOWN", 0}, {"DGM_RAID0", 1}, {"DGM_RAID1", 2}, {"DGM_RAID10", 3}, {"DGM_RAID5", 4},
        {"DGM_RAID6", 5}}},
      {"DriveGroupState",
       {{"DGS_UNKNOWN", 0}, {"DGS_OFFLINE", 1}, {"DGS_OPTIMAL", 2}, {"DGS_DEGRADED", 3},
        {"DGS_PARTIALLY_DEGRADED", 4}, {"DGS_RECOVERY", 5}, {"DGS_FAILED", 6}, {"DGS_INIT", 7}, {"DGS_RESYNC", 8},
        {"DGS_RESCUE", 9}}},
      // DGF_SKIP_HEAD_STRIPE stands before DGF_READONLY although its value is larger.
      {"DriveGroupFlag",
       {{"DGF_ZERO", 0}, {"DGF_INCONSISTENT", 1}, {"DGF_INIT", 2}, {"DGF_RESYNC", 4}, {"DGF_DIRTY", 8},
        {"DGF_RESCUE", 16}, {"DGF_ZERO_INIT", 32}, {"DGF_SKIP_HEAD_STRIPE", 0x10000}, {"DGF_READONLY", 0x8000}}},
      {"RebuildSpeed", {{"RBS_PLACE_HOLDER", 0}, {"RBS_LOW", 1}, {"RBS_NORMAL", 4}, {"RBS_HIGH", 16}}},
      {"DriveGroupInitType",
       {{"DGIT_DEFAULT", 0}, {"DGIT_BACKGROUND", 1}, {"DGIT_FOREGROUND", 2}, {"DGIT_FORCE_CLEAN", 3}}},
      {"VirtualDriveFlag", {{"VDF_ZERO", 0}, {"VDF_DISABLED", 1}}},
      {"LedType", {{"LT_PWR", 0}, {"LT_ATTN", 1}, {"LT_UNKNOWN", 2}}},
      {"LedState", {{"LS_OFF", 0}, {"LS_ON", 1}, {"LS_BLINK", 2}}},
      {"LedPattern",
       {{"LP_NORMAL", 0}, {"LP_FAILURE", 1}, {"LP_REBUILD", 2}, {"LP_LOCATE", 3}, {"LP_HOTSPARE", 4},
        {"LP_NONE", 5}, {"LP_MISSING", 6}}},
      {"ControllerState",
       {{"CTS_INIT", 0}, {"CTS_ONLINE", 1}, {"CTS_OFFLINE", 2}, {"CTS_MISSING", 3}, {"CTS_FAILED", 4}}},
      {"ThrottleReason",
       {{"GDEV_THROTTLE_NONE", 0},
        {"GDEV_THROTTLE_APPLICATION_CLOCK_SETTING", 1},
        {"GDEV_THROTTLE_DISPLAY_CLOCK_SETTING", 2},
        {"GDEV_THROTTLE_GPU_IDLE", 3},
        {"GDEV_THROTTLE_HW_POWER_BRAKE_SLOWDOWN", 4},
        {"GDEV_THROTTLE_HW_SLOWDOWN", 5},
        {"GDEV_THROTTLE_HW_THERMAL_SLOWDOWN", 6},
        {"GDEV_THROTTLE_SW_POWER_CAP", 7},
        {"GDEV_THROTTLE_SW_THERMAL_SLOWDOWN", 8},
        {"GDEV_THROTTLE_SYNC_BOOST", 9}}},
      {"EnableStatus", {{"ES_DISABLED", 0}, {"ES_ENABLED", 1}, {"ES_UNKNOWN", 2}}},
      {"ConfigType", {{"CT_LED", 0}, {"CT_SED", 1}, {"CT_KAVRO", 2}}},
      {"EventSeverity",
       {{"EVS_ALL", 0}, {"EVS_INFO", 10}, {"EVS_WARN", 20}, {"EVS_ERROR", 30}, {"EVS_CRITICAL", 40},
        {"EVS_FATAL", 50}}},
      {"CCScheduleMode",
       {{"CCS_OFF", 0}, {"CCS_CONTINUOUSLY", 1}, {"CCS_HOURLY", 2}, {"CCS_DAILY", 3}, {"CCS_WEEKLY", 4},
        {"CCS_MONTHLY", 5}}},
      {"CCPolicy", {{"CCP_NONE", 0}, {"CCP_STOP_ON_ERROR", 1}, {"CCP_AUTO_FIX", 2}}},
      {"CCEvent", {{"CCE_NONE", 0}, {"CCE_FOUND_INCONSISTENT", 1}, {"CCE_FORCE_RESYNCED", 2}, {"CCE_REPAIRED", 3}}},
      {"DriveGroupJournalMode",
       {{"DGJ_ALWAYS_OFF", 0}, {"DGJ_DEGRADE_ONLY", 1}, {"DGJ_ALWAYS_ON", 2}, {"DGJ_UNKNOWN", 3}}},
      {"StripeCacheState",
       {{"SCS_NOCACHE", 0}, {"SCS_NA", 1}, {"SCS_SUSPEND", 2}, {"SCS_RESUME", 3}, {"SCS_CLEAN", 4},
        {"SCS_OFFLINE", 5}, {"SCS_PURGE", 6}, {"SCS_ACTIVE", 7}, {"SCS_RESCUE", 8}, {"SCS_FAILED", 9}}},
  };
}

// Compares every enum of a file with the expected list, by position. Both schema versions use it,
// so the expected list has to name all enums of the file and not just a selection.
void expect_enums(const FileDescriptor* f, const std::vector<EnumWant>& wants) {
  // This has to be fatal, since the loop uses the same index for the descriptor and for the list.
  // An ASSERT in a helper returns from the helper only; the calling test carries on after it.
  ASSERT_EQ(f->enum_type_count(), static_cast<int>(wants.size()));
  for (size_t i = 0; i < wants.size(); ++i) {
    const auto* e = f->enum_type(static_cast<int>(i));
    // The trace names the expected enum in each failure of this round. After an insertion in the
    // middle of the schema, the later enums fail too, because each is compared with its
    // neighbour's entry.
    SCOPED_TRACE(wants[i].name);
    EXPECT_EQ(e->name(), wants[i].name) << "enum at position " << i;
    EnumValues actual;
    // value(v) takes a position, not an enum number: for RebuildSpeed, value(3) is RBS_HIGH, whose
    // number is 16. Reading by position is what preserves the declaration order for the
    // comparison.
    for (int v = 0; v < e->value_count(); ++v) actual.emplace_back(e->value(v)->name(), e->value(v)->number());
    EXPECT_EQ(actual, wants[i].values);
  }
}

// Unlike the name tables in enum_names.h, which cover a few enums and their display texts, this
// pins the identifiers and numbers of all of them.
TEST(SchemaFile, Version1EnumsInOrderWithTheirNumbers) { expect_enums(v1_file(), v1_enums()); }

// One expected method. The type names carry no package; the test puts "kvapi." in front, so a
// method that used a type from another package could not be described here.
struct MethodWant {
  const char* name;
  const char* request;
  const char* reply;
};

// Expected methods of the version 1 service, in order of declaration. Most follow the pattern
// name, nameRequest, nameReply, but the types are written out because some methods use Void on one
// side or both: EventDelete returns it, CCDescribe takes it and CCStopCurrentTask does both.
const std::vector<MethodWant>& v1_methods() {
  // Built once, on the first call, and then returned by reference, so the test can call the
  // function in every round of its loop without building the table again.
  static const std::vector<MethodWant> m = {
      {"Version", "VersionRequest", "VersionReply"},
      {"Ping", "PingRequest", "PingReply"},
      {"ServiceStatus", "ServiceStatusRequest", "ServiceStatusReply"},
      {"NVMeDriveList", "NVMeDriveListRequest", "NVMeDriveListReply"},
      {"NVMeDriveListPath", "NVMeDriveListPathRequest", "NVMeDriveListPathReply"},
      {"SCSIDriveList", "SCSIDriveListRequest", "SCSIDriveListReply"},
      {"PhysicalDriveCreate", "PhysicalDriveCreateRequest", "PhysicalDriveCreateReply"},
      {"PhysicalDriveList", "PhysicalDriveListRequest", "PhysicalDriveListReply"},
      {"PhysicalDriveListID", "PhysicalDriveListIDRequest", "PhysicalDriveListIDReply"},
      {"PhysicalDriveDescribe", "PhysicalDriveDescribeRequest", "PhysicalDriveDescribeReply"},
      {"PhysicalDriveDelete", "PhysicalDriveDeleteRequest", "PhysicalDriveDeleteReply"},
      {"PhysicalDriveReplace", "PhysicalDriveReplaceRequest", "PhysicalDriveReplaceReply"},
      {"PhysicalDriveEdit", "PhysicalDriveEditRequest", "PhysicalDriveEditReply"},
      {"DriveGroupCreate", "DriveGroupCreateRequest", "DriveGroupCreateReply"},
      {"DriveGroupEdit", "DriveGroupEditRequest", "DriveGroupEditReply"},
      {"DriveGroupList", "DriveGroupListRequest", "DriveGroupListReply"},
      {"DriveGroupListID", "DriveGroupListIDRequest", "DriveGroupListIDReply"},
      {"DriveGroupDescribe", "DriveGroupDescribeRequest", "DriveGroupDescribeReply"},
      {"DriveGroupDelete", "DriveGroupDeleteRequest", "DriveGroupDeleteReply"},
      {"VirtualDriveCreate", "VirtualDriveCreateRequest", "VirtualDriveCreateReply"},
      {"VirtualDriveEdit", "VirtualDriveEditRequest", "VirtualDriveEditReply"},
      {"VirtualDriveList", "VirtualDriveListRequest", "VirtualDriveListReply"},
      {"VirtualDriveListID", "VirtualDriveListIDRequest", "VirtualDriveListIDReply"},
      {"VirtualDriveDescribe", "VirtualDriveDescribeRequest", "VirtualDriveDescribeReply"},
      {"VirtualDriveDelete", "VirtualDriveDeleteRequest", "VirtualDriveDeleteReply"},
      {"NVMeoFTargetCreate", "NVMeoFTargetCreateRequest", "NVMeoFTargetCreateReply"},
      {"NVMeoFTargetDelete", "NVMeoFTargetDeleteRequest", "NVMeoFTargetDeleteReply"},
      {"RemoteTargetConnect", "RemoteTargetConnectRequest", "RemoteTargetConnectReply"},
      {"RemoteTargetDisconnect", "RemoteTargetDisconnectRequest", "RemoteTargetDisconnectReply"},
      {"RemoteTargetList", "RemoteTargetListRequest", "RemoteTargetListReply"},
      {"NVMeoFTargetExport", "NVMeoFTargetExportRequest", "NVMeoFTargetExportReply"},
      {"NVMeoFTargetUnexport", "NVMeoFTargetUnexportRequest", "NVMeoFTargetUnexportReply"},
      {"NVMeoFTargetList", "NVMeoFTargetListRequest", "NVMeoFTargetListReply"},
      {"NVMeoFTargetDescribe", "NVMeoFTargetDescribeRequest", "NVMeoFTargetDescribeReply"},
      {"ConfigEdit", "ConfigEditRequest", "ConfigEditReply"},
      {"ConfigDescribe", "ConfigDescribeRequest", "ConfigDescribeReply"},
      {"ConfigDelete", "ConfigDeleteRequest", "ConfigDeleteReply"},
      {"EventList", "EventListRequest", "EventListReply"},
      {"EventDelete", "EventDeleteRequest", "Void"},
      {"EventJson", "EventJsonRequest", "EventJsonReply"},
      {"CCSetScheduleMode", "CCSetScheduleModeRequest", "Void"},
      {"CCSetPolicy", "CCSetPolicyRequest", "Void"},
      {"CCSetExcludedDGs", "CCSetExcludedDGsRequest", "Void"},
      {"CCDescribe", "Void", "CCDescribeReply"},
      {"CCStartManualTask", "CCStartManualTaskRequest", "Void"},
      {"CCStopCurrentTask", "Void", "Void"},
  };
  return m;
}

TEST(KavroApiService, FortySixUnaryMethodsInOrder) {
  const ServiceDescriptor* s = v1_file()->service(0);
  // gRPC addresses a call by this name and the method's, as in "/kvapi.KavroAPI/Ping". Renaming
  // the package, the service or a method therefore cuts off existing clients even if no message
  // changes.
  EXPECT_EQ(s->full_name(), "kvapi.KavroAPI");
  // An options message with nothing set encodes to zero bytes, so this one check covers every
  // option at once, including deprecated, without naming them.
  EXPECT_EQ(s->options().ByteSizeLong(), 0u);
  ASSERT_EQ(s->method_count(), 46);
  // Both counts must hold before the loop: i runs to the descriptor's method count, and operator[]
  // on the vector has no range check. A new method therefore needs a row in the table and a new
  // number in both asserts.
  ASSERT_EQ(v1_methods().size(), 46u);
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    // Rows are matched by position, so a method inserted in the middle also makes the later ones
    // fail; the first failure shows where the lists part.
    const auto& want = v1_methods()[static_cast<size_t>(i)];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(m->name(), want.name) << "method #" << i + 1;
    // The full name is compared so that a type of the same short name from another package would
    // not pass. For Ping the expected text is "kvapi.PingRequest".
    EXPECT_EQ(m->input_type()->full_name(), std::string("kvapi.") + want.request);
    EXPECT_EQ(m->output_type()->full_name(), std::string("kvapi.") + want.reply);
    // With neither side streaming, a call is one request and one reply. Turning on either flag
    // changes the signatures of the generated stubs and service methods.
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
    EXPECT_EQ(m->options().ByteSizeLong(), 0u);
  }
}

// Map entries and nested types carry the names by which the runtime reports
// fields (for example in its UTF-8 errors).
TEST(SchemaFile, NestedAndMapEntryNames) {
  // The generated pool holds the schema files linked into this program, so one lookup by full name
  // serves both versions.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // For a map field protobuf creates a nested message named after the field in camel case plus
  // "Entry": nqn_ns_wwids in RemoteTarget gives NqnNsWwidsEntry. Renaming a map field therefore
  // renames its entry type as well.
  for (const char* name :
       {"kvapi.DriveGroupConfig.PhysicalDrivesMapEntry", "kvapi.DriveGroupConfig.VirtualDrivesMapEntry",
        "kvapi.DriveGroupInfo.AttrsEntry", "kvapi.PhysicalDriveInfo.AttrsEntry", "kvapi.KavroConfig.PdMapV3Entry",
        "kvapi.CCConfig.DgCcErrorEntry", "kvapi.EventJsonReply.EventjsonMapEntry", "kvapi.SedKey.RangeKeyEntry",
        "kvapiv2.RemoteTarget.NqnNsWwidsEntry", "kvapiv2.ConsistencyCheck.CurTasksEntry",
        "kvapiv2.DriveGroup.AttrsEntry"}) {
    const auto* d = pool->FindMessageTypeByName(name);
    // The lookup returns null for an unknown name, and the next line dereferences the result, so
    // this check must be fatal.
    ASSERT_NE(d, nullptr) << name;
    // The map_entry option tells a real map from a hand-written nested message that happens to
    // bear the same name.
    EXPECT_TRUE(d->options().map_entry()) << name;
  }
  // These two are ordinary nested messages, declared inside ExportedTarget, so only their presence
  // under that parent is checked and not the map_entry option.
  EXPECT_NE(pool->FindMessageTypeByName("kvapi.ExportedTarget.IfaceIP"), nullptr);
  EXPECT_NE(pool->FindMessageTypeByName("kvapi.ExportedTarget.Subsystem"), nullptr);
}

TEST(SchemaFile, OneofValueMembers) {
  // A message and the expected members of its one oneof, in the order of declaration.
  struct Want {
    const google::protobuf::Descriptor* d;
    std::vector<std::string> members;
  };
  for (const auto& w : {Want{kvapi::ConfigEditRequest::descriptor(), {"led_conf", "sed_conf"}},
                        Want{kvapi::ConfigDescribeReply::descriptor(), {"led_conf", "sed_reply"}},
                        Want{kvapi::ConfigDeleteRequest::descriptor(), {"sed_req"}}}) {
    // Must be fatal, because oneof_decl(0) needs at least one entry. The count also includes the
    // hidden oneof that protobuf makes for each proto3 "optional" field, so adding such a field to
    // one of these messages fails here.
    ASSERT_EQ(w.d->oneof_decl_count(), 1) << w.d->name();
    const auto* o = w.d->oneof_decl(0);
    // The oneof's name is not encoded, but the generated code is built from it: it gives
    // value_case() in C++.
    EXPECT_EQ(o->name(), "value");
    std::vector<std::string> members;
    for (int i = 0; i < o->field_count(); ++i) members.push_back(o->field(i)->name());
    // ConfigEditRequest and ConfigDescribeReply share led_conf but differ in the other member,
    // sed_conf against sed_reply; ConfigDeleteRequest has a single member. Setting one member of a
    // oneof clears the one set before.
    EXPECT_EQ(members, w.members) << w.d->name();
  }
}

// ---- Version 2 ----

TEST(SchemaFile, Version2Frame) {
  const FileDescriptor* f = v2_file();
  EXPECT_EQ(f->name(), "kavroapiv2.proto");
  EXPECT_EQ(f->package(), "kvapiv2");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // Fatal, since the next line reads dependency(0). The single import supplies the kvapi types
  // that version 2 uses for its fields and its service.
  ASSERT_EQ(f->dependency_count(), 1);
  EXPECT_EQ(f->dependency(0)->name(), "kavroapi.proto");

  // The names are without a package, so ControllerInfo here is kvapiv2.ControllerInfo, a different
  // message from the one of the same short name in version 1.
  std::vector<std::string> order;
  for (int i = 0; i < f->message_type_count(); ++i) order.push_back(f->message_type(i)->name());
  EXPECT_EQ(order, (std::vector<std::string>{"ResourceChangeInfo", "ManagedResourcesInfo", "PhysicalDrive",
                                             "ControllerInfo", "DriveGroup", "VirtualDrive", "ExportTarget",
                                             "RemoteTarget", "ConsistencyCheck", "ConsistencyCheckSetting",
                                             "ConsistencyCheckTaskInfo", "ConsistencyCheckSubTask"}));

  // The same helper checks count, order and numbers for the two enums of version 2. ResourceType
  // leaves out 9: SERVICE_STATUS is the tenth entry but has the number 10. An unset SedState reads
  // as SED_NOTSUP, not as SED_UNKNOWN, which is 3.
  expect_enums(f, {{"ResourceType",
                    {{"KAVRO_PD", 0},
                     {"KAVRO_DG", 1},
                     {"KAVRO_VD", 2},
                     {"KAVRO_CX", 3},
                     {"KAVRO_ET", 4},
                     {"KAVRO_RT", 5},
                     {"KAVRO_ND", 6},
                     {"KAVRO_SD", 7},
                     {"KAVRO_CC", 8},
                     {"SERVICE_STATUS", 10}}},
                   {"SedState", {{"SED_NOTSUP", 0}, {"SED_UNLOCKED", 1}, {"SED_LOCKED", 2}, {"SED_UNKNOWN", 3}}}});
}

TEST(KavroApiV2Service, StreamingAndUnaryMethods) {
  ASSERT_EQ(v2_file()->service_count(), 1);
  const ServiceDescriptor* s = v2_file()->service(0);
  EXPECT_EQ(s->full_name(), "kvapiv2.KavroAPIV2");
  // The two methods are fetched by index below, so the count has to be right first, and swapping
  // them in the schema fails the name checks.
  ASSERT_EQ(s->method_count(), 2);

  const auto* listen = s->method(0);
  EXPECT_EQ(listen->name(), "ListenResourceChange");
  // Both methods take version 1's Void instead of an empty message of their own, so its full name
  // has the kvapi prefix although the service belongs to kvapiv2.
  EXPECT_EQ(listen->input_type()->full_name(), "kvapi.Void");
  EXPECT_EQ(listen->output_type()->full_name(), "kvapiv2.ResourceChangeInfo");
  EXPECT_FALSE(listen->client_streaming());
  // The one streaming method of the two services: a client sends a single Void and then reads
  // ResourceChangeInfo messages until the stream ends.
  EXPECT_TRUE(listen->server_streaming());

  const auto* managed = s->method(1);
  EXPECT_EQ(managed->name(), "ManagedResources");
  EXPECT_EQ(managed->input_type()->full_name(), "kvapi.Void");
  EXPECT_EQ(managed->output_type()->full_name(), "kvapiv2.ManagedResourcesInfo");
  EXPECT_FALSE(managed->client_streaming());
  // Managed resources come back as one reply, so this flag has to stay off even though the method
  // beside it streams.
  EXPECT_FALSE(managed->server_streaming());
}

// Version 2 fields of version 1 types carry the version 1 values unchanged.
TEST(SchemaFile, Version2ReusesVersion1Types) {
  // A version 2 message, one of its fields and the full name of the version 1 type that field must
  // have. List only enum or message fields: for a scalar field both type lookups below give null.
  struct Ref {
    const google::protobuf::Descriptor* d;
    const char* field;
    const char* type;
  };
  for (const auto& r : {Ref{kvapiv2::PhysicalDrive::descriptor(), "state", "kvapi.PhysicalDriveState"},
                        Ref{kvapiv2::PhysicalDrive::descriptor(), "type", "kvapi.PhysicalDriveType"},
                        Ref{kvapiv2::PhysicalDrive::descriptor(), "vwc", "kvapi.EnableStatus"},
                        Ref{kvapiv2::PhysicalDrive::descriptor(), "dg_state", "kvapi.DriveGroupState"},
                        Ref{kvapiv2::ControllerInfo::descriptor(), "state", "kvapi.ControllerState"},
                        Ref{kvapiv2::ControllerInfo::descriptor(), "pcie_link", "kvapi.PCIeLink"},
                        Ref{kvapiv2::DriveGroup::descriptor(), "mode", "kvapi.DriveGroupMode"},
                        Ref{kvapiv2::DriveGroup::descriptor(), "journal_mode", "kvapi.DriveGroupJournalMode"},
                        Ref{kvapiv2::DriveGroup::descriptor(), "init_type", "kvapi.DriveGroupInitType"},
                        Ref{kvapiv2::VirtualDrive::descriptor(), "vd_state", "kvapi.DriveGroupState"},
                        Ref{kvapiv2::VirtualDrive::descriptor(), "cache_state", "kvapi.StripeCacheState"},
                        Ref{kvapiv2::ConsistencyCheckSetting::descriptor(), "schedule_mode", "kvapi.CCScheduleMode"},
                        Ref{kvapiv2::ConsistencyCheckTaskInfo::descriptor(), "policy", "kvapi.CCPolicy"}}) {
    // Looked up by the name in the schema, so a renamed field gives null and is reported by
    // message and field name.
    const auto* f = r.d->FindFieldByName(r.field);
    ASSERT_NE(f, nullptr) << r.d->name() << "." << r.field;
    // enum_type() is null unless the field is an enum, and then message_type() is used. In this
    // table only pcie_link takes that second path, giving "kvapi.PCIeLink"; state in PhysicalDrive
    // takes the first and gives "kvapi.PhysicalDriveState".
    const std::string actual = f->enum_type() ? f->enum_type()->full_name() : f->message_type()->full_name();
    EXPECT_EQ(actual, r.type) << r.d->name() << "." << r.field;
  }
  // A map field needs its own check, because its message_type() is the generated entry type and
  // not the type of its values.
  const auto* wwids = kvapiv2::RemoteTarget::descriptor()->FindFieldByName("nqn_ns_wwids");
  ASSERT_NE(wwids, nullptr);
  // The steps lead from the field to its entry message, from there to the entry's value field, and
  // then to that field's type, which must be version 1's NqnNamespace.
  EXPECT_EQ(wwids->message_type()->map_value()->message_type()->full_name(), "kvapi.NqnNamespace");
}

}  // namespace
