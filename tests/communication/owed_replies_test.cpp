// The table of what the devices still owe on each message id, on its own:
// every case drives it with explicit times, so windows past their bound,
// holds and renumberings are reached at once.
#include "communication/owed_replies.h"

#include "communication/answer_driver.h"
#include "communication/answer_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <optional>
#include <vector>

namespace owedrepliestest {

using namespace std::chrono_literals;
using communication::DeviceNumbers;
using communication::MessageSources;
using Table = communication::OwedReplies<4>;
using Clock = Table::Clock;

const MessageSources kEvery{0, -1};
MessageSources To(int32_t device, int32_t alt = -1) { return {device, alt}; }

DeviceNumbers Numbers(std::initializer_list<int32_t> devices) {
  DeviceNumbers numbers;
  for (const int32_t device : devices) numbers.Add(device);
  return numbers;
}

// Each case starts from this time; windows last far past every check.
const Clock::time_point t0 = Clock::now();
constexpr auto kWindow = 10s;

// Opens a window of a request to every device on id, sent at `opened`.
void Window(Table& table, size_t id, const DeviceNumbers& answered, Clock::time_point opened,
            std::chrono::nanoseconds quiet = {}) {
  table.Owe(id, kEvery, 0, answered, opened, opened + kWindow, quiet);
}

// How many replies the device pays off on id before a request to it may
// have the id (each reply comes at `at`); -1 past `most`.
int RepliesUntilServed(Table& table, size_t id, int32_t device, Clock::time_point at, int most) {
  for (int paid = 0; paid <= most; paid++) {
    if (table.Serves(id, To(device), at, false)) return paid;
    table.Came(id, device, true, at);
  }
  return -1;
}

// Devices 1, 2 and 3 heard; every device renumbered by a request sent at
// `sent` and told at `at`: 5 and 6 answered it (on id 0), heard as their
// replies came, and the third device is late. Its own window is owed on id
// 0; returns what it is owed by count.
uint32_t RenumberedWithALateDevice(Table& table, Clock::time_point sent, Clock::time_point at) {
  for (const int32_t device : {1, 2, 3}) table.Heard(device, t0);
  table.Heard(5, sent + 5ms);
  table.Heard(6, sent + 6ms);
  const uint32_t missing = table.Renumbered(Numbers({5, 6}), sent, at);
  table.Owe(0, kEvery, 0, Numbers({5, 6}), sent, at + kWindow, {}, sent + 1ms, missing);
  return missing;
}

// Past the windows an id keeps, windows are merged by adding what each
// device owes: nothing a device answered, no request and no device a
// window still counts on after a renumbering is lost, however many merges.
TEST(OwedReplies, MergedWindowsOweWhatTheWindowsOwed) {
  constexpr int kWindows = static_cast<int>(Table::kMostWindowsPerId) + 5;
  struct Case {
    int32_t device;
    int owed;  // windows it did not answer
  };
  // Device 1 answers every window, 2 all but the third, 3 the first six;
  // device 4 is never heard and answers none.
  const Case cases[] = {{1, 0}, {2, 1}, {3, kWindows - 6}, {4, kWindows}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    Table table;
    for (const int32_t device : {1, 2, 3}) table.Heard(device, t0);
    for (int w = 0; w < kWindows; w++) {
      DeviceNumbers answered = Numbers({1});
      if (w != 2) answered.Add(2);
      if (w < 6) answered.Add(3);
      Window(table, 0, answered, t0 + std::chrono::milliseconds(w));
    }
    const auto at = t0 + 1s;
    // Devices 2 and 3, heard, owe something: no request to every device.
    EXPECT_FALSE(table.Serves(0, kEvery, at, false));
    EXPECT_EQ(RepliesUntilServed(table, 0, c.device, at, kWindows + 1), c.owed);
    // Once paid off, a further reply pays nothing.
    EXPECT_FALSE(table.Came(0, c.device, true, at));
  }

  // Windows opened before a renumbering of every device count only on the
  // numbers heard then that owed them; merged, they count on all of them.
  Table table;
  DeviceNumbers old;
  for (int32_t device = 10; device < 10 + static_cast<int32_t>(Table::kMostWindowsPerId); device++) {
    old.Add(device);
    table.Heard(device, t0);
  }
  for (int w = 0; w < static_cast<int>(Table::kMostWindowsPerId); w++) {
    DeviceNumbers answered = old;
    answered.Remove(10 + w);  // window w is owed by device 10 + w alone
    Window(table, 0, answered, t0 + std::chrono::milliseconds(w));
  }
  const auto renumbered = t0 + 100ms;
  table.Renumbered(Numbers({1, 2}), renumbered, renumbered);
  // One more window (opened after it) makes the two oldest merge. It is
  // owed by every number but those that answered it, the old ones too: each
  // old number owes two replies.
  Window(table, 0, Numbers({1, 2}), renumbered);
  EXPECT_FALSE(table.Serves(0, kEvery, renumbered, false));
  for (int32_t device = 10; device < 10 + static_cast<int32_t>(Table::kMostWindowsPerId); device++) {
    SCOPED_TRACE(device);
    EXPECT_EQ(RepliesUntilServed(table, 0, device, renumbered, 3), 2);
  }
  EXPECT_TRUE(table.Serves(0, kEvery, renumbered, false));

  // The oldest window opened before the renumbering, the others after it:
  // the first merge takes two opened after it, and each device still owes
  // what it did not answer on either side.
  Table mixed;
  mixed.Heard(1, t0);
  mixed.Heard(2, t0);
  Window(mixed, 0, Numbers({1}), t0);  // owed by 2 alone
  mixed.Renumbered(Numbers({1, 2}), renumbered, renumbered);
  constexpr int kAfter = static_cast<int>(Table::kMostWindowsPerId);
  for (int w = 0; w < kAfter; w++) Window(mixed, 0, Numbers({2}), renumbered + std::chrono::milliseconds(w));
  EXPECT_EQ(RepliesUntilServed(mixed, 0, 1, renumbered, kAfter + 1), kAfter);
  EXPECT_FALSE(mixed.Serves(0, kEvery, renumbered, false));
  EXPECT_EQ(RepliesUntilServed(mixed, 0, 2, renumbered, 2), 1);
  EXPECT_TRUE(mixed.Serves(0, kEvery, renumbered, false));

  // Windows opened while a device has not answered a renumbering of every
  // device are owed a reply by count, kept past the end of the
  // renumbering's window until their own. Merged with an older one that
  // owed none (a number first heard in its answer paid it), the count is
  // still owed.
  Table kept;
  const auto at = t0 + 1s;
  RenumberedWithALateDevice(kept, t0 + 10ms, at);
  // (Sent as the managers send it: in the table from its sending.)
  kept.Open(1, at + 300ms);
  kept.Heard(7, at + 350ms);
  Window(kept, 1, Numbers({5, 6, 7}), at + 300ms);
  Window(kept, 1, Numbers({5, 6, 7}), at + 400ms);
  const auto ended = at + kWindow + 100ms;  // past the renumbering's window
  EXPECT_FALSE(kept.Serves(1, kEvery, ended, false));
  for (size_t w = 2; w <= Table::kMostWindowsPerId; w++) Window(kept, 1, Numbers({5, 6, 7}), ended);
  EXPECT_FALSE(kept.Serves(1, kEvery, ended, false));
  EXPECT_TRUE(kept.Came(1, 8, true, ended));
  EXPECT_TRUE(kept.Serves(1, kEvery, ended, false));
}

// A device given time for the rest of its answer holds the id from every
// request that would take its messages, for as long as it keeps sending
// and for its quiet time after, and not longer.
TEST(OwedReplies, AHoldLastsWhileItsDeviceSendsAndEndsAfterItsQuietTime) {
  struct Case {
    const char* name;
    bool late;  // held as a late payer (else: its collection was cut short)
  };
  for (const Case c : {Case{"a late reply", true}, Case{"a collection cut short", false}}) {
    SCOPED_TRACE(c.name);
    Table table;
    table.Heard(1, t0);
    table.Heard(2, t0);
    if (c.late) {
      Window(table, 0, Numbers({1}), t0, 100ms);
      ASSERT_TRUE(table.Came(0, 2, true, t0));
    } else {
      Window(table, 0, Numbers({1, 2}), t0, 100ms);
      table.HoldAnswering(0, Numbers({1, 2}), t0, 100ms, t0);
    }
    // A late reply holds the id for its own device only.
    EXPECT_EQ(table.Serves(0, To(1), t0 + 10ms, false), c.late);
    // Every message of device 2 on the id starts its quiet time again.
    EXPECT_FALSE(table.Came(0, 2, false, t0 + 80ms));
    for (const auto at : {t0 + 10ms, t0 + 170ms}) {
      EXPECT_FALSE(table.Serves(0, To(2), at, false));
      EXPECT_FALSE(table.Serves(0, kEvery, at, false));
      EXPECT_FALSE(table.Serves(0, kEvery, at, true));
    }
    EXPECT_EQ(table.NextWindowEnd(t0 + 170ms), t0 + 180ms);
    EXPECT_TRUE(table.Serves(0, To(2), t0 + 180ms, false));
    EXPECT_TRUE(table.Serves(0, To(1), t0 + 180ms, false));
    EXPECT_TRUE(table.Serves(0, kEvery, t0 + 180ms, false));
    EXPECT_EQ(table.NextWindowEnd(t0 + 180ms), t0 + kWindow);
  }
}

// A renumbering of one device is answered from its new number: a request
// that takes that number's messages is kept from whatever a device heard
// at that number owes, and from nothing owed by a number no device answered
// from. The device is heard at its new number alone afterwards.
TEST(OwedReplies, ARenumberingsNewNumberIsHeldOnlyForWhatIsOwedThere) {
  const auto at = t0 + 1s;
  {
    SCOPED_TRACE("a reply owed by the new number");
    Table table;
    table.Owe(0, To(7), 1, {}, t0, t0 + kWindow);
    EXPECT_FALSE(table.Serves(0, To(2, 7), at, false));
    EXPECT_TRUE(table.Serves(1, To(2, 7), at, false));
  }
  {
    SCOPED_TRACE("a window the new number, heard, owes");
    Table table;
    table.Heard(2, t0);
    table.Heard(7, t0);
    Window(table, 0, Numbers({2}), t0);
    EXPECT_FALSE(table.Serves(0, To(2, 7), at, false));
    EXPECT_TRUE(table.Serves(1, To(2, 7), at, false));
  }
  {
    SCOPED_TRACE("a window only numbers never heard owe");
    Table table;
    table.Heard(1, t0);
    table.Heard(2, t0);
    Window(table, 0, Numbers({1, 2}), t0);
    EXPECT_TRUE(table.Serves(0, To(2, 7), at, false));
    // Renumbered, the device counts at its new number alone, which owes
    // nothing opened before: a request to every device the devices now
    // heard answer may have the id.
    table.Heard(7, at);
    EXPECT_FALSE(table.Serves(0, kEvery, at, false));
    table.Renumbered(2, 7, at, at, at);
    EXPECT_TRUE(table.Serves(0, kEvery, at, false));
    EXPECT_TRUE(table.Serves(0, To(7), at, false));
    Window(table, 1, Numbers({1, 7}), at);
    EXPECT_TRUE(table.Serves(1, kEvery, at, false));
  }
}

// A device renumbered to a number another device was heard at before (one
// renumbered away unseen, still answering late from it) leaves what that
// number owes as it was: the other device's late reply is still on its way.
// A number given up at a renumbering of every device owes nothing on a
// window written after it: the device that had it answers from its new
// number.
TEST(OwedReplies, ARenumberingToANumberHeardBeforeLeavesItsDebts) {
  {
    SCOPED_TRACE("another device's number");
    Table table;
    table.Heard(2, t0);
    table.Heard(7, t0);
    Window(table, 0, Numbers({7}), t0);
    const auto sent = t0 + 1s;
    table.Heard(2, sent + 5ms);  // the renumbered device's reply
    table.Renumbered(7, 2, sent, sent + 1ms, sent + 10ms);
    const auto at = sent + 20ms;
    EXPECT_FALSE(table.Serves(0, kEvery, at, false));
    EXPECT_TRUE(table.Came(0, 2, true, at));
    EXPECT_TRUE(table.Serves(0, kEvery, at, false));
  }
  // The window is written before or after the renumbering of every device
  // that gave 2 up: after it, the device that had 2 answers from its new
  // number.
  for (const bool after : {false, true}) {
    SCOPED_TRACE(after ? "a number given up before the window" : "a number given up after the window");
    Table table;
    table.Heard(1, t0);
    table.Heard(2, t0);
    const auto renumbered = t0 + 100ms;
    table.Renumbered(Numbers({5, 6}), renumbered, renumbered + 100ms);
    const auto opened = after ? renumbered + 150ms : renumbered - 50ms;
    table.Owe(0, kEvery, 0, Numbers({5, 6}), opened, opened + kWindow, {}, opened + 1ms);
    table.Heard(2, t0 + 1s);  // 2's late answers from before the renumbering
    const auto sent = t0 + 2s;
    table.Heard(2, sent + 5ms);  // 6's reply from its new number
    table.Renumbered(6, 2, sent, sent + 1ms, sent + 10ms);
    EXPECT_EQ(table.Serves(0, kEvery, sent + 20ms, false), after);
    EXPECT_EQ(table.Serves(0, To(2), sent + 20ms, false), after);
  }
}

// A renumbering of one device whose reply came after its time limit was
// done when the reply comes from the new number: the device is heard there
// alone from then on, as for one answered in time. A reply from the old
// number (the device refused) changes nothing.
TEST(OwedReplies, ARenumberingAnsweredLateFromItsNewNumberWasDone) {
  for (const int32_t from : {6, 4}) {
    SCOPED_TRACE(from == 6 ? "answered from the new number" : "answered from the old number");
    Table table;
    for (const int32_t device : {1, 2, 4}) table.Heard(device, t0);
    // A window on the id that 4 answered (6 not heard yet), then device 4
    // told to become 6 there; the request timed out.
    Window(table, 0, Numbers({1, 2, 4}), t0);
    const auto sent = t0 + 100ms;
    table.Owe(0, To(4, 6), 1, {}, sent, sent + kWindow, {}, sent + 1ms);
    // A request to every device written after it, answered by 1 and 2.
    Window(table, 1, Numbers({1, 2}), sent + 200ms);
    const auto at = sent + 400ms;
    table.Heard(from, at);
    EXPECT_TRUE(table.Came(0, from, true, at));
    if (from == 6) {
      // Then its reply to the window, from 6: nothing is owed at 4.
      table.Heard(6, at + 1ms);
      EXPECT_TRUE(table.Came(1, 6, true, at + 1ms));
    }
    EXPECT_EQ(table.Serves(1, kEvery, at + 2ms, false), from == 6);
    EXPECT_EQ(table.Serves(1, To(1, 4), at + 2ms, false), from == 6);
    EXPECT_TRUE(table.Serves(0, kEvery, at + 2ms, false));
  }
}

// At a renumbering of every device, each window opened before it counts on
// the numbers heard then that still owed it, whichever numbers answered the
// renumbering (a new number may equal an old one); the numbers heard are
// those that answered it. Requests to every device go on over windows
// every old number had answered.
TEST(OwedReplies, ARenumberingOfEveryDeviceFreezesTheWindowsOnTheOldNumbers) {
  Table table;
  table.Heard(5, t0);
  table.Heard(1, t0);
  // Device 1 owes the window on id 0; both answered the one on id 1.
  Window(table, 0, Numbers({5}), t0);
  Window(table, 1, Numbers({1, 5}), t0);
  const auto at = t0 + 1s;
  // 5 became 1 and 1 became 2.
  table.Renumbered(Numbers({1, 2}), at, at);
  EXPECT_FALSE(table.Serves(0, To(1), at, false));
  EXPECT_FALSE(table.Serves(0, kEvery, at, false));
  EXPECT_TRUE(table.Serves(0, To(2), at, false));
  EXPECT_TRUE(table.Serves(1, kEvery, at, false));
  EXPECT_TRUE(table.Serves(1, To(2), at, false));
  // Its late reply from the old number pays it off.
  EXPECT_TRUE(table.Came(0, 1, true, at));
  EXPECT_TRUE(table.Serves(0, To(1), at, false));
  EXPECT_TRUE(table.Serves(0, kEvery, at, false));
}

// A device whose renumbering of its own has not answered yet may answer a
// window from the number it was given; a renumbering of every device that
// gives that number out again keeps the window owed there.
TEST(OwedReplies, ANumberGivenToADeviceAloneStaysOwedAtARenumberingOfEveryDevice) {
  Table table;
  table.Heard(1, t0);
  table.Heard(2, t0);
  // Device 2 was told to become 5 and has not answered.
  table.Owe(3, To(2, 5), 1, {}, t0, t0 + kWindow);
  Window(table, 0, Numbers({1}), t0 + 1ms);
  const auto at = t0 + 1s;
  // 1 became 5, 2 became 1.
  table.Renumbered(Numbers({1, 5}), at, at);
  EXPECT_FALSE(table.Serves(0, To(5), at, false));
  EXPECT_TRUE(table.Came(0, 5, true, at));
  EXPECT_TRUE(table.Serves(0, To(5), at, false));
}

// A device owing a window has left the chain at the window's end only when
// it sent nothing since the window opened: one that was heard meanwhile
// still counts for requests to every device on the other ids it owes. One
// that left still counts on the windows opened before that was known.
TEST(OwedReplies, ADeviceLeavesOnlyBySilenceThroughAWindowItOwes) {
  for (const bool heardMeanwhile : {true, false}) {
    SCOPED_TRACE(heardMeanwhile ? "heard meanwhile" : "silent");
    Table table;
    table.Heard(1, t0);
    table.Heard(2, t0);
    Window(table, 0, Numbers({1}), t0 + 1ms);
    if (heardMeanwhile) table.Heard(2, t0 + 5s);
    Window(table, 1, Numbers({1}), t0 + 9s);
    const auto ended = t0 + 1ms + kWindow + 1ms;
    Window(table, 2, Numbers({1}), ended);
    EXPECT_TRUE(table.Serves(0, kEvery, ended, false));
    EXPECT_FALSE(table.Serves(1, kEvery, ended, false));
    EXPECT_EQ(table.Serves(2, kEvery, ended, false), !heardMeanwhile);
    // Either way a request to device 2 passes over the id it owes.
    EXPECT_FALSE(table.Serves(1, To(2), ended, false));
  }
}

// A judgement made from time changes only what is decided after it: a
// window opened before it keeps what it is owed until it is paid or its
// own window ends (the device may have been silent only because nothing
// was asked of it, or may answer a window opened while its renumbering's
// reply was lost), and a window opened after it no longer waits.
TEST(OwedReplies, AJudgementFromTimeLeavesTheWindowsOpenBeforeItOwed) {
  struct Judged {
    Clock::time_point at;      // when the judgement is made
    Clock::time_point before;  // the end of a window opened just before it, on id 1
  };
  struct Case {
    const char* name;
    // Opens the windows and gives the judgement's time; the window on id 1
    // is owed the reply of the device judged.
    std::function<Judged(Table&)> open;
    DeviceNumbers answering;  // the devices that answer every window after it
    int32_t late;             // the late device's number, when it answers id 1 (else -1)
  };
  // Device 2 owes a window on id 0 and is asked nothing else until the
  // window on id 1, 300 ms before the first ends: it has left then.
  auto silentThroughAWindow = [](Table& table) {
    table.Heard(1, t0);
    table.Heard(2, t0);
    const auto lost = t0 + 1ms;
    Window(table, 0, Numbers({1}), lost);
    Window(table, 1, Numbers({1}), lost + kWindow - 300ms);
    return Judged{lost + kWindow, lost + 2 * kWindow - 300ms};
  };
  // The third device lost its reply to a renumbering of every device, and
  // answers a window opened 300 ms before the renumbering's ends.
  auto renumberingNotAnswered = [](Table& table) {
    const auto at = t0 + 1s;
    RenumberedWithALateDevice(table, t0 + 10ms, at);
    const auto opened = at + kWindow - 300ms;
    table.Owe(1, kEvery, 0, Numbers({5, 6}), opened, opened + kWindow, {}, opened + 1ms);
    return Judged{at + kWindow, opened + kWindow};
  };
  const Case cases[] = {
      {"a device gone: its late reply comes", silentThroughAWindow, Numbers({1}), 2},
      {"a device gone: it stays silent", silentThroughAWindow, Numbers({1}), -1},
      {"a renumbering's window ended", renumberingNotAnswered, Numbers({5, 6}), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    const Judged judged = c.open(table);
    EXPECT_FALSE(table.Serves(1, kEvery, judged.at - 1ms, false));
    EXPECT_FALSE(table.Serves(1, kEvery, judged.at + 100ms, false));
    // A window opened after it counts on the devices still known alone.
    table.Owe(2, kEvery, 0, c.answering, judged.at + 200ms, judged.at + 200ms + kWindow);
    EXPECT_TRUE(table.Serves(2, kEvery, judged.at + 250ms, false));
    if (c.late >= 0) {
      const auto came = judged.at + 300ms;
      table.Heard(c.late, came);
      EXPECT_TRUE(table.Came(1, c.late, true, came));
      EXPECT_TRUE(table.Serves(1, kEvery, came, false));
      continue;
    }
    EXPECT_FALSE(table.Serves(1, kEvery, judged.before - 1ms, false));
    EXPECT_TRUE(table.Serves(1, kEvery, judged.before, false));
  }
}

// A device judged gone after a request to every device went out is still
// owed to it when a renumbering of every device written before that
// request is told later: the device may answer from a new number, not
// known, so the window is owed its reply by count. So for a window that
// ended before the renumbering was told and for one still waiting then.
TEST(OwedReplies, ADeviceJudgedGoneAfterAWindowOpenedIsOwedByCountAtARenumberingOfEveryDevice) {
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "still waiting" : "ended");
    Table table;
    for (const int32_t device : {1, 2, 3}) table.Heard(device, t0);
    // Device 3 owes a window and is silent through it.
    Window(table, 0, Numbers({1, 2}), t0 + 1ms);
    // The renumbering goes out; a request to every device written after it
    // is answered by 1 and 2 from their new numbers.
    const auto sent = t0 + kWindow - 500ms;
    const auto opened = sent + 10ms;
    table.Open(1, opened);
    table.Heard(5, opened + 5ms);
    table.Heard(6, opened + 6ms);
    auto owe = [&] { table.Owe(1, kEvery, 0, Numbers({5, 6}), opened, opened + kWindow, {}, opened + 1ms); };
    if (!waiting) owe();
    // Told after device 3 was judged gone, at the end of the window on id 0.
    const auto at = t0 + kWindow + 100ms;
    table.Renumbered(Numbers({5, 6}), sent, at);
    if (waiting) owe();
    EXPECT_FALSE(table.Serves(1, kEvery, at, false));
    EXPECT_TRUE(table.Came(1, 7, true, at + 10ms));
    EXPECT_TRUE(table.Serves(1, kEvery, at + 10ms, false));
  }
}

