// Device key-value storage through the C boundary, in both encodings,
// against the simulated chain: encoded and plain values (also split over
// several commands), numbers and booleans with their checked replies,
// erasing, testing and listing keys, labels, and keys refused before
// anything is sent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "dto/requests_storage.h"
#include "support/device_chain.h"
#include "support/host_calls.h"

namespace storagepathstest {
using namespace testsupport;

// Each test runs once per encoding, and the helpers pass mode() on, so a test body states its
// expectations once for both.
class StoragePaths : public QrnModeTest {
 protected:
  // The base set-up comes first, and chain_ is already constructed as a member, so its port can be
  // asked for here. A failed open ends the set-up and gtest skips the test body.
  void SetUp() override {
    QrnModeTest::SetUp();
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Tcp;
    req.hostName = "127.0.0.1";
    req.port = chain_.Port();
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
    ASSERT_TRUE(r.ok()) << r.message();
    id_ = r.record.interfaceId;
    // Words of 40 characters: with its header and checksum a packet of 80
    // bytes has no room for the chain's default of 64.
    ASSERT_EQ(chain_.Control("set 1 0 comm.word.size.max 40"), "OK");
  }
  // Frees the interface while the chain is still alive, since chain_ is destroyed with the fixture
  // afterwards. EXPECT rather than ASSERT lets the base tear-down run even if freeing fails.
  void TearDown() override {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id_;
    EXPECT_TRUE(CallPath("interface/free", &req, mode()).ok());
    QrnModeTest::TearDown();
  }

  // Returns the whole answer without asserting, because several tests expect a refusal and read
  // its error type and message from the envelope.
  Answer Set(const std::string& key, const std::string& value, bool encode, int32_t axis = 0) {
    dto::DeviceSetStorageRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.axis = axis;
    req.key = key;
    req.value = value;
    req.encode = encode;
    return CallPath("device/set_storage", &req, mode());
  }
  // With decode off, the stored words come back as they are, which is how the tests look at the
  // encoding itself.
  CallResult<dto::StringResponse> Get(const std::string& key, bool decode, int32_t axis = 0) {
    dto::DeviceGetStorageRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.axis = axis;
    req.key = key;
    req.decode = decode;
    return CallFor<dto::StringResponse>("device/get_storage", &req, mode());
  }
  // Erasing, testing and typed reading share one request, so the path picks the operation and R
  // must be the record that path replies with.
  template <class R>
  CallResult<R> OnKey(const std::string& path, const std::string& key, int32_t axis = 0) {
    dto::DeviceStorageRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.axis = axis;
    req.key = key;
    return CallFor<R>(path, &req, mode());
  }
  // Leaves the axis at the request's default. The tests read the number back through Get with axis
  // 0, so they rely on the two naming the same store.
  Answer SetNumber(const std::string& key, double value) {
    dto::DeviceSetStorageNumberRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.key = key;
    req.value = value;
    return CallPath("device/set_storage_number", &req, mode());
  }
  Answer SetBool(const std::string& key, bool value) {
    dto::DeviceSetStorageBoolRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.key = key;
    req.value = value;
    return CallPath("device/set_storage_bool", &req, mode());
  }
  // An absent prefix and an empty one are different requests, hence the optional; the listing test
  // covers both.
  CallResult<dto::StringArrayResponse> ListKeys(std::optional<std::string> prefix, int32_t axis = 0) {
    dto::DeviceStorageListKeysRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.axis = axis;
    req.prefix = std::move(prefix);
    return CallFor<dto::StringArrayResponse>("device/storage_list_keys", &req, mode());
  }
  // Skips the six characters of "lines=" and lets stol stop at the first non-digit, so "lines=12
  // x" gives 12. Equal readings before and after a call show that it sent nothing.
  long Lines() {
    const std::string stats = chain_.Control("stats");
    return std::stol(stats.substr(stats.find("lines=") + 6));
  }

