// Which request and response record each device path uses: detection and
// identity, commands, settings, I/O, storage, device database, units, waits
// and process controllers, single-axis movement and lockstep groups,
// binary-protocol devices, triggers, oscilloscope captures and their data
// handles, streams, PVT sequences, G-code translators, microscopes, autofocus
// sensors, grippers, servo tuning and saved state. The managers name the
// same records where they register each path (which the request reference
// is written from); a test checks that the two agree.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "dto/message.h"

namespace dto {

// Makes an empty record; the same shape as the gateway's record factories.
using RecordFactory = std::unique_ptr<Message> (*)();

template <class R>
std::unique_ptr<Message> MakeRecord() {
  return std::make_unique<R>();
}

struct CorePath {
  std::string_view path;
  // The request record the gateway decodes; null when the path takes none.
  RecordFactory request = nullptr;
  // The response record; null when the path answers with the envelope alone.
  RecordFactory response = nullptr;
  // Set for the paths whose answer depends on the request's "axis": the
  // record answered for an axis other than 0 ("response" is that for 0).
  RecordFactory axisResponse = nullptr;
};

// Every core path, grouped by the manager that serves it.
std::span<const CorePath> CorePaths();
// The entry of one path, or null for a path that is not a core path.
const CorePath* FindCorePath(std::string_view path);

}  // namespace dto