// A device answers in order: what it sends while a window is open, as the
// late answer to a request written before it, says nothing of that
// window's answer. It has left when it still owes a window at its end and
// sent nothing answering a request written after it; an answer to a later
// request keeps it, and so does a message dropped as broken that began
// while the window was open (what it answered is not known: perhaps that
// window's request).
TEST(OwedReplies, ADeviceThatOnlyFinishedEarlierAnswersLeavesAtTheWindowsEnd) {
  struct Case {
    const char* name;
    std::function<void(Table&)> meanwhile;  // what device 2 sends besides
    bool stays;
  };
  // A message of device 2 on id 1 dropped as broken, its first line at `began`.
  auto broken = [](Clock::time_point began) {
    return [began](Table& table) {
      EXPECT_FALSE(communication::LosesPart(table, nullptr, false, 0, 2, false, began, began + 50ms));
    };
  };
  const Case cases[] = {
      {"finishes an earlier answer", [](Table&) {}, false},
      {"answers a later request",
       [](Table& table) {
         table.Heard(2, t0 + 4s);
         table.Answering(2, t0 + 4s);
       },
       true},
      {"a broken message begun while it is open", broken(t0 + 4s), true},
      {"a broken message begun before it opened", broken(t0 + 900ms), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    table.Heard(1, t0);
    table.Heard(2, t0);
    Window(table, 0, Numbers({1}), t0, 2s);    // device 2 answers it late
    Window(table, 1, Numbers({1}), t0 + 1s);   // and this one never
    Window(table, 2, Numbers({1}), t0 + 5s);   // nor this one
    const auto ended = t0 + 1s + kWindow;
    Window(table, 3, Numbers({1}), ended);     // opened once it may have left
    // Its late reply to the first, and the infos after it.
    table.Heard(2, t0 + 2s);
    EXPECT_TRUE(table.Came(0, 2, true, t0 + 2s));
    table.Heard(2, t0 + 3s);
    EXPECT_FALSE(table.Came(0, 2, false, t0 + 3s));
    c.meanwhile(table);
    EXPECT_EQ(table.Serves(3, kEvery, ended, false), !c.stays);
    // A window opened before that still counts on it.
    EXPECT_FALSE(table.Serves(2, kEvery, ended, false));
    EXPECT_FALSE(table.Serves(2, To(2), ended, false));
  }
}

// A device renumbered alone answers in order: a window written before the
// renumbering was answered from its old number, one written after it is
// answered from the new number, and one whose write order is not certain
// may be answered from either and is owed on both until its end.
TEST(OwedReplies, ARenumberingOfOneDeviceOwesByWriteOrder) {
  struct Case {
    const char* name;
    Clock::time_point opened, written;
    int fromNew;  // replies from the new number before the id serves everyone; -1: not before the window ends
  };
  const auto sent = t0 + 10ms;
  const auto written = t0 + 20ms;
  const Case cases[] = {
      {"written before", t0, t0 + 1ms, 0},
      {"written after", t0 + 30ms, t0 + 31ms, 1},
      {"order not certain", t0 + 15ms, t0 + 25ms, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    table.Heard(1, t0);
    table.Heard(4, t0);
    table.Owe(0, kEvery, 0, Numbers({1}), c.opened, c.opened + kWindow, {}, c.written);
    const auto at = t0 + 1s;
    table.Renumbered(4, 9, sent, written, at);
    const bool uncertain = c.opened > sent && c.opened < written;
    if (uncertain) {
      // Owed from either number until the device answers it, once.
      EXPECT_FALSE(table.Serves(0, To(4), at, false));
      EXPECT_FALSE(table.Serves(0, To(9), at, false));
    }
    int paid = 0;
    while (paid < 3 && !table.Serves(0, kEvery, at, false) && table.Came(0, 9, true, at)) paid++;
    EXPECT_EQ(paid, c.fromNew);
    if (uncertain) {
      EXPECT_TRUE(table.Serves(0, To(4), at, false));
    }
  }
}

// The device at 4, renumbered to 9 while a request to every device went
// out, may answer it from either number. Another device told to become 4
// would answer from 4 as well: until the first answered the window, from
// either number, neither that renumbering nor a request to 4 may have its
// id.
TEST(OwedReplies, AWindowAnsweredFromEitherNumberKeepsItsIdFromTheOldNumber) {
  for (const int32_t from : {4, 9}) {
    SCOPED_TRACE(from);
    Table table;
    for (const int32_t device : {1, 4, 5}) table.Heard(device, t0);
    // Written while the renumbering went out (t0 + 10 ms to t0 + 20 ms).
    table.Owe(0, kEvery, 0, Numbers({1, 5}), t0 + 15ms, t0 + 15ms + kWindow, {}, t0 + 25ms);
    const auto at = t0 + 1s;
    table.Heard(9, at);
    table.Renumbered(4, 9, t0 + 10ms, t0 + 20ms, at);
    for (const MessageSources& to : {To(5, 4), To(4)}) {
      EXPECT_FALSE(table.Serves(0, to, at, false));
      EXPECT_TRUE(table.Serves(1, to, at, false));
    }
    // Device 5 is then renumbered to 4 and answers from it: the window
    // still waits for the first device's answer from its old number 4.
    table.Heard(4, at + 5ms);
    table.Renumbered(5, 4, at + 2ms, at + 3ms, at + 5ms);
    EXPECT_FALSE(table.Serves(0, To(4), at + 5ms, false));
    EXPECT_TRUE(table.Came(0, from, true, at + 10ms));
    for (const MessageSources& to : {To(5, 4), To(4)}) EXPECT_TRUE(table.Serves(0, to, at + 10ms, false));
  }
}

// A renumbering of every device that some devices answer late is owed
// their replies from numbers never heard, as are windows written while it
// went out; each reply from any number pays one, and until they are paid
// (or the window ends) no request may have the id.
TEST(OwedReplies, RepliesFromNumbersNotKnownAreOwedByCount) {
  Table table;
  for (const int32_t device : {1, 2, 3}) table.Heard(device, t0);
  // Written before the renumbering: owed by 3 at its old number alone.
  Window(table, 0, Numbers({1, 2}), t0);
  // Written after the renumbering went out, before its answer ended: 2
  // answered it, from its new number 6; two replies are still owed.
  table.Owe(1, kEvery, 0, Numbers({6}), t0 + 20ms, t0 + 20ms + kWindow, {}, t0 + 21ms);
  const auto at = t0 + 1s;
  // 5 and 6 answered the renumbering; the third device answers late.
  const uint32_t missing = table.Renumbered(Numbers({5, 6}), t0 + 10ms, at);
  EXPECT_EQ(missing, 1u);
  table.Owe(2, kEvery, 0, Numbers({5, 6}), t0 + 10ms, at + kWindow, {}, t0 + 11ms, missing);

  EXPECT_FALSE(table.Serves(0, To(3), at, false));
  EXPECT_TRUE(table.Serves(0, To(7), at, false));
  for (const size_t id : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(id);
    const int owed = id == 1 ? 2 : 1;
    for (int paid = 0; paid < owed; paid++) {
      EXPECT_FALSE(table.Serves(id, kEvery, at, false));
      EXPECT_FALSE(table.Serves(id, To(7), at, false));
      EXPECT_FALSE(table.Serves(id, To(5), at, false));
      EXPECT_TRUE(table.Came(id, 7 + paid, true, at));
    }
    EXPECT_TRUE(table.Serves(id, kEvery, at, false));
    EXPECT_TRUE(table.Serves(id, To(7), at, false));
    // A window open at the renumbering counts on no number of its own.
    if (id == 1) {
      EXPECT_FALSE(table.Came(id, 9, true, at));
    }
  }
  // Unpaid, the debt holds the id until its window ends, not after.
  Table unpaid;
  unpaid.Heard(1, t0);
  unpaid.Heard(2, t0);
  const uint32_t due = unpaid.Renumbered(Numbers({5}), t0, t0);
  unpaid.Owe(0, kEvery, 0, Numbers({5}), t0, t0 + kWindow, {}, t0, due);
  EXPECT_FALSE(unpaid.Serves(0, kEvery, t0 + kWindow - 1ms, false));
  EXPECT_TRUE(unpaid.Serves(0, kEvery, t0 + kWindow, false));
}

// A window written while a renumbering of every device went out that ends
// only after the table was told of it (its collection outlasted the
// renumbering's) is owed, by count, a reply from each device that has not
// answered the renumbering yet: their numbers are not known, and answered
// by the numbers heard it must not look paid. A device that answers the
// renumbering is heard at its new number, which the window then counts on;
// one that has not answered by the end of the renumbering's window has
// left, but the window keeps its count until its own end.
TEST(OwedReplies, AWindowEndingAfterARenumberingOfEveryDeviceIsOwedTheDevicesNotKnownYet) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the late device answers" : "the late device has left");
    Table table;
    const auto sent = t0 + 10ms;
    const auto at = t0 + 1s;
    ASSERT_GE(RenumberedWithALateDevice(table, sent, at), 1u);
    // Written after the renumbering went out, answered by 5 and 6 and ended
    // by silence.
    table.Owe(1, kEvery, 0, Numbers({5, 6}), t0 + 20ms, at + 100ms + kWindow, {}, t0 + 21ms);
    const auto now = at + 300ms;
    EXPECT_FALSE(table.Serves(1, kEvery, now, false));
    EXPECT_FALSE(table.Serves(1, To(5), now, false));
    if (!answers) {
      // Past the renumbering's window, the window's own end.
      const auto end = at + 100ms + kWindow;
      EXPECT_FALSE(table.Serves(1, kEvery, at + kWindow, false));
      EXPECT_FALSE(table.Serves(1, kEvery, end - 1ms, false));
      EXPECT_TRUE(table.Serves(1, kEvery, end, false));
      continue;
    }
    // In order: the renumbering, from its new number; then the window.
    table.Heard(7, now);
    EXPECT_TRUE(table.Came(0, 7, true, now));
    EXPECT_FALSE(table.Serves(1, kEvery, now, false));
    EXPECT_FALSE(table.Serves(1, To(7), now, false));
    EXPECT_TRUE(table.Came(1, 7, true, now));
    EXPECT_TRUE(table.Serves(1, kEvery, now, false));
    EXPECT_TRUE(table.Serves(1, To(5), now, false));
    // Every number known again: a window ending now owes only what the
    // numbers heard owe.
    table.Owe(3, kEvery, 0, Numbers({5, 6, 7}), now, now + kWindow, {}, now);
    EXPECT_TRUE(table.Serves(3, kEvery, now, false));
  }
}

