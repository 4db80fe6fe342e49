// Small shared value records and the records of network discovery.
#include <gtest/gtest.h>

#include "dto/common.h"
#include "dto/requests_generic.h"
#include "dto/requests_tools.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::Make;
using testsupport::ReencodeJson;

// Make wraps a function that fills in a fresh record, so a row states just the fields that differ
// from the defaults. The type list tells an absent optional value, shown as null, from one that is
// present.
TEST(SharedValueRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"named parameter with value",
       Make<NamedParameter>([](NamedParameter& r) {
         r.name = "control_loop_kp";
         r.value = 0.25;
       }),
       R"({"name":"control_loop_kp","value":0.25})", "name:string value:double"},
      // A missing value stays apart from 0.
      {"named parameter without value", Make<NamedParameter>([](NamedParameter& r) { r.name = "magnification"; }),
       R"({"name":"magnification","value":null})", "name:string value:null"},
      {"named parameter zero",
       Make<NamedParameter>([](NamedParameter& r) { r.value = 0.0; }),
       R"({"name":"","value":0})", "name:string value:double"},
      {"default units, some given",
       Make<MovementDefaultMotionUnits>([](MovementDefaultMotionUnits& r) {
         // Two of the four units are set. The empty time is still a present string and is written
         // as "", while the untouched speed and acceleration are written as null.
         r.position = "Length:millimetres";
         r.time = "";
       }),
       R"({"position":"Length:millimetres","speed":null,"acceleration":null,"time":""})",
       "position:string speed:null acceleration:null time:string"},
      {"interface empty request",
       Make<InterfaceEmptyRequest>([](InterfaceEmptyRequest& r) { r.interfaceId = -3; }),
       R"({"interfaceId":-3})", "interfaceId:int32"},
      {"mdns request on one interface",
       Make<DiscoverMdnsRequest>([](DiscoverMdnsRequest& r) {
         // The duration is an int32 here, unlike the double durations and time-outs of the wait
         // records.
         r.duration = 1500;
         r.interfaceIpAddress = "192.168.1.20";
       }),
       R"({"duration":1500,"interfaceIpAddress":"192.168.1.20"})",
       "duration:int32 interfaceIpAddress:string"},
      {"mdns request on every interface", Make<DiscoverMdnsRequest>([](DiscoverMdnsRequest&) {}),
       R"({"duration":0,"interfaceIpAddress":null})", "duration:int32 interfaceIpAddress:null"},
      {"discovery results",
       Make<DiscoverTCPDevicesResponse>([](DiscoverTCPDevicesResponse& r) {
         // The item has to be created with make_value, since a null item makes the whole response
         // fail, as the cases below show. The reference points into the list, so fill the item
         // before appending another.
         auto& d = r.result.emplace_back(make_value<DeviceDiscoveryResult>());
         d->hostname = "stage-7";
         d->address = "10.0.0.7";
         d->port = 55551;
         // The enumeration is written as its number, so DeviceChain appears as 1 in the JSON.
         d->portType = DevicePortType::DeviceChain;
         d->deviceId = 50081;
         // Signed here, unlike the serial numbers of the identity records.
         d->serialNumber = -2;
       }),
       R"({"result":[{"hostname":"stage-7","address":"10.0.0.7","port":55551,)"
       R"("portType":1,"deviceId":50081,"serialNumber":-2}]})",
       "result:array"},
  });
}

// Each input is decoded and encoded again. Keys match without regard to case, so SPEED fills speed
// and comes out in its own spelling. 2147483647 is the largest int32 and passes, while one more is
// refused instead of wrapping to a negative number.
TEST(SharedValueRecords, ValidationAndNormalisation) {
  struct Case {
    std::string (*reencode)(const std::string&);
    const char* input;
    const char* want;
  } cases[] = {
      {ReencodeJson<DiscoverTCPDevicesResponse>, R"({})", R"({"result":[]})"},
      {ReencodeJson<DiscoverTCPDevicesResponse>, R"({"result":null})", R"({"result":[]})"},
      {ReencodeJson<DiscoverTCPDevicesResponse>, R"({"result":[{"port":1},null]})",
       "FAIL Required item in property Result of DiscoverTCPDevicesResponse is nil"},
      // Port types outside the enumeration are carried unchanged.
      {ReencodeJson<DeviceDiscoveryResult>, R"({"portType":9,"serialNumber":2147483647})",
       R"({"hostname":"","address":"","port":0,"portType":9,"deviceId":0,"serialNumber":2147483647})"},
      // serialNumber is a signed 32-bit field: the uint32 range beyond it is refused.
      {ReencodeJson<DeviceDiscoveryResult>, R"({"serialNumber":2147483648})", "FAIL"},
      {ReencodeJson<MovementDefaultMotionUnits>, R"({"SPEED":"Velocity:metres per second"})",
       R"({"position":null,"speed":"Velocity:metres per second","acceleration":null,"time":null})"},
      {ReencodeJson<NamedParameter>, R"({"value":null})", R"({"name":"","value":null})"},
  };
  for (const auto& c : cases) {
    const std::string got = c.reencode(c.input);
    // A bare FAIL in the table means that the input must be refused, whatever the message says.
    // The other failures are compared with their full text. Wrapping want in a string makes this a
    // comparison of contents and not of pointers.
    if (std::string(c.want) == "FAIL")
      EXPECT_EQ(got.rfind("FAIL ", 0), 0u) << c.input << " gave " << got;
    else
      EXPECT_EQ(got, c.want) << c.input;
  }
}

}  // namespace
