// What the devices still owe on each message id of a connection. A request
// that ended before its whole answer came (a time-out, a close, a
// collection ended by its limit) leaves its id owed the rest; a message
// that comes later on that id belongs to that ended request, never to a new
// one. An id is never given to a request that an owed message could be
// taken for.
//
// Every debt carries its own end, a window at most (a reply may never
// come), and ends earlier only when paid:
//   - a request to one device owes the replies it still awaited from that
//     device (or from its new number, see MessageSources);
//   - a request to every device opens a window as it goes out (Open), in
//     which each device it counts on that did not answer owes one reply
//     (two missed requests on an id are two replies there): the devices
//     heard, those judged gone after it went out, and by count the devices
//     whose numbers are not known after a renumbering of every device (a
//     reply from a number it did not count on pays one of those; a device
//     heard at its new number meanwhile is counted out of them once, and
//     owes as a device heard from then on); a renumbering of every device
//     that failed is owed by count a reply from as many devices as were
//     known when it went out;
//   - a device finishing a late or cut-short collection answer holds the id
//     until it has been silent there for that collection's limit, and so
//     does a number whose last reply was before a renumbering of every
//     device (its infos may still come from it, and another device may
//     have the number now). While a number's answer may go on so, its
//     infos on the id are no part of a later request's answer there
//     (FinishesEarlier; see answer_rules.h).
// A judgement made from time or silence only records from when new windows
// stop counting on a device; the windows open then, whether their requests
// have ended or still wait, keep what they are owed. A device owing a
// window that sent nothing from its opening to its end but the rest of
// earlier answers has left (what it sends after the end, however late the
// judgement is made, counts as news, and so does a message dropped as
// broken that began while the window was open, as it may have answered
// it); the devices that have not answered a
// renumbering of every device by the end of its window have left; a number
// given up at such a renumbering, heard again and then silent for a
// window's length has left. Renumberings move what is owed between numbers
// by write order, as a device answers in order; a device renumbered alone
// while a window is open answers it once, from either number. Where the
// count cannot be exact the id is held until its window ends: a
// renumbering of every device during which another went out counts only
// its own answerers as known (a device answering both does so from two
// numbers), and a renumbering sent while another's answer may still come
// holds every window open then, or opened until no renumbering out at once
// with another is owed any more, to its end (RenumberingOut).
//
// A request to one device takes an id only when that device owes nothing
// there. A request to every device takes an id with nothing open while
// there is one, then one every device counted has answered: a device first
// heard late can therefore have its late reply taken once every id that is
// neither pending nor owed by a request to one device has a window, which
// one request to every device can be enough for.
//
// Not thread-safe: the request manager guards it with its lock; answer_rules.h
// drives it as the managers do.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "communication/ascii.h"

namespace communication {

// Adds without passing the type's largest value.
inline uint32_t SaturatingAdd(uint32_t a, uint32_t b) { return b > UINT32_MAX - a ? UINT32_MAX : a + b; }

// A set of device numbers, told apart exactly, holding at most kMost (far
// above any chain; what a misbehaving peer sends past it is not kept).
class DeviceNumbers {
 public:
  static constexpr size_t kMost = 1024;

  bool Has(int32_t device) const { return std::binary_search(numbers_.begin(), numbers_.end(), device); }
  // False when the set is full and the number not in it.
  bool Add(int32_t device) {
    auto it = std::lower_bound(numbers_.begin(), numbers_.end(), device);
    if (it != numbers_.end() && *it == device) return true;
    if (numbers_.size() >= kMost) return false;
    numbers_.insert(it, device);
    return true;
  }
  void Remove(int32_t device) {
    auto it = std::lower_bound(numbers_.begin(), numbers_.end(), device);
    if (it != numbers_.end() && *it == device) numbers_.erase(it);
  }
  void Clear() { numbers_.clear(); }
  size_t Size() const { return numbers_.size(); }
  const std::vector<int32_t>& Numbers() const { return numbers_; }

 private:
  std::vector<int32_t> numbers_;  // sorted
};

// The devices heard on a connection, each with when it was last heard and
// since when it has been in the set.
class HeardDevices {
 public:
  using Clock = std::chrono::steady_clock;

  bool Has(int32_t device) const { return LastHeard(device) != nullptr; }
  // When the device was last heard; nullptr when it is not in the set.
  const Clock::time_point* LastHeard(int32_t device) const {
    auto it = std::lower_bound(devices_.begin(), devices_.end(), device,
                               [](const auto& entry, int32_t d) { return entry.first < d; });
    return it != devices_.end() && it->first == device ? &it->second : nullptr;
  }
  size_t Size() const { return devices_.size(); }
  // Notes a message of the device at `at`; a device past the set's bound is
  // not kept.
  void Note(int32_t device, Clock::time_point at) {
    auto it = LowerBound(device);
    if (it != devices_.end() && it->first == device) {
      it->second = std::max(it->second, at);
      return;
    }
    if (devices_.size() >= DeviceNumbers::kMost) return;
    since_.insert(since_.begin() + (it - devices_.begin()), at);
    devices_.insert(it, {device, at});
  }
  void Remove(int32_t device) {
    auto it = LowerBound(device);
    if (it != devices_.end() && it->first == device) {
      since_.erase(since_.begin() + (it - devices_.begin()));
      devices_.erase(it);
    }
  }
  // Every device of the set, heard at `at` (in the set since it was first
  // heard, when it was in the set already).
  void Assign(const DeviceNumbers& devices, Clock::time_point at) {
    List assigned;
    std::vector<Clock::time_point> since;
    assigned.reserve(devices.Size());
    since.reserve(devices.Size());
    for (const int32_t device : devices.Numbers()) {
      const Clock::time_point* was = SinceOf(device);
      assigned.emplace_back(device, at);
      since.push_back(was ? std::min(*was, at) : at);
    }
    devices_ = std::move(assigned);
    since_ = std::move(since);
  }
  // Each device with when it was last heard, by device.
  const std::vector<std::pair<int32_t, Clock::time_point>>& Entries() const { return devices_; }
  // Since when the i-th of Entries() has been in the set.
  Clock::time_point Since(size_t i) const { return since_[i]; }
  // Since when the device has been in the set; nullptr when it is not.
  const Clock::time_point* SinceOf(int32_t device) const {
    auto it = std::lower_bound(devices_.begin(), devices_.end(), device,
                               [](const auto& entry, int32_t d) { return entry.first < d; });
    return it != devices_.end() && it->first == device ? &since_[it - devices_.begin()] : nullptr;
  }

 private:
  using List = std::vector<std::pair<int32_t, Clock::time_point>>;
  List::iterator LowerBound(int32_t device) {
    return std::lower_bound(devices_.begin(), devices_.end(), device,
                            [](const auto& entry, int32_t d) { return entry.first < d; });
  }

  List devices_;  // sorted by device
  std::vector<Clock::time_point> since_;  // by the index in devices_
};

template <size_t kIds>
class OwedReplies {
 public:
  using Clock = std::chrono::steady_clock;
  // Windows kept per id; past it the two oldest alike are merged, their
  // counts added, so nothing owed is lost.
  static constexpr size_t kMostWindowsPerId = 8;

