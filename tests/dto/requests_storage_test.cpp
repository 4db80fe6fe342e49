// Records of the storage paths, and the text forms values take in a
// device's storage: keys, encoded text cut into words, and numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "dto/requests_storage.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::ReencodeJson;

// As with the setting records, each row pairs a factory with its JSON text and field types. The
// unset address fields show their default of 0.
TEST(StorageRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"set",
       [] {
         auto r = std::make_unique<DeviceSetStorageRequest>();
         r->interfaceId = 1;
         r->device = 2;
         r->axis = 1;
         r->key = "k";
         r->value = "v w";
         // The flag merely travels with the request. The value stays "v w" in the JSON even though
         // encode is true, so the record does not encode it itself.
         r->encode = true;
         return r;
       },
       R"({"interfaceId":1,"device":2,"axis":1,"key":"k","value":"v w","encode":true})",
       "interfaceId:int32 device:int32 axis:int32 key:string value:string encode:bool"},
      {"get",
       [] {
         auto r = std::make_unique<DeviceGetStorageRequest>();
         r->key = "k";
         r->decode = true;
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":0,"key":"k","decode":true})",
       "interfaceId:int32 device:int32 axis:int32 key:string decode:bool"},
      {"set number",
       [] {
         auto r = std::make_unique<DeviceSetStorageNumberRequest>();
         r->key = "n";
         // A stored number travels as a double, while text and booleans have request records of
         // their own.
         r->value = 0.5;
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":0,"key":"n","value":0.5})",
       "interfaceId:int32 device:int32 axis:int32 key:string value:double"},
      {"set bool",
       [] {
         auto r = std::make_unique<DeviceSetStorageBoolRequest>();
         r->key = "b";
         r->value = true;
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":0,"key":"b","value":true})",
       "interfaceId:int32 device:int32 axis:int32 key:string value:bool"},
      {"one key",
       [] {
         auto r = std::make_unique<DeviceStorageRequest>();
         r->device = 3;
         r->key = "k";
         return r;
       },
       R"({"interfaceId":0,"device":3,"axis":0,"key":"k"})",
       "interfaceId:int32 device:int32 axis:int32 key:string"},
      {"list keys with prefix",
       [] {
         auto r = std::make_unique<DeviceStorageListKeysRequest>();
         // The prefix is nullable: once assigned it is a string in the binary form, and in the
         // next row, where it is left alone, the field is still written, with type null.
         r->prefix = "quarn.";
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":0,"prefix":"quarn."})",
       "interfaceId:int32 device:int32 axis:int32 prefix:string"},
      {"list keys without prefix",
       [] { return std::make_unique<DeviceStorageListKeysRequest>(); },
       R"({"interfaceId":0,"device":0,"axis":0,"prefix":null})",
       "interfaceId:int32 device:int32 axis:int32 prefix:null"},
  });
}

// HasPrefix() is true only for a non-empty prefix, so callers need not tell null from "". The
// distinction survives in the data, as the last check shows.
TEST(StorageRecords, AbsentNullAndEmptyPrefixAllListEveryKey) {
  struct Case {
    const char* json;
    bool prefixed;
  } cases[] = {
      {R"({})", false},
      {R"({"prefix":null})", false},
      {R"({"prefix":""})", false},
      {R"({"prefix":"quarn."})", true},
  };
  for (const auto& c : cases) {
    // A new record for each row keeps a prefix read earlier from showing up in a row whose JSON
    // has none.
    DeviceStorageListKeysRequest r;
    ASSERT_TRUE(r.FromBytesJson(c.json).ok()) << c.json;
    EXPECT_EQ(r.HasPrefix(), c.prefixed) << c.json;
  }
  // An empty prefix stays apart from an absent one on the wire.
  EXPECT_EQ(ReencodeJson<DeviceStorageListKeysRequest>(R"({"prefix":""})"),
            R"({"interfaceId":0,"device":0,"axis":0,"prefix":""})");
}

// A key must be one non-empty word. Blanks, tabs, line breaks, NUL, 0x7F and the characters /:@!#
// are refused, whereas bytes of 0x80 and above pass, so the UTF-8 form of an accented letter is
// accepted.
TEST(StorageKeys, OnlySingleWordsWithoutReservedCharactersReachTheDevice) {
  struct Case {
    // The key is a std::string because one row contains a NUL byte. As a C string it would end
    // after "a", which is a valid key, and the row would fail.
    std::string key;
    bool ok;
  } cases[] = {
      {"quarn.label", true},
      {"quarn.label.io.ai.1", true},
      {"caf\xC3\xA9", true},
      {"a-b_c", true},
      {"", false},
      {"a b", false},
      {"a\tb", false},
      {"a\nset x", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a/b", false},
      {"a:b", false},
      {"a@b", false},
      {"a!", false},
      {"#a", false},
  };
  for (const auto& c : cases) {
    auto err = CheckStorageKey(c.key);
    EXPECT_EQ(!err, c.ok) << c.key;
    if (err) {
      EXPECT_EQ(err->Type(), Errors::InvalidArgument) << c.key;
    }
    // Keys and prefixes follow the same character rules and differ only for the empty string,
    // which is refused as a key but accepted as a prefix. That case is left out here and checked
    // on its own after the loop.
    if (!c.key.empty()) {
      EXPECT_EQ(!CheckStoragePrefix(c.key), c.ok) << c.key;
    }
  }
  EXPECT_FALSE(CheckStoragePrefix(""));
  EXPECT_EQ(CheckStorageKey("")->Message(), "Storage key must not be empty.");
  EXPECT_EQ(CheckStorageKey("a b")->Message(),
            "Storage key \"a b\" contains a blank, a control character or one of the reserved "
            "characters /:@!#.");
}

// The text is encoded first and then cut every maxWord characters, with one blank between words.
// The 11 bytes of "hello world" give 16 characters, so a limit of 5 leaves words of 5, 5, 5 and 1.
// Cuts need not fall on the four-character groups, and the padding can become a word by itself. A
// limit of 0 acts like 1.
TEST(StorageText, EncodingIsUrlSafePaddedBase64CutIntoWords) {
  struct Case {
    std::string text;
    int32_t maxWord;
    const char* stored;
  } cases[] = {
      {"hello world", 100, "aGVsbG8gd29ybGQ="},
      {"hello world", 16, "aGVsbG8gd29ybGQ="},
      {"hello world", 5, "aGVsb G8gd2 9ybGQ ="},
      {"hello world", 4, "aGVs bG8g d29y bGQ="},
      {"\xFB\xFF", 10, "-_8="},  // "+/8=" in the standard alphabet
      {"a", 1, "Y Q = ="},
      {"a", 0, "Y Q = ="},  // no room at all still makes progress
      {"", 5, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeStorageValue(c.text, c.maxWord), c.stored) << c.text << " / " << c.maxWord;
  }
}

// The short texts have 1, 2 and 3 bytes, which need two, one and no padding characters. The last
// text holds all 256 byte values, NUL included, and encodes to 344 characters, so it is cut at 64
// but stays one word at 1000.
TEST(StorageText, EncodedValuesDecodeBackForEveryWordLength) {
  std::string binary;
  // The counter is an int because an 8-bit type cannot hold 256 and the loop would never end.
  for (int i = 0; i < 256; i++) binary += static_cast<char>(i);
  for (const std::string& text : {std::string("x"), std::string("ab"), std::string("abc"),
                                  std::string("Axis 1 \xC2\xB5m"), binary}) {
    for (int32_t word : {1, 2, 3, 4, 7, 64, 1000}) {
      const std::string stored = EncodeStorageValue(text, word);
      std::istringstream words(stored);
      // Reading through the stream splits at blanks, so each piece is one stored word and can be
      // compared with the limit.
      for (std::string w; words >> w;) EXPECT_LE(w.size(), static_cast<size_t>(word));
      auto [back, err] = DecodeStorageValue(stored, "k");
      ASSERT_FALSE(err) << stored;
      EXPECT_EQ(back, text) << word;
    }
  }
}

// Blanks are dropped before decoding, wherever they stand, but a line break is not. The rest must
// be a full number of four-character groups in the URL-safe alphabet with padding at the end.
// Plain text such as "hello world" fails because 10 characters remain, which is no multiple of 4.
TEST(StorageText, DecodingRefusesTextThatIsNotEncoded) {
  struct Case {
    const char* stored;
    const char* text;  // null: refused
  } cases[] = {
      {"aGVs bG8=", "hello"},
      {"  aGVsbG8=  ", "hello"},
      {"-_8=", "\xFB\xFF"},
      {"", ""},
      {"aGVsbG8", nullptr},   // padding missing
      {"+/8=", nullptr},      // standard alphabet
      {"aG=s", nullptr},      // padding inside
      {"aGVs=bG8", nullptr},  // padding before the end
      {"Y===", nullptr},
      {"====", nullptr},
      {"hello world", nullptr},
      {"aGVs\nbG8=", nullptr},
  };
  for (const auto& c : cases) {
    // The key plays no part in decoding and serves to name the location in the error message.
    auto [text, err] = DecodeStorageValue(c.stored, "quarn.label");
    if (c.text) {
      EXPECT_FALSE(err) << c.stored;
      EXPECT_EQ(text, c.text) << c.stored;
    } else {
      ASSERT_TRUE(err) << c.stored;
      EXPECT_EQ(err->Type(), Errors::InvalidData);
      EXPECT_EQ(err->Message(),
                "Could not decode the value at quarn.label. This value is probably not encoded.");
    }
  }
}

// Whole numbers must fit in maxWord characters with the minus sign counted, so -12345678901 just
// fits in 12 while -123456789012 needs 13. Other values are rounded to fit: with 12 characters
// they get five significant digits, and even a form as long as -1.2346e-300 then takes exactly 12.
TEST(StorageText, NumbersAreDigitsWhenWholeAndShortGeneralFormOtherwise) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const char* const tooLong = "This int is too long to store.";
  struct Case {
    double value;
    int32_t maxWord;
    // Each row fills either stored or message and leaves the other null, and the loop uses stored
    // to choose which checks to run.
    const char* stored;  // null: refused
    const char* message;
  } cases[] = {
      {12, 12, "12", nullptr},
      {0.5, 12, "0.5", nullptr},
      {-0.0, 12, "0", nullptr},
      {-7, 12, "-7", nullptr},
      {123456789012, 12, "123456789012", nullptr},
      {1234567890123, 12, nullptr, tooLong},
      {-12345678901, 12, "-12345678901", nullptr},
      {-123456789012, 12, nullptr, tooLong},
      {1e300, 12, nullptr, tooLong},  // whole, and far beyond any integer type
      {3.14159265, 12, "3.1416", nullptr},
      {123456.5, 12, "1.2346e+05", nullptr},
      {1.5e-7, 12, "1.5e-07", nullptr},
      {0.00012345678, 12, "0.00012346", nullptr},
      {0.75, 5, "0.8", nullptr},  // precision never below 1
      {std::nan(""), 12, nullptr, "Cannot store nan: only finite numbers can be stored."},
      {kInf, 12, nullptr, "Cannot store inf: only finite numbers can be stored."},
      {-kInf, 12, nullptr, "Cannot store -inf: only finite numbers can be stored."},
  };
  for (const auto& c : cases) {
    auto [text, err] = FormatStorageNumber(c.value, c.maxWord);
    if (c.stored) {
      EXPECT_FALSE(err) << c.value;
      EXPECT_EQ(text, c.stored) << c.value;
    } else {
      ASSERT_TRUE(err) << c.value;
      EXPECT_EQ(err->Type(), Errors::InvalidArgument);
      EXPECT_EQ(err->Message(), c.message);
    }
  }
}

// The whole text has to be one finite number. A leading plus is accepted, but blanks, trailing
// letters and a second sign are not, and 1e400 is refused because it exceeds the range of a
// double. The rounding of the general form is not undone: 123456.5 is stored as 1.2346e+05 and
// reads back as 123460.
TEST(StorageText, StoredNumbersParseBack) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"12", true, 12},      {"0.5", true, 0.5},   {"+5", true, 5},     {"-1e3", true, -1000},
      {"1.2346e+05", true, 123460},                {"1", true, 1},      {"", false, 0},
      {"abc", false, 0},     {"1 2", false, 0},    {" 1", false, 0},    {"1e400", false, 0},
      {"+-1", false, 0},     {"+", false, 0},      {"12abc", false, 0},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseStorageNumber(c.text);
    EXPECT_EQ(!err, c.ok) << c.text;
    if (c.ok) {
      // Exact comparison works here because each expected value is exact as a double.
      EXPECT_EQ(v, c.value) << c.text;
    } else if (err) {
      // Unreadable stored text is InvalidData, whereas a number that cannot be formatted is
      // InvalidArgument, so callers can tell bad device content from a bad request.
      EXPECT_EQ(err->Type(), Errors::InvalidData);
      EXPECT_EQ(err->Message(), std::string("Could not parse ") + c.text + " to a numeric value");
    }
  }
  // A stored boolean reads back as the number 1 or 0.
  EXPECT_EQ(ParseStorageNumber(StorageBoolText(true)).first, 1);
  EXPECT_EQ(ParseStorageNumber(StorageBoolText(false)).first, 0);
}

