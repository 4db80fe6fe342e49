// A captured oscilloscope channel as the library keeps it under a data
// handle, and the reading of a device's "scope print" output into such
// records.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/targets.h"
#include "dto/enums.h"
#include "errors/errors.h"

namespace oscilloscope {

// One captured channel, complete when made and never changed afterwards.
struct oscilloscopeChannelData {
  // The read's connection and device; the axis of the channel line (0 when
  // it names none, -1 for an I/O channel).
  common::AxisTargetImpl target;
  dto::AsciiOscilloscopeDataSource source = dto::AsciiOscilloscopeDataSource::Setting;
  std::string setting;  // empty for an I/O channel
  dto::AsciiIoPortType ioPort = dto::AsciiIoPortType::None;
  int32_t ioChannel = -1;  // -1 for a setting channel
  double timebase = 0;     // native units, as read with the capture
  double delay = 0;
  std::vector<double> data;  // native units, exactly the capture's count
};

// The channels of a print-out, in its order: a count line, then for each
// channel its channel line and exactly count sample lines. The records get
// the target's connection and device and the given timebase and delay.
//
// Buffers grow with the samples that arrive, so a corrupt count costs
// nothing. A sample line before any channel line, or beyond the count a
// channel began with when a later count line changed it, fails with
// InvalidPacket; the other faults fail as their texts say (InvalidData,
// InvalidArgument for an unknown port word, InvalidPacket for a line of no
// known kind). Nothing is returned on failure.
std::pair<std::vector<oscilloscopeChannelData>, errors::Err> parsePrintout(const std::vector<std::string>& lines,
                                                                           const common::DeviceTargetImpl& target,
                                                                           double timebase, double delay);

// The port word of a type ("ai", "ao", "di", "do"); null for None and
// values without one.
const char* portWord(dto::AsciiIoPortType type);

// 1 when samples of a device with this firmware are stamped one timebase
// late (below 7.33; 7.33 with a negative build), else 0.
int32_t sampleOffset(bool identified, int32_t major, int32_t minor, int32_t build);

}  // namespace oscilloscope