  // A device sent a message on the connection.
  void Heard(int32_t device, Clock::time_point now) { heard_.Note(device, now); }
  // A message of the device answered a request whose write began no
  // earlier than `asked` (a message of no request: the time it came). A
  // device answers in order, so it has then sent whatever it was going to
  // send for what was written before that.
  void Answering(int32_t device, Clock::time_point asked) { answering_.Note(device, asked); }
  // A message of the device whose first line came at `began` was dropped
  // as broken (or came as the end of one whose start was dropped): what it
  // answered is not known, perhaps a request written just before it.
  // Where its device owes a window open by then, it is news of it there.
  void Unread(int32_t device, Clock::time_point began) { unread_.Note(device, began); }
  // A message of the device was taken by the request to `to` whose write
  // began at `asked`.
  void Took(int32_t device, Clock::time_point asked, const MessageSources& to) {
    answering_.Note(device, asked);
    Learn(device, asked, to.alt >= 0 && to.alt == device ? to.device : device);
  }

  // Every device was renumbered by a request whose write began at `sent`,
  // and `answerers` answered from their new numbers: they, and the numbers
  // that answered a request written after it, are the devices heard from
  // now on. A window whose write
  // ended before the renumbering's began is answered from the old numbers:
  // it owes only what the numbers heard before still owe it, whichever
  // numbers the answers to the renumbering came from (a device's new number
  // may be another one's old). Any other window may be answered from the
  // new numbers, which are not all known: it is owed the replies still
  // missing, by count, from any number. Returns what the renumbering itself
  // is still owed the same way: a reply from each device heard before it
  // beyond those that answered.
  // self: the id of the renumbering's own request, whose window is still
  // open as it waits (kIds: none).
  uint32_t Renumbered(const DeviceNumbers& answerers, Clock::time_point sent, Clock::time_point now,
                      size_t self = kIds) {
    Expire(now);
    // The devices that have not answered an earlier renumbering of every
    // device yet: their numbers are not known, but they owe this one too.
    const uint32_t unknown = NotKnown(now);
    // The old numbers are every number heard but the new numbers of the
    // devices that answered, first heard after it went out (a number first
    // heard meanwhile that did not answer it is a late device's old one).
    // What the windows open count on: every old number, as any may be
    // another device's new one, and the devices whose numbers are not
    // known. How many devices have not answered, as the windows that end
    // later count them: the same but for the numbers given up at an
    // earlier renumbering that have gone silent since.
    // The devices whose numbers are not known: those that have not
    // answered an earlier renumbering of every device, and for the
    // renumbering's own window, while it waited, those of them whose
    // renumbering's window has ended since. A number first heard after it
    // went out that did not answer it may be one of them.
    uint32_t notKnown = unknown;
    // The devices judged gone since it went out, owed to it from new
    // numbers as well.
    uint32_t gone = 0;
    DeviceNumbers judged;
    // As many devices as it counted on when it went out, at least.
    uint32_t least = 0;
    if (self < kIds) {
      for (Window& window : slots_[self].windows) {
        if (!window.pending) continue;
        least = std::max(least, window.devices);
        if (window.countKept) notKnown = SaturatingAdd(notKnown, window.unknownDue);
        for (const int32_t device : window.also.Numbers()) {
          if (heard_.Has(device) || answerers.Has(device)) continue;
          gone = SaturatingAdd(gone, 1);
          judged.Add(device);
        }
        window.also.Clear();
      }
    }
    uint32_t old = gone;
    // A number first heard after it went out is a new one when it answered
    // it, or a request written after it.
    auto isNew = [&](size_t i) {
      const int32_t device = heard_.Entries()[i].first;
      if (heard_.Since(i) <= sent) return false;
      const Clock::time_point* asked = answering_.LastHeard(device);
      return answerers.Has(device) || (asked && *asked >= sent);
    };
    // Heard from now on: the answerers, and the numbers that answered a
    // request written after it without answering it (devices that have
    // their new numbers, though their replies to it did not come; heard
    // before it or not, as a number may now be another device's). Not a
    // number of no request's message, which may be an old one, nor one a
    // renumbering of one device gave since, which may be an answerer's.
    DeviceNumbers kept = answerers;
    uint32_t late = 0;
    for (size_t i = 0; i < heard_.Entries().size(); i++) {
      const auto& [device, last] = heard_.Entries()[i];
      const Clock::time_point* asked = answered_.LastHeard(device);
      if (asked && *asked >= sent && !GivenSince(device, sent)) kept.Add(device);
      if (isNew(i)) continue;
      if (heard_.Since(i) > sent) late = SaturatingAdd(late, 1);
      if (away_.Has(device) && now - last >= longestWindow_) continue;
      old = SaturatingAdd(old, 1);
    }
    notKnown -= std::min(notKnown, late);
    old = std::max(SaturatingAdd(old, notKnown), least);
    // Another renumbering of every device went out while this one was out:
    // a number that answered a request written since may be the new number
    // of a device that answered this one as well (a device learned twice),
    // so only the answerers count as devices known. What it is owed by count
    // holds its id until paid or its window's end.
    bool overlapped = lastRenumberingOut_ > sent;
    if (self < kIds) {
      for (const Window& window : slots_[self].windows) overlapped = overlapped || (window.pending && window.overlapped);
    }
    const auto known = static_cast<uint32_t>(overlapped ? answerers.Size() : kept.Size());
    renumberingNotKnown_ = old - std::min(old, known);
    // Numbers counted as known beyond its answerers: a renumbering of one
    // device sent after it may have given one of them to a device that
    // answered it as well (see Renumbered of one device), when not every
    // device it counted on answered it.
    renumberingLearnedAfter_ = !overlapped && kept.Size() > answerers.Size() && answerers.Size() < old;
    renumberingCounted_ = old;
    // The devices a window that may be answered from the new numbers
    // counts on: those known at their new numbers and those that are not.
    const uint32_t before = std::max(old, known);
    // A device whose renumbering of its own has not answered yet may be
    // answering from the number it was given.
    std::vector<std::pair<int32_t, int32_t>> given;
    for (const Slot& slot : slots_) {
      for (const Single& single : slot.singles) {
        if (single.from.alt >= 0 && single.from.alt != single.from.device) {
          given.emplace_back(single.from.device, single.from.alt);
        }
      }
    }
    for (size_t id = 0; id < kIds; id++) {
      for (Window& window : slots_[id].windows) {
        // Another renumbering still waiting is owed as its own end finds.
        if (window.frozen || (window.pending && (id == self || window.renumbering))) continue;
        if (window.renumbering) {
          // Answered from its own new numbers: owed by count already.
          window.also.Clear();
          window.frozen = true;
          continue;
        }
        // A window still waiting, its write begun before the renumbering's,
        // may have gone out before it or after it: it is owed both ways.
        const bool uncertain = window.pending && window.opened < sent;
        if (window.written < sent || uncertain) {
          // (Not the answerers' new numbers, first heard after it went out.)
          for (size_t i = 0; i < heard_.Entries().size(); i++) {
            const int32_t device = heard_.Entries()[i].first;
            if (window.Owes(device) == 0 || isNew(i)) continue;
            window.expected.Add(device);
            for (const auto& [from, to] : given) {
              if (from == device && window.Owes(to) > 0) window.expected.Add(to);
            }
          }
          for (const int32_t device : window.also.Numbers()) {
            if (window.Owes(device) > 0) window.expected.Add(device);
          }
        }
        if (window.written >= sent || window.pending) {
          // The numbers it counts on beyond those heard (devices judged
          // gone after it opened) may answer it as well.
          uint32_t counted = before;
          for (const int32_t device : window.also.Numbers()) {
            if (!heard_.Has(device) && !answerers.Has(device) && !judged.Has(device) && window.Owes(device) > 0) {
              counted = SaturatingAdd(counted, 1);
            }
          }
          if (window.pending) {
            // What it received is known once it ends: owed by count then.
            window.countedLater = SaturatingAdd(window.countedLater, counted);
            window.also.Clear();
            window.frozen = true;
            continue;
          }
          const uint64_t received = window.Received();
          const uint64_t due = uint64_t{counted} * window.requests;
          window.anyDue = SaturatingAdd(window.anyDue, static_cast<uint32_t>(
                                                          std::min<uint64_t>(due - std::min(due, received), UINT32_MAX)));
        }
        window.also.Clear();
        window.frozen = true;
      }
    }
    // A device may still be sending the rest of an answer from its old
    // number, which another device may have now: the id is held for that
    // number until it has been silent there for the answer's limit.
    for (const Tail& tail : tails_) {
      if (tail.asked < sent && tail.id != self) HoldTail(tail, now);
    }
    // (The answers asked after it come from new numbers.)
    std::erase_if(tails_, [sent](const Tail& tail) { return tail.asked < sent; });
    away_.Clear();
    for (const auto& [device, last] : heard_.Entries()) {
      if (!kept.Has(device)) away_.Add(device);
    }
    heard_.Assign(kept, now);
    answering_.Assign({}, now);
    answered_.Assign({}, now);
    known_ = kept;
    renumberedAll_ = sent;
    renumberingOwed_ = sent;
    notKnownAt_.reset();
    return renumberingNotKnown_;
  }

