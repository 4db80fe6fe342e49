// What the devices still owe on each message id of a connection: a request
// that ended before its whole answer came (a time-out, a close, a
// collection ended by its limit) leaves its id owed the rest, and a message
// that comes later on that id belongs to that ended request, never to a new
// one. An id is therefore never given to a request that an owed message
// could be taken for: a request to a device that owes on it, or a request
// to every device. A request to another device may take it, since it takes
// only messages from its own device.
//
// A request to one device owes the replies it still awaited from that
// device. A request to every device owes a reply from each device that has
// sent anything on the connection (up to the moment the id is wanted) and
// did not answer it, so a device first heard after it ended still makes
// its id owed. Each id is owed for a window at most: a reply may never come.
//
// Not thread-safe: the request manager guards it with its lock.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "communication/ascii.h"

namespace communication {

template <size_t kIds, size_t kDevices>
class OwedReplies {
 public:
  using Clock = std::chrono::steady_clock;
  // One slot per device number below kDevices; every other number shares
  // the last one (such numbers are told apart from the others, never from
  // each other, which only makes an id owed more widely).
  static constexpr size_t kSlots = kDevices + 1;
  using DeviceSet = std::bitset<kSlots>;

  static size_t Slot(int32_t device) {
    return device >= 0 && static_cast<size_t>(device) < kDevices ? static_cast<size_t>(device) : kDevices;
  }

  // A device sent a message on the connection.
  void Heard(int32_t device) { heard_.set(Slot(device)); }

  // A request on id ended before its whole answer came. A request to one
  // device (from.Every() false) owes `due` replies from it (or from its new
  // number, see MessageSources); a request to every device owes a reply
  // from each device heard that is not in `answered`. Owed until `until`.
  void Owe(size_t id, const MessageSources& from, size_t due, const DeviceSet& answered,
           Clock::time_point until) {
    std::vector<Entry>& entries = owed_[id];
    if (!from.Every()) {
      if (due == 0) return;
      entries.push_back(Entry{until, from, due, {}});
      return;
    }
    // One entry per id for requests to every device: a new one joins the
    // one there (it owes what either owes), so what an id holds stays
    // bounded by the number of devices.
    for (Entry& entry : entries) {
      if (!entry.from.Every()) continue;
      entry.answered &= answered;
      if (until > entry.until) entry.until = until;
      return;
    }
    entries.push_back(Entry{until, from, 0, answered});
  }

  // A message from device came on id and no request took it. A reply
  // counts towards what the id is owed by that device; true when the id is
  // owed less from then on.
  bool Came(size_t id, int32_t device, bool reply, Clock::time_point now) {
    if (!reply) return false;
    std::vector<Entry>& entries = owed_[id];
    Prune(entries, now);
    const size_t slot = Slot(device);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (!OwedBy(*it)[slot]) continue;
      if (it->from.Every()) {
        it->answered.set(slot);
      } else if (--it->due == 0) {
        entries.erase(it);
      }
      return true;
    }
    return false;
  }

  // Whether a request that takes messages from `to` may have the id: none
  // of what the id is owed could be taken for its answer.
  bool Serves(size_t id, const MessageSources& to, Clock::time_point now) {
    std::vector<Entry>& entries = owed_[id];
    Prune(entries, now);
    for (const Entry& entry : entries) {
      const DeviceSet by = OwedBy(entry);
      if (to.Every() ? by.any() : by[Slot(to.device)] || (to.alt >= 0 && by[Slot(to.alt)])) return false;
    }
    return true;
  }

  // Whether anything is owed on the id now.
  bool Owed(size_t id, Clock::time_point now) {
    std::vector<Entry>& entries = owed_[id];
    Prune(entries, now);
    for (const Entry& entry : entries) {
      if (OwedBy(entry).any()) return true;
    }
    return false;
  }

  // The earliest end of a window that holds something owed; max() when
  // nothing is owed.
  Clock::time_point NextWindowEnd() const {
    Clock::time_point next = Clock::time_point::max();
    for (const std::vector<Entry>& entries : owed_) {
      for (const Entry& entry : entries) {
        if (entry.until < next && OwedBy(entry).any()) next = entry.until;
      }
    }
    return next;
  }

 private:
  struct Entry {
    Clock::time_point until;
    MessageSources from;
    size_t due = 0;      // a request to one device: the replies still due
    DeviceSet answered;  // a request to every device: the devices that answered
  };

  // The devices that owe the entry something now.
  DeviceSet OwedBy(const Entry& entry) const {
    if (entry.from.Every()) return heard_ & ~entry.answered;
    DeviceSet by;
    if (entry.due == 0) return by;
    by.set(Slot(entry.from.device));
    if (entry.from.alt >= 0) by.set(Slot(entry.from.alt));
    return by;
  }

  static void Prune(std::vector<Entry>& entries, Clock::time_point now) {
    std::erase_if(entries, [now](const Entry& entry) { return entry.until <= now; });
  }

  std::array<std::vector<Entry>, kIds> owed_{};
  DeviceSet heard_;
};

}  // namespace communication
