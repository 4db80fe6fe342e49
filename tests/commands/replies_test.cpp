/*
 * Turns device replies, handmade or from a scripted peer, into results and errors and checks both.
 * The first tests build a Response with Reply and pass it to CheckOk, which gives null for an
 * accepted reply or an error whose details AsCommandFailed brings back. The later ones send
 * commands through a request manager to a peer that answers by rules, so the same checks are seen
 * from the caller's side. Internal mode is state outside the tests that changes what CheckOk does,
 * so tests that depend on it set it through a scope object.
 */
#include "commands/replies.h"

#include <gtest/gtest.h>

#include <set>

#include "commands/command_error.h"
#include "commands/singles.h"
#include "communication/library_settings.h"
#include "dto/error_data.h"
#include "support/device_link.h"

namespace {

using communication::Command;
using communication::Response;
using namespace testsupport;

// ID and Status are fixed at 4 and "IDLE"; the test of the detail record relies on both values.
Response Reply(std::string flag, std::string warning, std::string data, int32_t device = 1,
               int32_t axis = 0) {
  Response r;
  r.Device = device;
  r.Axis = axis;
  r.ID = 4;
  r.ReplyFlag = std::move(flag);
  r.Status = "IDLE";
  r.WarningFlag = std::move(warning);
  r.Data = std::move(data);
  return r;
}

// Sets internal mode for one scope.
struct InternalMode {
  // The old value is read before the new one is set, and the destructor puts it back even when a
  // fatal assert leaves the test early.
  explicit InternalMode(bool on) : before(communication::IsInternalMode()) {
    communication::SetInternalMode(on);
  }
  ~InternalMode() { communication::SetInternalMode(before); }
  bool before;
};

// A row without a kind expects acceptance. A row with a kind but an empty message checks the kind
// only.
TEST(CheckOk, KindsAndMessages) {
  // With internal mode on, the FF rows below would be accepted, so it is switched off here
  // whatever its state was before.
  InternalMode off(false);
  struct Case {
    const char* flag;
    const char* warning;
    const char* data;
    const char* command;
    std::optional<dto::Errors> kind;
    std::string message;
  };
  const std::string remote =
      "Command \"home\" rejected: REMOTE: The command was rejected because the device is in "
      "EtherCAT Control (remote) mode. (Change the comm.ethercat.remote device setting to 0 to "
      "switch to local control.)";
  // The FF flag fails a command even when the reply says OK, unless the text is a read or a system
  // command. The read must be the word "get" followed by something: "get pos" passes, while
  // "getpos" and a bare "get" fail. The flags FZ and WR cause no error.
  const Case cases[] = {
      {"OK", "--", "0", "move abs 0", {}, ""},
      {"RJ", "--", "BADDATA", "move abs 5000000000", dto::Errors::BadData,
       "Command \"move abs 5000000000\" rejected: BADDATA: The command's data was incorrect or out "
       "of range."},
      {"RJ", "--", "BADCOMMAND", "get foo", dto::Errors::BadCommand,
       "Command \"get foo\" rejected: BADCOMMAND: The command or setting was incorrect or invalid; "
       "a firmware update may be required."},
      {"RJ", "--", "DRIVERDISABLED", "move abs 0", dto::Errors::DriverDisabled, ""},
      {"RJ", "--", "REMOTE", "home", dto::Errors::RemoteMode, remote},
      {"RJ", "--", "STATUSBUSY", "home", dto::Errors::CommandFailed,
       "Command \"home\" rejected: STATUSBUSY: The device cannot execute the command because it is "
       "currently busy."},
      {"RJ", "--", "WHATEVER", "home", dto::Errors::CommandFailed,
       "Command \"home\" rejected: WHATEVER: Unknown reply. Please see the documentation."},
      // A critical fault fails every command but reads and system commands.
      {"OK", "FF", "0", "move abs 0", dto::Errors::DeviceFailed,
       "Critical System Error (FF flag). Please contact Quarn support."},
      {"OK", "FF", "0", "get pos", {}, ""},
      {"OK", "FF", "0", "system reset", {}, ""},
      {"OK", "FF", "0", "getpos", dto::Errors::DeviceFailed, ""},
      {"OK", "FF", "0", "get", dto::Errors::DeviceFailed, ""},
      {"OK", "FF", "0", "", dto::Errors::DeviceFailed, ""},
      {"OK", "FZ", "0", "move abs 0", {}, ""},
      {"OK", "WR", "0", "move abs 0", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " " + c.warning + " " + c.data + " / " + c.command);
    errors::Err err = commands::CheckOk(Reply(c.flag, c.warning, c.data), Command{1, 0, 4, c.command});
    if (!c.kind) {
      EXPECT_EQ(err, nullptr) << err->String();
      continue;
    }
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Type(), *c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(err->Message(), c.message);
    }
  }
}

