// Records of microscopes and autofocus.
#include <gtest/gtest.h>

#include "dto/microscopy.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;

// No part of a microscope is required, so a config without any passes Sanitize. The keys are still
// written, each with a null, and do not disappear from the document.
TEST(MicroscopyRecords, AnEmptyConfigIsValidAndEncodesEightNulls) {
  MicroscopyMicroscopeConfig c;
  EXPECT_TRUE(c.Sanitize().ok());
  EXPECT_EQ(testsupport::JsonOf(c),
            R"({"focusAxis":null,"xAxis":null,"yAxis":null,"illuminator":null,"filterChanger":null,)"
            R"("objectiveChanger":null,"autofocus":null,"cameraTrigger":null})");
  // Null has a wire kind of its own; an absent axis must not turn into an empty document or a
  // zero.
  EXPECT_EQ(testsupport::BsonTopLevelTypes(c),
            "focusAxis:null xAxis:null yAxis:null illuminator:null filterChanger:null "
            "objectiveChanger:null autofocus:null cameraTrigger:null");
  EXPECT_EQ(testsupport::RoundTripProblems(c), "");
}

TEST(MicroscopyRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"config with parts",
       [] {
         auto c = std::make_unique<MicroscopyMicroscopeConfig>();
         // Parts that are records need an object before their fields can be set, while number
         // parts such as autofocus are simply assigned.
         c->focusAxis = make_value<AxisAddress>();
         c->focusAxis->device = 2;
         c->focusAxis->axis = 1;
         c->illuminator = 0;  // present, even though zero
         c->autofocus = 5;
         c->cameraTrigger = make_value<ChannelAddress>();
         // The channel address uses device 3, the focus axis device 2, so the two addresses cannot
         // be confused.
         c->cameraTrigger->device = 3;
         c->cameraTrigger->channel = 4;
         return c;
       },
       R"({"focusAxis":{"device":2,"axis":1},"xAxis":null,"yAxis":null,"illuminator":0,)"
       R"("filterChanger":null,"objectiveChanger":null,"autofocus":5,"cameraTrigger":{"device":3,"channel":4}})",
       "focusAxis:document xAxis:null yAxis:null illuminator:int32 filterChanger:null "
       "objectiveChanger:null autofocus:int32 cameraTrigger:document"},
      {"third party",
       [] {
         auto t = std::make_unique<MicroscopyThirdPartyComponents>();
         t->autofocus = 1;
         return t;
       },
       R"({"autofocus":1})", "autofocus:int32"},
      {"autofocus status",
       [] {
         auto s = std::make_unique<MicroscopyAutofocusStatus>();
         // Only one flag is set; the other one must be written as false, not as null.
         s->inRange = true;
         return s;
       },
       R"({"inFocus":false,"inRange":true})", "inFocus:bool inRange:bool"},
      {"wdi status",
       [] {
         auto s = std::make_unique<MicroscopyWdiAutofocusProviderStatus>();
         // The second flag is set here and the first one left alone, the reverse of how a swapped
         // pair would look.
         s->laserOn = true;
         return s;
       },
       R"({"inRange":false,"laserOn":true})", "inRange:bool laserOn:bool"},
  });
}

}  // namespace