// With more than one packet allowed the word size limit applies directly. With one or none the
// room left in a single packet counts instead: a packet size of 80 gives 44, even above the word
// size of 30, and 36 leaves 0. Results that are zero, negative or too large for int32 are refused.
TEST(StorageText, MaximumWordLengthDependsOnMultiPacketCommands) {
  struct Case {
    // The inputs are 64-bit while the result is 32-bit, so the row with 1LL << 40 checks that a
    // large limit is refused and not truncated.
    int64_t wordSizeMax, packetsMax, packetSize;
    int32_t want;  // 0: refused
  } cases[] = {
      {30, 2, 80, 30}, {30, 1, 80, 44}, {30, 0, 80, 44}, {0, 2, 80, 0}, {30, 1, 36, 0},
      {30, 1, -5, 0},  {1LL << 40, 3, 80, 0},
  };
  for (const auto& c : cases) {
    auto [len, err] = StorageMaxWordLength(c.wordSizeMax, c.packetsMax, c.packetSize);
    EXPECT_EQ(len, c.want) << c.wordSizeMax << " " << c.packetsMax << " " << c.packetSize;
    // A refusal returns both an error and a length of 0, so 0 is never a usable length in these
    // rows.
    EXPECT_EQ(!err, c.want != 0);
  }
}

}  // namespace
