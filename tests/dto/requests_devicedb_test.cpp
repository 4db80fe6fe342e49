// Records of the device-database source and store paths.
#include <gtest/gtest.h>

#include "dto/requests_devicedb.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::ReencodeJson;

// urlOrFilePath and storeLocation are optional: a record built with no changes writes them as
// null, while sourceType falls back to 0 and toggleOn to false.
TEST(DeviceDbRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"file source",
       [] {
         auto r = std::make_unique<SetDeviceDbSourceRequest>();
         r->sourceType = DeviceDbSourceType::File;
         r->urlOrFilePath = "/tmp/devices.sqlite";
         return r;
       },
       R"({"sourceType":1,"urlOrFilePath":"/tmp/devices.sqlite"})",
       "sourceType:int32 urlOrFilePath:string"},
      {"default web service",
       [] { return std::make_unique<SetDeviceDbSourceRequest>(); },
       R"({"sourceType":0,"urlOrFilePath":null})", "sourceType:int32 urlOrFilePath:null"},
      {"layered",
       [] {
         auto r = std::make_unique<SetDeviceDbLayeredSourcesRequest>();
         auto& f = r->sources.emplace_back(make_value<DeviceDbSource>());
         f->sourceType = DeviceDbSourceType::File;
         f->urlOrFilePath = "db.sqlite";
         // f refers to a slot inside sources, and growing the list may move its storage, so f has
         // to be filled before this call and not used after it. The second source keeps its
         // defaults.
         r->sources.emplace_back(make_value<DeviceDbSource>());
         return r;
       },
       R"({"sources":[{"sourceType":1,"urlOrFilePath":"db.sqlite"},)"
       R"({"sourceType":0,"urlOrFilePath":null}]})",
       "sources:array"},
      {"store on",
       [] {
         auto r = std::make_unique<ToggleDeviceDbStoreRequest>();
         r->toggleOn = true;
         // A location that is set but empty must be written as a string, distinct from the null in
         // the row below.
         r->storeLocation = "";
         return r;
       },
       R"({"toggleOn":true,"storeLocation":""})", "toggleOn:bool storeLocation:string"},
      {"store off",
       [] { return std::make_unique<ToggleDeviceDbStoreRequest>(); },
       R"({"toggleOn":false,"storeLocation":null})", "toggleOn:bool storeLocation:null"},
  });
}

// A missing list becomes an empty one. In the second row the first source, with the unknown type
// 7, passes, and the error comes from the null after it.
TEST(DeviceDbRecords, ValidationAndNormalisation) {
  struct Case {
    std::string (*reencode)(const std::string&);
    const char* input;
    const char* want;
  } cases[] = {
      {ReencodeJson<SetDeviceDbLayeredSourcesRequest>, R"({})", R"({"sources":[]})"},
      {ReencodeJson<SetDeviceDbLayeredSourcesRequest>, R"({"sources":[{"sourceType":7},null]})",
       "FAIL Required item in property Sources of SetDeviceDbLayeredSourcesRequest is nil"},
      // Unknown source types are kept for the handler to refuse.
      {ReencodeJson<SetDeviceDbSourceRequest>, R"({"sourceType":7})",
       R"({"sourceType":7,"urlOrFilePath":null})"},
  };
  // The input is added to the message because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.want) << c.input;
}

}  // namespace