  // The device at `from` answered from `to`, its new number, to a request
  // whose write began at `sent` and ended at `written`: it is heard there
  // alone from now on. It answers in order: a window whose write ended
  // before the renumbering's began was answered from its old number, and
  // owes nothing from its new one; one written after the renumbering is
  // answered from the new number alone; one whose order is not certain may
  // be answered from either, and owes on both.
  void Renumbered(int32_t from, int32_t to, Clock::time_point sent, Clock::time_point written,
                  Clock::time_point now) {
    if (from == to) return;
    Expire(now);
    // A number heard before the renumbering went out was another device's
    // (late, or gone): what it owes stands, unless it was given up at a
    // renumbering of every device and the window was written after that
    // (the device that had it answers from its new number).
    const Clock::time_point* since = heard_.SinceOf(to);
    const bool another = since && *since < sent;
    const bool away = away_.Has(to);
    for (Slot& slot : slots_) {
      for (Window& window : slot.windows) {
        // A renumbering of every device that counted as known a number
        // answering a request written after it, sent before this one: that
        // number may be this device's new one, a device that answered it
        // already (a device learned twice). Its count cannot be exact: its
        // id is held until its window's end.
        if (window.renumbersAll && window.learnedAfter && window.opened < sent) window.heldToEnd = true;
        if (window.frozen) continue;
        if (window.written < sent && !window.pending) {
          const bool counted = another || window.also.Has(to);
          if (!counted || (away && window.opened > *renumberedAll_)) window.PaidUp(to);
        } else if (window.opened <= written && window.Owes(from) > 0) {
          // (One still waiting may be answered from either number.) The
          // device answers it once, from one of them.
          window.also.Add(from);
          if (window.aliases.size() < DeviceNumbers::kMost) window.aliases.emplace_back(from, to);
        }
      }
    }
    // (Unless a renumbering sent after this one gave `from` to another
    // device already: its late reply came first, and the number is that
    // device's.)
    if (!GivenSince(from, sent)) {
      heard_.Remove(from);
      answering_.Remove(from);
      DropTail(from);
    }
    heard_.Note(to, now);
    Given(to, sent);
    // A device's own number now, whoever had it before.
    away_.Remove(to);
  }

  // A request on id ended before its whole answer came. A request to one
  // device (from.Every() false) owes `due` replies from it; a request to
  // every device opens a window at `opened` (when it was sent): every device
  // not in `answered` may still answer it. Owed until `until`. quiet: for a
  // collection from every device, how long a device that answered late is
  // given for the rest of its answer.
  // `written`: when its write ended (none given: at `opened`). anyDue: the
  // replies a request to every device is owed from numbers not known yet.
  void Owe(size_t id, const MessageSources& from, size_t due, const DeviceNumbers& answered,
           Clock::time_point opened, Clock::time_point until, std::chrono::nanoseconds quiet = {},
           std::optional<Clock::time_point> written = std::nullopt, uint32_t anyDue = 0) {
    Slot& slot = slots_[id];
    if (!from.Every()) {
      if (due == 0) return;
      const Clock::time_point end = std::max(opened, written.value_or(opened));
      for (Single& single : slot.singles) {
        if (single.from.device == from.device && single.from.alt == from.alt) {
          single.due += due;
          single.opened = std::min(single.opened, opened);
          single.written = std::max(single.written, end);
          single.until = std::max(single.until, until);
          return;
        }
      }
      slot.singles.push_back(Single{until, from, due, opened, end, quiet});
    } else {
      // The window opened as the request went out (see Open), or a new one.
      auto open = std::find_if(slot.windows.begin(), slot.windows.end(), [](const Window& w) { return w.pending; });
      const bool fresh = open == slot.windows.end();
      if (fresh) open = slot.windows.emplace(slot.windows.end());
      Window& window = *open;
      window.heldFully = window.heldFully || Unsure(opened);
      window.pending = false;
      window.opened = opened;
      window.written = std::max(opened, written.value_or(opened));
      window.until = until;
      window.anyDue = SaturatingAdd(window.anyDue, anyDue);
      window.quiet = quiet;
      longestWindow_ = std::max(longestWindow_, window.Length());
      notKnownAt_.reset();
      for (const int32_t device : answered.Numbers()) window.AnsweredOnce(device);
      for (const int32_t device : answered.Numbers()) window.PaidOtherNumber(device);
      if (window.countedLater > 0) {
        // Open at a renumbering of every device, which it may have gone out
        // after: the replies it is still owed from any number.
        const uint64_t received = window.Received();
        const uint64_t due = uint64_t{window.countedLater} * window.requests;
        window.anyDue = SaturatingAdd(window.anyDue, static_cast<uint32_t>(std::min<uint64_t>(
                                                         due - std::min(due, received), UINT32_MAX)));
        window.countedLater = 0;
      }
      if (renumberingOwed_ == opened) {
        // The renumbering of every device itself: what it is still owed
        // counts the devices whose new numbers are not known yet.
        window.renumbersAll = true;
        window.notKnown = renumberingNotKnown_;
        window.learnedAfter = renumberingLearnedAfter_;
        window.counted = renumberingCounted_;
        renumberingsUntil_ = std::max(renumberingsUntil_, until);
        renumberingOwed_.reset();
        window.unknownDue = 0;
        window.countKept = false;
      } else if (window.renumbering) {
        // A renumbering that failed: the devices may have taken their new
        // numbers, not known, and answer from them.
        const uint64_t received = window.Received();
        // (Those not known when it went out among them.)
        const uint64_t due = uint64_t{std::max(window.devices, window.unknownDue)} * window.requests;
        window.anyDue = SaturatingAdd(window.anyDue, static_cast<uint32_t>(
                                                         std::min<uint64_t>(due - std::min(due, received), UINT32_MAX)));
        window.unknownDue = 0;
        window.countKept = false;
      } else if (fresh) {
        // Opened while devices had not answered a renumbering of every
        // device: they may answer this from numbers not known (their new
        // ones, or their old ones if it was written before the
        // renumbering), so it is owed as many replies by count while they
        // have not (a device that answers the renumbering is heard at its
        // new number from then on; one that has not by the end of its
        // window has left).
        window.unknownDue = NotKnown(opened);
      }
      // A reply from a number it did not count on when it went out came
      // from one of the devices whose numbers were not known then.
      for (const int32_t device : answered.Numbers()) {
        if (!fresh && window.unknownDue > 0 && PaysItsCount(window, device)) window.unknownDue--;
      }
      if (slot.windows.size() > kMostWindowsPerId) MergeTwo(slot.windows);
    }
    nextExpiry_ = std::min(nextExpiry_, until);
  }

