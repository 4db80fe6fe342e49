// Commands built for a device or axis: native arguments without
// identification, the identified device's own command tree, and the
// command paths of the host through the C boundary.
#include <gtest/gtest.h>

#include "commands/building.h"
#include "devicedb/tables.h"
#include "dto/requests_device.h"
#include "dto/requests_generic.h"
#include "support/device_chain.h"
#include "support/device_world.h"
#include "support/chain_fixture.h"

namespace commandbuildingtest {
using namespace testsupport;

// The world's device has no identified record yet. An argument without a unit takes the place of
// "?" as it stands, while one in millimetres needs the device's conversion data and is refused.
TEST(DeviceCommandBuilding, NativeArgumentsNeedNoIdentificationUnitsDo) {
  DeviceWorld w;
  commands::CommandArgImpl native(1000);
  commands::CommandArgImpl length(1, "Length:millimetres");
  auto [text, err] = w.devices->BuildCommand({w.id, 1, 1}, {"move", "abs", "?"}, {&native});
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(text, "move abs 1000");
  auto [none, uerr] = w.devices->BuildCommand({w.id, 1, 1}, {"move", "abs", "?"}, {&length});
  ASSERT_NE(uerr, nullptr);
  EXPECT_EQ(uerr->Type(), dto::Errors::DeviceNotIdentified);
  // An empty unit converts nothing and looks nothing up.
  auto [same, serr] = w.devices->ConvertUnitSetting({12345, 1, 1}, "maxspeed", 2.5, "", common::ConversionMode{});
  // 12345 is not an id this test got from the world, so success here shows that the empty unit
  // returns before the interface is looked for.
  EXPECT_EQ(serr, nullptr);
  EXPECT_EQ(same, 2.5);
  auto [conv, cerr] = w.devices->ConvertUnitForCommandArg({w.id, 1, 0}, {"move", "abs", "?"}, 0, 1,
                                                          "Length:millimetres", common::ConversionMode{});
  ASSERT_NE(cerr, nullptr);
  EXPECT_EQ(cerr->Type(), dto::Errors::DeviceNotIdentified);
}

TEST(DeviceCommandBuilding, IdentifiedDeviceUsesItsAxisTree) {
  DeviceWorld w;
  auto root = std::make_shared<dbservice::dto::CommandNode>();
  // The tree is built from the leaf up: each node is copied into its parent's Nodes, so it must be
  // filled in before the parent takes it.
  dbservice::dto::CommandNode move, abs, param;
  move.Command = "move";
  abs.Command = "abs";
  param.IsParam = true;
  param.IsCommand = true;
  param.ParamType = "Int8";
  param.Command = "position";
  abs.Nodes = {param};
  move.Nodes = {abs};
  root->Nodes = {move};
  auto [r, err] = w.devices->NewDeviceRecord({w.id, 1});
  ASSERT_EQ(err, nullptr);
  devices::DeviceData d;
  devices::AxisData axis;
  axis.commandIssuingInfo.CommandTree = devicedb::NewCommandTree(root);
  d.axes = {axis};
  // One entry in axes makes 1 the highest valid axis. From here BuildCommand checks the axis
  // against this record and walks its tree; d has been moved from and must not be read again.
  r->SetIdentified(std::move(d));

  commands::CommandArgImpl native(42);
  auto [text, berr] = w.devices->BuildCommand({w.id, 1, 1}, {"move", "abs", "?"}, {&native});
  ASSERT_EQ(berr, nullptr) << berr->Message();
  EXPECT_EQ(text, "move abs 42");
  auto [bad, rerr] = w.devices->BuildCommand({w.id, 1, 2}, {"move", "abs", "?"}, {&native});
  ASSERT_NE(rerr, nullptr);
  EXPECT_EQ(rerr->Message(), "Target axis out of range: 2");
  // A host's template naming no setting: two slots, one setting value.
  auto [set, serr] = w.devices->BuildCommand({w.id, 1, 1}, {"set", "?", "?"}, {&native, &native});
  // Two arguments meet two slots, so the count matches and is not what gets this refused.
  ASSERT_NE(serr, nullptr);
  EXPECT_EQ(serr->Type(), dto::Errors::InvalidArgument);
}

// Adds nothing to ChainTest; it gives the suite a name of its own for the instantiation below.
class CommandPaths : public ChainTest {};

TEST_P(CommandPaths, CommandsOfADeviceNotIdentified) {
  dto::PrepareCommandRequest prepare;
  prepare.interfaceId = id_;
  prepare.device = 1;
  prepare.axis = 1;
  prepare.commandTemplate = "move abs ?";
  auto m = dto::make_value<dto::Measurement>();
  m->value = 1000;
  prepare.parameters.push_back(m);
  auto built = CallFor<dto::StringResponse>("device/prepare_command", &prepare, mode());
  ASSERT_TRUE(built.ok()) << built.message();
  EXPECT_EQ(built.record.value, "move abs 1000");
  // The same request again, with a unit on its only parameter: 1000 can no longer pass through as
  // a native value.
  prepare.parameters[0]->unit = "Length:millimetres";
  EXPECT_EQ(CallFor<dto::StringResponse>("device/prepare_command", &prepare, mode()).error(),
            dto::Errors::DeviceNotIdentified);
  EXPECT_EQ(CallFor<dto::GetCommandUnitConversionResponse>("device/get_command_unit_conversion", &prepare, mode())
                .error(),
            dto::Errors::DeviceNotIdentified);

  // The template is left at its default, and the answer is still the missing identification rather
  // than a plain false.
  dto::DeviceHasCommandRequest has;
  has.interfaceId = id_;
  has.device = 1;
  EXPECT_EQ(CallFor<dto::BoolResponse>("device/has_command", &has, mode()).error(), dto::Errors::DeviceNotIdentified);
}

// Runs the suite twice, with mode() giving 0 and then 1.
INSTANTIATE_TEST_SUITE_P(Modes, CommandPaths, ::testing::Values(0, 1), ModeName);

}  // namespace commandbuildingtest
