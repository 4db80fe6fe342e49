// The one place where a request manager's events meet the rules of owed
// ids: which id a request takes, which request a message goes to, and what
// an id is owed when its request ends (answer_rules.h and owed_replies.h
// decide). The ASCII and the binary request manager both drive the rules
// through it, and so does the check of every order (answer_orders_test),
// which thereby checks what runs.
//
// A protocol's traits give its ids and whether its answers go on after a
// reply:
//   - ASCII: ids 0 to 99; a reply may be followed by infos, so an answer
//     may go on for its request's time limit after each message, and a
//     collection from one device ends at the reply to its bare header;
//   - binary with message ids: ids 1 to 255 (0 is for commands sent without
//     waiting); each device answers a command with one reply and nothing
//     after it.
//
// Plain values: the manager calls it under its own lock, with the time it
// reads, and does its own waiting and waking.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "communication/answer_rules.h"
#include "communication/owed_replies.h"

namespace communication {

struct AsciiAnswers {
  static constexpr size_t kFirstId = 0;
  static constexpr size_t kLastId = kAsciiIds - 1;
  static constexpr bool kInfos = true;
};

struct BinaryAnswers {
  static constexpr size_t kFirstId = 1;
  static constexpr size_t kLastId = 255;
  static constexpr bool kInfos = false;
};

template <class Protocol>
class AnswerDriver {
 public:
  using Clock = AnswerFacts::Clock;
  static constexpr size_t kFirstId = Protocol::kFirstId;
  static constexpr size_t kLastId = Protocol::kLastId;
  static constexpr bool kInfos = Protocol::kInfos;
  // The owed table is indexed by the id itself.
  using Owed = OwedReplies<kLastId + 1>;

  AnswerDriver() { owed_.KeepTails(kInfos); }

  // What decides the answer of a request to `to` with time limit `limit`,
  // before it takes an id. collects: CollectMultiple; renumbersAll: a
  // "renumber" to every device.
  static void Describe(AnswerFacts& facts, const MessageSources& to, bool collects, bool renumbersAll,
                       std::chrono::nanoseconds limit) {
    facts.sources = to;
    facts.collects = collects;
    // A collection from one device asks with its bare header after the
    // command, and its answer ends at the reply to it.
    facts.canTerminate = kInfos && collects && !to.Every();
    // How long the answer may go on after each message: with no infos,
    // nothing follows a reply.
    facts.limit = kInfos ? limit : std::chrono::nanoseconds::zero();
    facts.renumbersAll = renumbersAll && to.Every();
  }

  // The id a request to `to` can take now, in turn from the last one given
  // (see FreeId); -1: none. pending(id): a request is pending on it;
  // unfinished(id): an unfinished message holds it.
  template <class Pending, class Unfinished>
  int32_t FreeId(const MessageSources& to, Clock::time_point now, Pending pending, Unfinished unfinished) {
    return communication::FreeId(
        owed_, to, now, next_, [&](size_t id) { return id < kFirstId || pending(id); }, unfinished);
  }
  // The request described by facts takes id at `now`, before its write.
  void Give(size_t id, AnswerFacts& facts, Clock::time_point now) {
    facts.asked = now;
    Opened(owed_, id, facts);
    next_ = id >= kLastId ? kFirstId : id + 1;
  }
  // The next request takes the first id (or the first after it that can
  // be given: owed ids stay owed).
  void ResetIds() { next_ = kFirstId; }

  // A message from `device` came on no id (an alert, or an id out of
  // range): the device was heard, and has sent what it owed before.
  void NoId(int32_t device, Clock::time_point now) {
    owed_.Heard(device, now);
    owed_.Answering(device, now);
  }
  // A message from `device` (a reply or, on ASCII, an info) came on id; see
  // Offer. With kTaken the caller adds it to the answer (AnswerFacts::Took)
  // unless a bound stops it.
  OfferResult Message(AnswerFacts* pending, bool ended, size_t id, int32_t device, bool reply,
                      Clock::time_point now) {
    owed_.Heard(device, now);
    return Offer(owed_, pending, ended, id, device, reply, now);
  }
  // A message on id was dropped as broken; see LosesPart.
  bool Broken(AnswerFacts* pending, bool ended, int32_t device, bool info, Clock::time_point began,
              Clock::time_point now) {
    return LosesPart(owed_, pending, ended, device, info, began, now);
  }

  // The request's write began at sentAt and failed at `now`, perhaps part
  // way: what may still come of its answer is owed until `until`.
  void WriteFailed(size_t id, const AnswerFacts& facts, Clock::time_point sentAt, Clock::time_point now,
                   Clock::time_point until) {
    OweRest(owed_, id, facts, sentAt, now, until);
  }
  // The request on id left the table: nothing of a request to every device
  // that went nowhere is owed (what its write left is owed by now).
  void Unsent(size_t id) { owed_.Drop(id); }
  // The request on id ended after its write (see EndAnswer). limit: its
  // time limit, for which a collection from every device cut short holds
  // its id for the devices that were answering.
  void End(size_t id, const AnswerFacts& facts, const AnswerEnd& end, std::chrono::nanoseconds limit) {
    EndAnswer(owed_, id, facts, end);
    // (Done by EndAnswer from the answer's own quiet time where there is one.)
    if constexpr (!kInfos) {
      if (facts.sources.Every() && facts.collects && end.cutShort) {
        owed_.HoldAnswering(id, facts.spoke, end.now, limit, end.sentAt);
      }
    }
  }

  // When the next hold, single or window ends (Clock::time_point::max(): none).
  Clock::time_point NextWindowEnd(Clock::time_point now) { return owed_.NextWindowEnd(now); }
  // Whether id can be given to a request to `to` now.
  bool Serves(size_t id, const MessageSources& to, Clock::time_point now) { return owed_.Serves(id, to, now, false); }

 private:
  Owed owed_;
  size_t next_ = kFirstId;
};

}  // namespace communication
