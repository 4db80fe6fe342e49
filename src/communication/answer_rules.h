// Which messages a pending ASCII request takes, and what its id is owed
// when it ends: the request manager's decisions apart from its waiting and
// reading, on plain values, so that they can be driven with a clock of
// one's own and no threads. The request manager calls them under its lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "communication/ascii.h"
#include "communication/owed_replies.h"

namespace communication {

// Message ids of an ASCII connection: 0 to 99.
inline constexpr size_t kAsciiIds = 100;
using AsciiOwed = OwedReplies<kAsciiIds>;

// What decides the answer of one pending request.
struct AnswerFacts {
  using Clock = std::chrono::steady_clock;

  MessageSources sources;  // the devices whose messages answer it
  bool collects = false;   // CollectMultiple
  bool canTerminate = false;  // ends at the reply to its bare header
  std::chrono::nanoseconds limit{};  // its time limit
  Clock::time_point asked;  // when it took its id, before its write
  // When its write began (none yet: when it took its id is all that is
  // known). Another caller's write may reach the connection between the
  // two, so what a device's answer to it says of what the device has sent
  // before goes by this.
  std::optional<Clock::time_point> sent;
  bool renumbersAll = false;  // "renumber" to every device
  // A request to every device: the devices that replied, and those that
  // sent any part of their answer.
  DeviceNumbers answered;
  DeviceNumbers spoke;
  size_t replies = 0;  // replies that came for it
  size_t taken = 0;    // messages in its answer
  // When each device's first reply to it came, by device.
  std::vector<std::pair<int32_t, Clock::time_point>> repliedAt;

