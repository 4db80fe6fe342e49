// The storage manager as other managers use it, over a real connection to
// the simulated chain: structures as encoded JSON, key-value listings,
// erasing by prefix across the device's stores, and labels of identified
// devices.
#include <gtest/gtest.h>

#include "dto/requests_storage.h"
#include "dto/tuning.h"
#include "support/device_world.h"

namespace storagemanagertest {
using testsupport::DeviceWorld;

// gtest builds a new fixture for each test, so the record made in the label test belongs to that
// test's own world.
class StorageManager : public ::testing::Test {
 protected:
  // The fatal assertion matters: if the limit is not accepted, gtest skips the test body instead
  // of running it with other word lengths.
  void SetUp() override { ASSERT_EQ(w.chain.Control("set 1 0 comm.word.size.max 40"), "OK"); }
  DeviceWorld w;
  // Axis 0 addresses the device's own store; 1 and up address the separate stores of its axes.
  common::AxisTargetImpl At(int32_t axis) const { return {w.id, 1, axis}; }
};

TEST_F(StorageManager, StructuresAreCompactEscapedJsonWithALineFeed) {
  dto::AsciiServoTuningParam in;
  in.name = "a<b>&c";
  in.value = 1.5;
  ASSERT_EQ(w.storage->SetStorageStructure(At(0), "quarn.param", in), nullptr);
  auto [text, err] = w.storage->GetStorage(At(0), "quarn.param", true);
  ASSERT_EQ(err, nullptr);
  EXPECT_NE(text.find("a\\u003cb\\u003e\\u0026c"), std::string::npos) << text;
  // Neither the name nor the value holds a blank, so a blank found here could only come from JSON
  // formatting.
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  // Must stop the test on empty text, since back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');

  dto::AsciiServoTuningParam out;
  auto [found, gerr] = w.storage->GetStoredStructure(At(0), "quarn.param", out);
  ASSERT_EQ(gerr, nullptr);
  EXPECT_TRUE(found);
  EXPECT_EQ(out.name, "a<b>&c");
  EXPECT_EQ(out.value, 1.5);

  // An absent key is a normal result, told by the flag with a null error; a key whose value cannot
  // be read as a structure is an error.
  auto [missing, merr] = w.storage->GetStoredStructure(At(0), "quarn.none", out);
  EXPECT_EQ(merr, nullptr);
  EXPECT_FALSE(missing);
  ASSERT_EQ(w.storage->SetStorage(At(0), "plain", "not json", false), nullptr);
  auto [bad, berr] = w.storage->GetStoredStructure(At(0), "plain", out);
  ASSERT_NE(berr, nullptr);
  EXPECT_EQ(berr->Type(), dto::Errors::InvalidData);
}

TEST_F(StorageManager, KeyValuePairsPlainAndDecoded) {
  ASSERT_EQ(w.storage->SetStorage(At(0), "p.text", "two.words x", false), nullptr);
  // 100 bytes make 136 Base64 characters, more than three words of 40, so the decoded listing has
  // to join several words.
  ASSERT_EQ(w.storage->SetStorage(At(0), "q.enc", std::string(100, 'z'), true), nullptr);
  auto [plain, err] = w.storage->ListKeyValuePairs(At(0), "p.", false);
  ASSERT_EQ(err, nullptr);
  // q.enc is already stored, so the exact comparison also proves that the prefix filters.
  EXPECT_EQ(plain, (std::map<std::string, std::string>{{"p.text", "two.words x"}}));
  auto [decoded, derr] = w.storage->ListKeyValuePairs(At(0), "q.", true);
  ASSERT_EQ(derr, nullptr);
  EXPECT_EQ(decoded, (std::map<std::string, std::string>{{"q.enc", std::string(100, 'z')}}));
  auto [notEncoded, nerr] = w.storage->ListKeyValuePairs(At(0), "p.", true);
  ASSERT_NE(nerr, nullptr);
  EXPECT_EQ(nerr->Message(), "Could not decode the value at key p.text. This value is probably not encoded.");
}

TEST_F(StorageManager, EraseWithPrefixReachesEveryAxisOnlyWhenAsked) {
  for (int32_t axis : {0, 1, 2}) {
    ASSERT_EQ(w.storage->SetStorage(At(axis), "quarn.a", "1", false), nullptr);
    ASSERT_EQ(w.storage->SetStorage(At(axis), "keep", "1", false), nullptr);
  }
  // Without the flag the erase stays in axis 2; axis 1 must still hold its copy.
  ASSERT_EQ(w.storage->EraseWithPrefix(At(2), "quarn.", false), nullptr);
  EXPECT_EQ(w.storage->GetStorage(At(2), "quarn.a", false).second->Type(), dto::Errors::NoValueForKey);
  EXPECT_EQ(w.storage->GetStorage(At(1), "quarn.a", false).second, nullptr);

  // Axis 2 has no matching key left by now, and the call must still succeed.
  ASSERT_EQ(w.storage->EraseWithPrefix(At(0), "quarn.", true), nullptr);
  for (int32_t axis : {0, 1}) {
    EXPECT_EQ(w.storage->GetStorage(At(axis), "quarn.a", false).second->Type(), dto::Errors::NoValueForKey);
    EXPECT_EQ(w.storage->GetStorage(At(axis), "keep", false).second, nullptr);
  }
  EXPECT_EQ(w.storage->EraseWithPrefix(At(0), "bad prefix", true)->Type(), dto::Errors::InvalidArgument);
}

TEST_F(StorageManager, LabelsOfAnIdentifiedDeviceReachTheRecord) {
  auto [r, err] = w.devices->NewDeviceRecord({w.id, 1});
  ASSERT_EQ(err, nullptr);
  devices::DeviceData d;
  devices::AxisData peripheral;
  peripheral.isPeripheralLike = true;
  // The vector starts at axis 1: its first entry is the peripheral, its second the integrated axis
  // 2 that refuses a label below.
  d.axes = {peripheral, devices::AxisData{}};
  r->SetIdentified(std::move(d));

  ASSERT_EQ(w.storage->SetLabel(At(0), "Left"), nullptr);
  EXPECT_EQ(r->GetLabel(0).first, "Left");
  EXPECT_EQ(w.storage->GetStorage(At(0), dto::kLabelStorageKey, true).first, "Left");
  ASSERT_EQ(w.storage->SetLabel(At(1), "Lift"), nullptr);
  EXPECT_EQ(r->GetLabel(1).first, "Lift");
  EXPECT_EQ(w.storage->GetStorage(At(1), dto::kLabelStorageKey, true).first, "Lift");

  auto integrated = w.storage->SetLabel(At(2), "x");
  ASSERT_NE(integrated, nullptr);
  EXPECT_EQ(integrated->Type(), dto::Errors::InvalidOperation);
  EXPECT_EQ(integrated->Message(), "Cannot set the name of an axis of integrated device");

  // An empty label removes the key instead of storing an empty value.
  ASSERT_EQ(w.storage->SetLabel(At(0), ""), nullptr);
  EXPECT_EQ(r->GetLabel(0).first, "");
  EXPECT_EQ(w.storage->GetStorage(At(0), dto::kLabelStorageKey, false).second->Type(),
            dto::Errors::NoValueForKey);
}

}  // namespace storagemanagertest