// Internal mode lifts only the check of the FF flag; the RJ reply flag is still looked at, so the
// second reply is an error although both carry FF.
TEST(CheckOk, InternalModeSkipsTheFaultCheck) {
  InternalMode on(true);
  EXPECT_EQ(commands::CheckOk(Reply("OK", "FF", "0"), Command{1, 0, 4, "move abs 0"}), nullptr);
  // Rejections are still rejections.
  EXPECT_NE(commands::CheckOk(Reply("RJ", "FF", "BADDATA"), Command{1, 0, 4, "move abs 0"}), nullptr);
}

TEST(CheckOk, EveryReasonWordHasItsOwnDescription) {
  const char* reasons[] = {"AGAIN",        "AXISONLY",   "BADAXIS",        "BADCOMMAND",
                           "BADDATA",      "BADMESSAGEID", "BADSPLIT",     "BRAKECLOSED",
                           "DEVICEONLY",   "DRIVERDISABLED", "FULL",       "INACTIVE",
                           "LOCKSTEP",     "LONGWORD",   "NOACCESS",       "NOTSIN",
                           "NOTSUPPORTED", "OVERDRIVELIMIT", "PARKED",     "PROCESSON",
                           "REMOTE",       "STATUSBUSY", "SYSTEMERROR",    "TWISTED"};
  const std::string_view unknown = commands::ReasonDescription("NOPE");
  EXPECT_EQ(unknown, "Unknown reply. Please see the documentation.");
  // Two reasons with the same description would collapse into one entry and leave fewer than 24. A
  // reason added to the array needs the count below raised with it. The set holds views, so it
  // compares the texts without copying them.
  std::set<std::string_view> seen;
  for (const char* r : reasons) {
    std::string_view d = commands::ReasonDescription(r);
    EXPECT_NE(d, unknown) << r;
    seen.insert(d);
  }
  EXPECT_EQ(seen.size(), 24u);
  EXPECT_EQ(commands::ReasonDescription("badcommand"), unknown);  // words are exact
}