// A device that has not answered a renumbering of every device yet owes
// the next one too, from a number not known: while it has not answered
// them, each counts it among the devices that have not, and so does a
// window written while the next one went out, when another device's late
// reply comes first.
TEST(OwedReplies, ADeviceNotKnownAtARenumberingIsOwedAtTheNext) {
  Table table;
  for (const int32_t device : {1, 2, 3}) table.Heard(device, t0);
  // Renumbered from 5: 1 and 2 answer as 5 and 6, 3 is late (it becomes 7).
  const auto told1 = t0 + 1s;
  table.Heard(5, t0 + 15ms);
  table.Heard(6, t0 + 16ms);
  const uint32_t due1 = table.Renumbered(Numbers({5, 6}), t0 + 10ms, told1);
  table.Owe(0, kEvery, 0, Numbers({5, 6}), t0 + 10ms, told1 + kWindow, {}, t0 + 11ms, due1);
  // Renumbered from 5 again: the same numbers answer, 3 is still silent.
  const auto sent2 = t0 + 2s;
  const auto told2 = sent2 + 1s;
  // Written while it went out and ended before it was told: 5 answered.
  table.Owe(2, kEvery, 0, Numbers({5}), sent2 + 20ms, sent2 + 20ms + kWindow, {}, sent2 + 21ms);
  const uint32_t due2 = table.Renumbered(Numbers({5, 6}), sent2, told2);
  EXPECT_EQ(due2, 1u);
  table.Owe(1, kEvery, 0, Numbers({5, 6}), sent2, told2 + kWindow, {}, sent2 + 1ms, due2);
  // 3 answers the first from 7; 6 answers the window late.
  const auto at = told2 + 100ms;
  table.Heard(7, at);
  EXPECT_TRUE(table.Came(0, 7, true, at));
  EXPECT_TRUE(table.Came(2, 6, true, at));
  // The window is still owed 3's reply, and requests to every device
  // written now wait for it too.
  EXPECT_FALSE(table.Serves(2, kEvery, at, false));
  EXPECT_FALSE(table.Serves(2, To(7), at, false));
  table.Owe(3, kEvery, 0, Numbers({5, 6}), sent2 + 30ms, at + kWindow, {}, sent2 + 31ms);
  EXPECT_FALSE(table.Serves(3, kEvery, at, false));
  // In order: the second renumbering, then the window.
  EXPECT_TRUE(table.Came(1, 7, true, at));
  EXPECT_TRUE(table.Came(2, 7, true, at));
  EXPECT_TRUE(table.Serves(2, kEvery, at, false));
  EXPECT_TRUE(table.Came(3, 7, true, at));
  EXPECT_TRUE(table.Serves(3, kEvery, at, false));
}

