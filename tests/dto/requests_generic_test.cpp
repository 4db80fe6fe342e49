// The generic request and response records.
#include "dto/requests_generic.h"

#include <gtest/gtest.h>

namespace requestsgenerictest {
using namespace dto;

// A request without fields must still be a valid document, not zero bytes, and must decode from
// its own output.
TEST(GenericRecords, EmptyRequestIsTheEmptyDocumentInBothModes) {
  EmptyRequest e;
  auto bson = e.ToBytes();
  ASSERT_TRUE(bson.ok());
  // The smallest BSON document: a little-endian int32 length of 5, which counts itself, and the
  // closing zero byte.
  EXPECT_EQ(bson.value, (Bytes{5, 0, 0, 0, 0}));
  auto json = e.ToBytesJson();
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(std::string(json.value.begin(), json.value.end()), "{}");
  EXPECT_TRUE(e.FromBytes(bson.value).ok());
  EXPECT_TRUE(e.FromBytesJson("{}").ok());
}

TEST(GenericRecords, ListResponsesAlwaysWriteAList) {
  DoubleArrayResponse d;
  StringArrayResponse s;
  // Encoding through the Message base checks the overridden methods, and untouched lists must give
  // [] rather than null.
  for (Message* m : std::initializer_list<Message*>{&d, &s}) {
    auto json = m->ToBytesJson();
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(std::string(json.value.begin(), json.value.end()), R"({"values":[]})");
  }
}

// Decoding accepts device 0 and axis -1 as they are, so any range check is left to the code that
// uses the request.
TEST(GenericRecords, AddressesDecodeWithoutRangeChecksAndTheAxisIsTheMover) {
  AxisEmptyRequest a;
  ASSERT_TRUE(a.FromBytesJson(R"({"interfaceId":3,"device":0,"axis":-1})").ok());
  EXPECT_EQ(a.GetInterfaceId(), 3);
  EXPECT_EQ(a.GetDevice(), 0);
  EXPECT_EQ(a.GetMoverNumber(), -1);
  // Changing the field after decoding shows that GetMoverNumber reads axis at the time of the
  // call.
  a.axis = 2;
  EXPECT_EQ(a.GetMoverNumber(), 2);
}

}  // namespace requestsgenerictest