  DeviceChain chain_;
  int32_t id_ = 0;
};

TEST_P(StoragePaths, EncodedValuesAreBase64WordsOfTheWordLength) {
  ASSERT_TRUE(Set("k", "abc", true).ok());
  // Three bytes fill four Base64 characters exactly; the two bytes of "ab" below need one "=" as
  // padding.
  EXPECT_EQ(Get("k", false).record.value, "YWJj");
  EXPECT_EQ(Get("k", true).record.value, "abc");
  ASSERT_TRUE(Set("k", "ab", true).ok());
  EXPECT_EQ(Get("k", false).record.value, "YWI=");
  // URL-safe alphabet: "-" and "_" in place of "+" and "/".
  ASSERT_TRUE(Set("k", "~~~???", true).ok());
  EXPECT_EQ(Get("k", false).record.value, "fn5-Pz8_");

  // 300 bytes: 400 Base64 characters in words of 40, in axis storage,
  // written over several commands.
  std::string text;
  // A word of 40 characters carries 30 bytes, and 30 is no multiple of 26, so neighbouring words
  // differ and a swapped pair would show up in the decoded text.
  for (int i = 0; i < 300; i++) text += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(Set("long", text, true, 2).ok());
  const std::string stored = Get("long", false, 2).record.value;
  size_t start = 0, words = 0;
  while (start < stored.size()) {
    // After the last blank find returns npos, and min cuts that to the size. The last word then
    // sets start to size + 1, which ends the loop.
    const size_t end = std::min(stored.find(' ', start), stored.size());
    words++;
    // The last word is exempt because in general it holds the remainder; here 400 / 40 leaves
    // none.
    if (end != stored.size()) {
      EXPECT_EQ(end - start, 40u);
    }
    start = end + 1;
  }
  EXPECT_EQ(words, 10u);
  EXPECT_EQ(Get("long", true, 2).record.value, text);
  EXPECT_EQ(Get("long", false).error(), dto::Errors::NoValueForKey);  // the device's own store is apart
}

TEST_P(StoragePaths, PlainValueLongerThanACommandIsSetThenAppended) {
  std::string value;
  // Gives word0 to word79, 549 characters with the blanks. The running numbers make a lost,
  // repeated or misplaced word visible.
  for (int i = 0; i < 80; i++) value += (i ? " word" : "word") + std::to_string(i);
  // Guards the premise of the test: over 400 characters cannot fit in five packets of 80 bytes.
  ASSERT_GT(value.size(), 5u * 80u);
  auto set = Set("plain", value, false);
  ASSERT_TRUE(set.ok()) << set.envelope.errorMessage;
  EXPECT_EQ(Get("plain", false).record.value, value);
  // A single word that fits no packet is refused by the framing.
  auto tooLong = Set("plain", std::string(500, 'x'), false);
  EXPECT_FALSE(tooLong.ok());
  EXPECT_NE(tooLong.envelope.errorMessage.find("exceed packet size"), std::string::npos)
      << tooLong.envelope.errorMessage;
  // The refused write must leave the earlier value whole, neither emptied nor partly replaced.
  EXPECT_EQ(Get("plain", false).record.value, value);
  EXPECT_EQ(Set("plain", "", false).envelope.errorMessage, "Empty values are not supported.");
}

TEST_P(StoragePaths, NumbersAndBooleansAreOneCheckedWord) {
  // A whole number is stored without a decimal point, although it arrives as a double.
  ASSERT_TRUE(SetNumber("n", 5).ok());
  EXPECT_EQ(Get("n", false).record.value, "5");
  ASSERT_TRUE(SetNumber("n", 2.5).ok());
  EXPECT_EQ(Get("n", false).record.value, "2.5");
  EXPECT_EQ(OnKey<dto::DoubleResponse>("device/get_storage_number", "n").record.value, 2.5);
  // Booleans are stored as numbers, 1 for true and 0 for false.
  ASSERT_TRUE(SetBool("b", true).ok());
  EXPECT_EQ(Get("b", false).record.value, "1");
  EXPECT_TRUE(OnKey<dto::BoolResponse>("device/get_storage_bool", "b").record.value);
  ASSERT_TRUE(SetBool("b", false).ok());
  EXPECT_FALSE(OnKey<dto::BoolResponse>("device/get_storage_bool", "b").record.value);

  ASSERT_TRUE(Set("text", "hello", false).ok());
  auto notNumber = OnKey<dto::DoubleResponse>("device/get_storage_number", "text");
  EXPECT_EQ(notNumber.error(), dto::Errors::InvalidData);
  EXPECT_EQ(notNumber.message(), "Could not parse hello to a numeric value");
  // Words that parse as floating point but are no number the device holds:
  // neither the number nor the boolean comes back as one.
  for (const char* word : {"nan", "inf", "-Infinity", "+inf", "NAN"}) {
    ASSERT_TRUE(Set("odd", word, false).ok()) << word;
    auto n = OnKey<dto::DoubleResponse>("device/get_storage_number", "odd");
    EXPECT_EQ(n.error(), dto::Errors::InvalidData) << word;
    EXPECT_EQ(n.message(), std::string("Could not parse ") + word + " to a numeric value");
    EXPECT_EQ(OnKey<dto::BoolResponse>("device/get_storage_bool", "odd").error(), dto::Errors::InvalidData) << word;
  }

  // Refused before sending: non-finite values and integers longer than a word.
  const long before = Lines();
  // 1e300 is finite but whole, and written out it has 301 digits against a word limit of 40. It
  // can be sent in both encodings, so it is the case they share.
  std::vector<double> bad = {1e300};
  if (mode() == 0) {  // JSON has no words for these
    bad.push_back(std::nan(""));
    bad.push_back(-std::numeric_limits<double>::infinity());
  }
  for (double b : bad) {
    auto r = SetNumber("n", b);
    EXPECT_EQ(r.envelope.errorType, dto::Errors::InvalidArgument) << b;
  }
  EXPECT_EQ(SetNumber("n", 1e300).envelope.errorMessage, "This int is too long to store.");
  // Covers the loop and the message check above; a single line sent by one of those calls would
  // raise the count.
  EXPECT_EQ(Lines(), before);
}

TEST_P(StoragePaths, RejectedWritesOfNumbersAndBooleansAreErrors) {
  ASSERT_TRUE(SetNumber("n", 1).ok());  // the device's limits are known from here on
  // A rejection is used up by one command, as the two reads at the end show, so it is armed anew
  // before each call. A query for limits sent first would take it in place of the write.
  ASSERT_EQ(chain_.Control("next 1 reject BADCOMMAND"), "OK");
  auto noStorage = SetNumber("n", 1);
  EXPECT_EQ(noStorage.envelope.errorType, dto::Errors::NotSupported);
  EXPECT_EQ(noStorage.envelope.errorMessage, "This device does not support key-value storage");
  ASSERT_EQ(chain_.Control("next 1 reject BADDATA"), "OK");
  // A rejection for bad data keeps its own error type; BADCOMMAND is the one taken to mean that
  // the device has no storage.
  EXPECT_EQ(SetBool("b", true).envelope.errorType, dto::Errors::BadData);
  ASSERT_EQ(chain_.Control("next 1 reject BADCOMMAND"), "OK");
  EXPECT_EQ(SetBool("b", true).envelope.errorType, dto::Errors::NotSupported);
  ASSERT_EQ(chain_.Control("next 1 reject BADCOMMAND"), "OK");
  EXPECT_EQ(Get("b", false).error(), dto::Errors::NotSupported);
  EXPECT_EQ(Get("b", false).error(), dto::Errors::NoValueForKey);  // nothing was stored
}

TEST_P(StoragePaths, KeysWithBlanksOrControlCharactersAreRefusedBeforeSending) {
  const long before = Lines();
  // A key becomes part of a command line: a blank would split it into two words, and a line break
  // could end the line early, leaving "system reset" to be read as a command of its own.
  for (const std::string key : {"a b", "a\nb", "a\rsystem reset", "a\tb", ""}) {
    EXPECT_EQ(Set(key, "v", false).envelope.errorType, dto::Errors::InvalidArgument);
    EXPECT_EQ(SetNumber(key, 1).envelope.errorType, dto::Errors::InvalidArgument);
    EXPECT_EQ(SetBool(key, true).envelope.errorType, dto::Errors::InvalidArgument);
    EXPECT_EQ(Get(key, false).error(), dto::Errors::InvalidArgument);
    EXPECT_EQ(OnKey<dto::BoolResponse>("device/erase_storage", key).error(), dto::Errors::InvalidArgument);
    EXPECT_EQ(OnKey<dto::BoolResponse>("device/storage_key_exists", key).error(), dto::Errors::InvalidArgument);
  }
  // Prefixes follow the same character rule as keys, except that an empty prefix is accepted, as
  // the listing test shows.
  EXPECT_EQ(ListKeys("p x").error(), dto::Errors::InvalidArgument);
  EXPECT_EQ(ListKeys("p\n").error(), dto::Errors::InvalidArgument);
  EXPECT_EQ(Lines(), before);
}

TEST_P(StoragePaths, EraseExistsAndListKeys) {
  ASSERT_TRUE(Set("app.one", "1", false).ok());
  ASSERT_TRUE(Set("app.two", "2", false).ok());
  ASSERT_TRUE(Set("other", "3", false).ok());
  // Stored on axis 1, so it must be missing from the device's listings and be the sole key in that
  // axis's.
  ASSERT_TRUE(Set("axis.only", "4", false, 1).ok());

  // The comparison depends on order. The keys were stored in alphabetical order, so this list fits
  // both storing order and sorted order.
  EXPECT_EQ(ListKeys(std::nullopt).record.values, (std::vector<std::string>{"app.one", "app.two", "other"}));
  // Has to follow the listing without a prefix directly, because the next call replaces the last
  // command.
  EXPECT_EQ(chain_.Control("last").find("prefix"), std::string::npos);
  // An empty prefix matches all three keys of the device's store.
  EXPECT_EQ(ListKeys("").record.values.size(), 3u);
  EXPECT_EQ(ListKeys("app.").record.values, (std::vector<std::string>{"app.one", "app.two"}));
  EXPECT_EQ(ListKeys(std::nullopt, 1).record.values, (std::vector<std::string>{"axis.only"}));

  EXPECT_TRUE(OnKey<dto::BoolResponse>("device/storage_key_exists", "other").record.value);
  auto erased = OnKey<dto::BoolResponse>("device/erase_storage", "other");
  ASSERT_TRUE(erased.ok()) << erased.message();
  EXPECT_TRUE(erased.record.value);
  // Erasing an absent key is no error: the call succeeds and answers false, while reading such a
  // key fails with NoValueForKey.
  auto again = OnKey<dto::BoolResponse>("device/erase_storage", "other");
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_FALSE(again.record.value);
  EXPECT_FALSE(OnKey<dto::BoolResponse>("device/storage_key_exists", "other").record.value);
  auto missing = Get("other", false);
  EXPECT_EQ(missing.error(), dto::Errors::NoValueForKey);
  EXPECT_EQ(missing.message(), "No value has been stored with key 'other'");
}

TEST_P(StoragePaths, LabelsOfADeviceNotIdentified) {
  dto::DeviceSetStorageRequest req;
  req.interfaceId = id_;
  req.device = 1;
  // Key and encode stay unset, since the label call chooses both itself: the value lands under the
  // label key as Base64.
  req.value = "ab";
  ASSERT_TRUE(CallPath("device/set_label", &req, mode()).ok());
  EXPECT_EQ(Get(dto::kLabelStorageKey, false).record.value, "YWI=");
  // The same request is sent again with just the value changed; an empty label erases the key.
  req.value = "";
  ASSERT_TRUE(CallPath("device/set_label", &req, mode()).ok());
  EXPECT_EQ(Get(dto::kLabelStorageKey, false).error(), dto::Errors::NoValueForKey);

  dto::AxisEmptyRequest get;
  get.interfaceId = id_;
  get.device = 1;
  // Setting a label works without identification, but reading one does not. The error is about
  // identification, not about the key erased above.
  EXPECT_EQ(CallFor<dto::StringResponse>("device/get_label", &get, mode()).error(),
            dto::Errors::DeviceNotIdentified);
}

// 0 and 1 are the two encodings; 1 is the JSON one, where the number test leaves out NaN and
// infinity.
INSTANTIATE_TEST_SUITE_P(Modes, StoragePaths, ::testing::Values(0, 1), ModeName);

}  // namespace storagepathstest