// A window opened after the table was told of a renumbering of every
// device, while a device has not answered it, is owed that device's reply
// by count too: the device answers from a number not known yet, first the
// renumbering, then the window. One that never answers is waited for
// until the window's own end.
TEST(OwedReplies, AWindowOpenedWhileADeviceHasNotAnsweredARenumberingIsOwedItsReply) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the late device answers" : "the late device has left");
    Table table;
    const auto sent = t0 + 10ms;
    const auto at = t0 + 1s;
    RenumberedWithALateDevice(table, sent, at);
    // Written after it, answered by 5 and 6.
    const auto opened = at + 200ms;
    table.Owe(1, kEvery, 0, Numbers({5, 6}), opened, opened + 100ms + kWindow, {}, opened + 1ms);
    const auto now = opened + 300ms;
    EXPECT_FALSE(table.Serves(1, kEvery, now, false));
    if (!answers) {
      const auto end = opened + 100ms + kWindow;
      EXPECT_FALSE(table.Serves(1, kEvery, at + kWindow, false));
      EXPECT_FALSE(table.Serves(1, kEvery, end - 1ms, false));
      EXPECT_TRUE(table.Serves(1, kEvery, end, false));
      continue;
    }
    table.Heard(7, now);
    EXPECT_TRUE(table.Came(0, 7, true, now));
    EXPECT_FALSE(table.Serves(1, kEvery, now, false));
    EXPECT_TRUE(table.Came(1, 7, true, now));
    EXPECT_TRUE(table.Serves(1, kEvery, now, false));
  }
}

// A number given up at a renumbering of every device, heard again and then
// silent for a window's length has left: the next renumbering of every
// device that 5 and 6 answer is answered by every device, and a window
// written while it went out that ends after it counts on no number not
// known.
TEST(OwedReplies, ANumberGivenUpAndSilentIsNotWaitedForAtTheNextRenumbering) {
  Table table;
  table.Heard(1, t0);
  table.Heard(2, t0);
  table.Renumbered(Numbers({5, 6}), t0 + 1s, t0 + 1s);
  table.Heard(1, t0 + 2s);
  Window(table, 0, Numbers({5, 6}), t0 + 3s);
  const auto sent = t0 + 2s + kWindow;
  const auto at = sent + 100ms;
  const uint32_t due = table.Renumbered(Numbers({5, 6}), sent, at);
  table.Owe(1, kEvery, 0, Numbers({5, 6}), sent, at + kWindow, {}, sent, due);
  table.Owe(2, kEvery, 0, Numbers({5, 6}), sent + 10ms, at + 10ms + kWindow, {}, sent + 11ms);
  EXPECT_TRUE(table.Serves(2, kEvery, at + 20ms, false));
}

// A window owed replies by count takes a reply from any number but one that
// answered it already: each device answers a request once, so a second
// reply from that number belongs to another request.
TEST(OwedReplies, ANumberThatAnsweredAWindowDoesNotPayItsCountAgain) {
  Table table;
  table.Heard(1, t0);
  table.Heard(2, t0);
  // Written while the renumbering went out, answered by 5 alone.
  table.Owe(0, kEvery, 0, Numbers({5}), t0 + 20ms, t0 + 20ms + kWindow, {}, t0 + 21ms);
  ASSERT_EQ(table.Renumbered(Numbers({5}), t0 + 10ms, t0 + 1s), 1u);
  const auto now = t0 + 2s;
  EXPECT_FALSE(table.Came(0, 5, true, now));
  EXPECT_FALSE(table.Serves(0, kEvery, now, false));
  EXPECT_TRUE(table.Came(0, 6, true, now));
  EXPECT_TRUE(table.Serves(0, kEvery, now, false));
}

// A number heard again after a renumbering of every device (a device's
// earlier late replies from its old number) that has been silent for a
// whole window's length has left for the windows opened from then on:
// requests to every device on their ids are served. The windows opened
// before still count on it until their own ends.
TEST(OwedReplies, ANumberSilentForAWindowsLengthHasLeft) {
  Table table;
  table.Heard(1, t0);
  table.Heard(2, t0);
  table.Renumbered(Numbers({5, 6}), t0 + 1s, t0 + 1s);
  table.Heard(1, t0 + 2s);
  const auto opened = t0 + 3s;
  for (size_t id = 0; id < 2; id++) Window(table, id, Numbers({5, 6}), opened);
  const auto left = t0 + 2s + kWindow;
  EXPECT_EQ(table.NextWindowEnd(t0 + 5s), opened + kWindow);
  for (size_t id = 0; id < 2; id++) {
    EXPECT_FALSE(table.Serves(id, kEvery, left, false));
    EXPECT_FALSE(table.Serves(id, To(5, 1), left, false));
  }
  // Opened when it has left, at the limit and just before it.
  Window(table, 2, Numbers({5, 6}), left - 1ms);
  Window(table, 3, Numbers({5, 6}), left);
  EXPECT_FALSE(table.Serves(2, kEvery, left, false));
  EXPECT_FALSE(table.Serves(2, To(5, 1), left, false));
  EXPECT_TRUE(table.Serves(3, kEvery, left, false));
  // A request to the old number itself still passes over what it owes; a
  // renumbering to it is held only while the number counts.
  EXPECT_FALSE(table.Serves(3, To(1), left, false));
  EXPECT_TRUE(table.Serves(3, To(5, 1), left, false));
  // Heard again, it counts again.
  table.Heard(1, left + 1ms);
  EXPECT_FALSE(table.Serves(3, kEvery, left + 1ms, false));
  EXPECT_FALSE(table.Serves(3, To(5, 1), left + 1ms, false));
}