  // A request to every device took id and went out at `opened`: its window
  // is in the table while it waits, so that every judgement made meanwhile
  // applies to it as to the windows already there; Owe ends the wait (or
  // Drop, when nothing went out). Owed nothing while it waits: its own
  // request takes its answer.
  // renumbering: the request renumbers every device, so its answers come
  // from new numbers, whatever becomes of it.
  void Open(size_t id, Clock::time_point opened, bool renumbering = false) {
    Expire(opened);
    Window window;
    window.pending = true;
    window.renumbering = renumbering;
    if (renumbering) {
      lastRenumberingOut_ = std::max(lastRenumberingOut_, opened);
      // Renumberings of every device out at once: each counts only its own
      // answerers as known (see Renumbered).
      for (Slot& slot : slots_) {
        for (Window& other : slot.windows) {
          if (!other.pending || !other.renumbering) continue;
          other.overlapped = true;
          window.overlapped = true;
        }
      }
      window.devices = SaturatingAdd(static_cast<uint32_t>(heard_.Size()), NotKnown(opened));
      // Once it is out, a number still finishing an answer may be another
      // device's too: held for it from now (see Renumbered).
      for (const Tail& tail : tails_) {
        if (tail.asked < opened && tail.id != id) HoldTail(tail, opened);
      }
    }
    window.opened = opened;
    window.written = opened;
    window.until = Clock::time_point::max();
    window.heldFully = Unsure(opened);
    // Opened while devices had not answered a renumbering of every
    // device: they may answer it from numbers not known (see Owe).
    window.unknownDue = NotKnown(opened);
    slots_[id].windows.push_back(std::move(window));
  }
  // The renumbering of every device waiting on id began its write at
  // `sent` (it may have taken its id before requests written ahead of it):
  // a number still finishing an answer written before it may be another
  // device's too, so the id is held for it from now (see Renumbered), and
  // a reply to such a request that comes later holds its id (see Replied).
  void RenumberingWritten(size_t id, Clock::time_point sent) {
    lastRenumberingOut_ = std::max(lastRenumberingOut_, sent);
    // (It counts the devices as it goes out: those heard since it took its
    // id as well.)
    for (Window& window : slots_[id].windows) {
      if (window.pending && window.renumbering) {
        window.devices = std::max(window.devices, SaturatingAdd(static_cast<uint32_t>(heard_.Size()), NotKnown(sent)));
      }
    }
    for (const Tail& tail : tails_) {
      if (tail.asked < sent && tail.id != id) HoldTail(tail, sent);
    }
  }
  // A renumbering (of one device or of every device) on id begins its
  // write at `sent`. Sent while another renumbering's answer may still
  // come (it waits, or ended with replies missing less than a window ago),
  // it leaves which device has which number unsure: every window open
  // now, and every one opened until no renumbering's answer is owed any
  // more, is held until its end, whatever replies come.
  void RenumberingOut(size_t id, Clock::time_point sent) {
    Expire(sent);
    const bool overlaps = !renumberingsOut_.empty() || sent < renumberingOwedUntil_;
    if (overlaps && !Unsure(sent)) {
      unsure_ = true;
      for (Slot& slot : slots_) {
        for (Window& window : slot.windows) window.heldFully = true;
      }
    }
    // The renumberings out at once: their counts are not sure.
    const bool atOnce = !renumberingsOut_.empty();
    for (auto& out : renumberingsOut_) out.second = true;
    if (renumberingsOut_.size() < kIds) renumberingsOut_.emplace_back(id, atOnce);
  }
  // The renumbering on id ended; what it leaves is owed until `until`.
  // owed: replies of its answer may still come by its own count (which is
  // not sure for one out at once with another: they may anyway).
  void RenumberingEnded(size_t id, Clock::time_point until, bool owed) {
    const auto it = std::find_if(renumberingsOut_.begin(), renumberingsOut_.end(),
                                 [id](const auto& out) { return out.first == id; });
    if (it == renumberingsOut_.end()) return;
    if (owed || it->second) renumberingOwedUntil_ = std::max(renumberingOwedUntil_, until);
    renumberingsOut_.erase(it);
  }
  // The request to every device waiting on id sent nothing.
  void Drop(size_t id) {
    std::erase_if(slots_[id].windows, [](const Window& window) { return window.pending; });
  }

  // A reply of device answered a request on id written at `asked`: its
  // answer there may go on (infos) for up to `quiet` between messages.
  // Kept only for the numbers heard; a renumbering of every device holds
  // the id for the old number then (see Renumbered).
  // A number may have answers of two devices going on, one from before a
  // renumbering of every device and one after: a few are kept per number.
  void Replied(size_t id, int32_t device, Clock::time_point asked, std::chrono::nanoseconds quiet,
               Clock::time_point now) {
    const auto [first, last] = TailsOf(device);
    Tail* oldest = nullptr;
    Tail* same = nullptr;
    for (auto it = first; it != last; ++it) {
      if (it->id == id) same = &*it;
      if (!oldest || it->asked < oldest->asked) oldest = &*it;
    }
    if (same) {
      same->asked = std::max(same->asked, asked);
      same->quiet = std::max(same->quiet, quiet);
      same->last = std::max(same->last, now);
    } else if (last - first >= static_cast<std::ptrdiff_t>(kTailsPerNumber)) {
      *oldest = Tail{device, id, asked, quiet, now};
    } else if (tails_.size() < DeviceNumbers::kMost * kTailsPerNumber) {
      tails_.insert(last, Tail{device, id, asked, quiet, now});
    }
    // A renumbering of every device sent after the request may have given
    // the number to another device: held for it from now (see Open).
    if (asked < lastRenumberingOut_) HoldFor(slots_[id], device, now, quiet, asked, true);
  }
  // Whether the device may still be sending, on id, the rest of an answer
  // to a request written before `asked`: its last reply there (see
  // Replied) or a hold for it, not yet silent for that answer's limit.
  bool FinishesEarlier(size_t id, int32_t device, Clock::time_point asked, Clock::time_point now) const {
    const auto first = std::lower_bound(tails_.begin(), tails_.end(), device,
                                        [](const Tail& tail, int32_t d) { return tail.device < d; });
    for (auto it = first; it != tails_.end() && it->device == device; ++it) {
      if (it->id == id && it->asked < asked && it->last + it->quiet > now) return true;
    }
    return std::any_of(slots_[id].holds.begin(), slots_[id].holds.end(), [&](const Hold& hold) {
      return hold.device == device && hold.asked < asked && hold.until > now;
    });
  }
  // Whether the number may still be sending, on id, the rest of an answer
  // written before a renumbering of every device while another device has
  // it now: an info from it there cannot be told apart from the info of a
  // request written after `asked` that the number has answered.
  bool MayBeAnotherDevices(size_t id, int32_t device, Clock::time_point asked, Clock::time_point now) const {
    return std::any_of(slots_[id].holds.begin(), slots_[id].holds.end(), [&](const Hold& hold) {
      return hold.renumbered && hold.device == device && hold.asked < asked && hold.until > now;
    });
  }
  // A request to every device on id began its write at `sent`. Waiting at
  // a renumbering of every device, it counted the devices as they were
  // when that ended: it counts those heard since as well.
  void EveryWritten(size_t id, Clock::time_point sent) {
    for (Window& window : slots_[id].windows) {
      if (!window.pending || !window.frozen || window.countedLater == 0) continue;
      window.countedLater = std::max(window.countedLater,
                                     SaturatingAdd(static_cast<uint32_t>(heard_.Size()), NotKnown(sent)));
    }
  }
  // An info of the device came on id: the answer it goes on with there has
  // been silent since now.
  void Went(size_t id, int32_t device, Clock::time_point now) {
    const auto [first, last] = TailsOf(device);
    for (auto it = first; it != last; ++it) {
      if (it->id == id) it->last = std::max(it->last, now);
    }
  }
  // The device's last reply on id ended its answer there.
  void Finished(size_t id, int32_t device) {
    const auto [first, last] = TailsOf(device);
    tails_.erase(std::remove_if(first, last, [id](const Tail& tail) { return tail.id == id; }), last);
  }
  // Whether late replies are taken as the start of an answer that may go
  // on (see Replied): on connections whose answers have infos.
  void KeepTails(bool keep) { keepTails_ = keep; }

