/*
 * Installs a set of "test/" routes on a gateway that exercise plain replies, errors, large
 * replies, empty replies, events and variant values. Constructing TestGateway declares the event
 * and registers the handlers; most of them depend only on their request. The two event routes go
 * through EmitEvent and so need the object to stay alive. The variant route sends each value
 * through MutateVariant, which changes it in a predictable way so that a caller can check the
 * round trip.
 */
#include "test/test_requests.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "dto/requests_generic.h"
#include "errors/errors_detail.h"
#include "gateway/settings.h"

namespace test {
namespace {

constexpr auto kDelay = std::chrono::milliseconds(20);
// The name declared in the constructor and the name used by EmitEvent must be the same, hence one
// constant.
constexpr const char* kEventName = "test/event";

// If both flags are set, returnError wins and the timeout is reported. A null result means the
// handler goes on to build its reply.
errors::Err PingError(const dto::TestRequest& req) {
  if (req.returnError) return errors::ErrRequestTimeout();
  if (req.returnErrorWithData) return errors::ErrInvalidPacket("123", "For test");
  return nullptr;
}

// Decodes one code point at text[i]; returns its length, 1 for a bad byte
// (reported as U+FFFD).
size_t DecodeRune(const std::string& text, size_t i, uint32_t* rune) {
  // The cast to unsigned char matters where char is signed: byte 0xC3 would otherwise become
  // 0xFFFFFFC3 and miss every range below.
  auto byte = [&](size_t k) -> uint32_t { return static_cast<unsigned char>(text[k]); };
  const size_t n = text.size();
  // Requires i to be below text.size(). The replacement character is set up front, so each early
  // return of 1 below reports a bad byte without further work.
  const uint32_t b0 = byte(i);
  *rune = 0xFFFD;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t len;
  uint32_t lo = 0x80, hi = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // The narrowed second byte keeps out overlong forms (after 0xE0 and 0xF0), surrogates (after
    // 0xED) and values above U+10FFFF (after 0xF4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // A sequence cut off by the end of the text is bad; this must come before the reads of the
  // following bytes.
  if (n - i < len) return 1;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 1;
  for (size_t k = 2; k < len; k++)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 1;
  // The mask keeps the payload bits of the first byte. For C3 A9, len is 2 and the mask 0x1F,
  // leaving 3; shifting by 6 and adding 0x29 gives U+00E9.
  uint32_t r = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; k++) r = (r << 6) | (byte(i + k) & 0x3F);
  *rune = r;
  return len;
}

// Reverses DecodeRune, and relies on it for valid values, as it checks none itself. U+20AC becomes
// E2 82 AC.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Signed 32-bit arithmetic that wraps instead of overflowing.
int32_t WrapNegate(int32_t v) { return static_cast<int32_t>(0u - static_cast<uint32_t>(v)); }
// 2147483647 becomes -2147483648. In WrapNegate, -2147483648 stays as it is, since its positive
// counterpart does not fit.
int32_t WrapIncrement(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) + 1u); }

// Carries the status of a failed getter over into the result type of MutateVariant.
template <class T>
dto::Result<dto::TestVariant> Fail(const dto::Result<T>& r) {
  dto::Result<dto::TestVariant> out;
  out.status = r.status;
  return out;
}

}  // namespace

// Works on code points, not visible characters, so a combining mark ends up before its base
// letter. A bad byte comes out as the three bytes of U+FFFD, so the result can be longer than the
// input.
std::string ReverseCodePoints(const std::string& text) {
  std::vector<uint32_t> runes;
  runes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t r;
    i += DecodeRune(text, i, &r);
    runes.push_back(r);
  }
  std::string out;
  out.reserve(text.size());
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) AppendRune(out, *it);
  return out;
}

// The tag selects both the getter and the change, and each getter's status is checked before its
// value is used. Unknown tags fail.
dto::Result<dto::TestVariant> MutateVariant(const dto::TestVariant& in) {
  dto::Result<dto::TestVariant> out;
  const std::string& tag = in.GetVariantValueType();
  if (tag == "AxisType") {
    auto v = in.GetAxisType();
    if (!v.ok()) return Fail(v);
    dto::AsciiAxisType t = v.value;
    // The else matters: two separate tests would turn Linear into Rotary and straight back. Other
    // axis types stay unchanged.
    if (t == dto::AsciiAxisType::Linear) t = dto::AsciiAxisType::Rotary;
    else if (t == dto::AsciiAxisType::Rotary) t = dto::AsciiAxisType::Linear;
    out.value.SetAxisType(t);
  } else if (tag == "int32") {
    auto v = in.GetInt32();
    if (!v.ok()) return Fail(v);
    out.value.SetInt32(WrapNegate(v.value));
  } else if (tag == "optionalDouble") {
    auto v = in.GetOptionalDouble();
    if (!v.ok()) return Fail(v);
    // A present value is doubled, 1.5 to 3; an absent one stays absent.
    if (v.value) *v.value += *v.value;
    out.value.SetOptionalDouble(v.value);
  } else if (tag == "IoPortLabel") {
    auto v = in.GetIoPortLabel();
    if (!v.ok()) return Fail(v);
    // The getter can succeed and still hold no label, so this is checked before the dereference
    // below.
    if (!v.value) {
      out.status = dto::Status::Fail("Required property IoPortLabelValue of variant TestVariant is nil");
      return out;
    }
    dto::AsciiIoPortLabel label = *v.value;
    label.channelNumber = WrapIncrement(label.channelNumber);
    out.value.SetIoPortLabel(dto::make_value<dto::AsciiIoPortLabel>(std::move(label)));
  } else if (tag == "stringArray") {
    auto v = in.GetStringArray();
    if (!v.ok()) return Fail(v);
    for (std::string& s : v.value) s = ReverseCodePoints(s);
    out.value.SetStringArray(std::move(v.value));
  } else {
    out.status = dto::Status::Fail("Invalid variant type tag: " + tag);
  }
  return out;
}