// A number given to a device of its own is that device's, whoever had it
// before a renumbering of every device: silent for a window's length, it
// still counts as a device, on windows and at the next renumbering.
TEST(OwedReplies, AnOldNumberGivenToADeviceCountsAsThatDevice) {
  Table table;
  table.Heard(1, t0);
  table.Heard(2, t0);
  table.Renumbered(Numbers({5, 6}), t0 + 1s, t0 + 1s);
  table.Heard(1, t0 + 2s);  // a late answer from the old number
  const auto given = t0 + 3s;
  table.Renumbered(6, 1, given, given, given);
  // Windows device 1 (6 before) owes, opened after it was last heard.
  const auto opened = given + 5s;
  for (size_t id = 0; id < 2; id++) Window(table, id, Numbers({5}), opened);
  const auto silent = given + kWindow + 1s;
  for (size_t id = 0; id < 2; id++) {
    EXPECT_FALSE(table.Serves(id, kEvery, silent, false)) << id;
    EXPECT_FALSE(table.Serves(id, To(5, 1), silent, false)) << id;
  }
  // At the next renumbering of every device it is one of the devices:
  // when it answers late, a window written while the renumbering went out
  // and ending after it is owed its reply.
  const auto at = silent + 100ms;
  const uint32_t due = table.Renumbered(Numbers({7}), silent, at);
  EXPECT_EQ(due, 1u);
  table.Owe(2, kEvery, 0, Numbers({7}), silent, at + kWindow, {}, silent, due);
  table.Owe(3, kEvery, 0, Numbers({7}), silent + 10ms, at + 10ms + kWindow, {}, silent + 11ms);
  EXPECT_FALSE(table.Serves(3, kEvery, at + 20ms, false));
  EXPECT_TRUE(table.Came(2, 8, true, at + 30ms));
  EXPECT_TRUE(table.Came(3, 8, true, at + 40ms));
  EXPECT_TRUE(table.Serves(3, kEvery, at + 50ms, false));
}

// A reply of device 2 on id 1 (to a request asked at 0 ms, its answer may
// pause 300 ms), then maybe an info or another reply: the answer may go on
// for the quiet time after its last message. A renumbering of every device
// going out at 400 ms holds the id for number 2 only until then.
TEST(OwedReplies, ANumbersAnswerIsHeldAtARenumberingOfEveryDeviceOnlyWhileItMayGoOn) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> info;   // when an info came
    std::optional<std::chrono::milliseconds> reply;  // when a reply to a request asked at 350 ms came
    std::chrono::milliseconds heldUntil;             // 0: not held
  };
  const Case cases[] = {
      {"silent past its quiet time when the renumbering goes out", std::nullopt, std::nullopt, 0ms},
      {"an info within the quiet time before the renumbering", 200ms, std::nullopt, 500ms},
      {"an info too long after the reply to be held from the reply", 350ms, std::nullopt, 650ms},
      {"a reply on the id after it went out, to a request asked before it", std::nullopt, 410ms, 710ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    table.KeepTails(true);
    table.Heard(2, t0);
    table.Replied(1, 2, t0, 300ms, t0 + 10ms);
    if (c.info) table.Came(1, 2, false, t0 + *c.info);
    table.Open(0, t0 + 400ms, /*renumbering=*/true);
    if (c.reply) table.Replied(1, 2, t0 + 350ms, 300ms, t0 + *c.reply);
    if (c.heldUntil == 0ms) {
      EXPECT_TRUE(table.Serves(1, To(2), t0 + 401ms, false));
      continue;
    }
    EXPECT_FALSE(table.Serves(1, To(2), t0 + c.heldUntil - 1ms, false));
    EXPECT_TRUE(table.Serves(1, To(2), t0 + c.heldUntil + 1ms, false));
  }
}