  // A collection from every device on id ended before its devices fell
  // silent: each of `devices` may still be sending its answer there, and
  // the id is held for it until it has been silent on it for `quiet`.
  // asked: when the collection's write began.
  void HoldAnswering(size_t id, const DeviceNumbers& devices, Clock::time_point now, std::chrono::nanoseconds quiet,
                     Clock::time_point asked) {
    if (quiet <= std::chrono::nanoseconds::zero()) return;
    for (const int32_t device : devices.Numbers()) HoldFor(slots_[id], device, now, quiet, asked);
  }

  // A message from device came on id and no request took it. A reply pays
  // off one reply the device owed there (the one owed longest); true when
  // it did. Any message of a device given time for the rest of its answer
  // restarts that time.
  bool Came(size_t id, int32_t device, bool reply, Clock::time_point now) {
    Expire(now);
    Slot& slot = slots_[id];
    // What the message answers, as far as is known: the oldest request it
    // may belong to; a message of none counts as an answer to what was
    // written last.
    Clock::time_point asked = now;
    for (Hold& hold : slot.holds) {
      if (hold.device != device) continue;
      hold.until = std::max(hold.until, now + hold.quiet);
      asked = std::min(asked, hold.asked);
    }
    if (!reply) {
      answering_.Note(device, asked);
      Went(id, device, now);
      return false;
    }
    // The oldest entry the device owes: the one whose window ends first.
    Single* single = nullptr;
    for (Single& s : slot.singles) {
      if (s.due > 0 && s.from.Accepts(device) && (!single || s.until < single->until)) single = &s;
    }
    // A window owed replies from numbers not known takes it as one of them,
    // unless that number has answered it already (a device answers each
    // request once).
    const uint32_t notKnown = NotKnown(now);
    Window* window = nullptr;
    bool windowCounted = false;
    for (Window& w : slot.windows) {
      if (w.pending) continue;
      // (Not by the count of devices not known for a device counted out of
      // it: that one owes as a device heard.)
      const bool byCount = w.Settled(device) < w.requests &&
                           (w.anyDue > 0 || (w.ByCount(notKnown) > 0 && !CountedOut(device, w)));
      if (!byCount && w.Owes(device) == 0) continue;
      // One owed by count, or that counted on the number when it went out,
      // before one that only may be owed by a number it never heard of.
      const bool counted = byCount || w.KnewOf(device, heard_);
      if (!window || (counted && !windowCounted) || (counted == windowCounted && w.until < window->until)) {
        window = &w;
        windowCounted = counted;
      }
    }
    // A reply from the number a renumbering gave is that renumbering's: the
    // id went to it only as no window there was owed from that number.
    const bool renumbering = single && single->from.alt == device && single->from.device != device;
    if (window && !renumbering && (!single || window->until <= single->until)) {
      answering_.Note(device, std::min(asked, window->opened));
      Learn(device, window->opened, window->MovedFrom(device));
      if (keepTails_) Replied(id, device, window->opened, window->quiet, now);
      if (window->anyDue > 0) {
        window->anyDue--;
        if (window->Owes(device) > 0) window->Answered(device);
      } else if (window->ByCount(notKnown) > 0 && PaysItsCount(*window, device)) {
        // From a number it did not count on when it opened: one of the
        // devices whose numbers were not known.
        window->unknownDue--;
        if (window->Owes(device) > 0) window->Answered(device);
      } else if (window->Owes(device) > 0) {
        if (!window->Answered(device)) return false;
        window->PaidOtherNumber(device);
      } else {
        window->unknownDue--;  // ByCount: owed from a number not known
      }
      if (window->renumbersAll && known_.Add(device)) {
        // A device that answers it late is heard at its new number now.
        if (window->notKnown > 0) {
          window->notKnown--;
          countedOut_.Note(device, now);
        }
        notKnownAt_.reset();
      }
      if (window->quiet > std::chrono::nanoseconds::zero()) HoldFor(slot, device, now, window->quiet, window->opened);
      return true;
    }
    if (!single) {
      answering_.Note(device, asked);
      return false;
    }
    answering_.Note(device, std::min(asked, single->opened));
    Learn(device, single->opened, renumbering ? single->from.device : device);
    if (keepTails_) Replied(id, device, single->opened, single->quiet, now);
    const Single paid = *single;
    if (--single->due == 0) slot.singles.erase(slot.singles.begin() + (single - slot.singles.data()));
    if (renumbering) {
      // A device answers its renumbering from its new number only once it
      // has taken it: late as it came, the renumbering was done.
      Renumbered(paid.from.device, paid.from.alt, paid.opened, paid.written, now);
    }
    return true;
  }

  // Whether a request that takes messages from `to` may have the id: none
  // of what the id is owed could be taken for its answer. For a request to
  // every device, `untouched` asks for an id with nothing open on it at
  // all; otherwise it takes one every device heard has answered.
  bool Serves(size_t id, const MessageSources& to, Clock::time_point now, bool untouched) {
    Expire(now);
    const Slot& slot = slots_[id];
    if (to.Every()) {
      if (!slot.holds.empty() || !slot.singles.empty()) return false;
      if (untouched) return slot.windows.empty();
      for (const Window& window : slot.windows) {
        if (window.HeldToEnd()) return false;
        const uint32_t notKnown = NotKnown(now);
        if (window.frozen ? window.OwesAnyExpected(notKnown) : window.OwesAnyHeard(heard_, away_, notKnown)) {
          return false;
        }
      }
      return true;
    }
    auto takes = [&to](int32_t device) { return device == to.device || (to.alt >= 0 && device == to.alt); };
    for (const Hold& hold : slot.holds) {
      if (takes(hold.device)) return false;
    }
    for (const Single& single : slot.singles) {
      if (takes(single.from.device) || (single.from.alt >= 0 && takes(single.from.alt))) return false;
    }
    // A renumbering's new number is answered from only once the device has
    // it: a window holds it only for what a device heard at that number
    // owes (one not heard yet may answer from anywhere, but not from a
    // number it is about to be given).
    const bool alt = to.alt >= 0 && to.alt != to.device;
    for (const Window& window : slot.windows) {
      if (window.HeldToEnd() || window.ByCount(NotKnown(now)) > 0 || window.Owes(to.device) > 0) return false;
      if (to.alt >= 0 && (window.frozen || (alt && window.CountsOn(to.alt, heard_, away_))) &&
          window.Owes(to.alt) > 0) {
        return false;
      }
    }
    return true;
  }

