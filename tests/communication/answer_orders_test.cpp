// Every order of a few events on a chain of two or three devices, checked
// against what each device will still send. The request managers' decisions
// (which request a message goes to, which id a request may take, what an
// id is owed when its request ends) are driven here through the driver
// both managers call (AnswerDriver), with a clock of the test's own and no
// threads, on three ids (or two, so that the last request may take the
// first's id): as the ASCII manager drives them (ids from 0, answers with
// infos), and as the binary one with message ids does (ids from 1, one
// reply per device).
//
// A script is a short list of requests (to one number; a plain request
// answered with a reply and an info; a collection from one number, ending
// at the reply to its bare header; a collection from every device, with
// or without an info after each reply; a plain request to every device,
// ending at its first reply; "renumber" to one number or to every device
// with numbers that stay, move or are reused), each with the fate of every
// answer it gets: on time (it comes as soon as the device has sent what it
// owed before), late (it comes at an event of its own) or lost; an info may
// come broken; and (where asked) a message may come unfinished, its end at
// an event of its own or dropped as broken then, from the time its first
// line came. Every order of the script's sends, the late messages'
// arrivals, the ends of pending requests (their time limit passing, their
// caller waking after the message that ended them, what comes between
// going to the owner, or, where asked, a collection cut short by its
// overall deadline), a caller's write reaching the connection after a
// later caller's (where asked) and the passing of time (a pause past a
// collection's quiet time, the end of the next window owed) is run. Each
// device answers in order, from the number it has when a command comes.
//
// What runs in CI (the g++ build, about 45 s on 2 cores for the stage):
// every order of two requests on two devices (ASCII; binary, with
// collections cut short, was 80 s more, and its random walk covers it);
// of an answer, a renumbering and a request on two devices; of a
// renumbering and two requests to every device on three; of two requests
// to every device on one id around a renumbering on three, writes in
// either order (ASCII; binary is 40 s more); and both random walks on
// three devices, 20,000 scripts each.
//
// Checked after every event, in every order:
//   - a message is taken only by the request it answers (an info included:
//     a plain request never fails on another request's info);
//   - a broken message fails only the request it belongs to;
//   - no id is free for a request while a reply that request would take is
//     still on its way on it;
//   - once nothing more can come on an id and every request on it counted
//     the chain as it was, the id is free for every request, once the
//     quiet time of an answer that may go on has passed (a renumbering
//     sent while another may still be answered holds the windows open then
//     or later to their ends: a refusal or a wait, which this allows).
// What the library cannot know is left out, each a limit its documentation
// states (Limit): a device first heard late or taken as gone, a reply later
// than its window, an answer pausing longer than its time-out, a "renumber"
// to every device a device taken as gone answers (or a request sent after
// it), two devices at one number.
// An order stops at the first of them, and the orders cut short are counted
// at each and printed beside those run to their end.
//
// Millions of orders: run from the optimised g++ build, not under a
// sanitizer's allocator.
#include "communication/answer_driver.h"

#include <gtest/gtest.h>

#include "support/env_number.h"
#include "support/sanitizers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace answerorderstest {

using namespace std::chrono_literals;
using communication::AnswerFacts;
using communication::DeviceNumbers;
using communication::MessageSources;
using communication::Offered;
using Clock = AnswerFacts::Clock;

constexpr size_t kIds = 3;
// The managers' driving of the rules, on three ids: ASCII's from 0, with
// infos; binary's from 1 (message ids), without.
struct AsciiModel {
  static constexpr size_t kFirstId = 0;
  static constexpr size_t kLastId = kIds - 1;
  static constexpr bool kInfos = true;
};
struct BinaryModel {
  static constexpr size_t kFirstId = 1;
  static constexpr size_t kLastId = kIds;
  static constexpr bool kInfos = false;
};
using AsciiDriver = communication::AnswerDriver<AsciiModel>;
using BinaryDriver = communication::AnswerDriver<BinaryModel>;
using Ending = communication::AnswerEnding;
using Ended = communication::AnswerEnded;
// The ids of the model run 0 to kIds - 1; the driver's from its first.
struct Driver {
  std::variant<AsciiDriver, BinaryDriver> driver;
  template <class F>
  auto With(F&& f) {
    return std::visit(std::forward<F>(f), driver);
  }
  bool Infos() const { return driver.index() == 0; }
};
constexpr size_t kMostDevices = 3;
constexpr auto kLimit = 300ms;   // every request's time limit: a collection's quiet time
constexpr auto kWindow = 2s;     // how long what an ended request leaves is owed
constexpr auto kStep = 1ms;      // between two events
constexpr auto kPause = kLimit + 10ms;
constexpr int kMostTimeSteps = 2;

// kList: a plain request to one number answered with a reply and an info;
// kCollect: a collection from one number, asked with its bare header after
// the command, answered with a reply, an info and the reply to the bare
// header, at which it ends; kEvery: a collection from every device;
// kEveryPlain: a plain request to every device, which ends at its first
// reply; kEveryList: a collection from every device, each answering with a
// reply and an info.
enum class Kind { kOne, kList, kCollect, kEvery, kEveryPlain, kEveryList, kRenumberAll, kRenumberOne };
// kSplit: an unfinished message, its first line on time and its end (a
// continuation) at an event of its own; kBroken: the same, dropped as
// broken at that event (replaced by the device's next unfinished message),
// as from the time its first line came.
enum class Fate { kOnTime, kLate, kLost, kBroken, kSplit };

struct Ask {
  Kind kind = Kind::kOne;
  int32_t to = 0;  // kOne, kList, kRenumberOne: the number it goes to
  int32_t n = 0;   // "renumber n"
  std::array<Fate, kMostDevices> reply{};  // by device in chain order
  Fate info = Fate::kOnTime;           // kList: its info's fate
  bool lostToo = true;  // its replies may be lost (or only on time or late)
  bool firstOnTime = false;  // the first device's reply comes on time
};

bool Collects(const Ask& ask) {
  return ask.kind == Kind::kCollect || ask.kind == Kind::kEvery || ask.kind == Kind::kEveryList ||
         ask.kind == Kind::kRenumberAll;
}
bool HasInfo(const Ask& ask) {
  return ask.kind == Kind::kList || ask.kind == Kind::kCollect || ask.kind == Kind::kEveryList;
}
bool ToEvery(const Ask& ask) {
  return ask.kind == Kind::kEvery || ask.kind == Kind::kEveryPlain || ask.kind == Kind::kEveryList ||
         ask.kind == Kind::kRenumberAll;
}