TEST(CheckOk, RejectionCarriesCommandReplyAndDetailRecord) {
  // The reply has id 4 and the command id 0, so the id of 4 expected in the record below can only
  // come from the reply.
  Response reply = Reply("RJ", "WR", "BADDATA", 3, 2);
  Command command{3, 2, 0, "move abs 5000000000"};
  errors::Err err = commands::CheckOk(reply, command);
  // failed is a plain pointer obtained from err, so err stays in a variable for as long as failed
  // is read.
  const commands::CommandFailedErr* failed = commands::AsCommandFailed(err);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Data(), "BADDATA");
  EXPECT_EQ(failed->Response(), reply);
  EXPECT_EQ(failed->Command().Command, "move abs 5000000000");

  // CustomData is handed out as a general type; the cast gives null if the record is of another
  // kind, which the assert catches before any field is read.
  auto data = std::dynamic_pointer_cast<const dto::ExceptionsCommandFailedExceptionData>(err->CustomData());
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->command, "move abs 5000000000");
  EXPECT_EQ(data->responseData, "BADDATA");
  EXPECT_EQ(data->replyFlag, "RJ");
  EXPECT_EQ(data->status, "IDLE");
  EXPECT_EQ(data->warningFlag, "WR");
  EXPECT_EQ(data->deviceAddress, 3);
  EXPECT_EQ(data->axisNumber, 2);
  EXPECT_EQ(data->id, 4);

  // Only the message is replaced: the kind and the reply's data carry over from the rejection, so
  // callers can still tell the cause by its type.
  auto renamed = commands::NewErrFromExisting("Cannot park: the device is busy", *failed);
  EXPECT_EQ(renamed->Type(), dto::Errors::BadData);
  EXPECT_EQ(renamed->Message(), "Cannot park: the device is busy");
  EXPECT_EQ(renamed->Data(), "BADDATA");
  EXPECT_NE(renamed->CustomData(), nullptr);
  EXPECT_NE(renamed->CustomData(), err->CustomData());  // a record of its own

  // For REMOTE the advice in parentheses is added to the new message too, so a caller passes only
  // its own sentence and must not repeat the advice.
  errors::Err remote = commands::CheckOk(Reply("RJ", "--", "REMOTE"), Command{1, 0, 0, "home"});
  auto again = commands::NewErrFromExisting("Homing refused.", *commands::AsCommandFailed(remote));
  EXPECT_EQ(again->Type(), dto::Errors::RemoteMode);
  EXPECT_EQ(again->Message(),
            "Homing refused. (Change the comm.ethercat.remote device setting to 0 to switch to "
            "local control.)");

  // A timeout has no reply to carry, so it is not a command failure and the result is null.
  // Callers have to test for that.
  EXPECT_EQ(commands::AsCommandFailed(errors::ErrRequestTimeout()), nullptr);
}

TEST(CheckDeviceAndAxis, MismatchMessage) {
  EXPECT_EQ(commands::CheckDeviceAndAxis(Command{1, 0, 0, "x"}, Reply("OK", "--", "0", 1, 0)), nullptr);
  // Each pair shows the reply's value first and the command's second: 2 != 1 for the device, 3 !=
  // 2 for the axis. Both pairs are printed even if only one differs, as the "stray" case further
  // down shows with 1 != 1.
  errors::Err err = commands::CheckDeviceAndAxis(Command{1, 2, 0, "x"}, Reply("OK", "--", "0", 2, 3));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::InvalidData);
  EXPECT_EQ(err->Message(), "Response device or axis does not match: 2 != 1 || 3 != 2");
}

