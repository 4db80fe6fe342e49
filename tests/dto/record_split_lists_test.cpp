// Long lists of records, which the engine decodes, checks and sizes, and
// encodes on several threads: every outcome is the one of doing the items in
// order, down to the byte and to the fault reported.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dto/field_ops.h"
#include "dto/list_chunks.h"
#include "dto/requests_pvt.h"
#include "support/thread_starts.h"
#include "support/sanitizers.h"

namespace splitliststest {
using namespace dto;

// Long lists at two levels, items that hold lists of their own, nulls where
// they are allowed, and a field after the lists.
#define QRN_FIELDS_Bulk(X)                                              \
  X(std::vector<value_ptr<AsciiPvtPartialSequenceItem>>, items, Items) \
  X(std::vector<nullable<Measurement>>, maybe, Maybe)                  \
  X(std::vector<value_ptr<Bulk>>, children, Children)                  \
  X(value_ptr<Bulk>, next, Next)                                       \
  X(int32_t, tail, Tail)
QRN_RECORD(Bulk)
QRN_RECORD_IMPL(Bulk, "Bulk")

// The chunking of a test while it runs: split over `threads` threads (lists
// from 512 items on), or in order with 1.
class Split {
 public:
  explicit Split(size_t threads)
      : before_(detail::SetListChunking({threads == 1 ? SIZE_MAX : 512, threads == 1 ? 1 : threads})) {}
  ~Split() { detail::SetListChunking(before_); }
  Split(const Split&) = delete;
  Split& operator=(const Split&) = delete;