std::string Name(const Ask& ask) {
  static const char* fates = "olxbs";
  std::ostringstream out;
  switch (ask.kind) {
    case Kind::kOne: out << "one(" << ask.to << ")"; break;
    case Kind::kList: out << "list(" << ask.to << ",info " << fates[static_cast<int>(ask.info)] << ")"; break;
    case Kind::kCollect: out << "collect(" << ask.to << ",info " << fates[static_cast<int>(ask.info)] << ")"; break;
    case Kind::kEvery: out << "every"; break;
    case Kind::kEveryPlain: out << "every-plain"; break;
    case Kind::kEveryList: out << "every-list(info " << fates[static_cast<int>(ask.info)] << ")"; break;
    case Kind::kRenumberAll: out << "renumber-all(" << ask.n << ")"; break;
    case Kind::kRenumberOne: out << "renumber(" << ask.to << "->" << ask.n << ")"; break;
  }
  out << "[";
  for (const Fate f : ask.reply) out << fates[static_cast<int>(f)];
  out << "]";
  return out.str();
}

// The limits the library states (the README's "What remains", and the
// bounds of an answer it names), where an order is excused or stops: what
// the library cannot know better of.
enum class Limit {
  kNone,
  // A device first heard late: its number not heard (nor counted as one not
  // known) when the request it answers went out.
  kFirstHeardLate,
  // A device taken as gone: silent for a window before the request went
  // out, or past a renumbering's window without answering it.
  kTakenAsGone,
  // A reply later than its window: what comes after it is owed no more.
  kLaterThanItsWindow,
  // An answer that pauses longer than its request's time-out: what may
  // still come of it is held that long.
  kLongPause,
  // A "renumber" to every device that a device taken as gone answers (or a
  // request sent after it) while another device's reply is lost.
  kGoneAnswersARenumbering,
  // Two devices at one number (a renumbering to a number another device
  // has): their messages cannot be told apart.
  kTwoAtANumber,
  kCount,
};

const char* Name(Limit limit) {
  switch (limit) {
    case Limit::kFirstHeardLate: return "a device first heard late";
    case Limit::kTakenAsGone: return "a device taken as gone";
    case Limit::kLaterThanItsWindow: return "a reply later than its window";
    case Limit::kLongPause: return "an answer that pauses longer than its time-out";
    case Limit::kGoneAnswersARenumbering: return "a renumbering of every device a device taken as gone answers";
    case Limit::kTwoAtANumber: return "two devices at one number";
    default: return "none";
  }
}

struct Message {
  int tag = 0;  // the request it answers (its place in the script)
  size_t device = 0;  // the device that sends it, in chain order
  size_t id = 0;
  int32_t number = 0;  // the number it comes from
  bool reply = true;
  bool broken = false;
  bool late = false;
  bool split = false;  // it comes in two parts
  // Its first line came (at `began`): held unfinished until its end comes.
  bool begun = false;
  Clock::time_point began;
  // Its unfinished part was taken at its request's end: its end comes as a
  // continuation without its start.
  bool orphan = false;
};

struct Request {
  AnswerFacts facts;
  int tag = 0;
  Kind kind = Kind::kOne;
  Clock::time_point sentAt, writtenAt;
  std::optional<bool> firstIsReply;
  std::optional<int32_t> firstFrom;  // the number its first message came from
  bool allAccepted = true;
  bool written = false;  // its write reached the connection
  // Its answer ended with a message of it still unfinished: it fails.
  bool failedAtEnd = false;
  // It has ended (at its first message, or at the reply to its bare
  // header), but its caller has not woken yet to end it.
  bool ended = false;
};

// What the test knows of a request of the script once sent.
struct Sent {
  size_t id = 0;
  Clock::time_point at;
  std::optional<Clock::time_point> ended;  // when it ended
  std::array<bool, kMostDevices> replied{};    // each device's reply to it came
  std::array<Clock::time_point, kMostDevices> repliedAt{};
  std::array<int32_t, kMostDevices> repliedFrom{};  // the number it came from
  int messages = 0;   // still on their way
  bool lost = false;  // a message of it was lost or came broken
  bool every = false;      // to every device
  bool renumbersAll = false;  // "renumber" to every device
  // Sent while another renumbering of every device was waiting, or itself
  // waited while another was sent: owed by count until its window ends.
  bool renumberingsAtOnce = false;
  bool exactView = false;  // then: it counted the chain as it was
  // Renumberings written before it took its id: one written between that
  // and its write changed the chain it counted.
  int renumberingsBefore = 0;
  std::array<int32_t, kMostDevices> numberBefore{};  // each device's number when it went out
  std::array<bool, kMostDevices> known{};  // each device's number was heard then
  std::array<bool, kMostDevices> silent{};  // each device had been silent for a window then
};

struct World {
  Driver answers;
  size_t devices = 2;  // in the chain, in chain order
  Clock::time_point now;
  std::array<std::optional<Request>, kIds> pending;
  std::array<int32_t, kMostDevices> numbers{1, 2, 3};
  std::array<std::deque<Message>, kMostDevices> queues;
  std::array<Clock::time_point, kMostDevices> lastHeard{};
  // A device silent for a window when a renumbering of every device went
  // out, since when: taken as gone until it answers a request sent later.
  std::array<std::optional<Clock::time_point>, kMostDevices> goneAtRenumbering{};
  // Each device's messages that came: when, when their request went out,
  // and the number each came from.
  struct Came {
    Clock::time_point at, asked;
    int32_t number = 0;
  };
  std::array<std::vector<Came>, kMostDevices> came;
  // A device that owed a request to every device and sent nothing answering
  // that or a later request until its window ended: taken as gone from the
  // window's end until it sends anything.
  std::array<std::optional<Clock::time_point>, kMostDevices> goneSince{};
  std::vector<bool> judged;  // by request: its window's end was looked at
  std::set<int32_t> heard;  // the numbers the library has heard, as it sees them
  // Numbers a window counted on whose devices were taken as gone at its
  // end, not heard since: the library knows no device there.
  std::set<int32_t> forgotten;
  // Devices whose reply to a renumbering of every device has not come, with
  // that renumbering's window's end (while they are not known).
  // (Their number is known again once they answer a request sent after it.)
  struct NotKnown {
    Clock::time_point sent, until;
  };
  std::map<size_t, NotKnown> notKnownUntil;
  std::vector<Sent> sent;
  size_t nextAsk = 0;
  int timeSteps = 0;
  // Where the order stops at a limit the library states: what follows is
  // past what it promises (kNone: it goes on).
  Limit past = Limit::kNone;
  // Since when an answer that may go on could hold an id (collections cut
  // short, renumberings of every device ending): pauses make it pass.
  std::optional<Clock::time_point> holdsSince;
  std::array<Clock::time_point, kIds> lastOn{};  // the last message on each id
  // The request that took its id and whose write has not reached the
  // connection yet (another's may first), by its place in the script.
  std::optional<int> unwritten;
  int renumberings = 0;  // renumberings written so far
  // Since when a renumbering went out while another's answer may still
  // come: the windows open then or later may be held to their ends.
  std::optional<Clock::time_point> unsureSince;
};

// Whether an unfinished message on id (of the model), begun within a
// window, is held: the id is not given then (nor is it free).
bool Unfinished(const World& w, size_t id) {
  for (size_t d = 0; d < w.devices; d++) {
    if (w.queues[d].empty()) continue;
    const Message& m = w.queues[d].front();
    if (m.id == id && m.begun && !m.orphan && m.began + kWindow > w.now) return true;
  }
  return false;
}

