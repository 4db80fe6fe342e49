// The live state of a PVT sequence: the units of its axes and the action
// queue in which points whose velocities the host left out wait for the
// next point, so that their velocities can be computed from both
// neighbours. Only the owner of the stream record's `lock` reads or changes
// it.
#pragma once

#include <cstdint>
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
  // The place of the entry in the order of everything ever queued.
  uint64_t order = 0;
};

struct pvtStream {
  bool identified = false;
  std::vector<ioc::CommandIssuingInfo> axisCIIs;
  ioc::CommandIssuingInfo deviceCII;
  std::vector<dimensionAndUnit> position;
  std::vector<dimensionAndUnit> velocity;
  dimensionAndUnit time;
  std::vector<pvtBufferedAction> actionBuffer;
  // The number of entries ever queued: the order of the next one.
  uint64_t queued = 0;

  bool HasUnsent() const {
    for (const auto& a : actionBuffer)
      if (!a.sent) return true;
    return false;
  }
  void Queue(pvtBufferedAction entry) {
    entry.order = queued++;
    actionBuffer.push_back(std::move(entry));
  }
  // Drops every entry not sent yet; answers how many.
  size_t DropUnsent() {
    return std::erase_if(actionBuffer, [](const pvtBufferedAction& a) { return !a.sent; });
  }
  // Drops every entry not sent yet that was queued at or after `first`
  // (a value of `queued`), so that nothing of a request that failed goes
  // out later as if it had been accepted.
  void DropUnsentSince(uint64_t first) {
    std::erase_if(actionBuffer, [first](const pvtBufferedAction& a) { return !a.sent && a.order >= first; });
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