  // Whether an info of the device is no part of this answer: a
  // renumbering of every device is answered with replies alone, and in a
  // collection a device sends its reply before the infos of its answer, so
  // one that has not replied yet is still finishing an earlier answer on
  // the id (a request that ended at its reply). Either way it is the rest
  // of an earlier answer, from the number it had then.
  bool NotItsInfo(int32_t device) const {
    return renumbersAll || (collects && (sources.Every() ? !answered.Has(device) : taken == 0));
  }
  // The same for an info whose first line came at `began` (its end came
  // later, or never): one begun before its device's reply is the rest of
  // an earlier answer, though the reply has come since.
  bool NotItsInfoBegunAt(int32_t device, Clock::time_point began) const {
    if (renumbersAll) return true;
    if (!collects) return false;
    const Clock::time_point* replied = ReplyAt(device);
    return !replied || *replied > began;
  }
  // When the device's first reply to it came; nullptr: none has.
  const Clock::time_point* ReplyAt(int32_t device) const {
    const auto it = std::lower_bound(repliedAt.begin(), repliedAt.end(), device,
                                     [](const auto& entry, int32_t d) { return entry.first < d; });
    return it != repliedAt.end() && it->first == device ? &it->second : nullptr;
  }
  // A reply of the device to it came at `at`.
  void NoteReply(int32_t device, Clock::time_point at) {
    const auto it = std::lower_bound(repliedAt.begin(), repliedAt.end(), device,
                                     [](const auto& entry, int32_t d) { return entry.first < d; });
    if ((it != repliedAt.end() && it->first == device) || repliedAt.size() >= DeviceNumbers::kMost) return;
    repliedAt.insert(it, {device, at});
  }
  // Whether an info of the device would open its answer (and fail it, as
  // the protocol has it): in a request that does not collect, before the
  // device's reply.
  bool AnInfoOpensIt(int32_t device) const {
    return !collects && !renumbersAll && (sources.Every() ? !answered.Has(device) : taken == 0);
  }
  // When its write began, as far as is known.
  Clock::time_point Sent() const { return sent.value_or(asked); }
  // The message (a reply or not) joined its answer.
  void Took(bool reply) {
    replies += reply;
    taken++;
  }
  // Its answer was dropped (a part lost, a bound passed).
  void Dropped() { taken = 0; }
};

enum class Offered {
  kTaken,       // part of its answer: the caller adds it (Took) unless a bound stops it
  kLastReply,   // the reply to its bare header: its answer is whole
  kAfterItsEnd, // part of its answer, come after the request ended: for the owner
  kNotIts,      // no part of the pending request's answer, or none pends: for the owner
  // An info that may be its answer's or the rest of an earlier answer of
  // another device that had the number before a renumbering of every
  // device: the request fails (its answer cannot be told), and the info
  // goes to the owner.
  kUnsure,
};

struct OfferResult {
  Offered kind = Offered::kNotIts;
  bool freed = false;  // kNotIts: the message paid what its id was owed
};

// A message from `device` (a reply or an info) came on id; `pending` is the
// request pending on the id (null: none), `ended` whether it has ended
// though its caller may not have woken yet. The owed table learns of the
// message either way.
//
// A device answers in order, so an info of it that comes before its reply
// to the pending request is the rest of an earlier answer. A request that
// does not collect fails on such an info, as the protocol has it, unless
// the device is known to be finishing an earlier answer on the id (its
// last reply there, or a hold, not yet silent for that answer's limit):
// then the info goes to the owner, and the request takes its own reply.
template <size_t kIds>
OfferResult Offer(OwedReplies<kIds>& owed, AnswerFacts* pending, bool ended, size_t id, int32_t device, bool reply,
                         AnswerFacts::Clock::time_point now) {
  // (Nothing that comes before its write began is part of its answer.)
  if (pending && (!pending->sent || !pending->sources.Accepts(device) || (!reply && pending->NotItsInfo(device)))) {
    pending = nullptr;
  }
  const bool earlier = pending && !reply && pending->AnInfoOpensIt(device);
  if (earlier && (ended || owed.FinishesEarlier(id, device, pending->Sent(), now))) pending = nullptr;
  // A late message: a reply counts towards what its id is owed, and may
  // free the id for requests waiting for one; any message of a device
  // that is finishing a late answer keeps the id held for it.
  if (!pending) return {Offered::kNotIts, owed.Came(id, device, reply, now)};
  if (!reply && !earlier && !ended && owed.MayBeAnotherDevices(id, device, pending->Sent(), now)) {
    owed.Came(id, device, reply, now);
    return {Offered::kUnsure};
  }
  if (earlier) {
    // It fails on the info, which is the rest of an earlier answer on the
    // id: no answer of the device to this request, nor news of its number.
    owed.Came(id, device, reply, now);
  } else {
    // (The device has sent whatever it was going to for what was written
    // before this request's write began, not before it took its id.)
    owed.Took(device, pending->Sent(), pending->sources);
  }
  if (pending->sources.Every()) {
    pending->spoke.Add(device);
    if (reply) pending->answered.Add(device);
  }
  if (reply) pending->NoteReply(device, now);
  if (ended) {
    // Over: the reply counts towards what it will owe.
    if (reply) pending->replies++;
    if (!reply) owed.Went(id, device, now);
    return {Offered::kAfterItsEnd};
  }
  if (pending->canTerminate && reply && pending->taken > 0) {
    // The device has said everything.
    pending->replies++;
    owed.Finished(id, device);
    return {Offered::kLastReply};
  }
  // Its answer there may go on with infos (not a renumbering's, which
  // comes from new numbers).
  if (reply && !pending->renumbersAll) owed.Replied(id, device, pending->Sent(), pending->limit, now);
  if (!reply) owed.Went(id, device, now);
  return {Offered::kTaken};
}

// The id a request to `to` takes: the first in turn from `next` that is
// not pending, that the owed table gives it and that holds no unfinished
// message; for a request to every device, one with nothing owed on it at
// all while there is one. -1: none.
template <size_t kIds, class Pending, class Unfinished>
int32_t FreeId(OwedReplies<kIds>& owed, const MessageSources& to, AnswerFacts::Clock::time_point now, size_t next,
               Pending pending, Unfinished unfinished) {
  for (const bool untouched : {true, false}) {
    for (size_t tries = 0; tries < kIds; tries++) {
      const size_t id = (next + tries) % kIds;
      if (!pending(id) && owed.Serves(id, to, now, untouched) && !unfinished(id)) return static_cast<int32_t>(id);
    }
    if (!to.Every()) break;
  }
  return -1;
}

// A message of `device` on the id of the request `pending` (null: none)
// was dropped as broken (an info or not), its first line read at `began`:
// whether it was part of that request's answer, which then fails. A
// message begun before the request began its write, an info before the
// device's reply to a collection, or one before its reply to a request
// that does not collect while its earlier answer on the id may go on, is
// the rest of an earlier answer. Either
// way the device was heard, and may have answered any request written
// before its first line (see OwedReplies::Unread).
template <size_t kIds>
bool LosesPart(OwedReplies<kIds>& owed, AnswerFacts* pending, bool ended, size_t id, int32_t device, bool info,
               AnswerFacts::Clock::time_point began, AnswerFacts::Clock::time_point now) {
  owed.Heard(device, now);
  owed.Unread(device, began);
  if (!pending || !pending->sent || began < *pending->sent || (info && pending->NotItsInfoBegunAt(device, began))) {
    return false;
  }
  // (As an info that comes whole: before the device's reply to a request
  // that does not collect, while its earlier answer on the id may go on,
  // it is the rest of that answer.)
  if (info && pending->AnInfoOpensIt(device) && owed.FinishesEarlier(id, device, *pending->sent, now)) return false;
  if (pending->sources.Every()) pending->spoke.Add(device);
  return !ended && pending->sources.Accepts(device);
}

// A request that took id and began its write: a request to every device is
// in the owed table from now on (see OwedReplies::Open).
template <size_t kIds>
void Opened(OwedReplies<kIds>& owed, size_t id, const AnswerFacts& facts) {
  if (facts.sources.Every()) owed.Open(id, facts.asked, facts.renumbersAll);
}

// The request ended before its whole answer came: its id is owed the rest
// until `until` or until it came. A request to one device awaits one reply
// to its command and one to the bare header of a collection, less those
// that came; a request to every device a reply from each device that did
// not answer, heard or not. opened: when its write began; written: when it
// ended; anyDue: the replies a request to every device is owed from
// numbers not known yet.
template <size_t kIds>
void OweRest(OwedReplies<kIds>& owed, size_t id, const AnswerFacts& facts, AnswerFacts::Clock::time_point opened,
                    AnswerFacts::Clock::time_point written, AnswerFacts::Clock::time_point until,
                    uint32_t anyDue = 0) {
  // For a collection, how long a device that pays off late is given for
  // the rest of its answer.
  const std::chrono::nanoseconds quiet = facts.collects ? facts.limit : std::chrono::nanoseconds::zero();
  if (facts.sources.Every()) {
    owed.Owe(id, facts.sources, 0, facts.answered, opened, until, quiet, written, anyDue);
    return;
  }
  const size_t due = facts.canTerminate ? 2 : 1;
  if (facts.replies >= due) return;
  owed.Owe(id, facts.sources, due - facts.replies, {}, opened, until, facts.limit, written);
}

// How a request that was sent ended.
struct AnswerEnd {
  using Clock = AnswerFacts::Clock;
  // It succeeded: it ended without a failure, its first message a reply.
  bool succeeded = false;
  // It succeeded and its answer is known to be whole (not so for a
  // collection from every device, which ends by silence).
  bool whole = false;
  bool cutShort = false;  // a collection that ended before its devices fell silent
  // With `succeeded`: it renumbered every device, or the one device it went
  // to (`from`) to `to`.
  bool renumbersAll = false;
  int32_t from = 0;
  std::optional<int32_t> to;
  Clock::time_point sentAt;     // its write began
  Clock::time_point writtenAt;  // its write ended
  Clock::time_point now;
  Clock::time_point until;  // what it leaves owed is owed until then
};

// The request on id ended: a renumbering it made moves what is owed, and
// what may still come of its answer is owed. Returns whether replies of a
// renumbering's answer may still come (it failed, or replies are missing).
template <size_t kIds>
bool EndAnswer(OwedReplies<kIds>& owed, size_t id, const AnswerFacts& facts, const AnswerEnd& end) {
  // Replies the devices that did not answer a renumbering of every device
  // owe it from their new numbers, not known.
  uint32_t anyDue = 0;
  if (end.succeeded && end.renumbersAll) {
    // Every device answers from its new number from now on.
    anyDue = owed.Renumbered(facts.answered, end.sentAt, end.now, id);
  } else if (end.succeeded && end.to) {
    owed.Renumbered(end.from, *end.to, end.sentAt, end.writtenAt, end.now);
  }
  // A request to every device is answered by each device, so whatever
  // ended it, the devices that did not answer may still do; one that
  // answers late may then still send the rest of a collection's answer.
  if (!end.whole || facts.sources.Every()) OweRest(owed, id, facts, end.sentAt, end.writtenAt, end.until, anyDue);
  // A collection from every device ended before its devices fell silent
  // (a part of its answer lost, its bounds, its overall deadline): those
  // that were sending may go on.
  if (facts.sources.Every() && facts.collects && end.cutShort) {
    owed.HoldAnswering(id, facts.spoke, end.now, facts.limit, end.sentAt);
  }
  return !end.succeeded || anyDue > 0 || (!facts.sources.Every() && !end.whole) ||
         (end.renumbersAll && owed.RenumberingCountUnsure());
}

}  // namespace communication