// The numbers the devices of the chain have, in chain order.
std::span<const int32_t> Numbers(const World& w) { return {w.numbers.data(), w.devices}; }

struct Run {
  Run(const std::vector<Ask>& s, int timeSteps, size_t idCount) : script(s), mostTimeSteps(timeSteps), ids(idCount) {}

  const std::vector<Ask>& script;
  int mostTimeSteps = kMostTimeSteps;
  size_t ids = kIds;  // the ids requests may take (the first ones)
  size_t orders = 0;  // run to their end
  // Orders cut short at each limit.
  std::array<size_t, static_cast<size_t>(Limit::kCount)> cut{};
  void Cut(const World& w) { cut[static_cast<size_t>(w.past)]++; }
  std::vector<std::string> faults;
  std::set<std::string> seen;  // one report per kind of fault and script
  // The order run so far, written out only for a report.
  struct Step {
    // 's'end, 't'ake an id (its 'W'rite later), 'b'egan (a first line),
    // 'c'ame, 'e'nd, wo'k'e, 'o'verdue, 'p'ause, 'w'indow's end
    char what;
    int a = 0, b = 0, c = 0;
  };
  std::vector<Step> path;
  // Whether an id still refused once nothing more can come on it is a
  // fault (or only a wrong answer is).
  bool refusals = true;
  // Whether a caller's write may reach the connection after a later
  // caller's.
  bool deferWrites = false;
  // Whether a collection may be cut short by its overall deadline.
  bool overdue = false;
  static bool Renumbers(const Ask& ask) { return ask.kind == Kind::kRenumberAll || ask.kind == Kind::kRenumberOne; }
  static std::string Write(const Step& step) {
    switch (step.what) {
      case 's': return "send(" + std::to_string(step.a) + (step.b < 0 ? ",refused)" : ",id" + std::to_string(step.b) + ")");
      case 't': return "take(" + std::to_string(step.a) + (step.b < 0 ? ",refused)" : ",id" + std::to_string(step.b) + ")");
      case 'W': return "write(" + std::to_string(step.a) + ")";
      case 'b': return "began(" + std::to_string(step.a) + (step.c ? "r" : "i") + "@" + std::to_string(step.b) + ")";
      case 'c': return "came(" + std::to_string(step.a) + (step.c ? "r" : "i") + "@" + std::to_string(step.b) + ")";
      case 'e': return "end(id" + std::to_string(step.a) + ")";
      case 'o': return "overdue(id" + std::to_string(step.a) + ")";
      case 'k': return "woke(id" + std::to_string(step.a) + ")";
      case 'p': return "pause";
      default: return "window-end";
    }
  }

  void Fault(const std::string& what) {
    if (faults.size() >= 20) return;
    std::string key = what.substr(0, what.find(':'));
    if (!seen.insert(key).second) return;
    std::ostringstream out;
    out << what << "\n  script:";
    for (const Ask& a : script) out << " " << Name(a);
    out << "\n  order:";
    for (const Step& step : path) out << " " << Write(step);
    faults.push_back(out.str());
  }

  // --- the library's side ---------------------------------------------

  // Why the library cannot know better of the message, as it states
  // (kNone: it can). A device is excused from what a request to it expects
  // when the library cannot know of it then: taken as gone (silent for a
  // window before it), or its number never heard (and not counted as one
  // not known); or its request's window has passed; or it is an info that
  // paused longer than its request's time-out after the reply.
  static Limit Excused(const World& w, const Message& m) {
    const Sent& s = w.sent[static_cast<size_t>(m.tag)];
    if (!m.reply && s.replied[m.device] && w.now - s.repliedAt[m.device] >= kLimit) return Limit::kLongPause;
    if (s.ended && *s.ended + kWindow <= w.now) return Limit::kLaterThanItsWindow;
    // A request to every device counts the devices it knows of.
    for (size_t d = 0; d < w.devices; d++) {
      if (!s.every && d != m.device) continue;
      if (s.silent[d]) return Limit::kTakenAsGone;
      if (!s.known[d]) return Limit::kFirstHeardLate;
    }
    return Limit::kNone;
  }

  // The order goes past a limit the library states: it stops there.
  static void Stop(World& w, Limit limit) {
    if (w.past == Limit::kNone) w.past = limit;
  }

  void Deliver(World& w, size_t device) {
    Message& front = w.queues[device].front();
    if ((front.split || front.broken) && !front.begun) {
      // Its first line: held unfinished, its end comes later.
      w.now += kStep;
      front.begun = true;
      front.began = w.now;
      front.late = true;
      path.push_back({'b', front.tag, front.number, front.reply});
      return;
    }
    Message m = front;
    w.queues[device].pop_front();
    Sent& s = w.sent[static_cast<size_t>(m.tag)];
    s.messages--;
    w.now += kStep;
    Judge(w);
    if (m.reply) {
      s.replied[device] = true;
      s.repliedAt[device] = w.now;
      s.repliedFrom[device] = m.number;
    }
    w.came[device].push_back({w.now, s.at, m.number});
    if (w.goneSince[device] && w.now > *w.goneSince[device]) w.goneSince[device].reset();
    w.lastHeard[device] = w.now;
    w.lastOn[m.id] = w.now;
    path.push_back({'c', m.tag, m.number, m.reply});
    std::optional<Request>& p = w.pending[m.id];
    // (Heard, broken or not.)
    w.heard.insert(m.number);
    w.forgotten.erase(m.number);
    if (m.broken || m.orphan) {
      s.lost = true;
      // (A continuation without its start: no info, begun now.)
      const bool info = !m.reply && !m.orphan;
      const Clock::time_point began = m.orphan ? w.now : m.began;
      if (w.answers.With([&](auto& a) {
            return a.Broken(p ? &p->facts : nullptr, p && p->ended, m.id + a.kFirstId, m.number, info, began, w.now);
          })) {
        if (p->tag != m.tag && Excused(w, m) == Limit::kNone) {
          Fault("a broken message fails another request: request " + std::to_string(p->tag) +
                       " fails on a part of request " + std::to_string(m.tag));
        }
        EndPending(w, m.id, Ending::kFailed);
      }
      return;
    }
    if (w.goneAtRenumbering[device] && s.at > *w.goneAtRenumbering[device]) {
      // A device taken as gone at a renumbering of every device answers a
      // request sent after it while another device has not answered it:
      // the library takes it for that other device.
      for (size_t e = 0; e < w.devices; e++) {
        const auto notKnown = w.notKnownUntil.find(e);
        if (e != device && notKnown != w.notKnownUntil.end() && notKnown->second.until > w.now &&
            notKnown->second.sent < s.at) {
          Stop(w, Limit::kGoneAnswersARenumbering);
        }
      }
      w.goneAtRenumbering[device].reset();
    }
    if (const auto it = w.notKnownUntil.find(device);
        it != w.notKnownUntil.end() && m.number == w.numbers[device] && s.at > it->second.sent) {
      w.notKnownUntil.erase(it);
    }
    const communication::OfferResult offered = w.answers.With([&](auto& a) {
      return a.Message(p ? &p->facts : nullptr, p && p->ended, m.id + a.kFirstId, m.number, m.reply, w.now);
    });
    // (Come after its request ended, before its caller woke: for the owner,
    // and counted towards what that request is owed. Another request's
    // message the library cannot know better of is past what it promises.)
    if (offered.kind == Offered::kAfterItsEnd) {
      if (p->tag != m.tag) Stop(w, Excused(w, m));
      return;
    }
    // (Its answer cannot be told apart from another device's at its
    // number: it fails.)
    if (offered.kind == Offered::kUnsure) {
      s.lost = true;
      EndPending(w, m.id, Ending::kFailed);
      return;
    }
    if (offered.kind == Offered::kNotIts) {
      // (A message the library cannot know better of paid what another
      // request is owed.)
      if (offered.freed) Stop(w, Excused(w, m));
      return;
    }
    if (p->tag != m.tag) {
      // (A plain request that an info of another request's answer came to
      // first fails with it: taken all the same.)
      const Limit excused = Excused(w, m);
      Stop(w, excused);
      if (excused == Limit::kNone) {
        Fault("a message taken by another request: request " + std::to_string(p->tag) + " took " +
                     (m.reply ? "the reply" : "an info") + " of request " + std::to_string(m.tag) + " from " +
                     std::to_string(m.number));
      }
    }
    // A collection from one device ends at the reply to its bare header, and
    // a plain request at its first message; its caller wakes later.
    if (offered.kind == Offered::kLastReply) {
      p->ended = true;
      p->failedAtEnd = TakeUnfinished(w, m.id, p->facts, /*all=*/true);
      return;
    }
    p->facts.Took(m.reply);
    if (!p->firstIsReply) {
      p->firstIsReply = m.reply;
      p->firstFrom = m.number;
    }
    if (!p->facts.collects) p->ended = true;
  }