 private:
  detail::ListChunking before_;
};

void FillItem(AsciiPvtPartialSequenceItem& item, size_t i) {
  switch (i % 7) {
    case 3: {
      auto a = make_value<AsciiPvtCallAction>();
      a->bufferNumber = static_cast<int32_t>(i);
      item.SetPvtCallAction(std::move(a));
      return;
    }
    case 5: {
      auto a = make_value<AsciiPvtSetAllAnalogOutputsAction>();
      for (size_t v = 0; v < i % 4; v++) a->values.push_back(make_value<Measurement>(Measurement{}));
      a->futureValues.emplace();
      item.SetPvtSetAllAnalogOutputsAction(std::move(a));
      return;
    }
    default: {
      auto p = make_value<AsciiPvtPartialPoint>();
      for (size_t axis = 0; axis < 1 + i % 3; axis++) {
        p->positions.emplace_back();
        if ((i + axis) % 5 == 0) continue;  // a null position
        Measurement& m = p->positions.back().emplace();
        m.value = static_cast<double>(i) * 0.5 + static_cast<double>(axis);
        m.unit = std::string(i % 23, 'u');
      }
      if (i % 2) p->time.emplace().value = 0.01 * static_cast<double>(i);
      if (i % 11 == 0) p->relative = i % 3 == 0;
      item.SetPvtPartialPoint(std::move(p));
    }
  }
}

// n items (keys from one to five digits), a list of nullable items, and
// children whose own lists are long too.
Bulk Big(size_t n) {
  Bulk b;
  b.items.resize(n);
  for (size_t i = 0; i < n; i++) FillItem(b.items[i].emplace(), i);
  b.maybe.resize(n / 2);
  for (size_t i = 0; i < b.maybe.size(); i++)
    if (i % 9) b.maybe[i].emplace().value = static_cast<double>(i);
  b.children.resize(600);
  for (size_t c = 0; c < b.children.size(); c++) {
    Bulk& child = b.children[c].emplace();
    child.tail = static_cast<int32_t>(c);
    child.items.resize(c == 77 ? 1500 : c % 3);
    for (size_t i = 0; i < child.items.size(); i++) FillItem(child.items[i].emplace(), i + c);
  }
  Bulk& next = b.next.emplace();
  next.items.resize(2000);
  for (size_t i = 0; i < next.items.size(); i++) FillItem(next.items[i].emplace(), i * 3);
  b.tail = -1;
  return b;
}

Bytes InOrderBson(Bulk& b) {
  Split inOrder(1);
  auto r = b.ToBytes();
  EXPECT_TRUE(r.ok()) << r.status.text();
  return r.value;
}

std::string InOrderJson(Bulk& b) {
  Split inOrder(1);
  auto r = b.ToBytesJson();
  EXPECT_TRUE(r.ok()) << r.status.text();
  return std::string(r.value.begin(), r.value.end());
}

TEST(SplitLists, EncodingAndDecodingGiveTheBytesOfTheWorkInOrder) {
  Bulk big = Big(12000);
  const Bytes want = InOrderBson(big);
  const std::string wantJson = InOrderJson(big);
  for (size_t threads : {2u, 3u, 4u}) {
    SCOPED_TRACE(threads);
    Split split(threads);
    auto bytes = big.ToBytes();
    ASSERT_TRUE(bytes.ok()) << bytes.status.text();
    EXPECT_TRUE(bytes.value == want);
    auto after = big.ToBytesAfter(5);
    ASSERT_TRUE(after.ok()) << after.status.text();
    ASSERT_EQ(after.value.size(), want.size() + 5);
    EXPECT_EQ(std::memcmp(after.value.data() + 5, want.data(), want.size()), 0);
    auto json = big.ToBytesJson();
    ASSERT_TRUE(json.ok());
    EXPECT_TRUE(std::string(json.value.begin(), json.value.end()) == wantJson);

    // Decoded on the threads, over a record that held other items, and
    // written back in order: the same document.
    Bulk back = Big(600);
    ASSERT_TRUE(back.FromBytes(want).ok());
    ASSERT_EQ(back.items.size(), 12000u);
    EXPECT_EQ(back.children[77]->items.size(), 1500u);
    EXPECT_TRUE(InOrderBson(back) == want);
  }
}

// Callers on several threads at once, more of them than the workers kept
// for long lists: each list still comes out as the work in order gives it,
// whichever helpers it got.
TEST(SplitLists, CallersOnSeveralThreadsAtOnceEachGetTheirOwnList) {
  Bulk big = Big(6000);
  const Bytes want = InOrderBson(big);
  Split split(4);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; c++) {
    callers.emplace_back([&] {
      Bulk mine = Big(6000);
      for (int round = 0; round < 3; round++) {
        auto bytes = mine.ToBytes();
        if (!bytes.ok() || bytes.value != want) wrong++;
        Bulk back;
        if (back.FromBytes(want).failed() || back.items.size() != 6000u) wrong++;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The child of a fork has none of the parent's helper threads (and none of
// their locks, whatever they held then): its long lists still come out
// whole, helped by threads of its own or by none.
TEST(SplitLists, TheChildOfAForkStillDoesItsLongLists) {
  // The sanitizers' allocators (clang 14's) leave their locks held in the
  // child of a fork made while other threads allocate, and the child hangs
  // in them; the thread checker also starts no thread after a fork.
  if (testsupport::kSanitizedAllocator)
    GTEST_SKIP() << "a sanitizer's allocator is not usable in the child of a fork made while threads allocate";
  Bulk big = Big(6000);
  const Bytes want = InOrderBson(big);
  Split split(4);
  // The parent's helpers started, and at work on other lists as it forks.
  ASSERT_TRUE(big.ToBytes().value == want);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    Bulk other = Big(6000);
    while (!stop.load()) (void)other.ToBytes();
  });
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 0;
    for (int round = 0; round < 3 && code == 0; round++) {
      auto bytes = big.ToBytes();
      if (!bytes.ok() || bytes.value != want) code = 1;
      Bulk back;
      if (back.FromBytes(want).failed() || back.items.size() != 6000u) code = 2;
    }
    _exit(code);
  }
  stop.store(true);
  busy.join();
  ASSERT_GT(pid, 0);
  // A child that hangs is ended after a while and fails.
  int status = 0;
  pid_t done = 0;
  for (int waited = 0; waited < 600 && (done = waitpid(pid, &status, WNOHANG)) == 0; waited++) usleep(100000);
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child of the fork hung";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A request of n one-axis points in BSON, built without the engine. The
// points in `bad` have a time that is no number; the array's item `corrupt`
// claims a length beyond the array.
Bytes Request(size_t n, const std::set<size_t>& bad, size_t corrupt = SIZE_MAX) {
  bson_t doc, items;
  bson_init(&doc);
  bson_append_array_begin(&doc, "sequenceItems", -1, &items);
  for (size_t i = 0; i < n; i++) {
    const std::string key = std::to_string(i);
    bson_t item, point, positions, position, time;
    bson_append_document_begin(&items, key.c_str(), -1, &item);
    BSON_APPEND_UTF8(&item, "variantValueType", "PvtPartialPoint");
    bson_append_document_begin(&item, "pvtPartialPointValue", -1, &point);
    bson_append_array_begin(&point, "positions", -1, &positions);
    bson_append_document_begin(&positions, "0", -1, &position);
    BSON_APPEND_DOUBLE(&position, "value", static_cast<double>(i));
    BSON_APPEND_UTF8(&position, "unit", "Length:millimetres");
    bson_append_document_end(&positions, &position);
    bson_append_array_end(&point, &positions);
    bson_append_document_begin(&point, "time", -1, &time);
    if (bad.count(i)) BSON_APPEND_UTF8(&time, "value", "soon");
    else BSON_APPEND_DOUBLE(&time, "value", 0.01);
    bson_append_document_end(&point, &time);
    bson_append_document_end(&item, &point);
    bson_append_document_end(&items, &item);
  }
  bson_append_array_end(&doc, &items);
  Bytes out(bson_get_data(&doc), bson_get_data(&doc) + doc.len);
  bson_destroy(&doc);
  if (corrupt != SIZE_MAX) {
    // The item's head: the document type, its key and the key's terminator.
    std::string head = "\x03" + std::to_string(corrupt);
    head.push_back('\0');
    auto at = std::search(out.begin(), out.end(), head.begin(), head.end());
    EXPECT_NE(at, out.end());
    const uint32_t huge = 0x7ffffff0;
    std::memcpy(&*(at + static_cast<std::ptrdiff_t>(head.size())), &huge, 4);
  }
  return out;
}

struct Decoded {
  std::string status;
  size_t items = 0;
  std::string json;  // of the items kept, as far as they encode
};

Decoded Decode(const Bytes& bytes, size_t threads) {
  Split split(threads);
  PvtGenerateVelocitiesRequest r;
  Decoded d;
  d.status = r.FromBytes(bytes).text();
  d.items = r.sequenceItems.size();
  Split inOrder(1);
  auto json = r.ToBytesJson();
  d.json = json.ok() ? std::string(json.value.begin(), json.value.end()) : "FAIL " + json.status.text();
  return d;
}

std::set<size_t> From(size_t lo, size_t hi) {
  std::set<size_t> items;
  for (size_t i = lo; i < hi; i++) items.insert(i);
  return items;
}

TEST(SplitLists, TheFaultReportedIsTheOneOfTheLowestFailingItem) {
  constexpr size_t n = 5000;
  struct Case {
    std::set<size_t> bad;
    size_t corrupt;
    std::string fault;
  } cases[] = {
      {{}, SIZE_MAX, ""},
      {{0}, SIZE_MAX, "sequenceItems.0.pvtPartialPointValue.time.value: cannot decode string into double"},
      {{200}, SIZE_MAX, "sequenceItems.200.pvtPartialPointValue.time.value: cannot decode string into double"},
      {{3700}, SIZE_MAX, "sequenceItems.3700.pvtPartialPointValue.time.value: cannot decode string into double"},
      {{n - 1}, SIZE_MAX, "sequenceItems.4999.pvtPartialPointValue.time.value: cannot decode string into double"},
      // Two faults far apart and two in one block: the lower one, whichever
      // thread meets it first.
      {{4100, 300}, SIZE_MAX, "sequenceItems.300.pvtPartialPointValue.time.value: cannot decode string into double"},
      {{1030, 1029, 4000}, SIZE_MAX,
       "sequenceItems.1029.pvtPartialPointValue.time.value: cannot decode string into double"},
      // Every item from one on fails: the other threads meet a fault at
      // the start of each block they take, after the lowest one.
      {From(1000, n), SIZE_MAX, "sequenceItems.1000.pvtPartialPointValue.time.value: cannot decode string into double"},
      // A corrupt item ends the array: the items before it are decoded, the
      // ones after are not even counted.
      {{}, 2500, "sequenceItems: invalid array"},
      {{4000}, 2500, "sequenceItems: invalid array"},
      {{2499, 4000}, 2500, "sequenceItems.2499.pvtPartialPointValue.time.value: cannot decode string into double"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const Bytes bytes = Request(n, c.bad, c.corrupt);
    const Decoded inOrder = Decode(bytes, 1);
    EXPECT_EQ(inOrder.status, c.fault.empty() ? "" : "error decoding key " + c.fault);
    for (size_t threads : {2u, 4u}) {
      SCOPED_TRACE(threads);
      const Decoded split = Decode(bytes, threads);
      EXPECT_EQ(split.status, inOrder.status);
      // The list holds what decoding in order leaves: the items up to the
      // failing one, or those before the corrupt one.
      EXPECT_EQ(split.items, inOrder.items);
      EXPECT_TRUE(split.json == inOrder.json);
    }
  }
}

TEST(SplitLists, ValidationReportsTheFirstFaultInOrder) {
  // Two faults of different texts in one long list, in either order, in
  // items far apart; and one in a long list inside an item of another.
  struct Case {
    size_t variantAt, nullAt;
    bool inChild;
    std::string fault;
  } cases[] = {
      {300, 4000, false, "Invalid variant type tag: Bogus"},
      {4000, 300, false, "Required item in property Items of Bulk is nil"},
      {5999, SIZE_MAX, false, "Invalid variant type tag: Bogus"},
      {1400, 20, true, "Required item in property Items of Bulk is nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Bulk b = Big(6000);
    Bulk& target = c.inChild ? *b.children[77] : b;
    target.items[c.variantAt]->variantValueType = "Bogus";
    if (c.nullAt != SIZE_MAX) target.items[c.nullAt].reset();
    for (size_t threads : {1u, 2u, 4u}) {
      SCOPED_TRACE(threads);
      Split split(threads);
      EXPECT_EQ(b.Sanitize().text(), c.fault);
      EXPECT_EQ(b.ToBytes().status.text(), c.fault);
      EXPECT_EQ(b.ToBytesJson().status.text(), c.fault);
    }
  }
}

// A host at its thread limit: no thread can start, and the caller does the
// whole of every long list. Run in a child process, whose thread starts
// fail; what it gives is what the work in order gives.
TEST(SplitListsChild, DISABLED_NoThreadCanStart) {
  Bulk big = Big(12000);
  const Bytes want = InOrderBson(big);
  const std::string wantJson = InOrderJson(big);
  // A fault late in the list, one in an early block, and a corrupt item.
  struct Case {
    std::set<size_t> bad;
    size_t corrupt;
    Bytes request;
    Decoded inOrder;
  } cases[] = {{{}, SIZE_MAX, {}, {}}, {{4900}, SIZE_MAX, {}, {}}, {{4100, 300}, SIZE_MAX, {}, {}},
               {{4000}, 2500, {}, {}}};
  for (Case& c : cases) {
    c.request = Request(5000, c.bad, c.corrupt);
    c.inOrder = Decode(c.request, 1);
  }
  ASSERT_EQ(cases[1].inOrder.status,
            "error decoding key sequenceItems.4900.pvtPartialPointValue.time.value: cannot decode string into double");

  if (auto why = testsupport::FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  Split split(4);
  auto bytes = big.ToBytes();
  ASSERT_TRUE(bytes.ok()) << bytes.status.text();
  EXPECT_TRUE(bytes.value == want);
  auto json = big.ToBytesJson();
  ASSERT_TRUE(json.ok()) << json.status.text();
  EXPECT_TRUE(std::string(json.value.begin(), json.value.end()) == wantJson);
  Bulk back = Big(600);
  ASSERT_TRUE(back.FromBytes(want).ok());
  ASSERT_EQ(back.items.size(), 12000u);
  EXPECT_TRUE(InOrderBson(back) == want);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inOrder.status);
    const Decoded d = Decode(c.request, 4);
    EXPECT_EQ(d.status, c.inOrder.status);
    EXPECT_EQ(d.items, c.inOrder.items);
    EXPECT_TRUE(d.json == c.inOrder.json);
  }
  // Validation takes the same way.
  big.items[4500]->variantValueType = "Bogus";
  EXPECT_EQ(big.Sanitize().text(), "Invalid variant type tag: Bogus");
}

TEST(SplitLists, WithoutThreadsTheCallerDoesTheWholeList) {
  testsupport::RunChildTest("SplitListsChild.DISABLED_NoThreadCanStart");
}

}  // namespace splitliststest