TestGateway::TestGateway(ioc::GatewayManager& gw) : gateway_(gw) {
  gateway_.DeclareEvent<dto::TestEvent>(kEventName);
  gateway_.Register<void, dto::StringResponse>("test/get_host_language", []() -> gateway::Reply {
    auto res = std::make_unique<dto::StringResponse>();
    res->value = gateway::GetHostLanguage();
    return res;
  });

  gateway_.Register<dto::TestRequest, dto::TestResponse>("test/request", [](dto::TestRequest& req) -> gateway::Reply {
    std::this_thread::sleep_for(kDelay);
    if (errors::Err err = PingError(req)) return err;
    auto res = std::make_unique<dto::TestResponse>();
    res->dataPong = req.dataPing + "...";
    return res;
  });

  gateway_.Register<dto::TestRequestComplex, dto::TestResponse>(
      "test/request_complex", [](dto::TestRequestComplex& req) -> gateway::Reply {
        std::this_thread::sleep_for(kDelay);
        auto res = std::make_unique<dto::TestResponse>();
        // Numbers are joined without a separator: 1, 20, 3 gives "1203".
        for (int32_t v : req.intArray) res->dataPong += std::to_string(v);
        return res;
      });

  gateway_.Register<dto::TestRequest, dto::TestResponseLong>(
      "test/request_long", [](dto::TestRequest& req) -> gateway::Reply {
        std::this_thread::sleep_for(kDelay);
        if (errors::Err err = PingError(req)) return err;
        auto res = std::make_unique<dto::TestResponseLong>();
        res->dataPong.reserve(10000);
        // For "a" the reply runs from "a...0" to "a...9999".
        for (int i = 0; i < 10000; i++) res->dataPong.push_back(req.dataPing + "..." + std::to_string(i));
        return res;
      });

  gateway_.Register<void>("test/request_no_response", []() -> gateway::Reply { return {}; });

  gateway_.Register<void>("test/emit_event", [this]() -> gateway::Reply {
    try {
      // The reply does not wait for the event, which follows after the delay on a detached thread.
      // The object must still exist by then.
      std::thread([this] {
        std::this_thread::sleep_for(kDelay);
        EmitEvent();
      }).detach();
    } catch (const std::system_error& e) {
      // Starting a thread can throw; the failure becomes an error reply instead of escaping the
      // handler.
      return errors::ErrInternal(std::string("Cannot start a worker thread: ") + e.what());
    }
    return {};
  });

  gateway_.Register<void>("test/emit_event_sync", [this]() -> gateway::Reply {
    // Here the event is handed to the gateway before the reply is returned.
    EmitEvent();
    return {};
  });

  gateway_.Register<dto::TestDtoWithVariants, dto::TestDtoWithVariants>(
      "test/mutate_variant", [](dto::TestDtoWithVariants& req) -> gateway::Reply {
        auto res = std::make_unique<dto::TestDtoWithVariants>();
        if (req.theVariant) {
          auto m = MutateVariant(*req.theVariant);
          if (!m.ok()) return errors::ErrInvalidArgument(m.status.text());
          res->theVariant = dto::make_value<dto::TestVariant>(std::move(m.value));
        }
        res->variantArray.reserve(req.variantArray.size());
        for (const auto& item : req.variantArray) {
          // One null or failing item rejects the whole request; no partly filled array is
          // returned.
          if (!item) return errors::ErrInvalidArgument("Required item in property VariantArray is nil");
          auto m = MutateVariant(*item);
          if (!m.ok()) return errors::ErrInvalidArgument(m.status.text());
          res->variantArray.push_back(dto::make_value<dto::TestVariant>(std::move(m.value)));
        }
        return res;
      });
}

void TestGateway::EmitEvent() {
  auto event = std::make_unique<dto::TestEvent>();
  event->data = "testing event data";
  // Ownership of the event passes to the gateway, so a new one is built for each call.
  gateway_.HandleEvent(kEventName, std::move(event));
}

std::unique_ptr<TestGateway> NewTestRequests(ioc::GatewayManager& gw) {
  return std::make_unique<TestGateway>(gw);
}

}  // namespace test