  // The answer on id ends: the unfinished messages of its sources on id are
  // taken (their ends come as continuations without their start); whether
  // one was part of it (all: any counts), so that it fails.
  static bool TakeUnfinished(World& w, size_t id, const AnswerFacts& facts, bool all) {
    bool counted = false;
    for (size_t d = 0; d < w.devices; d++) {
      if (w.queues[d].empty()) continue;
      Message& m = w.queues[d].front();
      if (m.id != id || !m.begun || m.orphan || !facts.sources.Accepts(m.number)) continue;
      m.orphan = true;
      w.sent[static_cast<size_t>(m.tag)].lost = true;
      counted = counted || all || m.reply || !facts.NotItsInfo(m.number);
    }
    return counted;
  }

  // The pending request on id ends, as its manager's wait sees it: at the
  // message that ended its answer (its caller woke), a lost part, its time
  // limit (a collection's silence), or a collection's overall deadline
  // while its messages still come.
  void EndPending(World& w, size_t id, Ending how) {
    Request& r = *w.pending[id];
    w.now += kStep;
    Ended end;
    end.how = how;
    end.replyFirst = r.firstIsReply.value_or(false);
    const Ask& ask = script[static_cast<size_t>(r.tag)];
    if (Renumbers(ask)) {
      end.renumbered = r.allAccepted;
      if (ask.kind == Kind::kRenumberOne) end.newNumber = ask.n;
      end.answeredFrom = r.firstFrom;
    }
    end.to = ask.kind == Kind::kRenumberOne ? ask.to : 0;
    end.sentAt = r.sentAt;
    end.writtenAt = r.writtenAt;
    end.now = w.now;
    end.limit = kLimit;
    end.window = kWindow;
    // (What the driver decides from it, as far as the test follows it.)
    const bool succeeded = (how == Ending::kWhole || how == Ending::kSilence) && end.replyFirst;
    const bool cutShort = r.facts.collects && (how == Ending::kFailed || how == Ending::kCutShort);
    if (cutShort) w.holdsSince = w.now;
    if (succeeded && ask.kind == Kind::kRenumberAll) {
      // A device taken as gone when it went out answered it, and another
      // did not: the library counted the chain without the first, so the
      // answer stands for the other's as far as it can know.
      const Sent& s = w.sent[static_cast<size_t>(r.tag)];
      bool goneAnswered = false;
      bool missing = false;
      for (size_t d = 0; d < w.devices; d++) {
        goneAnswered = goneAnswered || (s.silent[d] && s.replied[d]);
        missing = missing || !s.replied[d];
      }
      if (goneAnswered && missing) Stop(w, Limit::kGoneAnswersARenumbering);
      w.holdsSince = w.now;
      // The library forgets the numbers heard before: the answerers are
      // heard from now on.
      w.heard.clear();
      for (const int32_t n : r.facts.answered.Numbers()) w.heard.insert(n);
      for (size_t d = 0; d < w.devices; d++) {
        if (!r.facts.answered.Has(w.numbers[d])) w.notKnownUntil[d] = {r.sentAt, w.now + kWindow};
      }
    }
    if (succeeded && ask.kind == Kind::kRenumberOne && r.firstFrom == ask.n) {
      w.heard.erase(ask.to);
      w.heard.insert(ask.n);
    }
    w.answers.With([&](auto& a) { a.End(id + a.kFirstId, r.facts, end); });
    w.sent[static_cast<size_t>(r.tag)].ended = w.now;
    w.pending[id].reset();
  }

  static MessageSources To(const Ask& ask) {
    if (ask.kind == Kind::kOne || ask.kind == Kind::kList || ask.kind == Kind::kCollect) return {ask.to, -1};
    if (ask.kind == Kind::kRenumberOne) return {ask.to, ask.n};
    return {0, -1};
  }

  // The next request of the script takes an id, if one is free for it, and
  // writes (or, deferred, writes later).
  void Send(World& w, bool deferred) {
    const int tag = static_cast<int>(w.nextAsk);
    const Ask& ask = script[w.nextAsk++];
    w.now += kStep;
    const MessageSources to = To(ask);
    Request r;
    r.tag = tag;
    r.kind = ask.kind;
    const int32_t id = w.answers.With([&](auto& a) {
      const int32_t given = a.Take(
          r.facts, to, Collects(ask), ask.kind == Kind::kRenumberAll, kLimit, w.now,
          [&](size_t i) { return i - a.kFirstId >= ids || w.pending[i - a.kFirstId].has_value(); },
          [&](size_t i) { return Unfinished(w, i - a.kFirstId); });
      return given < 0 ? given : given - static_cast<int32_t>(a.kFirstId);
    });
    path.push_back({deferred ? 't' : 's', tag, id});
    Sent s;
    s.at = w.now;
    s.id = id < 0 ? kIds : static_cast<size_t>(id);
    s.every = to.Every();
    s.renumbersAll = ask.kind == Kind::kRenumberAll;
    s.renumberingsBefore = w.renumberings;
    w.sent.push_back(s);
    if (id < 0) return;
    w.pending[s.id] = r;
    if (deferred) {
      w.unwritten = tag;
      return;
    }
    Write(w, tag);
  }