// Devices 1, 2 and 3; a renumbering of every device at 1 s is answered by
// 5 and 6, and the third device's number is not known. Number 7 then
// answers a request; a request to every device at 3 s on id 1 is answered
// by 5, 6 and 7: whether it is still owed by count depends on what 7's
// earlier message showed.
TEST(OwedReplies, ADeviceNotKnownIsLearnedWhenItAnswersARequestWrittenAfterTheRenumbering) {
  struct Case {
    const char* name;
    std::chrono::milliseconds asked;  // when the request 7 answered was written
    MessageSources to;                // where it went
    bool served;
  };
  const Case cases[] = {
      {"7 answered a request written after the renumbering: known", 1500ms, To(7), true},
      {"7 answered a request written before it: maybe an old number", 500ms, To(7), false},
      {"7 is 5's new number, given by a renumbering of its own", 1500ms, To(5, 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    const Clock::time_point sent = t0 + 1s;
    ASSERT_EQ(RenumberedWithALateDevice(table, sent, sent + 10ms), 1u);
    table.Heard(7, t0 + 2s);
    table.Took(7, t0 + c.asked, c.to);
    table.Open(1, t0 + 3s);
    table.Owe(1, kEvery, 0, Numbers({5, 6, 7}), t0 + 3s, t0 + 3s + kWindow);
    EXPECT_EQ(table.Serves(1, kEvery, t0 + 3s + 1ms, false), c.served);
  }
}

// Devices 1 and 2. A renumbering of every device goes out at 100 ms; a
// request to every device on id 1 at 200 ms has 2's reply only; 2 is
// renumbered to 3 alone at 300 ms, so 3, not counted, owes the window
// nothing. When the renumbering of every device ends (answered by 1 and 2)
// the window is owed by count what did not come: 1's reply, as only one
// reply came.
TEST(OwedReplies, ANumberThatOwesNothingWithoutReplyingIsNoReplyAtARenumberingOfEveryDevice) {
  Table table;
  table.Heard(1, t0);
  table.Heard(2, t0);
  table.Open(0, t0 + 100ms, /*renumbering=*/true);
  table.Open(1, t0 + 200ms);
  table.Owe(1, kEvery, 0, Numbers({2}), t0 + 200ms, t0 + 200ms + kWindow);
  table.Renumbered(2, 3, t0 + 300ms, t0 + 300ms, t0 + 310ms);
  const uint32_t missing = table.Renumbered(Numbers({1, 2}), t0 + 100ms, t0 + 400ms, 0);
  table.Owe(0, kEvery, 0, Numbers({1, 2}), t0 + 100ms, t0 + 400ms + kWindow, {}, t0 + 100ms, missing);
  EXPECT_FALSE(table.Serves(1, kEvery, t0 + 500ms, false));
  // The missing reply comes, from any number.
  EXPECT_TRUE(table.Came(1, 9, true, t0 + 600ms));
  EXPECT_TRUE(table.Serves(1, kEvery, t0 + 601ms, false));
}

// Device 1 at 1 and device 2 at 3. "renumber 2" to 3 goes out at 100 ms
// and "renumber 3" to 1 at 200 ms; the second's reply comes first. When
// the first's reply comes, number 3 is the other device's: still heard,
// and a request to every device answered by 2 alone owes its reply.
TEST(OwedReplies, ALateRenumberingOfOneDeviceLeavesANumberGivenSinceToAnother) {
  Table table;
  table.Heard(1, t0);
  table.Heard(3, t0);
  table.Renumbered(1, 3, t0 + 200ms, t0 + 200ms, t0 + 300ms);
  table.Renumbered(3, 2, t0 + 100ms, t0 + 100ms, t0 + 400ms);
  table.Open(1, t0 + 500ms);
  table.Owe(1, kEvery, 0, Numbers({2}), t0 + 500ms, t0 + 500ms + kWindow);
  EXPECT_FALSE(table.Serves(1, kEvery, t0 + 600ms, false));
  EXPECT_TRUE(table.Came(1, 3, true, t0 + 700ms));
  EXPECT_TRUE(table.Serves(1, kEvery, t0 + 701ms, false));
}

// Number 3 is heard (in one case 2 instead, whose device answers the
// renumbering as 3). A renumbering of every device goes out at 100 ms on
// id 2, and number 2 then sends a message; the renumbering is answered by
// 3 alone. A request to every device at 400 ms
// on id 0 answered by 3 owes 2's reply when 2 answered a request written
// after the renumbering: a device has that number as its new one, and is
// heard from then on.
TEST(OwedReplies, ANumberThatAnsweredARequestAfterARenumberingOfEveryDeviceStaysHeard) {
  struct Case {
    const char* name;
    bool heardBefore;       // 2 was heard before the renumbering, 3 not
    bool answeredARequest;  // else: a message of no request
    bool owed;
  };
  const Case cases[] = {
      {"2 answered a request written after the renumbering", false, true, true},
      {"2, heard before, answered a request written after the renumbering", true, true, true},
      {"2 sent a message of no request: maybe from an old number", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    table.Heard(c.heardBefore ? 2 : 3, t0);
    table.Open(2, t0 + 100ms, /*renumbering=*/true);
    if (c.heardBefore) table.Heard(3, t0 + 150ms);
    table.Heard(2, t0 + 250ms);
    if (c.answeredARequest) {
      table.Took(2, t0 + 200ms, To(2));
    } else {
      table.Came(1, 2, true, t0 + 250ms);
    }
    const uint32_t missing = table.Renumbered(Numbers({3}), t0 + 100ms, t0 + 300ms, 2);
    table.Owe(2, kEvery, 0, Numbers({3}), t0 + 100ms, t0 + 300ms + kWindow, {}, t0 + 100ms, missing);
    table.Open(0, t0 + 400ms);
    table.Owe(0, kEvery, 0, Numbers({3}), t0 + 400ms, t0 + 400ms + kWindow);
    EXPECT_EQ(table.Serves(0, kEvery, t0 + 500ms, false), !c.owed);
  }
}

// Devices 2 and 3. A request to every device on id 1 at 0 ms is answered by
// both; a renumbering of every device at 50 ms on the same id fails with no
// reply, and is owed two by count. A reply from 5, a number first heard
// then, pays the renumbering, not the request that counted on 2 and 3: at
// the renumbering's window's end 5 has answered it, and is not taken as
// gone, so a later request to every device waits for it.
TEST(OwedReplies, AReplyFromANumberFirstHeardLatePaysTheWindowOwedByCount) {
  Table table;
  table.Heard(2, t0);
  table.Heard(3, t0);
  table.Owe(1, kEvery, 0, Numbers({2, 3}), t0, t0 + kWindow);
  table.Open(1, t0 + 50ms, /*renumbering=*/true);
  table.Owe(1, kEvery, 0, {}, t0 + 50ms, t0 + 50ms + kWindow);
  table.Heard(5, t0 + 100ms);
  EXPECT_TRUE(table.Came(1, 5, true, t0 + 100ms));
  const Clock::time_point later = t0 + 50ms + kWindow + 1ms;
  table.Open(2, later);
  table.Owe(2, kEvery, 0, Numbers({2, 3}), later, later + kWindow);
  EXPECT_FALSE(table.Serves(2, kEvery, later + 1ms, false));
}

// Devices 1, 2 and 3; "renumber 5" to every device goes out on id 0 and
// is answered by 5 alone: 6 and 7 are not known, two devices by count. A
// collection from every device on id 1 opens 200 ms before the
// renumbering's window ends and 5 answers it at once. A device learned is
// counted out of the devices not known once, and its late reply to the
// collection then pays what it owes as a device heard, not the count as
// well: the collection's id stays owed every late reply. Shape a: 7 also
// answers at once (learned then), 6 late, and the collection still waits
// when the renumbering's window ends. Shape b: 6 answers the renumbering
// late before that end, and then the collection late after it, and so
// does 7.
TEST(OwedReplies, ADeviceLearnedWhileTwoAreNotKnownIsCountedOutOnce) {
  struct Case {
    const char* name;
    bool sevenAtOnce;           // 7 answers the collection at once
    bool waitsPastTheEnd;       // the collection still waits at the renumbering's window's end
    bool sixAnswersIt;          // 6 answers the renumbering late, before its window's end
    bool sixRepliesBeforeTheEnd;  // 6's late reply to the collection before that end
  };
  const Case cases[] = {
      {"a: the collection waits past the renumbering's window's end", true, true, false, false},
      {"a, control: the collection ended 50 ms before that end", true, false, false, false},
      {"b: 6's late reply to the collection after that end", false, false, true, false},
      {"b, control: 6's late reply to the collection before that end", false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    for (const int32_t device : {1, 2, 3}) table.Heard(device, t0);
    const auto sent = t0 + 10ms;
    table.Open(0, sent, /*renumbering=*/true);
    table.Heard(5, sent + 1ms);
    table.Took(5, sent, kEvery);
    const auto told = sent + 100ms;
    const uint32_t due = table.Renumbered(Numbers({5}), sent, told, 0);
    ASSERT_EQ(due, 2u);
    table.Owe(0, kEvery, 0, Numbers({5}), sent, told + kWindow, {}, sent + 1ms, due);
    const auto end = told + kWindow;  // the renumbering's window's end
    const auto opened = end - 200ms;
    table.Open(1, opened);
    DeviceNumbers answered = Numbers({5});
    if (c.sevenAtOnce) answered.Add(7);
    for (const int32_t device : answered.Numbers()) {
      table.Heard(device, opened + 1ms);
      table.Took(device, opened, kEvery);
    }
    if (c.sixAnswersIt) {
      table.Heard(6, opened + 50ms);
      EXPECT_TRUE(table.Came(0, 6, true, opened + 50ms));
    }
    const auto ended = c.waitsPastTheEnd ? end + 200ms : end - 50ms;
    if (!c.waitsPastTheEnd) table.Owe(1, kEvery, 0, answered, opened, ended + kWindow, {}, opened + 1ms);
    std::vector<int32_t> late{6};
    if (!c.sevenAtOnce) late.push_back(7);
    if (c.sixRepliesBeforeTheEnd) {
      EXPECT_FALSE(table.Serves(1, kEvery, end - 10ms, false));
      table.Heard(6, end - 10ms);
      EXPECT_TRUE(table.Came(1, 6, true, end - 10ms));
      late.erase(late.begin());
    }
    // Past the renumbering's window's end.
    EXPECT_TRUE(table.Serves(2, To(9), end + 100ms, false));
    if (c.waitsPastTheEnd) table.Owe(1, kEvery, 0, answered, opened, ended + kWindow, {}, opened + 1ms);
    auto now = end + 300ms;
    for (const int32_t device : late) {
      SCOPED_TRACE(device);
      EXPECT_FALSE(table.Serves(1, kEvery, now, false));
      table.Heard(device, now);
      EXPECT_TRUE(table.Came(1, device, true, now));
      now += 1ms;
    }
    EXPECT_TRUE(table.Serves(1, kEvery, now, false));
  }
}

// Devices 1 and 2. "renumber 5" to every device goes out on id 0 and
// "renumber 1" on id 1 50 ms later, while the first waits; device 1
// answers both, from 5 and then from 1, and device 2 answers neither in
// time. Device 1's two numbers count as one device known: the first
// renumbering is still owed a reply when both have ended, and a request
// to every device does not take its id until that reply comes (or its
// window ends). The second's id is held at least as long.
TEST(OwedReplies, TwoRenumberingsOfEveryDeviceAtOnceCountADeviceOnce) {
  Table table;
  table.Heard(1, t0);
  table.Heard(2, t0);
  const auto sent1 = t0 + 10ms;
  const auto sent2 = sent1 + 50ms;
  table.Open(0, sent1, /*renumbering=*/true);
  table.Heard(5, sent1 + 1ms);
  table.Took(5, sent1, kEvery);
  table.Open(1, sent2, /*renumbering=*/true);
  table.Heard(1, sent2 + 1ms);
  table.Took(1, sent2, kEvery);
  const auto told1 = sent1 + 100ms;
  const uint32_t due1 = table.Renumbered(Numbers({5}), sent1, told1, 0);
  table.Owe(0, kEvery, 0, Numbers({5}), sent1, told1 + kWindow, {}, sent1 + 1ms, due1);
  const auto told2 = sent2 + 100ms;
  const uint32_t due2 = table.Renumbered(Numbers({1}), sent2, told2, 1);
  table.Owe(1, kEvery, 0, Numbers({1}), sent2, told2 + kWindow, {}, sent2 + 1ms, due2);
  const auto now = told2 + 2s;
  EXPECT_FALSE(table.Serves(0, kEvery, now, false));
  EXPECT_FALSE(table.Serves(1, kEvery, now, false));
  // Device 2's late replies: to the first from 6, to the second from 2.
  table.Heard(6, now);
  EXPECT_TRUE(table.Came(0, 6, true, now));
  table.Heard(2, now + 1ms);
  EXPECT_FALSE(table.Serves(1, kEvery, now + 1ms, false));
  EXPECT_TRUE(table.Came(1, 2, true, now + 1ms));
  EXPECT_TRUE(table.Serves(0, kEvery, now + 2ms, false));
}

// The facts of a request on a table of 4 ids, asked at `asked`.
communication::AnswerFacts Facts(const MessageSources& to, bool collects, Clock::time_point asked,
                                 std::chrono::milliseconds limit, bool renumbersAll = false) {
  communication::AnswerFacts facts;
  facts.sources = to;
  facts.collects = collects;
  facts.limit = limit;
  facts.asked = asked;
  facts.sent = asked;  // (written as it takes its id)
  facts.renumbersAll = renumbersAll;
  return facts;
}

// Plain request A to device 1 on id 0 (limit 300 ms) ends at its reply at
// 10 ms; device 1 may go on with infos. Plain request B then takes id 0.
// The device answers in order: an info of it before its reply to B, while
// its answer to A may go on, is A's and goes to the owner, and B takes its
// own reply. Past A's limit of silence, an info that comes first fails B,
// as the protocol has it. The same for a plain request to every device,
// and for an info that comes broken.
TEST(OwedReplies, AnInfoOfAnAnswerThatMayGoOnIsNoPartOfAPlainRequestsAnswer) {
  using communication::Offer;
  using communication::Offered;
  struct Case {
    const char* name;
    MessageSources to;  // B's
    std::chrono::milliseconds info;  // when A's info comes
    Offered infoIs;
  };
  const Case cases[] = {
      {"to the device, within A's limit", To(1), 250ms, Offered::kNotIts},
      {"to every device, within A's limit", kEvery, 250ms, Offered::kNotIts},
      {"to the device, past A's limit", To(1), 350ms, Offered::kTaken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    table.KeepTails(true);
    table.Heard(1, t0);
    auto a = Facts(To(1), false, t0, 300ms);
    ASSERT_EQ(Offer(table, &a, false, 0, 1, true, t0 + 10ms).kind, Offered::kTaken);
    ASSERT_TRUE(table.Serves(0, c.to, t0 + 20ms, false));
    auto b = Facts(c.to, false, t0 + 20ms, 1000ms);
    // (An info that comes broken is A's, or B's, the same way.)
    EXPECT_EQ(communication::LosesPart(table, &b, false, 0, 1, true, t0 + c.info - 5ms, t0 + c.info),
              c.infoIs == Offered::kTaken);
    EXPECT_EQ(Offer(table, &b, false, 0, 1, false, t0 + c.info).kind, c.infoIs);
    if (c.infoIs == Offered::kNotIts) {
      EXPECT_EQ(Offer(table, &b, false, 0, 1, true, t0 + c.info + 10ms).kind, Offered::kTaken);
    }
  }
}

// Device 1 heard; plain request A to it on id 0 (limit 100 ms) ends at its
// reply. A renumbering of every device goes out on id 1 at 200 ms, and
// plain request B to 1 at 250 ms takes id 0; A's info comes past A's limit
// of silence and fails B, as the protocol has it. The info answers no
// request written after the renumbering: 1 is not heard from then on, and
// the renumbering, answered from 5 by the only device, leaves its id free.
TEST(OwedReplies, AnInfoThatFailsAPlainRequestIsNoNewsOfItsNumber) {
  using communication::Offer;
  using communication::Offered;
  Table table;
  table.KeepTails(true);
  table.Heard(1, t0);
  auto a = Facts(To(1), false, t0, 100ms);
  Offer(table, &a, false, 0, 1, true, t0 + 10ms);
  auto r = Facts(kEvery, true, t0 + 200ms, 100ms, /*renumbersAll=*/true);
  communication::Opened(table, 1, r);
  auto b = Facts(To(1), false, t0 + 250ms, 100ms);
  ASSERT_TRUE(table.Serves(0, To(1), t0 + 250ms, false));
  table.Heard(1, t0 + 300ms);
  EXPECT_EQ(Offer(table, &b, false, 0, 1, false, t0 + 300ms).kind, Offered::kTaken);
  table.Heard(5, t0 + 310ms);
  EXPECT_EQ(Offer(table, &r, false, 1, 5, true, t0 + 310ms).kind, Offered::kTaken);
  communication::AnswerEnd end;
  end.succeeded = true;
  end.renumbersAll = true;
  end.sentAt = t0 + 200ms;
  end.writtenAt = t0 + 201ms;
  end.now = t0 + 410ms;
  end.until = end.now + kWindow;
  communication::EndAnswer(table, 1, r, end);
  EXPECT_TRUE(table.Serves(1, kEvery, t0 + 420ms, false));
}

// Device 2 heard. A renumbering of every device takes id 0 at 100 ms; a
// request to 2 takes id 1 at 150 ms, after it, but is written first, and 2
// replies to it at 210 ms (its answer may go on with infos for 300 ms);
// the renumbering is written at 200 ms. Number 2 may be another device's
// once the renumbering is done, so id 1 is held for it until the answer's
// quiet time has passed, for a collection from every device too.
TEST(OwedReplies, AReplyToARequestWrittenBeforeARenumberingOfEveryDeviceIsHeldThoughItsIdWasTakenAfter) {
  using communication::Offer;
  Table table;
  table.KeepTails(true);
  table.Heard(2, t0);
  auto r = Facts(kEvery, true, t0 + 100ms, 100ms, /*renumbersAll=*/true);
  communication::Opened(table, 0, r);
  auto a = Facts(To(2), true, t0 + 150ms, 300ms);
  Offer(table, &a, false, 1, 2, true, t0 + 210ms);
  for (const int32_t device : {5, 6}) {
    table.Heard(device, t0 + 250ms);
    Offer(table, &r, false, 0, device, true, t0 + 250ms);
  }
  communication::AnswerEnd end;
  end.succeeded = true;
  end.renumbersAll = true;
  end.sentAt = t0 + 200ms;
  end.writtenAt = t0 + 201ms;
  end.now = t0 + 300ms;
  end.until = end.now + kWindow;
  communication::EndAnswer(table, 0, r, end);
  EXPECT_FALSE(table.Serves(1, kEvery, t0 + 400ms, false));
  EXPECT_FALSE(table.Serves(1, To(2), t0 + 400ms, false));
  EXPECT_TRUE(table.Serves(1, kEvery, t0 + 520ms, false));
}

// Devices 1 and 2. A renumbering of every device goes out on id 0 at
// 100 ms; 2 answers it, 1's reply is on its way. 2 is renumbered to 3 alone
// at 200 ms, and 3's reply comes before the first renumbering ends: 3 then
// looks like a device known at its new number beside 2, though it is 2
// again. That count cannot be exact, so id 0 is held until its window ends
// (or a reply from as many devices as it counted on has come).
TEST(OwedReplies, ADeviceLearnedTwiceAtARenumberingOfEveryDeviceHoldsItsIdToItsEnd) {
  struct Case {
    const char* name;
    bool bothAnswered;     // 1 answered the renumbering of every device in time
    bool lateReply;        // 1's reply came after its end
    bool served;
  };
  const Case cases[] = {
      {"1's reply on its way: held", false, false, false},
      {"1's reply came late: free", false, true, true},
      {"both answered: nothing owed, free", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    table.Heard(1, t0);
    table.Heard(2, t0);
    table.Open(0, t0 + 100ms, /*renumbering=*/true);
    table.Heard(2, t0 + 150ms);
    table.Heard(3, t0 + 250ms);
    if (c.bothAnswered) table.Heard(1, t0 + 150ms);
    table.Took(3, t0 + 200ms, To(2, 3));
    const Clock::time_point end = t0 + 400ms;
    const DeviceNumbers answerers = c.bothAnswered ? Numbers({1, 2}) : Numbers({2});
    const uint32_t missing = table.Renumbered(answerers, t0 + 100ms, end, 0);
    table.Owe(0, kEvery, 0, answerers, t0 + 100ms, end + kWindow, {}, t0 + 100ms, missing);
    table.Renumbered(2, 3, t0 + 200ms, t0 + 200ms, end + 10ms);
    if (c.lateReply) {
      table.Heard(1, end + 20ms);
      table.Came(0, 1, true, end + 20ms);
    }
    EXPECT_EQ(table.Serves(0, kEvery, end + 500ms, false), c.served);
    EXPECT_EQ(table.Serves(0, To(1), end + 500ms, false), c.served);
    // Its window's end frees it.
    EXPECT_TRUE(table.Serves(0, kEvery, end + kWindow + 1ms, false));
  }
}

// Devices 1, 2 and 3. Plain request A to every device takes id 0 at
// 100 ms; collection C to every device takes id 1 at 110 ms and is written
// at once; 2's reply to C is lost, so C's window on id 1 is owed 2's reply.
// A's write begins after C's, at 400 ms, and 2 answers A at 410 ms: it
// answers in order, so it has sent what it was going to for C, and is not
// gone at C's window's end (a window opened then still counts on it). Its
// answer says so by when A's write began, not when A took its id: written
// before C, A's answer says nothing of C, and 2 has left.
TEST(OwedReplies, AnAnswerSaysWhatItsDeviceSentBeforeByWhenItsWriteBegan) {
  using communication::Offer;
  using communication::Offered;
  struct Case {
    const char* name;
    std::chrono::milliseconds written;  // when A's write began
    bool gone;                          // 2 has left at C's window's end
  };
  const Case cases[] = {
      {"A written after C: 2 not silent for C", 400ms, false},
      {"A written before C: 2 silent for C", 105ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    for (const int32_t device : {1, 2, 3}) table.Heard(device, t0);
    auto a = Facts(kEvery, false, t0 + 100ms, 300ms);
    communication::Opened(table, 0, a);
    const auto sentC = t0 + 111ms;
    const auto until = sentC + kWindow;
    table.Owe(1, kEvery, 0, Numbers({1, 3}), sentC, until, {}, sentC + 1ms);
    a.sent = t0 + c.written;
    table.Heard(2, t0 + 410ms);
    ASSERT_EQ(Offer(table, &a, false, 0, 2, true, t0 + 410ms).kind, Offered::kTaken);
    EXPECT_FALSE(table.Serves(1, kEvery, until - 1ms, false));
    // A window opened after C's ended, answered by 1 and 3.
    const auto after = until + 1ms;
    table.Owe(2, kEvery, 0, Numbers({1, 3}), after, after + kWindow, {}, after);
    EXPECT_EQ(table.Serves(2, kEvery, after + 1ms, false), c.gone);
  }
}

// The driver as the ASCII manager drives it, on four ids, with the
// requests' writes and ends told to it as the manager tells them.
struct FourIds {
  static constexpr size_t kFirstId = 0;
  static constexpr size_t kLastId = 3;
  static constexpr bool kInfos = true;
};
struct Driven {
  communication::AnswerDriver<FourIds> driver;
  std::set<size_t> pending;
  struct Request {
    communication::AnswerFacts facts;
    size_t id = 0;
  };
  // Takes an id at `at` and writes at `writes` (none: not yet).
  Request Send(const MessageSources& to, bool collects, bool renumbersAll, Clock::time_point at,
               std::optional<Clock::time_point> writes) {
    Request r;
    const int32_t id = driver.Take(
        r.facts, to, collects, renumbersAll, 300ms, at, [&](size_t i) { return pending.count(i) > 0; },
        [](size_t) { return false; });
    EXPECT_GE(id, 0);
    r.id = static_cast<size_t>(id);
    pending.insert(r.id);
    if (writes) driver.Writing(r.id, r.facts, *writes);
    return r;
  }
  communication::Offered Message(Request& r, int32_t device, bool reply, Clock::time_point at) {
    return driver.Message(&r.facts, false, r.id, device, reply, at).kind;
  }
  // It ended at `at` (a collection by silence, anything else at its reply;
  // `stopped`: at its time limit with nothing). A "renumber" whose every
  // reply accepted it passes `answeredFrom` (to every device: any number).
  void End(const Request& r, Clock::time_point at, bool stopped = false,
           std::optional<int32_t> answeredFrom = std::nullopt) {
    communication::AnswerEnded e;
    e.how = stopped            ? communication::AnswerEnding::kStopped
            : r.facts.collects ? communication::AnswerEnding::kSilence
                               : communication::AnswerEnding::kWhole;
    e.replyFirst = !stopped;
    if (answeredFrom) {
      e.renumbered = true;
      e.to = r.facts.sources.device;
      e.answeredFrom = answeredFrom;
      if (r.facts.sources.alt >= 0) e.newNumber = r.facts.sources.alt;
    }
    e.sentAt = *r.facts.sent;
    e.writtenAt = *r.facts.sent + 1ms;
    e.now = at;
    e.limit = 300ms;
    e.window = kWindow;
    driver.End(r.id, r.facts, e);
    pending.erase(r.id);
  }
};

// Devices 1 and 2 heard. A renumbering of every device goes out and waits;
// with "at once", a renumbering of device 1 to 3 goes out while it waits:
// which device has which number is no longer sure. A collection from
// every device then goes out, both devices answer it and it ends: its id
// is held until its window ends though every device it counted answered
// (a refusal or a wait). Without the second renumbering it is free at once.
TEST(OwedReplies, ARenumberingOutWhileAnotherWaitsHoldsEveryWindowToItsEnd) {
  for (const bool atOnce : {false, true}) {
    SCOPED_TRACE(atOnce ? "at once" : "one renumbering");
    Driven d;
    d.driver.NoId(1, t0);
    d.driver.NoId(2, t0);
    d.Send(kEvery, true, true, t0 + 10ms, t0 + 11ms);
    if (atOnce) d.Send(To(1, 3), false, false, t0 + 20ms, t0 + 21ms);
    auto e = d.Send(kEvery, true, false, t0 + 30ms, t0 + 31ms);
    EXPECT_EQ(d.Message(e, 1, true, t0 + 40ms), communication::Offered::kTaken);
    EXPECT_EQ(d.Message(e, 2, true, t0 + 41ms), communication::Offered::kTaken);
    const auto ended = t0 + 400ms;
    d.End(e, ended);
    EXPECT_EQ(d.driver.Serves(e.id, kEvery, ended + 100ms), !atOnce);
    EXPECT_EQ(d.driver.Serves(e.id, To(2), ended + 100ms), !atOnce);
    EXPECT_TRUE(d.driver.Serves(e.id, kEvery, ended + kWindow + 1ms));
  }
}

// Device 2 heard. Plain request A to it ends at its reply; its infos may
// follow. Collection C from every device takes A's id; with "renumbered",
// a renumbering of every device is written before C's write, so number 2
// may be another device's when C goes out. The device at 2 answers C, then
// an info comes from 2: it may be the rest of A's answer from the device
// that had the number, so C fails rather than take it. Without the
// renumbering the device at 2 answers in order: the info is C's.
TEST(OwedReplies, AnInfoFromANumberAnotherDeviceMayStillFinishAnAnswerOnFailsTheCollection) {
  for (const bool renumbered : {false, true}) {
    SCOPED_TRACE(renumbered ? "renumbered" : "not renumbered");
    Driven d;
    d.driver.NoId(2, t0);
    auto a = d.Send(To(2), false, false, t0 + 10ms, t0 + 11ms);
    ASSERT_EQ(d.Message(a, 2, true, t0 + 20ms), communication::Offered::kTaken);
    d.End(a, t0 + 25ms);
    d.driver.ResetIds();
    auto c = d.Send(kEvery, true, false, t0 + 30ms, std::nullopt);
    ASSERT_EQ(c.id, a.id);
    if (renumbered) d.Send(kEvery, true, true, t0 + 40ms, t0 + 41ms);
    d.driver.Writing(c.id, c.facts, t0 + 50ms);
    EXPECT_EQ(d.Message(c, 2, true, t0 + 60ms), communication::Offered::kTaken);
    EXPECT_EQ(d.Message(c, 2, false, t0 + 70ms),
              renumbered ? communication::Offered::kUnsure : communication::Offered::kTaken);
  }
}

// Device 2 heard. A renumbering of every device takes its id; plain
// request A to 2 takes its id after it but is written before it, and 2
// replies to A (its infos may follow for A's limit, 300 ms) before or after
// the renumbering's write. Once the renumbering is written, number 2 may be
// another device's: A's id is held for the rest of A's answer until its
// quiet time has passed. Without a renumbering the device at 2 answers in
// order and the id is free at once.
TEST(OwedReplies, AnAnswerWrittenBeforeARenumberingsWriteHoldsItsIdFromThatWrite) {
  enum class Case { kNoRenumbering, kReplyBeforeItsWrite, kReplyAfterItsWrite };
  for (const Case c : {Case::kNoRenumbering, Case::kReplyBeforeItsWrite, Case::kReplyAfterItsWrite}) {
    SCOPED_TRACE(static_cast<int>(c));
    Driven d;
    d.driver.NoId(2, t0);
    std::optional<Driven::Request> r;
    if (c != Case::kNoRenumbering) r = d.Send(kEvery, true, true, t0 + 10ms, std::nullopt);
    auto a = d.Send(To(2), false, false, t0 + 20ms, t0 + 21ms);
    if (c == Case::kReplyAfterItsWrite) d.driver.Writing(r->id, r->facts, t0 + 30ms);
    ASSERT_EQ(d.Message(a, 2, true, t0 + 40ms), communication::Offered::kTaken);
    if (c == Case::kReplyBeforeItsWrite) d.driver.Writing(r->id, r->facts, t0 + 50ms);
    d.End(a, t0 + 60ms);
    EXPECT_EQ(d.driver.Serves(a.id, kEvery, t0 + 100ms), c == Case::kNoRenumbering);
    EXPECT_EQ(d.driver.Serves(a.id, To(2), t0 + 100ms), c == Case::kNoRenumbering);
    EXPECT_TRUE(d.driver.Serves(a.id, kEvery, t0 + 400ms));
  }
}

// Each limit the README states where a late message can answer a later
// request, as the managers drive it: the message named comes on the id of
// an ended request and a later request on that id takes it (a wrong
// answer). Requests to device 9, absent, hold the other ids when a row
// needs every other id pending.
TEST(OwedReplies, EachStatedLimitGivesWhatTheReadmeSays) {
  using communication::Offered;
  struct Late {
    Driven::Request later;  // the request that takes it
    int32_t from;           // the number it comes from
    bool reply;
    Clock::time_point at;
  };
  struct Case {
    const char* name;
    std::function<Late(Driven&)> run;
  };
  // Requests to the absent device 9 hold every id but one from `at`; a
  // collection from every device 100 ms later takes the ended request's
  // id, and the late reply from `from` comes to it 100 ms after that.
  auto collectionTakes = [](Driven& d, const Driven::Request& ended, Clock::time_point at, int32_t from) {
    for (int i = 0; i < 3; i++) d.Send(To(9), false, false, at, at + 1ms);
    auto w = d.Send(kEvery, true, false, at + 100ms, at + 101ms);
    EXPECT_EQ(w.id, ended.id);
    return Late{w, from, true, at + 200ms};
  };
  const Case cases[] = {
      {"a device first heard late: its reply to a collection from every device",
       [&](Driven& d) {
         d.driver.NoId(1, t0);
         auto x = d.Send(kEvery, true, false, t0 + 10ms, t0 + 11ms);
         EXPECT_EQ(d.Message(x, 1, true, t0 + 20ms), Offered::kTaken);
         d.End(x, t0 + 400ms);  // 2, never heard, not waited for
         return collectionTakes(d, x, t0 + 500ms, 2);
       }},
      {"a device taken as gone: its reply to a collection sent after it was",
       [&](Driven& d) {
         d.driver.NoId(1, t0);
         d.driver.NoId(2, t0);
         auto x = d.Send(kEvery, true, false, t0 + 10ms, t0 + 11ms);
         d.Message(x, 1, true, t0 + 20ms);
         d.End(x, t0 + 400ms);  // 2 silent through its window
         const auto after = t0 + 400ms + kWindow + 100ms;
         auto y = d.Send(kEvery, true, false, after, after + 1ms);
         d.Message(y, 1, true, after + 10ms);
         d.End(y, after + 400ms);
         return collectionTakes(d, y, after + 500ms, 2);
       }},
      {"a renumbering of every device a device taken as gone answers: the lost reply's device",
       [&](Driven& d) {
         for (const int32_t device : {1, 2, 3}) d.driver.NoId(device, t0);
         auto x = d.Send(kEvery, true, false, t0 + 10ms, t0 + 11ms);
         d.Message(x, 1, true, t0 + 20ms);
         d.Message(x, 2, true, t0 + 21ms);
         d.End(x, t0 + 400ms);  // 3 silent through its window
         const auto after = t0 + 400ms + kWindow + 100ms;
         // 1 answers from 5, 3 from 7; 2's reply (from 6) is lost.
         auto r = d.Send(kEvery, true, true, after, after + 1ms);
         EXPECT_EQ(d.Message(r, 5, true, after + 10ms), Offered::kTaken);
         EXPECT_EQ(d.Message(r, 7, true, after + 11ms), Offered::kTaken);
         d.End(r, after + 400ms, false, 0);
         return collectionTakes(d, r, after + 500ms, 6);
       }},
      {"a reply later than its window: a request to its device",
       [&](Driven& d) {
         d.driver.NoId(2, t0);
         auto p = d.Send(To(2), false, false, t0 + 10ms, t0 + 11ms);
         d.End(p, t0 + 310ms, true);  // its time limit, nothing came
         d.driver.ResetIds();
         const auto after = t0 + 310ms + kWindow + 100ms;
         auto q = d.Send(To(2), false, false, after, after + 1ms);
         EXPECT_EQ(q.id, p.id);
         return Late{q, 2, true, after + 10ms};
       }},
      {"two devices at one number: the second one's reply to a collection from every device",
       [&](Driven& d) {
         d.driver.NoId(1, t0);
         d.driver.NoId(2, t0);
         // Device 1 renumbered to 2, which device 2 has.
         auto r = d.Send(To(1, 2), false, false, t0 + 10ms, t0 + 11ms);
         EXPECT_EQ(d.Message(r, 2, true, t0 + 20ms), Offered::kTaken);
         d.End(r, t0 + 20ms, false, 2);
         auto x = d.Send(kEvery, true, false, t0 + 100ms, t0 + 101ms);
         EXPECT_EQ(d.Message(x, 2, true, t0 + 110ms), Offered::kTaken);  // one of the two
         d.End(x, t0 + 500ms);
         return collectionTakes(d, x, t0 + 600ms, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driven d;
    Late late = c.run(d);
    EXPECT_EQ(d.Message(late.later, late.from, late.reply, late.at), Offered::kTaken);
  }
}

// A collection on id 0 (from every device, or from device 1). Device 1's
// info whose first line came before its reply to the collection is the rest
// of an earlier answer, though it is dropped as broken only after that
// reply came; one begun after the reply is the collection's, and fails it.
TEST(OwedReplies, ABrokenInfoBegunBeforeItsDevicesReplyIsNoPartOfACollection) {
  using communication::Offer;
  using communication::Offered;
  for (const MessageSources& to : {kEvery, To(1)}) {
    for (const bool afterTheReply : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "to " << to.device << (afterTheReply ? ", after" : ", before"));
      Table table;
      table.KeepTails(true);
      table.Heard(1, t0);
      auto c = Facts(to, true, t0 + 10ms, 300ms);
      communication::Opened(table, 0, c);
      const auto began = afterTheReply ? t0 + 30ms : t0 + 15ms;
      ASSERT_EQ(Offer(table, &c, false, 0, 1, true, t0 + 20ms).kind, Offered::kTaken);
      c.Took(true);
      EXPECT_EQ(communication::LosesPart(table, &c, false, 0, 1, true, began, t0 + 40ms), afterTheReply);
    }
  }
}

}  // namespace owedrepliestest