TEST(SingleCommands, OverAScriptedDevice) {
  auto link = DeviceLink::Tcp();
  link->peer->SetDevices({1, 2, 3});
  link->peer->On("get pos", {Ok("1234")});
  link->peer->On("get system.serial", {Ok("99")});
  link->peer->On(2, "get system.serial", {Reject("BADCOMMAND")});  // later rules win
  // One command answered by a reply and two info messages, which the multi-response call below
  // returns as three responses in this order.
  link->peer->On("storage print", {Ok(), Info("set a 1"), Info("set b 2")});
  // The reply repeats the id of the command received, so it can be matched to its request and the
  // wrong axis is what gets it refused.
  link->peer->OnPrefix("stray", [](const PeerCommand& c) {
    char line[64];
    // The addressed device, another axis.
    std::snprintf(line, sizeof line, "@01 1 %02d OK IDLE -- 1", c.id);
    return Steps{Raw(line, true)};
  });
  auto& requests = *link->requests;

  auto [pos, err] = commands::SingleCommandAxis(requests, common::AxisTargetImpl(5, 1, 1), "get pos");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(pos.Data, "1234");
  EXPECT_EQ(pos.Axis, 1);

  auto [rejected, rerr] =
      commands::SingleCommandDevice(requests, common::DeviceTargetImpl(5, 2), "get system.serial");
  ASSERT_NE(rerr, nullptr);
  EXPECT_EQ(rerr->Type(), dto::Errors::BadCommand);
  EXPECT_EQ(rejected.Data, "BADCOMMAND");  // the reply comes back with the error

  auto [stray, serr] =
      commands::SingleCommandAxisNumber(requests, common::DeviceTargetImpl(5, 1), 0, "stray");
  ASSERT_NE(serr, nullptr);
  EXPECT_EQ(serr->Message(), "Response device or axis does not match: 1 != 1 || 1 != 0");
  EXPECT_EQ(stray.Axis, 1);

  auto [all, aerr] = commands::SingleCommandMultiResponse(requests, {1, 0, 0, "storage print"});
  ASSERT_EQ(aerr, nullptr);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].Data, "set b 2");

  // Shortened before the broadcast and the "quiet" commands, because these wait for replies that
  // may never come and would otherwise take the full default time.
  requests.SetDefaultTimeout(std::chrono::milliseconds(150));
  // Device 2 rejects this command, yet the broadcast succeeds: its reply is left out and those of
  // devices 1 and 3 remain.
  auto [serials, berr] = commands::BroadcastCommand(requests, {0, 0, 0, "get system.serial"});
  ASSERT_EQ(berr, nullptr);
  ASSERT_EQ(serials.size(), 2u);
  EXPECT_EQ(serials[0].Device, 1);
  EXPECT_EQ(serials[1].Device, 3);

  // A rule without steps answers nothing, so the request can only end by its timeout.
  link->peer->On("quiet", {});
  link->peer->On("", {});
  auto [none, terr] = commands::SingleCommandDevice(requests, common::DeviceTargetImpl(5, 1), "quiet");
  ASSERT_NE(terr, nullptr);
  EXPECT_EQ(terr->Type(), dto::Errors::RequestTimeout);
  auto [nothing, merr] = commands::SingleCommandMultiResponse(requests, {1, 0, 0, "quiet"});
  EXPECT_EQ(merr->Type(), dto::Errors::RequestTimeout);
  EXPECT_TRUE(nothing.empty());
}

// A count a device reports about itself is taken from 0 up to the most the
// protocol addresses, both ends included, and refused one past either end.
// The most are given as plain numbers: 9 axes (one digit), 65535 of the
// numbered things (a 16-bit count).
TEST(DeviceCounts, AreTakenFromZeroToTheMostBothIncluded) {
  EXPECT_EQ(commands::kMostAxes, 9);
  EXPECT_EQ(commands::kMostNumbered, 65535);
  // -1 can mark a refusal because no accepted count is negative. 4294967305 is 2 to the 32nd plus
  // 9: cut to 32 bits before the check it would pass as 9, so the range has to be tested on the
  // wide value.
  struct Case {
    const char* data;
    int32_t most;
    int64_t taken;  // -1: refused
  } const cases[] = {
      {"0", 9, 0},          {"9", 9, 9},          {"10", 9, -1},        {"-1", 9, -1},
      {"0", 65535, 0},      {"65535", 65535, 65535}, {"65536", 65535, -1}, {"-1", 65535, -1},
      {"4294967305", 9, -1},  // 9 in its low 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.data) + " of at most " + std::to_string(c.most));
    // Each row goes through both ways in: ReadDeviceCount takes the number from a reply's text,
    // and CheckDeviceCount gets it ready parsed. They must agree on the limits.
    auto [count, err] = commands::ReadDeviceCount(Reply("OK", "--", c.data), "number of things", c.most);
    if (c.taken >= 0) {
      ASSERT_EQ(err, nullptr) << err->Message();
      EXPECT_EQ(count, c.taken);
      EXPECT_EQ(commands::CheckDeviceCount(c.taken, "number of things", c.most), nullptr);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Type(), dto::Errors::InvalidData);
      // The message quotes the number as the device sent it, not a narrowed one, so the 4294967305
      // row would also expose a cut value here.
      EXPECT_EQ(err->Message(), std::string("The device reports ") + c.data + " as its number of things, outside 0 to " +
                                    std::to_string(c.most) + ".");
      EXPECT_NE(commands::CheckDeviceCount(std::stoll(c.data), "number of things", c.most), nullptr);
    }
  }
}

}  // namespace