  // The request's write reaches the devices.
  void Write(World& w, int tag) {
    const Ask& ask = script[static_cast<size_t>(tag)];
    const MessageSources to = To(ask);
    Sent& s = w.sent[static_cast<size_t>(tag)];
    s.at = w.now;
    for (size_t d = 0; d < w.devices; d++) {
      s.numberBefore[d] = w.numbers[d];
      Judge(w);
      s.silent[d] = w.lastHeard[d] + kWindow <= w.now || w.goneAtRenumbering[d].has_value() || w.goneSince[d];
      if (ask.kind == Kind::kRenumberAll && s.silent[d] && !w.goneAtRenumbering[d]) w.goneAtRenumbering[d] = w.now;
      const auto notKnown = w.notKnownUntil.find(d);
      s.known[d] = (w.heard.count(w.numbers[d]) > 0 && w.forgotten.count(w.numbers[d]) == 0) ||
                   (notKnown != w.notKnownUntil.end() && notKnown->second.until > w.now);
    }
    // Counted the chain as it was: every number it counts on is a device's
    // now, and every device is heard or counted as not known.
    if (to.Every()) {
      bool exact = true;
      for (const int32_t n : w.heard) {
        bool has = false;
        for (const int32_t m : Numbers(w)) has = has || m == n;
        exact = exact && has;
      }
      // Each device counted once: heard at its number, or not known (and
      // not yet taken as gone past its renumbering's window).
      for (size_t d = 0; d < w.devices; d++) {
        const bool heard = w.heard.count(w.numbers[d]) > 0;
        const auto notKnown = w.notKnownUntil.find(d);
        const bool counted = notKnown != w.notKnownUntil.end();
        exact = exact && heard != counted && (!counted || notKnown->second.until > w.now);
      }
      s.exactView = exact && s.renumberingsBefore == w.renumberings;
    }
    if (Renumbers(ask)) w.renumberings++;
    if (Renumbers(ask) && !w.unsureSince) {
      // Sent while another renumbering may still be answered (it waits, or
      // ended less than a window ago): which device has which number is
      // unsure, and the windows open from now on may be held to their ends.
      for (size_t t = 0; t < w.sent.size(); t++) {
        const Sent& o = w.sent[t];
        if (static_cast<int>(t) != tag && Renumbers(script[t]) && o.id < kIds &&
            (!o.ended || *o.ended + kWindow > w.now)) {
          w.unsureSince = w.now;
        }
      }
    }
    if (ask.kind == Kind::kRenumberAll) {
      for (const std::optional<Request>& p : w.pending) {
        if (!p || p->tag == tag || p->kind != Kind::kRenumberAll) continue;
        s.renumberingsAtOnce = true;
        w.sent[static_cast<size_t>(p->tag)].renumberingsAtOnce = true;
      }
    }
    Request& r = *w.pending[s.id];
    r.written = true;
    r.sentAt = w.now + 1us;
    r.writtenAt = w.now + 2us;
    w.answers.With([&](auto& a) { a.Writing(s.id + a.kFirstId, r.facts, r.sentAt); });
    // The devices reached answer in order, from the number they have once
    // the command came.
    int32_t next = ask.n;
    bool someone = false;
    for (size_t d = 0; d < w.devices; d++) {
      const bool reached = to.Every() || w.numbers[d] == ask.to;
      if (!reached) continue;
      someone = true;
      if (ask.kind == Kind::kRenumberAll) w.numbers[d] = next++;
      if (ask.kind == Kind::kRenumberOne) {
        for (size_t e = 0; e < w.devices; e++) {
          if (w.numbers[e] == ask.n) Stop(w, Limit::kTwoAtANumber);
        }
        w.numbers[d] = ask.n;
      }
      auto queue = [&](bool reply, Fate fate) {
        if (fate == Fate::kLost) {
          s.lost = true;
          return;
        }
        Message m;
        m.tag = tag;
        m.device = d;
        m.id = s.id;
        m.number = w.numbers[d];
        m.reply = reply;
        m.broken = fate == Fate::kBroken;
        m.late = fate == Fate::kLate;
        m.split = fate == Fate::kSplit;
        w.queues[d].push_back(m);
        s.messages++;
      };
      queue(true, ask.reply[d]);
      if (HasInfo(ask) && ask.reply[d] != Fate::kLost) queue(false, ask.info);
      // (The bare header's reply, the last of the answer, as its reply; on
      // time when the reply is split or broken.)
      if (ask.kind == Kind::kCollect) {
        queue(true, ask.reply[d] == Fate::kSplit || ask.reply[d] == Fate::kBroken ? Fate::kOnTime : ask.reply[d]);
      }
    }
    // A number no device has: for the library, a lost reply.
    if (!someone) s.lost = true;
  }

  // The windows of requests to every device that have ended by now.
  static void Judge(World& w) {
    w.judged.resize(w.sent.size(), false);
    for (size_t t = 0; t < w.sent.size(); t++) {
      const Sent& s = w.sent[t];
      if (w.judged[t] || !s.every || !s.ended || *s.ended + kWindow > w.now) continue;
      w.judged[t] = true;
      const Clock::time_point end = *s.ended + kWindow;
      for (size_t d = 0; d < w.devices; d++) {
        if (s.replied[d]) continue;
        bool news = false;
        for (const auto& [at, asked, number] : w.came[d]) {
          news = news || (at >= s.at && at <= end && asked >= s.at) || at > end;
        }
        if (news) continue;
        if (!w.goneSince[d]) w.goneSince[d] = end;
        // The library forgets the number the window counted on: the device
        // is known again once it is heard.
        w.forgotten.insert(s.numberBefore[d]);
      }
      // A renumbering of every device: a number left by a device that
      // answered it from another is forgotten as well once nothing came
      // from it since (it judges by numbers, and the number is silent),
      // though another device may have taken it without being heard there.
      if (!s.renumbersAll) continue;
      for (size_t d = 0; d < w.devices; d++) {
        const int32_t left = s.numberBefore[d];
        if (!s.replied[d] || s.repliedFrom[d] == left) continue;
        bool news = false;
        for (size_t e = 0; e < w.devices; e++) {
          if (s.replied[e] && s.repliedFrom[e] == left) news = true;
          for (const auto& [at, asked, number] : w.came[e]) {
            news = news || (number == left && ((at >= s.at && at <= end && asked >= s.at) || at > end));
          }
        }
        if (!news) w.forgotten.insert(left);
      }
    }
  }

  // Messages on time come as soon as nothing late is before them.
  void Flush(World& w) {
    for (bool again = true; again && w.past == Limit::kNone;) {
      again = false;
      for (size_t d = 0; d < w.devices && w.past == Limit::kNone; d++) {
        if (!w.queues[d].empty() && !w.queues[d].front().late) {
          Deliver(w, d);
          again = true;
        }
      }
    }
  }

  // --- the checks -------------------------------------------------------

