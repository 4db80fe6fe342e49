#include "communication/ascii.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dto/error_data.h"
#include "support/ascii_peer.h"
#include "support/device_link.h"

namespace {

using communication::Command;
using communication::ContinuationJoiner;
using communication::DeviceProtocolInfo;
using communication::FramePackets;
using communication::ParseLine;
using communication::ParseLineByFormats;
using communication::Response;
using communication::ResponseType;

// The line with its checksum, computed by the scripted device's own code.
using testsupport::Sum;

std::optional<DeviceProtocolInfo> Limits(int32_t packets, int32_t word) {
  return DeviceProtocolInfo{packets, word, 0};
}

TEST(AsciiFraming, PacketsForCommands) {
  struct Case {
    const char* name;
    Command command;
    std::optional<DeviceProtocolInfo> limits;
    int32_t packetSize;
    bool checksum;
    std::vector<std::string> packets;
  };
  const Case cases[] = {
      {"plain", {1, 0, 7, "get pos"}, {}, 80, false, {"/1 0 07 get pos"}},
      {"no axis", {2, -1, 7, "home"}, {}, 80, false, {"/2 home"}},
      {"no address", {-1, 0, 7, "get pos"}, {}, 80, false, {"/get pos"}},
      {"no id", {1, 2, -1, "home"}, {}, 80, false, {"/1 2 home"}},
      {"bare header", {1, 0, 3, ""}, {}, 80, false, {"/1 0 03"}},
      {"empty words kept", {1, 0, 1, "a  b"}, {}, 80, false, {"/1 0 01 a  b"}},
      {"split with limits",
       {1, 0, 5, "stream 1 line abs 1000 2000"},
       Limits(3, 20),
       30,
       false,
       {"/1 0 05 stream 1 line abs\\", "/1 0 05 cont 1 1000 2000"}},
      {"split after a bare slash",
       {-1, 0, 0, "aaaa bbbb cccc dddd"},
       {},
       14,
       false,
       {"/aaaa bbbb\\", "/cont 1 cccc\\", "/cont 2 dddd"}},
      // The last packet has no "\" and so one character more.
      {"last packet one longer", {1, 0, 5, "xxxxxxxxxxx"}, {}, 20, false, {"/1 0 05 xxxxxxxxxxx"}},
      {"checksum", {1, 0, 7, "get pos"}, {}, 80, true, {"/1 0 07 get pos:26"}},
      {"checksum of bare header", {0, 0, 0, ""}, {}, 80, true, {"/0 0 00:00"}},
      {"checksum covers the backslash",
       {1, 0, 5, "stream 1 line abs 1000 2000"},
       Limits(3, 20),
       33,
       true,
       {Sum("/1 0 05 stream 1 line abs\\"), Sum("/1 0 05 cont 1 1000 2000")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [packets, err] = FramePackets(c.command, c.limits, c.packetSize, c.checksum);
    ASSERT_EQ(err, nullptr) << err->String();
    EXPECT_EQ(packets, c.packets);
  }
}

TEST(AsciiFraming, RefusedCommandsSendNothing) {
  struct Case {
    const char* name;
    Command command;
    std::optional<DeviceProtocolInfo> limits;
    int32_t packetSize;
    dto::Errors kind;
    std::string message;
  };
  const Case cases[] = {
      {"word too long for the device",
       {1, 0, 1, "get position"},
       Limits(3, 4),
       80,
       dto::Errors::InvalidArgument,
       "Could not write word position which is longer than the maximum allowed value 4 to the "
       "ASCII protocol"},
      {"word does not fit a continuation packet",
       {1, 0, 5, "stream 1 line abs 1000 2000"},
       Limits(3, 20),
       20,
       dto::Errors::InvalidArgument,
       "Could not write word line which would exceed packet size limit (20) of ASCII protocol"},
      // Only the last word may use the character of the missing "\".
      {"middle word needs the continuation mark",
       {1, 0, 5, "xxxxxxxxxxx y"},
       {},
       20,
       dto::Errors::InvalidArgument,
       "Could not write word xxxxxxxxxxx which would exceed packet size limit (20) of ASCII "
       "protocol"},
      {"too many packets",
       {1, 0, 5, "stream 1 line abs 1000 2000"},
       Limits(1, 20),
       30,
       dto::Errors::CommandTooLong,
       "Your command was too long to be written to this device"},
      {"line feed", {1, 0, 5, "get pos\n/1 0 system reset"}, {}, 80,
       dto::Errors::InvalidArgument,
       "Command argument contains a control character (0x0A), which the ASCII protocol does not "
       "allow. Please note that the library constructs the ASCII command for you."},
      {"carriage return", {1, 0, 5, "get pos\r"}, {}, 80, dto::Errors::InvalidArgument, ""},
      {"tab", {1, 0, 5, "get\tpos"}, {}, 80, dto::Errors::InvalidArgument, ""},
      {"delete", {1, 0, 5, "get pos\x7f"}, {}, 80, dto::Errors::InvalidArgument, ""},
      {"nul", {1, 0, 5, std::string("get\0pos", 7)}, {}, 80, dto::Errors::InvalidArgument, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [packets, err] = FramePackets(c.command, c.limits, c.packetSize, false);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(packets.empty());
    EXPECT_EQ(err->Type(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(err->Message(), c.message);
    }
  }
}

TEST(AsciiFraming, CommandTooLongTellsWhatFit) {
  struct Case {
    int32_t maxPackets;
    std::string fit, remainder;
  };
  for (const Case& c : {Case{1, "stream 1 line abs", "1000 2000"},
                        Case{0, "", "stream 1 line abs 1000 2000"}}) {
    auto [packets, err] = FramePackets({1, 0, 5, "stream 1 line abs 1000 2000"},
                                       Limits(c.maxPackets, 20), 30, false);
    ASSERT_NE(err, nullptr);
    auto data = std::dynamic_pointer_cast<const dto::ExceptionsCommandTooLongExceptionData>(err->CustomData());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->fit, c.fit);
    EXPECT_EQ(data->remainder, c.remainder);
    EXPECT_EQ(data->packetSize, 30);
    EXPECT_EQ(data->packetsMax, c.maxPackets);
  }
  // A device whose MaxPackets is 0 still takes the bare header.
  auto [packets, err] = FramePackets({1, 0, 5, ""}, Limits(0, 20), 30, false);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(packets, std::vector<std::string>{"/1 0 05"});
}

TEST(AsciiChecksum, ComputeAndVerify) {
  EXPECT_EQ(communication::ComputeLRC("/1 0 07 get pos"), 0x26);
  EXPECT_EQ(communication::ComputeLRC("/0 0 00"), 0x00);
  EXPECT_EQ(communication::ComputeLRC("@01 0 12 OK IDLE -- 0"), 0x0A);
  // Everything from the first ":" on is left out.
  EXPECT_EQ(communication::ComputeLRC("@01 0 12 OK IDLE -- 0:0A"), 0x0A);

  struct Case {
    const char* checksum;
    bool ok;
  };
  for (const Case& c : {Case{"0A", true}, Case{"0a", true}, Case{"A", true}, Case{"00A", true},
                        Case{"0B", false}, Case{"", false}, Case{"zz", false}, Case{"0x0A", false},
                        Case{"10A", false}, Case{"FFFFFFFFFF", false}}) {
    EXPECT_EQ(communication::VerifyLRC("@01 0 12 OK IDLE -- 0", c.checksum), c.ok) << c.checksum;
  }
}

Response Make(ResponseType type, int32_t device, int32_t axis, int32_t id, std::string flag,
              std::string status, std::string warning, std::string data, bool more = false,
              bool cont = false) {
  Response r;
  r.Type = type;
  r.Device = device;
  r.Axis = axis;
  r.ID = id;
  r.ReplyFlag = std::move(flag);
  r.Status = std::move(status);
  r.WarningFlag = std::move(warning);
  r.Data = std::move(data);
  r.IsToBeContinued = more;
  r.IsContinuation = cont;
  return r;
}

TEST(AsciiParsing, LinesThatParse) {
  const auto R = ResponseType::Reply, I = ResponseType::Info, A = ResponseType::Alert;
  struct Case {
    std::string line;
    Response expected;
  };
  const Case cases[] = {
      {"@01 0 12 OK IDLE -- 0", Make(R, 1, 0, 12, "OK", "IDLE", "--", "0")},
      {"@01 0 OK IDLE -- 0", Make(R, 1, 0, -1, "OK", "IDLE", "--", "0")},
      {"@01 0 12 OK IDLE -- 0:0A", Make(R, 1, 0, 12, "OK", "IDLE", "--", "0")},
      {"@01 0 12 OK IDLE -- 0:0a", Make(R, 1, 0, 12, "OK", "IDLE", "--", "0")},
      {"@02 1 07 RJ BUSY WR BADCOMMAND", Make(R, 2, 1, 7, "RJ", "BUSY", "WR", "BADCOMMAND")},
      {"@01 0 05 OK IDLE -- 1 2 3\\", Make(R, 1, 0, 5, "OK", "IDLE", "--", "1 2 3", true)},
      {Sum("@01 0 05 OK IDLE -- 1 2\\"), Make(R, 1, 0, 5, "OK", "IDLE", "--", "1 2", true)},
      {"@1 0 99 OK IDLE FF ", Make(R, 1, 0, 99, "OK", "IDLE", "FF", "")},
      {"#01 0 12 speed 5", Make(I, 1, 0, 12, "", "", "", "speed 5")},
      {"#01 0 12", Make(I, 1, 0, 12, "", "", "", "")},
      {"#01 0 cont 4", Make(I, 1, 0, -1, "", "", "", "4", false, true)},
      {"#01 0 12 cont 4 5\\", Make(I, 1, 0, 12, "", "", "", "4 5", true, true)},
      {"!01 1 IDLE --", Make(A, 1, 1, -1, "", "IDLE", "--", "")},
      {"!01 1 BUSY WR moved 12", Make(A, 1, 1, -1, "", "BUSY", "WR", "moved 12")},
      // A fourth word of other than two characters is no status alert.
      {"!01 0 key 1 2", Make(A, 1, 0, -1, "", "", "", "key 1 2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [r, err] = ParseLine(c.line);
    ASSERT_EQ(err, nullptr) << err->String();
    EXPECT_EQ(r.Render(), c.expected.Render());
  }
}

TEST(AsciiParsing, LinesThatDoNot) {
  struct Case {
    std::string line;
    const char* reason;
    const char* quoted = nullptr;  // the line as the message quotes it, when not as it is
  };
  const Case cases[] = {
      {"hello", "unknown packet format"},
      {"", "unknown packet format"},
      {"@01 0 12 OK", "unknown packet format"},
      {"!01 1", "unknown packet format"},
      // RE2's \s has no vertical tab.
      {"@01\v0 12 OK IDLE -- 0", "unknown packet format", "@01\\x0b0 12 OK IDLE -- 0"},
      {"@99999999999 0 12 OK IDLE -- 0", "invalid number format"},
      {"#01 4294967296 info", "invalid number format"},
      {"@01 0 12 OK IDLE -- 0:0B", "invalid checksum"},
      {"@01 0 12 OK IDLE -- 0:xyz", "invalid checksum"},
      {"!01 1 IDLE --:00", "invalid checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [r, err] = ParseLine(c.line);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Type(), dto::Errors::InvalidPacket);
    EXPECT_EQ(err->Message(), "Cannot parse incoming packet: \"" + (c.quoted ? c.quoted : c.line) + "\" (" +
                                  c.reason + ")");
    auto data = std::dynamic_pointer_cast<const dto::ExceptionsInvalidPacketExceptionData>(err->CustomData());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->packet, c.line);
    EXPECT_EQ(data->reason, c.reason);
  }
}

// A line whose end was lost runs into the next message. Where the start of
// that message ("@", "!", "#" or "/") lands in a word before the data of a
// reply or an alert, the line is no message: it must not be read as one with
// the rest of the line as its data. (An info's words before its data are
// numbers, which no such start can pass for.)
TEST(AsciiParsing, LinesRunIntoTheNextMessageAreNoMessages) {
  const std::string lines[] = {
      "@01 1 02 OK I@01 1 03 OK IDLE -- 122222",  // in the status
      "@01 1 02 OK IDLE F@01 1 03 OK IDLE -- 0",  // in the warning flag
      "@01 1 02 O@01 1 03 OK IDLE -- 0",          // in the reply flag
      "@01 1 02 OK @01 1 03 OK IDLE -- 0",        // a status that is the next message's start
      "@01 1 OK I@01 1 03 OK IDLE -- 0",          // a reply without id
      "@01 1 02 OK I!01 1 IDLE -- 0",             // an alert next
      "@01 1 02 OK I#01 1 03 speed 5",            // an info next
      "@01 1 02 OK I/1 0 03 get pos",             // a command seen on a shared line
      "!01 1 I@01 12 03 OK IDLE -- 0",            // an alert's status
      "!01 1 I!01 12 IDLE --",
      "!01 1 IDLE -/",                            // an alert's warning flag
  };
  for (const std::string& line : lines) {
    for (const std::string& sent : {line, Sum(line)}) {
      SCOPED_TRACE(sent);
      const std::string expected = "Cannot parse incoming packet: \"" + sent + "\" (unknown packet format)";
      auto [r, err] = ParseLine(sent);
      EXPECT_EQ(err ? err->Message() : "read as " + r.Render(), expected);
      auto [byFormat, formatErr] = ParseLineByFormats(sent);
      EXPECT_EQ(formatErr ? formatErr->Message() : "read as " + byFormat.Render(), expected);
    }
  }
}

// Without checksums a reply cut on the wire that ran into the next reply is
// no answer to the request whose id it starts with: the line is reported as
// one that cannot be parsed, and the request waits for its answer and times
// out, as it does when the checksum shows the damage.
TEST(AsciiParsing, ACutReplyRunIntoTheNextIsNoAnswer) {
  auto link = testsupport::DeviceLink::Tcp();
  link->peer->SetReplyChecksums(false);
  link->peer->OnPrefix("get pos", [](const testsupport::PeerCommand& c) {
    char line[64];
    std::snprintf(line, sizeof line, "@01 1 %02d OK I@01 1 %02d OK IDLE -- 122222", c.id, (c.id + 1) % 100);
    return testsupport::Steps{testsupport::Raw(line)};
  });
  communication::RequestOptions options;
  options.Timeout = std::chrono::milliseconds(300);
  auto [replies, err] = link->requests->Request({1, 1, 0, "get pos"}, options);
  ASSERT_NE(err, nullptr) << replies[0].Render();
  EXPECT_EQ(err->Type(), dto::Errors::RequestTimeout);
  ASSERT_TRUE(link->events->WaitFor([&] { return !link->events->InvalidPackets().empty(); }));
  EXPECT_NE(link->events->InvalidPackets()[0]->Message().find("(unknown packet format)"), std::string::npos);
  EXPECT_TRUE(link->events->Unknown().empty());
}

// Reply lines are read by hand rather than by the line formats; the two
// must agree on every line: the lines of the tables above, lines built from
// pieces that sit near the edges of the reply format (ids that may be the
// reply flag, missing words, doubled blanks, "\" and ":" in and after the
// data, white space other than the blank, bytes above ASCII), and the same
// with their checksum.
TEST(AsciiParsing, ReplyLinesReadAsTheFormatReadsThem) {
  std::vector<std::string> lines = {
      "@01 0 12 OK IDLE -- 0", "@01 0 OK IDLE -- 0", "@01 0 12 OK IDLE --", "@01 0 OK IDLE --",
      "@01 0 12 OK IDLE -- ", "@01 0 12 OK IDLE", "@1 0 99 OK IDLE FF ", "@01 0 12 OK IDLE -- 0:",
      "@01 0 12 OK IDLE -- a:b c", "@01 0 12 OK IDLE -- a\\b", "@01 0 12 OK IDLE -- a\\:0A",
      "@01 0 12 OK IDLE -- a\\\\", "@01 0 12 OK IDLE -- :0A:0B", "@01 0 12 OK IDLE -- a b\\",
      "@01  0 12 OK IDLE -- 0", "@01 0 12  OK IDLE -- 0", "@01 0 12 OK  IDLE -- 0",
      "@01 0 12x OK IDLE -- 0", "@ 0 12 OK IDLE -- 0", "@01 0", "@", "@01 0 12 OK IDLE --\t0",
      "@01\t0 12 OK IDLE -- 0", "@01 0 12 OK IDLE -- 0\v", "@01 0 12 OK IDLE -- \xc3\xa9",
      "@99999999999 0 12 OK IDLE -- 0", "@01 0 99999999999 OK IDLE -- 0",
      "@01 0 12 OK IDLE -- 0:0B", "@01 0 12 OK IDLE -- 0:xyz", "#01 0 12 OK IDLE -- 0",
      "@01 1 02 OK I@01 1 03 OK IDLE -- 122222", "@01 1 02 OK IDLE -@01 1 03 OK IDLE -- 0",
      "@01 1 02 O#01 1 03 x", "@01 1 02 OK I!01 1 IDLE --", "@01 1 02 OK IDLE -- a@b /c #d !e",
      "@01 1 02 OK / -- 0", "@01 1 OK IDLE -/ 0",
  };
  const char* pieces[] = {"@", "0", "01", "12", "7", " ", " ", " ", "  ", "OK", "RJ", "IDLE",
                          "--", "WR", ":", "\\", "0A", "x", "a b", "\t", "\v", "\xc3\xa9", "-1"};
  std::mt19937 random(20261215);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (int i = 0; i < 20000; i++) {
    std::string line = "@";
    if (i % 2 == 0) {
      // A reply's shape with some of its words replaced by pieces.
      const char* shape[] = {"01", " ", "0", " ", "12", " ", "OK", " ", "IDLE", " ", "--", " ", "0 1"};
      for (const char* word : shape) {
        line += pick(6) == 0 ? pieces[pick(std::size(pieces))] : word;
      }
      if (pick(3) == 0) line += pieces[pick(std::size(pieces))];
    } else {
      const size_t count = 1 + pick(14);
      for (size_t k = 0; k < count; k++) line += pieces[pick(std::size(pieces))];
    }
    lines.push_back(line);
  }
  const size_t count = lines.size();
  for (size_t i = 0; i < count; i++) lines.push_back(Sum(lines[i]));
  size_t replies = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    auto [byHand, handErr] = ParseLine(line);
    auto [byFormat, formatErr] = ParseLineByFormats(line);
    ASSERT_EQ(handErr == nullptr, formatErr == nullptr);
    if (handErr) {
      EXPECT_EQ(handErr->Message(), formatErr->Message());
      continue;
    }
    EXPECT_EQ(byHand, byFormat);
    replies++;
  }
  // Enough of them read as replies for the comparison to mean something.
  EXPECT_GT(replies, lines.size() / 10);
}

TEST(AsciiParsing, RenderingsForLogsAndErrors) {
  Response r = Make(ResponseType::Reply, 1, 0, 5, "OK", "IDLE", "--", "0");
  EXPECT_EQ(r.Render(),
            "&{Type:0 Device:1 Axis:0 ID:5 ReplyFlag:OK Status:IDLE WarningFlag:-- Data:0 "
            "IsToBeContinued:false IsContinuation:false}");
  EXPECT_EQ(r.RenderValues(), "&{0 1 0 5 OK IDLE -- 0 false false}");
  EXPECT_EQ(communication::ToString(ResponseType::Info), "Info");
  EXPECT_EQ(communication::ToString(static_cast<ResponseType>(7)), "Undefined");
  EXPECT_EQ(communication::ToMessageType(ResponseType::Alert), dto::AsciiMessageType::Alert);
  EXPECT_EQ(communication::ToMessageType(ResponseType::Info), dto::AsciiMessageType::Info);
}

// Feeds lines through parsing and joining; each step expects a message (its
// data), nothing, or a failure reason.
TEST(AsciiContinuations, Sequences) {
  struct Step {
    std::string line;
    std::optional<std::string> data;  // a completed message with this data
    const char* failure = nullptr;
    ResponseType type = ResponseType::Reply;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"info continued",
       {{"#01 0 12 speed 5\\", {}}, {"#01 0 12 cont 100 200", "speed 5 100 200", nullptr, ResponseType::Info}}},
      {"reply continued",
       {{"@01 0 05 OK IDLE -- 1 2 3\\", {}}, {"#01 0 05 cont 4 5", "1 2 3 4 5"}}},
      {"three lines",
       {{"@01 0 05 OK IDLE -- 1\\", {}}, {"#01 0 05 cont 2\\", {}}, {"#01 0 05 cont 3", "1 2 3"}}},
      {"continuation without a start",
       {{"#01 0 cont 4", {}, "Received a continuation without a previous packet."}}},
      {"replaced unfinished message",
       {{"@01 0 05 OK IDLE -- 1\\", {}},
        {"@01 0 06 OK IDLE -- 2\\", {}, "Incomplete message was replaced by a new incomplete message"},
        {"#01 0 06 cont 3", "2 3"}}},
      {"devices are kept apart",
       {{"@01 0 05 OK IDLE -- a\\", {}},
        {"@02 0 06 OK IDLE -- b", "b"},
        {"#02 0 cont x", {}, "Received a continuation without a previous packet."},
        {"#01 0 05 cont c", "a c"}}},
      {"joined data is trimmed", {{"@01 0 05 OK IDLE -- \\", {}}, {"#01 0 05 cont ", ""}}},
      {"blank continuation adds nothing, inner spacing stays",
       {{"@01 0 05 OK IDLE --  a \\", {}}, {"#01 0 05 cont    \\", {}}, {"#01 0 05 cont  b ", "a  b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContinuationJoiner joiner;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.line);
      auto [parsed, perr] = ParseLine(s.line);
      ASSERT_EQ(perr, nullptr) << perr->String();
      auto [message, err] = joiner.Handle(parsed);
      if (s.failure) {
        ASSERT_NE(err, nullptr);
        auto data = std::dynamic_pointer_cast<const dto::ExceptionsInvalidPacketExceptionData>(err->CustomData());
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->reason, s.failure);
        EXPECT_EQ(data->packet.rfind("&{Type:", 0), 0u) << data->packet;
        EXPECT_FALSE(message.has_value());
        continue;
      }
      ASSERT_EQ(err, nullptr) << err->String();
      ASSERT_EQ(message.has_value(), s.data.has_value());
      if (message) {
        EXPECT_EQ(message->Data, *s.data);
        EXPECT_EQ(message->Type, s.type);
        EXPECT_FALSE(message->IsToBeContinued);
      }
    }
  }
}

// A line of device `device` as ParseLine gives it: the start of a continued
// reply, or a continuation.
Response Piece(int32_t device, std::string data, bool first, bool more) {
  Response r;
  r.Type = first ? ResponseType::Reply : ResponseType::Info;
  r.Device = device;
  r.Data = std::move(data);
  r.IsContinuation = !first;
  r.IsToBeContinued = more;
  return r;
}

std::string Reason(const errors::Err& err) {
  auto data = std::dynamic_pointer_cast<const dto::ExceptionsInvalidPacketExceptionData>(err->CustomData());
  return data ? data->reason : "";
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TEST(AsciiContinuations, ManyLinesJoinInLinearTime) {
  // 100,000 lines joining to just under the size limit. Joining that copies
  // the data held so far for every line moves some 50 GB; a linear join
  // takes milliseconds. The time is this thread's CPU time, which a busy
  // machine does not inflate.
  constexpr int kLines = 100000;
  const std::string word = "123456789";
  ContinuationJoiner joiner;
  const double start = ThreadCpuSeconds();
  auto [none, err] = joiner.Handle(Piece(1, word, true, true));
  ASSERT_EQ(err, nullptr);
  ASSERT_FALSE(none);
  for (int i = 1; i < kLines; i++) {
    auto [message, lineErr] = joiner.Handle(Piece(1, word, false, i + 1 < kLines));
    ASSERT_EQ(lineErr, nullptr) << "line " << i << ": " << lineErr->String();
    ASSERT_EQ(message.has_value(), i + 1 == kLines);
    if (message) {
      EXPECT_EQ(message->Data.size(), kLines * (word.size() + 1) - 1);
      EXPECT_EQ(message->Data.compare(0, 20, "123456789 123456789 "), 0);
    }
    if (i % 1000 == 0) {
      ASSERT_LT(ThreadCpuSeconds() - start, 3.0) << "joining slowed down by line " << i;
    }
  }
  EXPECT_EQ(joiner.Pending(), 0u);
}

TEST(AsciiContinuations, TooLongMessageIsReportedOnceAndTheRestSkipped) {
  const size_t limit = ContinuationJoiner::kMaxJoinedLength;
  const std::string chunk(4000, '7');
  ContinuationJoiner joiner;
  ASSERT_EQ(joiner.Handle(Piece(1, chunk, true, true)).second, nullptr);
  ASSERT_EQ(joiner.Handle(Piece(2, "other", true, true)).second, nullptr);
  std::vector<errors::Err> failures;
  size_t lines = 1;
  for (; lines * (chunk.size() + 1) < limit + 3 * chunk.size(); lines++) {
    auto [message, err] = joiner.Handle(Piece(1, chunk, false, true));
    EXPECT_FALSE(message);
    if (err) failures.push_back(err);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]->Type(), dto::Errors::InvalidPacket);
  EXPECT_EQ(Reason(failures[0]),
            "Continued message is longer than " + std::to_string(limit) + " bytes; it is dropped.");
  // The packet quoted is the line that went past the limit, not the whole message.
  EXPECT_LT(failures[0]->Message().size(), chunk.size() + 300);

  // Its last line ends it quietly; the device's next message joins as usual,
  // and the other device's message was kept throughout.
  auto [last, lastErr] = joiner.Handle(Piece(1, chunk, false, false));
  EXPECT_FALSE(last);
  EXPECT_EQ(lastErr, nullptr);
  EXPECT_EQ(joiner.Pending(), 1u);
  ASSERT_EQ(joiner.Handle(Piece(1, "a", true, true)).second, nullptr);
  EXPECT_EQ(joiner.Handle(Piece(1, "b", false, false)).first->Data, "a b");
  EXPECT_EQ(joiner.Handle(Piece(2, "more", false, false)).first->Data, "other more");
}

TEST(AsciiContinuations, OldestUnfinishedMessagesAreDroppedBeyondTheBounds) {
  // Too many messages: each new one beyond the count drops the oldest.
  const int32_t count = static_cast<int32_t>(ContinuationJoiner::kMaxPending);
  ContinuationJoiner joiner;
  for (int32_t device = 1; device <= count + 10; device++) {
    auto [message, err] = joiner.Handle(Piece(device, "d" + std::to_string(device), true, true));
    ASSERT_EQ(err, nullptr);
    ASSERT_FALSE(message);
  }
  EXPECT_EQ(joiner.Pending(), ContinuationJoiner::kMaxPending);
  auto [dropped, droppedErr] = joiner.Handle(Piece(10, "x", false, false));
  ASSERT_NE(droppedErr, nullptr);
  EXPECT_EQ(Reason(droppedErr), "Received a continuation without a previous packet.");
  EXPECT_EQ(joiner.Handle(Piece(11, "x", false, false)).first->Data, "d11 x");
  EXPECT_EQ(joiner.Handle(Piece(count + 10, "x", false, false)).first->Data,
            "d" + std::to_string(count + 10) + " x");

  // Too much data held together: the oldest goes, the one growing stays.
  ContinuationJoiner bytes;
  const std::string chunk(64 * 1024, 'b');
  const size_t perMessage = ContinuationJoiner::kMaxJoinedLength / 2;
  const size_t messages = ContinuationJoiner::kMaxHeldBytes / perMessage + 2;
  for (size_t m = 0; m < messages; m++) {
    const int32_t device = static_cast<int32_t>(m) + 1;
    ASSERT_EQ(bytes.Handle(Piece(device, chunk, true, true)).second, nullptr);
    for (size_t held = chunk.size(); held < perMessage; held += chunk.size() + 1)
      ASSERT_EQ(bytes.Handle(Piece(device, chunk, false, true)).second, nullptr);
  }
  EXPECT_LT(bytes.Pending(), messages);
  EXPECT_NE(bytes.Handle(Piece(1, "x", false, false)).second, nullptr);
  auto [newest, newestErr] = bytes.Handle(Piece(static_cast<int32_t>(messages), "x", false, false));
  ASSERT_EQ(newestErr, nullptr);
  ASSERT_TRUE(newest);
  EXPECT_TRUE(newest->Data.ends_with("b x"));
}

TEST(AsciiContinuations, RequestIsAnsweredWhileAPeerStreamsAHugeContinuedMessage) {
  // 8 MB of one continued message from device 2, in 20,000 lines, lie ahead
  // of the reply to device 1 on the connection's only reader. Joining that
  // copies what is held for every line moves some 80 GB; the reader then
  // answers nothing for minutes.
  auto link = testsupport::DeviceLink::Tcp();
  link->peer->On("get pos", {testsupport::Ok("1234")});
  const std::string chunk(400, '7');
  link->peer->Send("@02 0 OK IDLE -- " + chunk + "\\");
  for (int i = 0; i < 20000; i++) link->peer->Send("#02 0 cont " + chunk + "\\");
  link->peer->Send("#02 0 cont end");

  communication::RequestOptions options;
  options.Timeout = std::chrono::seconds(10);
  auto [replies, err] = link->requests->Request({1, 0, 0, "get pos"}, options);
  ASSERT_EQ(err, nullptr) << err->String();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Data, "1234");

  ASSERT_TRUE(link->events->WaitFor([&] { return !link->events->InvalidPackets().empty(); }));
  ASSERT_EQ(link->events->InvalidPackets().size(), 1u);
  EXPECT_EQ(Reason(link->events->InvalidPackets()[0]),
            "Continued message is longer than " +
                std::to_string(ContinuationJoiner::kMaxJoinedLength) + " bytes; it is dropped.");
  EXPECT_TRUE(link->events->Unknown().empty());
  EXPECT_TRUE(link->requests->IsRunning());
}

Response WithData(std::string data) {
  Response r;
  r.Data = std::move(data);
  return r;
}

TEST(AsciiData, ScalarAccessors) {
  EXPECT_EQ(WithData("1").DataAsBool().first, true);
  EXPECT_EQ(WithData("0").DataAsBool().first, false);
  EXPECT_EQ(WithData("-12").DataAsInt().first, -12);
  EXPECT_EQ(WithData("+7").DataAsInt().first, 7);
  EXPECT_EQ(WithData("9000000000").DataAsInt64().first, 9000000000LL);
  EXPECT_DOUBLE_EQ(WithData("-1.5e3").DataAsFloat().first, -1500.0);
  // A value too small for a double reads as zero, not as a failure.
  auto [tiny, tinyErr] = WithData("-1e-400").DataAsFloat();
  EXPECT_EQ(tinyErr, nullptr);
  EXPECT_EQ(tiny, 0.0);
  EXPECT_TRUE(std::signbit(tiny));

  struct Failure {
    const char* data;
    std::function<errors::Err(const Response&)> call;
    const char* message;
  };
  const Failure failures[] = {
      {"true", [](const Response& r) { return r.DataAsBool().second; },
       "Cannot parse response data \"true\" as boolean"},
      {"9000000000", [](const Response& r) { return r.DataAsInt().second; },
       "Cannot parse response data \"9000000000\" as integer"},
      {"1.5", [](const Response& r) { return r.DataAsInt64().second; },
       "Cannot parse response data \"1.5\" as integer"},
      {"", [](const Response& r) { return r.DataAsInt().second; },
       "Cannot parse response data \"\" as integer"},
      {"1,5", [](const Response& r) { return r.DataAsFloat().second; },
       "Cannot parse response data \"1,5\" as float"},
      {"1e999", [](const Response& r) { return r.DataAsFloat().second; },
       "Cannot parse response data \"1e999\" as float"},
      {"nan(1)", [](const Response& r) { return r.DataAsFloat().second; },
       "Cannot parse response data \"nan(1)\" as float"},
      {"0x1p3", [](const Response& r) { return r.DataAsFloat().second; },
       "Cannot parse response data \"0x1p3\" as float"},
      {"1 NA 3", [](const Response& r) { return r.DataAsIntArray(false).second; },
       "Cannot parse response data \"1 NA 3\" as int array"},
      {"1  2", [](const Response& r) { return r.DataAsIntArray(true).second; },
       "Cannot parse response data \"1  2\" as int array"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.data);
    errors::Err err = f.call(WithData(f.data));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Type(), dto::Errors::InvalidData);
    EXPECT_EQ(err->Message(), f.message);
  }
}

TEST(AsciiData, ArrayAccessors) {
  auto [ints, ierr] = WithData("1 NA 3").DataAsIntArray(true);
  ASSERT_EQ(ierr, nullptr);
  EXPECT_EQ(ints, (std::vector<int64_t>{1, 0, 3}));

  auto [floats, ferr] = WithData("1.5 NA").DataAsFloatArray(true);
  ASSERT_EQ(ferr, nullptr);
  ASSERT_EQ(floats.size(), 2u);
  EXPECT_DOUBLE_EQ(floats[0], 1.5);
  EXPECT_TRUE(std::isnan(floats[1]));

  auto [none, nerr] = WithData("1.5 NA").DataAsFloatArray(false);
  ASSERT_NE(nerr, nullptr);
  EXPECT_EQ(nerr->Message().rfind("Cannot parse response data \"1.5 NA\" as float array. ", 0), 0u)
      << nerr->Message();

  auto [rows, rerr] = WithData("1 2; 3 ;4 NA").DataAsFloatArrayArray(true);
  ASSERT_EQ(rerr, nullptr);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<double>{1, 2}));
  EXPECT_EQ(rows[1], (std::vector<double>{3}));
  EXPECT_EQ(rows[2][0], 4);
  EXPECT_TRUE(std::isnan(rows[2][1]));

  auto [bad, berr] = WithData("1 2;x").DataAsFloatArrayArray(true);
  ASSERT_NE(berr, nullptr);
  EXPECT_EQ(berr->Message().rfind("Cannot parse response data \"x\" as float array. ", 0), 0u);

  EXPECT_EQ(WithData("a  b").DataAsStrArray(), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
