/*
 * Tests a decoder that cuts a byte stream into whole JSON values, and a parser for two-part
 * version numbers. Feed appends finished values to a vector and reports failure through its result
 * and an error text. A failed decoder stays failed, so each table row starts with a fresh one.
 */
#include "message_router/json_stream.h"

#include <gtest/gtest.h>

#include "utils/version.h"

namespace {

using messagerouter::JsonStreamDecoder;

// Values split anywhere, concatenated or separated by lines all come out
// whole; strings containing brackets and escaped quotes do not confuse it.
TEST(JsonStreamDecoder, SplitsTheStreamIntoValues) {
  // In the "split in a string" row the first chunk ends just after an escaped quote, so the
  // decoder has to remember across Feed calls that it is still inside the string; otherwise the
  // "]{" opening the next chunk would count as structure.
  struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> values;  // compact dumps
  } const cases[] = {
      {"lines", {"{\"a\":1}\n[2]\n"}, {"{\"a\":1}", "[2]"}},
      {"concatenated", {"{\"a\":1}{\"b\":2}[]"}, {"{\"a\":1}", "{\"b\":2}", "[]"}},
      {"split in a string", {"{\"s\":\"x}\\\"", "]{\"}", "\n"}, {"{\"s\":\"x}\\\"]{\"}"}},
      {"split byte by byte", {"{", "\"", "k", "\"", ":", "[", "1", "]", "}"}, {"{\"k\":[1]}"}},
      {"nested", {" \r\n{\"a\":{\"b\":[{}]}}  "}, {"{\"a\":{\"b\":[{}]}}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonStreamDecoder d;
    std::vector<nlohmann::json> out;
    std::string error;
    for (const auto& chunk : c.chunks) ASSERT_TRUE(d.Feed(chunk, &out, &error)) << error;
    std::vector<std::string> dumps;
    // dump() writes no whitespace, so the expected texts hold whatever spacing the input had.
    for (const auto& v : out) dumps.push_back(v.dump());
    EXPECT_EQ(dumps, c.values);
  }
}

TEST(JsonStreamDecoder, RefusesMalformedAndOversizedInput) {
  // In order: a bare number instead of an object or array, a key without a value, a closer of the
  // wrong kind, and a closer with nothing open.
  for (const char* bad : {"42\n", "{\"a\":}", "{\"a\":1]", "}"}) {
    JsonStreamDecoder d;
    std::vector<nlohmann::json> out;
    std::string error;
    EXPECT_FALSE(d.Feed(bad, &out, &error)) << bad;
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(d.Feed("{}", &out, &error));  // stays failed
  }
  JsonStreamDecoder d;
  std::vector<nlohmann::json> out;
  std::string error;
  // Neither the array nor the string is ever closed, so all that follows belongs to one unfinished
  // value.
  ASSERT_TRUE(d.Feed("[\"", &out, &error));
  const std::string chunk(1 << 20, 'x');
  bool ok = true;
  // The bound on sent ends the loop even if nothing is refused; by then more than kMaxValueSize
  // bytes have gone in.
  for (size_t sent = 0; ok && sent <= JsonStreamDecoder::kMaxValueSize; sent += chunk.size())
    ok = d.Feed(chunk, &out, &error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "JSON value too long");
}

// Nesting and element counts are bounded before anything is parsed; brackets
// and commas inside strings do not count.
TEST(JsonStreamDecoder, BoundsNestingAndElements) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Builds an array of n zeros for n of at least 1: zeros(3) is "[0,0,0]", with two commas.
  auto zeros = [](size_t n) {
    std::string text = "[0";
    for (size_t i = 1; i < n; ++i) text += ",0";
    return text + "]";
  };
  struct {
    const char* name;
    std::string text;
    const char* error;  // empty: accepted
  } const cases[] = {
      {"512 levels", nested(512), ""},
      {"513 levels", nested(513), "JSON value nested deeper than 512 levels"},
      {"100000 levels", nested(100000), "JSON value nested deeper than 512 levels"},
      {"brackets in a string", "[\"" + std::string(2000, '[') + "\"]", ""},
      {"commas in a string", "[\"" + std::string(2 << 20, ',') + "\"]", ""},
      {"many elements", zeros(JsonStreamDecoder::kMaxElements), ""},
      {"too many elements", zeros(JsonStreamDecoder::kMaxElements + 2),
       "JSON value has too many elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonStreamDecoder d;
    std::vector<nlohmann::json> out;
    std::string error;
    // Byte by byte for the deep ones, so the bound holds across chunks.
    bool ok = true;
    // The 100000-level row has 200000 bytes and still goes byte by byte; the rows with millions of
    // bytes go in one call.
    if (c.text.size() < 300000) {
      for (size_t i = 0; ok && i < c.text.size(); ++i) ok = d.Feed(c.text.substr(i, 1), &out, &error);
    } else {
      ok = d.Feed(c.text, &out, &error);
    }
    if (*c.error) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(out.size(), 1u);
    }
  }
}

TEST(Version, Parse) {
  struct {
    const char* text;
    utils::Version version;
    const char* error;
  } const cases[] = {
      {"1.3", {1, 3}, ""},
      {"10.0", {10, 0}, ""},
      {"1", {}, "cannot parse version 1"},
      {"1.2.3", {}, "cannot parse version 1.2.3"},
      {"1.x", {}, "parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // The error is null on success. A wrong number of parts is reported with the whole text, a
    // part that is no number with that part alone.
    auto [v, err] = utils::ParseVersion(c.text);
    if (*c.error) {
      ASSERT_NE(err, nullptr) << c.text;
      EXPECT_EQ(err->Message(), c.error);
    } else {
      ASSERT_EQ(err, nullptr) << c.text;
      EXPECT_EQ(v, c.version);
      EXPECT_EQ(v.String(), c.text);
    }
  }
}

}  // namespace