  // Whether the library may still wait for something on id, as far as it
  // can know: a message of a request sent on it still on its way or lost
  // (a request to a number no device has is one whose reply was lost), a
  // request to every device on it that did not count the chain as it was,
  // or an answer that may go on within its quiet time.
  static bool MayOwe(const World& w, size_t id) {
    // A number heard that no device has now: a request to every device
    // counts on it.
    bool stale = false;
    for (const int32_t n : w.heard) stale = stale || std::find(w.numbers.begin(), w.numbers.begin() + w.devices, n) == w.numbers.begin() + w.devices;
    for (const Sent& s : w.sent) {
      if (s.id != id) continue;
      if (s.messages > 0 || s.lost || s.renumberingsAtOnce || (s.every && (!s.exactView || stale))) return true;
      // (A window held to its end while the numbers were unsure.)
      if (w.unsureSince && s.every && (!s.ended || *s.ended + kWindow > w.now)) return true;
    }
    // (A late reply to a collection, or a renumbering of every device or a
    // collection cut short, may hold an id for an answer's quiet time.)
    return w.now - w.lastOn[id] < kPause || (w.holdsSince && w.now - *w.holdsSince < kPause);
  }

  void Check(World& w, bool afterTime) {
    // Every device, each number a device has, and each a reply comes from.
    std::array<MessageSources, 1 + 2 * kMostDevices + 4> targets{};
    size_t count = 0;
    targets[count++] = {0, -1};
    auto add = [&](int32_t n) {
      for (size_t i = 0; i < count; i++) {
        if (targets[i].device == n) return;
      }
      if (count < targets.size()) targets[count++] = {n, -1};
    };
    for (const int32_t n : Numbers(w)) add(n);
    for (const auto& queue : w.queues) {
      for (const Message& m : queue) add(m.number);
    }
    for (size_t id = 0; id < ids; id++) {
      if (w.pending[id]) continue;
      const bool mayOwe = MayOwe(w, id);
      for (size_t i = 0; i < count; i++) {
        const MessageSources& t = targets[i];
        auto to = [&t] { return t.Every() ? std::string("every device") : std::to_string(t.device); };
        if (Unfinished(w, id) || !w.answers.With([&](auto& a) { return a.Serves(id + a.kFirstId, t, w.now); })) {
          bool someone = t.Every();
          for (const int32_t n : Numbers(w)) someone = someone || n == t.device;
          if (refusals && afterTime && !mayOwe && someone) {
            Fault("an id refused though nothing more can come: id " + std::to_string(id) + " to " + to());
          }
          continue;
        }
        for (size_t d = 0; d < w.devices; d++) {
          for (const Message& m : w.queues[d]) {
            if (m.id != id || !m.reply || m.broken || !t.Accepts(m.number) || Excused(w, m) != Limit::kNone) continue;
            Fault("an id free while a reply is on its way: id " + std::to_string(id) + " free for " + to() +
                         " with the reply of request " + std::to_string(m.tag) + " from " +
                         std::to_string(m.number) + " to come");
          }
        }
      }
    }
  }

  // --- the orders ---------------------------------------------------------

  // What may happen next: a send, a device's next message coming, a
  // pending request's time limit passing, a pause, the next window's end.
  struct Move {
    char what;  // as Step::what
    size_t arg = 0;
  };
  using Moves = std::array<Move, 5 + kMostDevices + 2 * kIds>;

  size_t NextMoves(World& w, Moves& moves) const {
    size_t count = 0;
    if (w.nextAsk < script.size()) moves[count++] = {'s'};
    // A caller whose write reaches the connection after a later caller's:
    // it takes its id, the next request is sent, then it writes.
    if (deferWrites && !w.unwritten && w.nextAsk + 1 < script.size()) moves[count++] = {'t'};
    if (w.unwritten && w.nextAsk > static_cast<size_t>(*w.unwritten) + 1) moves[count++] = {'W'};
    for (size_t d = 0; d < w.devices; d++) {
      if (!w.queues[d].empty()) moves[count++] = {'c', d};
    }
    for (size_t id = 0; id < kIds; id++) {
      // Its time limit passes, or its caller wakes to its end; a collection
      // that has messages may be cut short by its overall deadline.
      if (!w.pending[id] || !w.pending[id]->written) continue;
      moves[count++] = {w.pending[id]->ended ? 'k' : 'e', id};
      if (overdue && !w.pending[id]->ended && w.pending[id]->facts.collects && w.pending[id]->facts.taken > 0) {
        moves[count++] = {'o', id};
      }
    }
    if (w.timeSteps < mostTimeSteps) {
      moves[count++] = {'p'};
      if (w.answers.With([&](auto& a) { return a.NextWindowEnd(w.now); }) != Clock::time_point::max()) moves[count++] = {'w'};
    }
    return count;
  }

  // Makes the move; returns whether it was time passing.
  bool Make(World& w, const Move& move) {
    switch (move.what) {
      case 's': Send(w, false); return false;
      case 't': Send(w, true); return false;
      case 'W': {
        const int tag = *w.unwritten;
        w.unwritten.reset();
        w.now += kStep;
        path.push_back({'W', tag});
        Write(w, tag);
        return false;
      }
      case 'c': Deliver(w, move.arg); return false;
      case 'k':
      case 'e':
      case 'o': {
        path.push_back({move.what, static_cast<int>(move.arg)});
        const AnswerFacts& facts = w.pending[move.arg]->facts;
        // A collection falls silent after a message (but one from one
        // device, which waits for the reply to its bare header); anything
        // else runs out of time.
        Ending how = move.what == 'k'   ? Ending::kWhole
                     : move.what == 'o' ? Ending::kCutShort
                     : facts.collects && facts.taken > 0 && !facts.canTerminate ? Ending::kSilence
                                                                                 : Ending::kStopped;
        if (how == Ending::kWhole && w.pending[move.arg]->failedAtEnd) how = Ending::kFailed;
        // A collection ended by silence with a message of its answer still
        // unfinished: that message lost its end on the way.
        if (how == Ending::kSilence && TakeUnfinished(w, move.arg, facts, /*all=*/false)) how = Ending::kFailed;
        EndPending(w, move.arg, how);
        return false;
      }
      case 'p':
        w.timeSteps++;
        w.now += kPause;
        path.push_back({'p'});
        return true;
      default:
        w.timeSteps++;
        w.now = w.answers.With([&](auto& a) { return a.NextWindowEnd(w.now); }) + kStep;
        path.push_back({'w'});
        return true;
    }
  }

  // Runs every order that goes on from w; afterTime: w came from time
  // passing.
  void Explore(World& w, bool afterTime = false) {
    const size_t mark = path.size();
    if (w.past != Limit::kNone) return Cut(w);
    Flush(w);
    if (w.past != Limit::kNone) return Cut(w);
    Check(w, afterTime);
    Moves moves;
    const size_t count = NextMoves(w, moves);
    for (size_t i = 0; i < count; i++) {
      World next = w;
      const size_t at = path.size();
      const bool timePassed = Make(next, moves[i]);
      Explore(next, timePassed);
      path.resize(at);
    }
    if (count == 0) orders++;
    path.resize(mark);
  }

