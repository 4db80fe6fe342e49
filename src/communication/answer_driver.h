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
// reads, and does its own waiting and waking. A manager's part is the
// events alone (an id taken, its write beginning, a message, a broken
// message, a write that failed or never began, how its wait ended); every decision they lead
// to is taken here, so that the check drives the same code.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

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

// How a request that was written ended, as its manager's wait saw it.
enum class AnswerEnding {
  // At the message that ends its answer: a plain request's first, or the
  // reply to the bare header of a collection from one device.
  kWhole,
  // A collection fell silent for its time limit after a message.
  kSilence,
  // Other than by its answer: its time limit with nothing (or, for a
  // collection from one device, without the reply to its bare header),
  // a pre-emption, the end of the connection.
  kStopped,
  // A part of its answer was lost or broken, or the answer passed a
  // bound of what one request keeps.
  kFailed,
  // A collection abandoned while its messages still came: its overall
  // deadline, or (binary) the bound of replies one request keeps.
  kCutShort,
};
struct AnswerEnded {
  using Clock = AnswerFacts::Clock;
  AnswerEnding how = AnswerEnding::kStopped;
  bool replyFirst = false;  // its first message was a reply
  // A "renumber": every reply accepted it.
  bool renumbered = false;
  // A renumbering of one device: the number its reply came from.
  std::optional<int32_t> answeredFrom;
  int32_t to = 0;  // the number it went to (0: every device)
  std::optional<int32_t> newNumber;  // a renumbering of one device: the number it asks for
  Clock::time_point sentAt;     // its write began
  Clock::time_point writtenAt;  // its write ended
  Clock::time_point now;
  std::chrono::nanoseconds limit{};   // its time limit
  std::chrono::nanoseconds window{};  // how long what it leaves is owed at least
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

  // A request to `to` (see Describe) takes an id at `now`, before its write:
  // the first in turn from the last one given that is not pending, that
  // the owed table gives it and that holds no unfinished message (for a
  // request to every device, one with nothing owed on it at all while
  // there is one). A request to every device is in the owed table from now
  // on. Returns the id, -1 when none can be given (facts untouched then).
  // pending(id): a request is pending on it; unfinished(id): an unfinished
  // message holds it.
  template <class Pending, class Unfinished>
  int32_t Take(AnswerFacts& facts, const MessageSources& to, bool collects, bool renumbersAll,
               std::chrono::nanoseconds limit, Clock::time_point now, Pending pending, Unfinished unfinished) {
    const int32_t id = communication::FreeId(
        owed_, to, now, next_, [&](size_t i) { return i < kFirstId || pending(i); }, unfinished);
    if (id < 0) return id;
    Describe(facts, to, collects, renumbersAll, limit);
    facts.asked = now;
    facts.sent.reset();
    Opened(owed_, static_cast<size_t>(id), facts);
    next_ = static_cast<size_t>(id) >= kLastId ? kFirstId : static_cast<size_t>(id) + 1;
    return id;
  }
  // The request on id begins its write at `sentAt` (after it took its id;
  // another caller's write may have reached the connection between the
  // two). A renumbering of every device holds, from now, the ids of the
  // answers written before it that may still go on from an old number.
  void Writing(size_t id, AnswerFacts& facts, Clock::time_point sentAt) {
    facts.sent = sentAt;
    if (facts.renumbersAll) owed_.RenumberingWritten(id, sentAt);
    if (Renumbers(facts)) owed_.RenumberingOut(id, sentAt);
    if (facts.sources.Every()) owed_.EveryWritten(id, sentAt);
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
  // A message on id was dropped as broken, its first line read at `began`;
  // see LosesPart.
  bool Broken(AnswerFacts* pending, bool ended, size_t id, int32_t device, bool info, Clock::time_point began,
              Clock::time_point now) {
    return LosesPart(owed_, pending, ended, id, device, info, began, now);
  }

  // The request's write began at sentAt and failed at `now`, perhaps part
  // way: what may still come of its answer is owed for its time limit or
  // `window`, whichever is longer.
  void WriteFailed(size_t id, const AnswerFacts& facts, Clock::time_point sentAt, Clock::time_point now,
                   std::chrono::nanoseconds limit, std::chrono::nanoseconds window) {
    OweRest(owed_, id, facts, sentAt, now, now + std::max(limit, window));
    if (Renumbers(facts)) owed_.RenumberingEnded(id, now + std::max(limit, window), true);
  }
  // The request on id left the table with nothing of it written: nothing
  // of it is owed (what a write that began left is owed by now).
  void Unsent(size_t id) {
    owed_.Drop(id);
    owed_.RenumberingEnded(id, {}, false);
  }

  using Ending = AnswerEnding;
  using Ended = AnswerEnded;

  // The request on id ended after its write: a renumbering it made moves
  // what is owed, and what may still come of its answer is owed (see
  // EndAnswer); a collection from every device cut short holds its id for
  // the devices that were answering until they have been silent there for
  // its time limit.
  void End(size_t id, const AnswerFacts& facts, const Ended& e) {
    AnswerEnd end;
    end.now = e.now;
    end.sentAt = e.sentAt;
    end.writtenAt = e.writtenAt;
    end.until = e.now + std::max(e.limit, e.window);
    end.succeeded = (e.how == Ending::kWhole || e.how == Ending::kSilence) && e.replyFirst;
    // (A collection from every device ends by silence: more may come.)
    end.whole = e.how == Ending::kWhole && e.replyFirst;
    end.cutShort = facts.collects && (e.how == Ending::kFailed || e.how == Ending::kCutShort);
    if (end.succeeded && e.renumbered) {
      end.renumbersAll = facts.renumbersAll;
      end.from = e.to;
      // Moved: its one device answered from the number it asked for.
      if (!facts.sources.Every() && e.newNumber && e.answeredFrom == e.newNumber) end.to = e.newNumber;
    }
    const bool owedStill = EndAnswer(owed_, id, facts, end);
    if (Renumbers(facts)) owed_.RenumberingEnded(id, end.until, owedStill);
    // (With infos EndAnswer holds it by the answer's own quiet time.)
    if constexpr (!kInfos) {
      if (facts.sources.Every() && end.cutShort) owed_.HoldAnswering(id, facts.spoke, end.now, e.limit, end.sentAt);
    }
  }

  // When the next hold, single or window ends (Clock::time_point::max(): none).
  Clock::time_point NextWindowEnd(Clock::time_point now) { return owed_.NextWindowEnd(now); }
  // Whether id can be given to a request to `to` now.
  bool Serves(size_t id, const MessageSources& to, Clock::time_point now) { return owed_.Serves(id, to, now, false); }

 private:
  // A "renumber" to every device, or to one device (its answer may come
  // from the number it asks for).
  static bool Renumbers(const AnswerFacts& facts) {
    return facts.renumbersAll || (!facts.sources.Every() && facts.sources.alt >= 0);
  }

  Owed owed_;
  size_t next_ = kFirstId;
};

}  // namespace communication