  // Whether the last renumbering of every device counted as known numbers
  // beyond its answerers though not every device it counted on answered
  // it: a device taken as gone, or one learned twice, may be among them,
  // so its replies may still come whatever its count says.
  bool RenumberingCountUnsure() const { return renumberingLearnedAfter_; }

  // The earliest time after now at which something owed ends (max() when
  // nothing is owed): a wait for an id need not look again before it.
  Clock::time_point NextWindowEnd(Clock::time_point now) {
    Expire(now);
    return nextExpiry_;
  }

 private:
  // Devices, each with a count of the windows' requests.
  using Counts = std::vector<std::pair<int32_t, uint32_t>>;  // sorted by device

  static uint32_t CountOf(const Counts& counts, int32_t device) {
    auto it = std::lower_bound(counts.begin(), counts.end(), device,
                               [](const auto& entry, int32_t d) { return entry.first < d; });
    return it != counts.end() && it->first == device ? it->second : 0;
  }
  // Adds n to the device's count; false when no more devices can be kept.
  static bool Add(Counts& counts, int32_t device, uint32_t n) {
    auto it = std::lower_bound(counts.begin(), counts.end(), device,
                               [](const auto& entry, int32_t d) { return entry.first < d; });
    if (it != counts.end() && it->first == device) {
      it->second = SaturatingAdd(it->second, n);
      return true;
    }
    if (counts.size() >= DeviceNumbers::kMost) return false;
    counts.insert(it, {device, n});
    return true;
  }
  // Each device's counts added.
  static Counts Sum(const Counts& a, const Counts& b) {
    Counts sum;
    sum.reserve(a.size() + b.size());
    auto x = a.begin();
    auto y = b.begin();
    while (x != a.end() || y != b.end()) {
      if (y == b.end() || (x != a.end() && x->first < y->first)) {
        sum.push_back(*x++);
      } else if (x == a.end() || y->first < x->first) {
        sum.push_back(*y++);
      } else {
        sum.emplace_back(x->first, SaturatingAdd(x->second, y->second));
        ++x;
        ++y;
      }
    }
    return sum;
  }

  struct Single {
    Clock::time_point until;
    MessageSources from;
    size_t due = 0;  // the replies still due
    Clock::time_point opened;  // the earliest of its requests' writes began
    Clock::time_point written;  // the latest of their writes ended
    std::chrono::nanoseconds quiet{};  // how long its answer may pause
  };

  struct Window {
    Clock::time_point opened;  // merged: the latest opening
    Clock::time_point until;  // max() while its request waits
    std::chrono::nanoseconds quiet{};
    bool pending = false;   // its request waits for its answer (see Open)
    bool renumbering = false;  // its request renumbers every device
    uint32_t devices = 0;      // then: the devices it counted on as it went out
    bool overlapped = false;   // then: another went out while it waited
    // Waiting at a renumbering of every device: the devices it counts on
    // then, owed by count once its answers are known.
    uint32_t countedLater = 0;
    uint32_t requests = 1;  // requests to every device merged into it
    Counts answers;  // the replies that came
    Counts paid;     // the devices that owe nothing more, though they did not reply
    Clock::time_point written;  // when its write ended; merged: the latest
    bool frozen = false;        // open at a renumbering of every device
    DeviceNumbers expected;     // frozen: the only devices it still counts on
    DeviceNumbers also;         // not frozen: numbers it counts on beyond those heard
    // Each renumbering of one device while it was open: from, to.
    std::vector<std::pair<int32_t, int32_t>> aliases;
    uint32_t anyDue = 0;        // replies owed from numbers not known
    // Replies owed from the numbers not known of devices that had not
    // answered a renumbering of every device when it opened: owed while as
    // many are still not known, and past the renumbering's window (once
    // countKept) until its own end.
    uint32_t unknownDue = 0;
    bool countKept = false;  // unknownDue no longer follows the devices not known
    bool renumbersAll = false;  // a renumbering of every device's own
    uint32_t notKnown = 0;      // its own: the devices that have not answered it
    // Its own: it counted as known numbers that answered a request written
    // after it, beyond its answerers.
    bool learnedAfter = false;
    // Its count cannot be exact: nothing is given its id until its end
    // (unless a reply came from as many devices as it counted on).
    bool heldToEnd = false;
    uint32_t counted = 0;  // its own: the devices it counted on
    // Open while which device has which number was unsure: held until its
    // end.
    bool heldFully = false;
    bool HeldToEnd() const { return heldFully || (heldToEnd && Received() < counted); }

    // (Nothing while its request waits.)
    Clock::duration Length() const { return pending ? Clock::duration::zero() : until - opened; }

    // The replies owed by count, from any number, while `notKnown` devices
    // have not answered a renumbering of every device.
    uint32_t ByCount(uint32_t notKnown) const {
      return SaturatingAdd(anyDue, countKept ? unknownDue : std::min(unknownDue, notKnown));
    }

    uint32_t AnswersOf(int32_t device) const { return CountOf(answers, device); }
    // Its requests the device answered or owes nothing more.
    uint32_t Settled(int32_t device) const { return SaturatingAdd(AnswersOf(device), CountOf(paid, device)); }
    // The replies that came, each device's up to the requests merged into it.
    uint64_t Received() const {
      uint64_t received = 0;
      for (const auto& [device, count] : answers) received += std::min(count, requests);
      return received;
    }
    // The replies the device may still send on it.
    uint32_t Owes(int32_t device) const {
      if (frozen && !expected.Has(device)) return 0;
      return requests - std::min(requests, Settled(device));
    }
    // Frozen: whether anything is still owed on it.
    bool OwesAnyExpected(uint32_t notKnown) const {
      if (ByCount(notKnown) > 0) return true;
      return std::any_of(expected.Numbers().begin(), expected.Numbers().end(),
                         [this](int32_t device) { return Owes(device) > 0; });
    }
    // Whether a device it counts on owes it a reply (see CountsAt).
    bool OwesAnyHeard(const HeardDevices& heard, const DeviceNumbers& away, uint32_t notKnown) const {
      if (ByCount(notKnown) > 0) return true;
      for (const auto& [device, last] : heard.Entries()) {
        if (CountsAt(device, last, away) && Owes(device) > 0) return true;
      }
      return std::any_of(also.Numbers().begin(), also.Numbers().end(),
                         [&heard, this](int32_t device) { return !heard.Has(device) && Owes(device) > 0; });
    }
    // Whether it counts on the device: heard (see CountsAt), or one of the
    // numbers it counts on beyond those heard.
    bool CountsOn(int32_t device, const HeardDevices& heard, const DeviceNumbers& away) const {
      const Clock::time_point* last = heard.LastHeard(device);
      return last ? CountsAt(device, *last, away) : also.Has(device);
    }
    // Whether it counts on a device heard at `last`: not on a number
    // renumbered away that had been silent for a whole window's length
    // when it opened. One that falls silent while it is open is still
    // counted on until its end: the judgement holds for later windows.
    bool CountsAt(int32_t device, Clock::time_point last, const DeviceNumbers& away) const {
      return !away.Has(device) || opened < last + Length();
    }
    // Whether it counted on the device by its number before the device's
    // message now (heard before it opened, or one of its other numbers).
    bool KnewOf(int32_t device, const HeardDevices& heard) const {
      if (frozen) return expected.Has(device);
      const Clock::time_point* since = heard.SinceOf(device);
      return also.Has(device) || (since && *since < opened);
    }
    // The number the device had before a renumbering of its own while it
    // was open gave it this one (the device itself when none did).
    int32_t MovedFrom(int32_t device) const {
      for (const auto& [from, to] : aliases) {
        if (to == device) return from;
      }
      return device;
    }
    // A device renumbered while it was open answers it once, from either
    // number: having answered from one, it owes nothing from the other.
    void PaidOtherNumber(int32_t device) {
      if (Settled(device) < requests) return;
      for (const auto& [from, to] : aliases) {
        if (device == from) PaidUp(to);
        if (device == to) PaidUp(from);
      }
    }
    // The device answered it, once at least.
    void AnsweredOnce(int32_t device) {
      if (AnswersOf(device) == 0) Answered(device);
    }
    // The device owes it nothing (unless no more devices can be kept).
    void PaidUp(int32_t device) {
      const uint32_t more = requests - std::min(requests, Settled(device));
      if (more > 0) Add(paid, device, more);
    }
    // Counts a reply of the device; false when no more devices can be kept.
    bool Answered(int32_t device) { return Add(answers, device, 1); }
  };