  // Runs one order from w, each move drawn by pick(count).
  template <class Pick>
  void Walk(World& w, Pick&& pick) {
    bool afterTime = false;
    for (;;) {
      if (w.past == Limit::kNone) Flush(w);
      if (w.past != Limit::kNone) return Cut(w);
      Check(w, afterTime);
      Moves moves;
      const size_t count = NextMoves(w, moves);
      if (count == 0) {
        orders++;
        return;
      }
      afterTime = Make(w, moves[pick(count)]);
    }
  }
};

// The chain an order runs on, and the protocol whose manager drives the
// rules.
struct Chain {
  size_t devices = 2;
  bool binary = false;
};

// A chain of devices numbered 1, 2, ... in chain order, all heard.
World Start(const Chain& chain) {
  World w;
  if (chain.binary) w.answers.driver.emplace<BinaryDriver>();
  w.devices = chain.devices;
  w.now = Clock::time_point{} + 1h;
  for (size_t d = 0; d < w.devices; d++) {
    w.numbers[d] = static_cast<int32_t>(d + 1);
    // (Heard as the managers hear a message on no id.)
    w.answers.With([&](auto& a) { a.NoId(w.numbers[d], w.now); });
    w.heard.insert(w.numbers[d]);
    w.lastHeard[d] = w.now;
  }
  w.now += kStep;
  return w;
}

// Each request of the menu with every fate of its answers (onTime: only
// answered on time): for a request to every device, each device's fate.
std::vector<Ask> Variants(Ask ask, bool onTime, const Chain& chain, bool split = false) {
  std::vector<Ask> all;
  const bool every = ToEvery(ask);
  std::vector<Fate> fates =
      onTime         ? std::vector<Fate>{Fate::kOnTime}
      : ask.lostToo ? std::vector<Fate>{Fate::kOnTime, Fate::kLate, Fate::kLost}
                    : std::vector<Fate>{Fate::kOnTime, Fate::kLate};
  std::vector<Fate> infos = HasInfo(ask) ? std::vector<Fate>{Fate::kLate, Fate::kBroken}
                                                    : std::vector<Fate>{Fate::kOnTime};
  // Unfinished messages (ASCII): replies and infos that come in two parts,
  // or broken after their first line.
  if (split && !chain.binary) {
    if (!onTime) fates.insert(fates.end(), {Fate::kSplit, Fate::kBroken});
    if (HasInfo(ask)) infos.push_back(Fate::kSplit);
  }
  const size_t choices = every ? chain.devices : 1;
  std::vector<size_t> pick(choices, 0);
  for (;;) {
    for (const Fate info : infos) {
      Ask v = ask;
      // A request to one number: the fate of the reply of the device there.
      for (size_t d = 0; d < kMostDevices; d++) v.reply[d] = fates[pick[every ? std::min(d, choices - 1) : 0]];
      if (ask.firstOnTime && pick[0] != 0) continue;
      v.info = info;
      all.push_back(v);
    }
    size_t i = 0;
    while (i < choices && ++pick[i] == fates.size()) pick[i++] = 0;
    if (i == choices) break;
  }
  return all;
}

struct Tally {
  size_t scripts = 0;
  size_t orders = 0;
  std::array<size_t, static_cast<size_t>(Limit::kCount)> cut{};
  std::vector<std::string> faults;

