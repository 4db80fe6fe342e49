// The "test/" paths, answered through the shared object in both modes.
#include "test/test_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "dto/error_data.h"
#include "dto/requests_generic.h"
#include "gateway/call_manager.h"
#include "gateway/settings.h"
#include "support/qrn_library.h"

namespace testrequeststest {
using namespace testsupport;

using TestPaths = QrnModeTest;

// The two flags go into the request; kind selects which set of checks the answer must pass.
struct PingCase {
  bool returnError;
  bool withData;
  dto::Errors kind;  // BadCommand (0) stands for success
};

// The table fixes the precedence of the flags: returnError gives the timeout whether or not
// returnErrorWithData is set, and returnErrorWithData alone gives the error that carries a detail
// record.
TEST_P(TestPaths, PingPathsAnswerOrFailAsAsked) {
  const PingCase cases[] = {
      {false, false, dto::Errors::BadCommand},
      {true, true, dto::Errors::RequestTimeout},
      {true, false, dto::Errors::RequestTimeout},
      {false, true, dto::Errors::InvalidPacket},
  };
  for (const char* path : {"test/request", "test/request_long"}) {
    for (const PingCase& c : cases) {
      SCOPED_TRACE(std::string(path) + " returnError=" + std::to_string(c.returnError) +
                   " withData=" + std::to_string(c.withData));
      dto::TestRequest req;
      req.dataPing = "x";
      req.returnError = c.returnError;
      req.returnErrorWithData = c.withData;
      Answer a = CallPath(path, &req, mode());
      if (c.kind == dto::Errors::BadCommand) {
        ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
        EXPECT_EQ(a.envelope.errorType, dto::Errors::BadCommand);
        EXPECT_EQ(a.envelope.errorMessage, "");
        continue;
      }
      EXPECT_EQ(a.envelope.response, dto::ResponseType::Error);
      EXPECT_EQ(a.envelope.errorType, c.kind);
      // The timeout has no detail record, so its answer is the envelope alone. The other error
      // brings a second part, which is decoded and compared field by field.
      if (c.kind == dto::Errors::RequestTimeout) {
        EXPECT_EQ(a.envelope.errorMessage, "Device has not responded in given timeout");
        EXPECT_EQ(a.raw.parts.size(), 1u);
      } else {
        EXPECT_EQ(a.envelope.errorMessage, "Cannot parse incoming packet: \"123\" (For test)");
        dto::ExceptionsInvalidPacketExceptionData detail;
        a.Record(detail, mode());
        EXPECT_EQ(detail.packet, "123");
        EXPECT_EQ(detail.reason, "For test");
      }
    }
  }

  dto::TestRequest req;
  req.dataPing = "ping";
  dto::TestResponse pong;
  CallPath("test/request", &req, mode()).Record(pong, mode());
  EXPECT_EQ(pong.dataPong, "ping...");

  // The long answer holds 10000 strings, the request's text followed by "..." and the index; the
  // first, one inner and the last entry stand for the rest.
  req.dataPing = "x";
  dto::TestResponseLong lng;
  CallPath("test/request_long", &req, mode()).Record(lng, mode());
  ASSERT_EQ(lng.dataPong.size(), 10000u);
  EXPECT_EQ(lng.dataPong.front(), "x...0");
  EXPECT_EQ(lng.dataPong[42], "x...42");
  EXPECT_EQ(lng.dataPong.back(), "x...9999");
}

// The numbers are joined without a separator, so 1, -2, 30 reads "1-230". The row with both int32
// limits shows that they are printed in full.
TEST_P(TestPaths, ComplexRequestConcatenatesTheNumbers) {
  const std::pair<std::vector<int32_t>, std::string> cases[] = {
      {{1, -2, 30}, "1-230"},
      {{}, ""},
      {{INT32_MIN, 0, INT32_MAX}, "-214748364802147483647"},
  };
  for (const auto& [numbers, want] : cases) {
    dto::TestRequestComplex req;
    req.intArray = numbers;
    // The variant has no part in the expected text, but it is a required property and the request
    // is refused without it.
    req.testVariant.emplace().SetInt32(1);
    dto::TestResponse res;
    CallPath("test/request_complex", &req, mode()).Record(res, mode());
    EXPECT_EQ(res.dataPong, want);
  }

  // Without its required variant the request never reaches the handler.
  dto::GatewayRequest env;
  env.request = "test/request_complex";
  // The five bytes are an empty BSON document: its own length, 5, in four bytes and the closing
  // zero. The JSON form gives the array and leaves out the variant.
  Bytes record = mode() == 0 ? Bytes{5, 0, 0, 0, 0} : Text(R"({"intArray":[1]})");
  Answer a = CallSync(MakeBuffer({Encode(env, mode()), record}), mode());
  EXPECT_EQ(a.envelope.errorType, dto::Errors::InvalidRequestData);
  EXPECT_EQ(a.envelope.errorMessage,
            "Invalid request data: Required property TestVariant of TestRequestComplex is nil");
}

// Neither request has a record. The first answer still carries one, while the second consists of
// the envelope alone.
TEST_P(TestPaths, PathsWithoutRecordsAnswerPlainly) {
  Answer a = CallPath("test/get_host_language", nullptr, mode());
  dto::StringResponse lang;
  a.Record(lang, mode());
  EXPECT_EQ(lang.value, "Unknown");

  a = CallPath("test/request_no_response", nullptr, mode());
  EXPECT_TRUE(a.ok());
  EXPECT_EQ(a.raw.parts.size(), 1u);
}

// One variant in, the mutated variant expected out.
struct Mutation {
  const char* name;
  dto::TestVariant in;
  dto::TestVariant out;
};

// Serves for inputs and expected outputs alike; with port type and text fixed, the channel number
// is the one field in which two labels can differ.
dto::TestVariant Label(int32_t channel) {
  dto::TestVariant v;
  auto label = dto::make_value<dto::AsciiIoPortLabel>();
  label->portType = dto::AsciiIoPortType::DigitalOutput;
  label->channelNumber = channel;
  label->label = "lamp";
  v.SetIoPortLabel(std::move(label));
  return v;
}

// The rules the pairs describe: linear and rotary swap, other axis types stay, integers are
// negated, doubles are doubled, strings are reversed in place within their array, and a label's
// channel goes up by one.
std::vector<Mutation> Mutations(int mode) {
  std::vector<Mutation> m;
  auto add = [&](const char* name, auto set_in, auto set_out) {
    Mutation x{name, {}, {}};
    set_in(x.in);
    set_out(x.out);
    m.push_back(std::move(x));
  };
  using V = dto::TestVariant;
  using T = dto::AsciiAxisType;
  add("linear", [](V& v) { v.SetAxisType(T::Linear); }, [](V& v) { v.SetAxisType(T::Rotary); });
  add("rotary", [](V& v) { v.SetAxisType(T::Rotary); }, [](V& v) { v.SetAxisType(T::Linear); });
  add("lamp", [](V& v) { v.SetAxisType(T::Lamp); }, [](V& v) { v.SetAxisType(T::Lamp); });
  add("int 7", [](V& v) { v.SetInt32(7); }, [](V& v) { v.SetInt32(-7); });
  // The smallest int32 has no positive counterpart, so negating it wraps around to the same value.
  add("int min", [](V& v) { v.SetInt32(INT32_MIN); }, [](V& v) { v.SetInt32(INT32_MIN); });
  add("double", [](V& v) { v.SetOptionalDouble(1.5); }, [](V& v) { v.SetOptionalDouble(3); });
  add("absent double", [](V& v) { v.SetOptionalDouble(std::nullopt); },
      [](V& v) { v.SetOptionalDouble(std::nullopt); });
  // Reversal goes by code point: the two bytes of the accented letter and the four of the emoji
  // keep their order. The empty string keeps its place in the array.
  add("strings", [](V& v) { v.SetStringArray({"abc", "", "h\xc3\xa9llo \xf0\x9f\x99\x82!"}); },
      [](V& v) { v.SetStringArray({"cba", "", "!\xf0\x9f\x99\x82 oll\xc3\xa9h"}); });
  add("label", [](V& v) { v = Label(3); }, [](V& v) { v = Label(4); });
  // Adding one to the largest channel number wraps to the smallest.
  add("label max", [](V& v) { v = Label(INT32_MAX); }, [](V& v) { v = Label(INT32_MIN); });
  // The literals are split in two because a following "b" or "a" would be read as one more digit
  // of the hex escape.
  if (mode == 0) {
    // Bytes that are not UTF-8 (BSON carries them as they are) count as one
    // U+FFFD each.
    add("bad utf-8", [](V& v) { v.SetStringArray({"a\xff\xc3" "b"}); },
        [](V& v) { v.SetStringArray({"b\xef\xbf\xbd\xef\xbf\xbd" "a"}); });
  }
  return m;
}

Bytes Wire(dto::Message& m, int mode) { return Encode(m, mode); }

TEST_P(TestPaths, MutateVariantMutatesEveryVariantInPlace) {
  // Each input is sent three times in one request, once alone and twice in the array, so a handler
  // that missed the array or stopped after its first item would fail. Comparing encodings checks
  // the tag along with the values.
  for (Mutation& c : Mutations(mode())) {
    SCOPED_TRACE(c.name);
    dto::TestDtoWithVariants req;
    req.theVariant = dto::make_value<dto::TestVariant>(c.in);
    req.variantArray.push_back(dto::make_value<dto::TestVariant>(c.in));
    req.variantArray.push_back(dto::make_value<dto::TestVariant>(c.in));
    dto::TestDtoWithVariants res;
    CallPath("test/mutate_variant", &req, mode()).Record(res, mode());
    ASSERT_TRUE(res.theVariant);
    EXPECT_EQ(Wire(*res.theVariant, mode()), Wire(c.out, mode()));
    ASSERT_EQ(res.variantArray.size(), 2u);
    for (auto& item : res.variantArray) EXPECT_EQ(Wire(*item, mode()), Wire(c.out, mode()));
  }

  // An absent variant and an empty array must come back as they were, without a default variant
  // being made up.
  dto::TestDtoWithVariants empty;
  dto::TestDtoWithVariants res;
  Answer a = CallPath("test/mutate_variant", &empty, mode());
  a.Record(res, mode());
  EXPECT_FALSE(res.theVariant);
  EXPECT_TRUE(res.variantArray.empty());

  // An unknown tag is refused while decoding.
  dto::GatewayRequest env;
  env.request = "test/mutate_variant";
  Bytes record = mode() == 1 ? Text(R"({"theVariant":{"variantValueType":"float"}})") : Bytes{};
  // JSON can spell a bad tag directly. For BSON a valid record is encoded first and one character
  // of its tag replaced, which keeps the length fields inside the document correct.
  if (mode() == 0) {
    dto::TestDtoWithVariants bad;
    bad.theVariant.emplace().variantValueType = "int32";
    record = Encode(bad, 0);
    auto at = std::search(record.begin(), record.end(), std::begin("int32"), std::end("int32") - 1);
    ASSERT_NE(at, record.end());
    *(at + 3) = '4';  // "int32" becomes "int42" in place
  }
  a = CallSync(MakeBuffer({Encode(env, mode()), record}), mode());
  EXPECT_EQ(a.envelope.errorType, dto::Errors::InvalidRequestData);
  EXPECT_TRUE(a.envelope.errorMessage.starts_with("Invalid request data: Invalid variant type tag: "))
      << a.envelope.errorMessage;
}

// ---- events of the test paths ------------------------------------------------------

std::atomic<int> g_events{0};
// Set by the answer callback and read by the event callback, which is how the test learns which of
// the two came first.
std::atomic<bool> g_answered{false};
std::atomic<bool> g_eventAfterAnswer{false};
std::atomic<bool> g_eventOnOtherThread{false};
// Not atomic: the test writes it before it sends the request that causes the event.
std::thread::id g_caller;

// The serialization mode the events are expected in.
std::atomic<int> g_eventMode{0};

// An event counts when both of its parts decode in the expected mode and hold the expected text;
// anything else leaves the counter alone. The counter is raised last, so a test that sees it
// change also sees both flags of that event.
void OnTestEvent(void* buf, long long) {
  Parts p = Split(buf);
  dto::GatewayEvent env;
  dto::TestEvent data;
  const int mode = g_eventMode.load();
  auto decode = [mode](dto::Message& m, const Bytes& b) {
    return (mode == 0 ? m.FromBytes(b) : m.FromBytesJson(b.data(), b.size())).ok();
  };
  if (p.parts.size() == 2 && decode(env, p.parts[0]) && decode(data, p.parts[1]) &&
      env.event == "test/event" && data.data == "testing event data") {
    g_eventAfterAnswer = g_answered.load();
    g_eventOnOtherThread = std::this_thread::get_id() != g_caller;
    g_events++;
  }
}
void OnAnswer(void*, long long) { g_answered = true; }

TEST_P(TestPaths, EmitEventPathsDeliverInTheCurrentMode) {
  g_events = 0;
  g_answered = false;
  g_eventMode = mode();
  g_caller = std::this_thread::get_id();
  Qrn().set_event_handler(9, OnTestEvent);
  auto start = std::chrono::steady_clock::now();
  Bytes req = Request("test/emit_event", nullptr, mode());
  Qrn().call(req.data(), 0, OnAnswer, 0);
  // Polls for up to 1000 times 5 ms, about 5 s, since this event comes from another thread after
  // the answer.
  for (int i = 0; i < 1000 && g_events == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(g_events.load(), 1);
  // The clock was started before the call, so this proves that the event is held back for at least
  // 20 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_TRUE(g_eventAfterAnswer.load());
  EXPECT_TRUE(g_eventOnOtherThread.load());

  // The synchronous form emits on the calling thread before it answers.
  g_events = 0;
  g_answered = false;
  req = Request("test/emit_event_sync", nullptr, mode());
  Qrn().call(req.data(), 0, OnAnswer, 0);
  EXPECT_TRUE(g_answered.load());
  ASSERT_EQ(g_events.load(), 1);
  EXPECT_FALSE(g_eventAfterAnswer.load());
  EXPECT_FALSE(g_eventOnOtherThread.load());
}

INSTANTIATE_TEST_SUITE_P(Modes, TestPaths, ::testing::Values(0, 1), ModeName);

// Drives a CallManager directly instead of the shared object. The paths are registered by
// constructing TestGateway and must be in place before Seal. The eight are those that the tests
// above call by name.
TEST(HostLanguage, TestPathAnswersTheLatestDeclaredLanguage) {
  gateway::HostFn fn = nullptr;
  long long tag = 0;
  gateway::HostHandler host(&fn, &tag);
  gateway::CallManager gw(host);
  test::TestGateway paths(gw);
  gw.Seal();
  EXPECT_EQ(gw.PathCount(), 8u);
  Bytes req = Request("test/get_host_language", nullptr, 0);
  // The language changes after the gateway was built and between two uses of the same request
  // bytes, so the answer has to be looked up per request.
  for (const char* lang : {"python", "Unknown"}) {
    gateway::SetHostLanguage(lang);
    void* res = gw.Process(req.data(), static_cast<uint32_t>(req.size()));
    dto::StringResponse answer;
    Decode(res, 0).Record(answer, 0);
    // The result buffer belongs to the caller; it is released once the answer has been decoded
    // into its own record.
    std::free(res);
    EXPECT_EQ(answer.value, lang);
  }
}

// A reader asked for the wrong alternative reports the type it wanted and the tag the variant
// holds. A writer replaces the tag and clears the value held before.
TEST(TestVariantRecord, ReadersRefuseOtherAlternativesAndWritersClearTheRest) {
  dto::TestVariant v = Label(5);
  v.SetStringArray({"a", "b"});
  // The writer left nothing of the label behind.
  EXPECT_FALSE(v.ioPortLabelValue);
  const std::pair<std::string, std::string> readers[] = {
      {v.GetAxisType().status.text(), "AxisType"},
      {v.GetIoPortLabel().status.text(), "*IoPortLabel"},
      {v.GetInt32().status.text(), "int32"},
      {v.GetOptionalDouble().status.text(), "*float64"},
  };
  for (const auto& [text, kind] : readers)
    EXPECT_EQ(text, "Variant does not hold an instance of " + kind + "; actual type: stringArray");
  ASSERT_TRUE(v.GetStringArray().ok());
  EXPECT_EQ(v.GetStringArray().value, (std::vector<std::string>{"a", "b"}));

  v.SetInt32(9);
  EXPECT_EQ(v.GetStringArray().status.text(),
            "Variant does not hold an instance of []string; actual type: int32");
  // Built by hand with just the tag and the number, so equal encodings show that the string array
  // left no trace.
  dto::TestVariant want;
  want.variantValueType = "int32";
  want.int32Value = 9;
  EXPECT_EQ(Encode(v, 1), Encode(want, 1));
}

// Calls the function directly with valid and malformed input. Each byte of a malformed sequence
// becomes a U+FFFD of its own: the three-byte surrogate gives three, and the truncated sequence
// after "z" gives two, placed before the "z".
TEST(ReverseCodePoints, FollowsUtf8DecodingRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ab", "ba"},
      {"\xc3\xa9x", "x\xc3\xa9"},
      // overlong encoding, surrogate, above U+10FFFF, truncated sequence
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"z\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbdz"},
      {"\xf0\x9f\x99\x82\xe2\x82\xac", "\xe2\x82\xac\xf0\x9f\x99\x82"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(test::ReverseCodePoints(in), want);
}

}  // namespace testrequeststest