  struct Hold {
    int32_t device = 0;
    Clock::time_point until;
    std::chrono::nanoseconds quiet{};
    Clock::time_point asked;  // when the request it finishes was written
    // For an answer written before a renumbering of every device: the
    // number may be another device's now.
    bool renumbered = false;
  };

  struct Slot {
    std::vector<Single> singles;
    std::vector<Window> windows;  // oldest first
    std::vector<Hold> holds;
  };

  void HoldFor(Slot& slot, int32_t device, Clock::time_point now, std::chrono::nanoseconds quiet,
               Clock::time_point asked, bool renumbered = false) {
    for (Hold& hold : slot.holds) {
      if (hold.device != device) continue;
      hold.quiet = std::max(hold.quiet, quiet);
      hold.until = std::max(hold.until, now + hold.quiet);
      hold.asked = std::min(hold.asked, asked);
      hold.renumbered = hold.renumbered || renumbered;
      return;
    }
    slot.holds.push_back(Hold{device, now + quiet, quiet, asked, renumbered});
    nextExpiry_ = std::min(nextExpiry_, now + quiet);
  }

  // Merges the two oldest windows that are alike (both opened before a
  // renumbering, or both after): what each device owes is the sum.
  static void MergeTwo(std::vector<Window>& windows) {
    for (size_t i = 0; i + 1 < windows.size(); i++) {
      Window& a = windows[i];
      Window& b = windows[i + 1];
      if (a.frozen != b.frozen || a.pending || b.pending) continue;
      a.opened = std::max(a.opened, b.opened);
      a.written = std::max(a.written, b.written);
      a.anyDue = SaturatingAdd(a.anyDue, b.anyDue);
      a.unknownDue = SaturatingAdd(a.unknownDue, b.unknownDue);
      a.countKept = a.countKept || b.countKept;
      a.renumbersAll = a.renumbersAll || b.renumbersAll;
      a.learnedAfter = a.learnedAfter || b.learnedAfter;
      a.heldToEnd = a.heldToEnd || b.heldToEnd;
      a.heldFully = a.heldFully || b.heldFully;
      a.counted = SaturatingAdd(a.counted, b.counted);
      a.notKnown = SaturatingAdd(a.notKnown, b.notKnown);
      for (const int32_t device : b.also.Numbers()) a.also.Add(device);
      for (const auto& alias : b.aliases) {
        if (a.aliases.size() < DeviceNumbers::kMost) a.aliases.push_back(alias);
      }
      a.until = std::max(a.until, b.until);
      a.quiet = std::max(a.quiet, b.quiet);
      a.requests = SaturatingAdd(a.requests, b.requests);
      a.answers = Sum(a.answers, b.answers);
      a.paid = Sum(a.paid, b.paid);
      for (const int32_t device : b.expected.Numbers()) a.expected.Add(device);
      windows.erase(windows.begin() + static_cast<std::ptrdiff_t>(i + 1));
      return;
    }
  }

  // A message of the device answered a request written at `asked`, from
  // the number it was given by a renumbering of its own at `from` (or from
  // its own, `from` == `device`). Written after the last renumbering of
  // every device, the request reached the device at the number it has
  // had since: one of the devices whose numbers were not known, unless it
  // was known already (at either number).
  void Learn(int32_t device, Clock::time_point asked, int32_t from) {
    answered_.Note(device, asked);
    if (!renumberedAll_ || asked <= *renumberedAll_ || known_.Has(device)) return;
    const bool wasKnown = known_.Has(from);
    if (!known_.Add(device) || wasKnown) return;
    for (Slot& slot : slots_) {
      for (Window& window : slot.windows) {
        if (!window.renumbersAll || window.opened != *renumberedAll_ || window.notKnown == 0) continue;
        window.notKnown--;
        // (As its message came, which the table was told of first.)
        const Clock::time_point* at = heard_.LastHeard(device);
        countedOut_.Note(device, at ? *at : asked);
        notKnownAt_.reset();
        return;
      }
    }
  }

  // Whether the device, not known when the window opened, has been counted
  // out of the devices not known since: it is heard at its number, and the
  // window counts on it there (its count follows the devices not known, or
  // was cut to them at a renumbering's window's end). Its reply then pays
  // what it owes as a device heard, never the count again.
  bool CountedOut(int32_t device, const Window& window) const {
    const Clock::time_point* at = countedOut_.LastHeard(device);
    return at && *at >= window.opened;
  }
  // Whether a reply of the device pays one of the window's replies owed by
  // count: from a number it did not count on when it opened, of a device
  // not counted out since.
  bool PaysItsCount(const Window& window, int32_t device) const {
    return !window.KnewOf(device, heard_) && !CountedOut(device, window);
  }

  // How many devices have not answered a renumbering of every device whose
  // window is open at `at`: their numbers are not known. Kept for one time
  // until what it counts changes.
  uint32_t NotKnown(Clock::time_point at) {
    if (!renumberedAll_ || at >= renumberingsUntil_) return 0;
    if (notKnownAt_ == at) return notKnown_;
    uint32_t unknown = 0;
    for (const Slot& slot : slots_) {
      for (const Window& window : slot.windows) {
        if (window.renumbersAll && window.until > at) unknown = SaturatingAdd(unknown, window.notKnown);
      }
    }
    notKnownAt_ = at;
    notKnown_ = unknown;
    return unknown;
  }