  void Add(const Run& run) {
    scripts++;
    orders += run.orders;
    for (size_t i = 0; i < cut.size(); i++) cut[i] += run.cut[i];
    for (const std::string& f : run.faults) {
      if (faults.size() < 12) faults.push_back(f);
    }
  }
  // Reports when the first fault was found.
  void FirstFailure(std::chrono::steady_clock::time_point started) {
    if (faults.empty() || failedAt) return;
    failedAt = scripts;
    std::printf("first failure at script %zu, after %.2f s\n", scripts,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  size_t failedAt = 0;
  // The orders run to their end, and those cut short at each limit.
  std::string Counts() const {
    std::ostringstream out;
    out << scripts << " scripts, " << orders << " orders run to their end";
    for (size_t i = 1; i < cut.size(); i++) {
      if (cut[i] > 0) out << ", " << cut[i] << " cut short at " << Name(static_cast<Limit>(i));
    }
    return out.str();
  }
};

// Runs every order of every script whose i-th request is drawn from the
// i-th menu, with every fate of its answers (but the last's, on time with
// lastOnTime).
struct Options {
  bool lastOnTime = false;  // the last request is answered on time
  int timeSteps = kMostTimeSteps;  // pauses or windows' ends
  size_t ids = kIds;  // the ids requests may take
  bool split = false;  // unfinished messages among the fates (ASCII)
  bool deferWrites = false;  // a caller's write may reach the connection after a later caller's
  bool overdue = false;  // a collection may be cut short by its overall deadline
};

Tally RunScripts(const std::vector<std::vector<Ask>>& menus, const Chain& chain, const Options& o = {}) {
  const bool lastOnTime = o.lastOnTime;
  std::vector<std::vector<Ask>> variants;
  for (size_t i = 0; i < menus.size(); i++) {
    variants.emplace_back();
    for (const Ask& a : menus[i]) {
      for (const Ask& v : Variants(a, lastOnTime && i + 1 == menus.size(), chain, o.split)) {
        variants.back().push_back(v);
      }
    }
  }
  const size_t length = menus.size();
  Tally tally;
  std::vector<size_t> pick(length, 0);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<Ask> script;
    for (size_t i = 0; i < length; i++) script.push_back(variants[i][pick[i]]);
    Run run{script, o.timeSteps, o.ids};
    run.deferWrites = o.deferWrites;
    run.overdue = o.overdue;
    World w = Start(chain);
    run.Explore(w);
    tally.Add(run);
    tally.FirstFailure(started);
    size_t i = 0;
    while (i < length && ++pick[i] == variants[i].size()) pick[i++] = 0;
    if (i == length) break;
  }
  return tally;
}

Ask One(int32_t to) { return {Kind::kOne, to, 0, {}, Fate::kOnTime}; }
Ask List(int32_t to) { return {Kind::kList, to, 0, {}, Fate::kLate}; }
Ask Every() { return {Kind::kEvery, 0, 0, {}, Fate::kOnTime}; }
Ask Collect(int32_t to) { return {Kind::kCollect, to, 0, {}, Fate::kLate}; }
Ask EveryPlain() { return {Kind::kEveryPlain, 0, 0, {}, Fate::kOnTime}; }
Ask EveryList() { return {Kind::kEveryList, 0, 0, {}, Fate::kLate}; }
Ask RenumberAll(int32_t n) { return {Kind::kRenumberAll, 0, n, {}, Fate::kOnTime}; }
Ask Renumber(int32_t to, int32_t n) { return {Kind::kRenumberOne, to, n, {}, Fate::kOnTime}; }

void Expect(const Tally& tally, const std::string& what) {
  std::string all;
  for (const std::string& f : tally.faults) all += f + "\n";
  EXPECT_TRUE(tally.faults.empty()) << what << ": " << tally.Counts() << "\n" << all;
  std::printf("%s: %s\n", what.c_str(), tally.Counts().c_str());
}

// The menu for a protocol: binary answers have no infos.
std::vector<Ask> For(const Chain& chain, std::vector<Ask> menu) {
  if (chain.binary) std::erase_if(menu, [](const Ask& a) { return HasInfo(a); });
  return menu;
}

const Chain kAscii{2, false}, kBinary{2, true};
const Chain kAscii3{3, false}, kBinary3{3, true};

std::string Named(const char* what, const Chain& chain) {
  return std::string(what) + (chain.binary ? " (binary, " : " (ASCII, ") + std::to_string(chain.devices) +
         " devices)";
}

TEST(AnswerOrders, EveryOrderOfTwoRequests) {
  if (testsupport::kSanitizedAllocator) GTEST_SKIP() << "run from the g++ build";
  // (ASCII only: the binary driving is checked by the enumeration on three
  // devices and the random walk, which cut collections short as well.)
  const std::vector<Ask> menu{One(1),         One(2),         List(2),        Every(),       RenumberAll(1),
                              RenumberAll(2), RenumberAll(5), Renumber(2, 3), Renumber(1, 3)};
  Expect(RunScripts({menu, menu}, kAscii), Named("two requests", kAscii));
}

// Three requests: an answer that may go on or a request that leaves
// something owed, a renumbering, and a request that could take what is
// still on its way.
TEST(AnswerOrders, EveryOrderOfAnAnswerARenumberingAndARequest) {
  if (testsupport::kSanitizedAllocator) GTEST_SKIP() << "run from the g++ build";
  const std::vector<Ask> first{List(2), Every()};
  const std::vector<Ask> second{RenumberAll(1), RenumberAll(2), RenumberAll(5)};
  const std::vector<Ask> third{Every(), One(2)};
  // Two ids: the last request may take the first's.
  Expect(RunScripts({first, second, third}, kAscii, {.lastOnTime = true, .timeSteps = 1, .ids = 2}),
         Named("an answer, a renumbering and a request", kAscii));
}

// Three devices: a renumbering of every device, then two requests to every
// device, the first device's answer to the renumbering on time and the
// others' on time, late or lost, each device's answer to the first request
// on time or late, with a pause or a window's end among them. (The binary
// driving on three devices is checked by the random walk.) Two devices whose new numbers are not known at
// once are what two devices cannot show.
TEST(AnswerOrders, EveryOrderOfARenumberingAndTwoRequestsOnThreeDevices) {
  if (testsupport::kSanitizedAllocator) GTEST_SKIP() << "run from the g++ build";
  Ask renumbering = RenumberAll(5);
  renumbering.firstOnTime = true;
  Ask every = Every();
  every.lostToo = false;
  Expect(RunScripts({{renumbering}, {every}, {Every()}}, kAscii3, {.lastOnTime = true, .timeSteps = 1}),
         Named("a renumbering and two requests", kAscii3));
}

// Three devices: two requests to every device on one id (of two) within a
// window, and between them a renumbering of every device that the first
// device answers on time and the others on time or late; a caller
// may take its id before the next and write after it (so a request may
// take its id after the renumbering and reach the devices before it).
TEST(AnswerOrders, EveryOrderOfTwoRequestsToEveryDeviceAroundARenumbering) {
  if (testsupport::kSanitizedAllocator) GTEST_SKIP() << "run from the g++ build";
  Ask renumbering = RenumberAll(5);
  renumbering.firstOnTime = true;
  renumbering.lostToo = false;
  Ask every = Every();
  every.lostToo = false;
  // (ASCII alone: binary, on the same menu, is 40 s more; its random walk
  // reaches these orders.)
  Expect(RunScripts({{every}, {renumbering}, {Every()}}, kAscii3,
                    {.lastOnTime = true, .timeSteps = 1, .ids = 2, .deferWrites = true}),
         Named("two requests to every device around a renumbering", kAscii3));
}

// Longer scripts than every order can reach: four to six requests drawn
// from a wider menu, with their answers' fates, each run in orders drawn at
// random. Checked: no message taken by a request it does not answer, no
// broken message failing another request, no id free while a reply it
// would take is on its way. Not checked: an id refused past the last
// message (held until its window's end, in such scripts). An order stops
// at a limit the library states (see Limit), and the orders cut short are
// counted at each.
// Seeded: QRN_ORDERS_SEED=<seed> replays a run, QRN_ORDERS_SCRIPTS=<n>
// draws n scripts, QRN_ORDERS_DEVICES=<n> sets the chain's length (2 or 3)
// and QRN_ORDERS_REFUSALS=1 reports refusals as well.
void RandomOrders(bool binary) {
  const uint64_t seed = testsupport::EnvNumber("QRN_ORDERS_SEED", 20261218);
  const uint64_t scripts = testsupport::EnvNumber("QRN_ORDERS_SCRIPTS", 20000);
  const Chain chain{std::clamp<size_t>(testsupport::EnvNumber("QRN_ORDERS_DEVICES", 3), 2, kMostDevices), binary};
  constexpr int kWalks = 40;
  std::printf("random orders: seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  auto below = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<Ask> menu =
      For(chain, {One(1), One(2), One(3), One(5), One(6), One(7), List(1), List(2), List(5), Collect(1), Collect(6),
                  Every(), EveryPlain(), EveryList(), RenumberAll(1), RenumberAll(2), RenumberAll(5), Renumber(1, 3),
                  Renumber(2, 3), Renumber(5, 7), Renumber(6, 1), Renumber(3, 2)});
  Tally tally;
  const auto started = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < scripts && tally.faults.empty(); i++) {
    std::vector<Ask> script;
    for (size_t length = 4 + below(3); script.size() < length;) {
      const std::vector<Ask> variants = Variants(menu[below(menu.size())], false, chain, /*split=*/true);
      script.push_back(variants[below(variants.size())]);
    }
    // Two or three ids; up to five pauses or windows' ends.
    answerorderstest::Run run{script, static_cast<int>(1 + below(5)), 2 + below(2)};
    run.deferWrites = true;
    run.overdue = true;
    run.refusals = testsupport::EnvNumber("QRN_ORDERS_REFUSALS", 0) != 0;
    for (int walk = 0; walk < kWalks; walk++) {
      World w = Start(chain);
      run.path.clear();
      run.Walk(w, below);
    }
    tally.Add(run);
    tally.FirstFailure(started);
  }
  Expect(tally, Named("random orders of four to six requests", chain));
}

TEST(AnswerOrders, RandomOrdersOfLongerScripts) {
  if (testsupport::kSanitizedAllocator) GTEST_SKIP() << "run from the g++ build";
  RandomOrders(false);
}

TEST(AnswerOrders, RandomOrdersOfLongerScriptsWithMessageIds) {
  if (testsupport::kSanitizedAllocator) GTEST_SKIP() << "run from the g++ build";
  RandomOrders(true);
}

}  // namespace answerorderstest
