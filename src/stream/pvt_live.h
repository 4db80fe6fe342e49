// The live state of a PVT sequence: the units of its axes and the action
// queue in which points whose velocities the host left out wait for the
// next point, so that their velocities can be computed from both
// neighbours. Only the owner of the stream record's `lock` reads or changes
// it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/params.h"
#include "ioc/conversion_table.h"
#include "stream/stream.h"

namespace stream {

struct dimensionAndUnit {
  common::ContextualDimensionID dimension = 0;
  std::string baseUnit;
};

// A point ready to be sent. In the identified regime every value is in the
// base unit of its dimension; otherwise values and units are the host's.
struct pvtPoint {
  bool abs = true;
  std::vector<streamArgImpl> position;
  // An absent entry is still to be computed from the neighbouring points.
  std::vector<std::optional<streamArgImpl>> velocity;
  streamArgImpl time;
};

struct pvtBufferedAction {
  bool sent = false;
  bool resetBuffer = false;
  std::optional<pvtPoint> point;
  std::string command;  // a non-point action's body
  // A starting point: where the axes already are, never sent.
  bool startingPoint = false;
  // Which velocities of `point` the queue computed (not given by the host).
  std::vector<bool> computed;
};

// The action queue, oldest first. Sent entries always come before the
// unsent ones, since a flush sends in order, and entries leave only from
// either end. So a flush does work in proportion to what it sends: it
// starts at the first unsent entry, finds the points before and after an
// entry in the index of points, and drops history from the front without
// moving what stays.
class pvtActionQueue {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  size_t Size() const { return entries_.size(); }
  pvtBufferedAction& operator[](size_t i) { return entries_[i]; }
  const pvtBufferedAction& operator[](size_t i) const { return entries_[i]; }

  // Appends an entry. It is unsent, unless it is sent and nothing before it
  // waits (the point seeded at setup).
  void Push(pvtBufferedAction entry);
  bool HasUnsent() const { return sent_ < entries_.size(); }
  size_t FirstUnsent() const { return sent_; }
  // Marks the first unsent entry (at `index`) sent.
  void MarkSent(size_t index);
  // The index of the first point after `index`, or of the last one before
  // it; npos when there is none.
  size_t NextPoint(size_t index) const;
  size_t PreviousPoint(size_t index) const;
  // Drops the entries before `count`; they are all sent.
  void DropFront(size_t count);
  // Keeps the entries before `count` and drops the rest.
  void Truncate(size_t count);
  // Keeps the last sent point, the previous point of the next calculation,
  // and every entry not sent yet; sent commands and older points are done.
  void Trim();

 private:
  std::deque<pvtBufferedAction> entries_;
  // The places of the point entries, ascending; a place is the index plus
  // `base_`, so that dropping from the front leaves the places as they are.
  std::deque<size_t> points_;
  size_t base_ = 0;
  size_t sent_ = 0;  // entries_[0, sent_) are sent
};

struct pvtStream {
  // The number of entries that may wait behind a point that waits for the
  // next point to compute its velocity.
  static constexpr size_t kMaxWaiting = 4096;

  bool identified = false;
  std::vector<ioc::CommandIssuingInfo> axisCIIs;
  ioc::CommandIssuingInfo deviceCII;
  std::vector<dimensionAndUnit> position;
  std::vector<dimensionAndUnit> velocity;
  dimensionAndUnit time;
  pvtActionQueue actionBuffer;

  bool HasUnsent() const { return actionBuffer.HasUnsent(); }
  void Queue(pvtBufferedAction entry) { actionBuffer.Push(std::move(entry)); }
  // The entries waiting behind the first unsent one, which, after a flush,
  // is a point that waits for the next point.
  size_t Waiting() const {
    return actionBuffer.HasUnsent() ? actionBuffer.Size() - actionBuffer.FirstUnsent() - 1 : 0;
  }
  // Nothing when `more` entries can join those waiting; otherwise the
  // error that names the bound.
  errors::Err RoomFor(size_t more) const;
  // Drops every entry not sent yet; answers how many.
  size_t DropUnsent() {
    const size_t unsent = actionBuffer.Size() - actionBuffer.FirstUnsent();
    actionBuffer.Truncate(actionBuffer.FirstUnsent());
    return unsent;
  }
};

// The point fields a host gives: positions, velocities (none given: empty;
// a null entry is left for the queue to compute) and time.
struct pvtPointFields {
  bool relative = false;
  std::vector<dto::Measurement> positions;
  std::vector<std::optional<dto::Measurement>> velocities;
  dto::Measurement time;
};

// The words of a device's point command with one slot per value, used to
// look up whether the device has PVT and the dimension of the time.
const std::vector<std::string>& PvtCommandTemplate();

}  // namespace stream