  // Drops what ended by now, and makes the judgements their ends allow.
  // Each changes only what is decided after it: a window open then keeps
  // what it is owed until it is paid or its own end.
  //   - A device that still owed a window at its end and sent nothing since
  //     that answers a request written after the window's has left the
  //     chain (it answers in order: what it sent meanwhile answered what
  //     was asked before). Windows opened from now on do not count on it;
  //     those open still do.
  //   - At the end of a renumbering of every device's own window, the
  //     devices that have not answered it have left. Windows open then keep
  //     the replies they are owed by count from them.
  void Expire(Clock::time_point now) {
    if (now < nextExpiry_) return;
    notKnownAt_.reset();
    // How many devices have not answered the renumberings whose windows are
    // open up to now, when one of those windows ends now.
    std::optional<uint32_t> notKnownAtAnEnd;
    if (renumberedAll_) {
      uint32_t unknown = 0;
      bool ends = false;
      for (const Slot& slot : slots_) {
        for (const Window& window : slot.windows) {
          if (!window.renumbersAll) continue;
          unknown = SaturatingAdd(unknown, window.notKnown);
          ends = ends || window.until <= now;
        }
      }
      if (ends) notKnownAtAnEnd = unknown;
    }
    // Each device judged gone, with the end of the window that showed it.
    std::vector<std::pair<int32_t, Clock::time_point>> gone;
    Clock::time_point next = Clock::time_point::max();
    for (Slot& slot : slots_) {
      std::erase_if(slot.singles, [now](const Single& single) { return single.until <= now; });
      std::erase_if(slot.holds, [now](const Hold& hold) { return hold.until <= now; });
      std::erase_if(slot.windows, [&](const Window& window) {
        if (window.until > now) return false;
        if (!window.frozen) {
          const size_t first = gone.size();
          for (const auto& [device, last] : heard_.Entries()) {
            // (Heard after its end, as the judgement is made late: it has
            // sent something since. A message dropped as broken, begun
            // once it was open, may have answered it.)
            const Clock::time_point* asked = answering_.LastHeard(device);
            const Clock::time_point* unread = unread_.LastHeard(device);
            const bool since = last >= window.until || (asked ? *asked > window.written : last >= window.opened) ||
                               (unread && *unread >= window.opened);
            if (!since && window.Owes(device) > 0) gone.emplace_back(device, window.until);
          }
          for (size_t i = first; i < gone.size(); i++) {
            heard_.Remove(gone[i].first);
            answering_.Remove(gone[i].first);
          }
        }
        return true;
      });
      for (const Single& single : slot.singles) next = std::min(next, single.until);
      for (const Hold& hold : slot.holds) next = std::min(next, hold.until);
      for (const Window& window : slot.windows) next = std::min(next, window.until);
    }
    if (!gone.empty() || notKnownAtAnEnd) {
      for (Slot& slot : slots_) {
        for (Window& window : slot.windows) {
          if (notKnownAtAnEnd && !window.countKept && window.unknownDue > 0) {
            window.unknownDue = std::min(window.unknownDue, *notKnownAtAnEnd);
            window.countKept = true;
          }
          if (window.frozen) continue;
          for (const auto& [device, at] : gone) {
            if (window.opened < at && window.Owes(device) > 0) window.also.Add(device);
          }
        }
      }
    }
    nextExpiry_ = next;
  }

  // Whether which device has which number is unsure at `at`: a
  // renumbering went out while another's answer was still owed, and one
  // still waits, or one's replies may still come.
  bool Unsure(Clock::time_point at) {
    if (unsure_ && renumberingsOut_.empty() && at >= renumberingOwedUntil_) unsure_ = false;
    return unsure_;
  }

  // The number was given to a device by a renumbering of its own whose
  // write began at `sent`.
  void Given(int32_t number, Clock::time_point sent) {
    auto it = std::find_if(given_.begin(), given_.end(), [number](const auto& g) { return g.first == number; });
    if (it != given_.end()) {
      it->second = std::max(it->second, sent);
      return;
    }
    if (given_.size() >= DeviceNumbers::kMost) given_.erase(given_.begin());
    given_.emplace_back(number, sent);
  }
  // Whether a renumbering of one device written after `sent` gave it the number.
  bool GivenSince(int32_t number, Clock::time_point sent) const {
    return std::any_of(given_.begin(), given_.end(),
                       [&](const auto& g) { return g.first == number && g.second > sent; });
  }

  struct Tail {
    int32_t device = 0;
    size_t id = 0;
    Clock::time_point asked;
    std::chrono::nanoseconds quiet{};
    Clock::time_point last;  // its last message there
  };
  // The rest of the answer may still come from the tail's number until it
  // has been silent for the answer's limit: the id is held for it until
  // then, if that is after now.
  void HoldTail(const Tail& tail, Clock::time_point now) {
    if (tail.last + tail.quiet > now) HoldFor(slots_[tail.id], tail.device, tail.last, tail.quiet, tail.asked, true);
  }
  void DropTail(int32_t device) {
    const auto [first, last] = TailsOf(device);
    tails_.erase(first, last);
  }
  // The device's tails (a few at most: tails_ is sorted by device).
  std::pair<typename std::vector<Tail>::iterator, typename std::vector<Tail>::iterator> TailsOf(int32_t device) {
    const auto first = std::lower_bound(tails_.begin(), tails_.end(), device,
                                        [](const Tail& tail, int32_t d) { return tail.device < d; });
    return {first, std::upper_bound(first, tails_.end(), device,
                                    [](int32_t d, const Tail& tail) { return d < tail.device; })};
  }

  std::array<Slot, kIds> slots_{};
  // The last replies of each number: the answers it may still be finishing.
  static constexpr size_t kTailsPerNumber = 4;
  std::vector<Tail> tails_;  // sorted by device
  bool keepTails_ = false;
  // Numbers given by renumberings of one device, with the latest such
  // renumbering's write (the oldest forgotten past the bound).
  std::vector<std::pair<int32_t, Clock::time_point>> given_;
  // When the last request that renumbers every device went out.
  Clock::time_point lastRenumberingOut_{};
  HeardDevices heard_;
  HeardDevices answering_;  // each device with the latest write its messages answered
  HeardDevices answered_;   // the same, of the messages known to answer a request
  HeardDevices unread_;     // each device with the latest first line of a message dropped as broken
  DeviceNumbers away_;  // heard before the last renumbering of every device and not answering it
  DeviceNumbers known_;  // the numbers known since it: its answerers, and those learned since
  // The numbers learned while a renumbering's window counted its devices not
  // known, each with when it was learned (see CountedOut).
  HeardDevices countedOut_;
  // When the write of the last renumbering of every device began, and, until
  // its own window is owed, that time again.
  std::optional<Clock::time_point> renumberedAll_, renumberingOwed_;
  std::optional<Clock::time_point> notKnownAt_;  // NotKnown's last time and answer
  Clock::duration longestWindow_{};  // of the windows owed so far
  uint32_t renumberingNotKnown_ = 0;  // for the renumbering's own window
  bool renumberingLearnedAfter_ = false;  // the same
  uint32_t renumberingCounted_ = 0;       // the same
  Clock::time_point renumberingsUntil_;  // the latest end of the renumberings' own windows
  uint32_t notKnown_ = 0;
  // The renumberings whose writes began and that have not ended, by id,
  // each with whether another was out at once (or owed) with it.
  std::vector<std::pair<size_t, bool>> renumberingsOut_;
  // Replies to a renumbering that ended with its answer not whole may come
  // until then.
  Clock::time_point renumberingOwedUntil_{};
  bool unsure_ = false;  // see Unsure
  Clock::time_point nextExpiry_ = Clock::time_point::max();
};

}  // namespace communication
