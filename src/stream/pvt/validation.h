// Checks of a PVT sequence given by the host, as a whole, before it is saved
// to a file or sent to a device: every point describes the same series with
// the same units, only the starting point may sit at time zero, and every
// action is well formed. Nothing is converted and nothing is modified.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "dto/pvt.h"
#include "errors/errors.h"

namespace stream {

using PvtItems = std::vector<dto::value_ptr<dto::AsciiPvtSequenceItem>>;

// The first failure found, or none. Indexes in the texts count every item
// from 0. A null item is refused as an item of unknown type.
errors::Err validatePvtSequenceData(const PvtItems& items);

// The action checks, one per variant; each reads its own variant's value.
errors::Err validatePvtSequenceCallAction(const dto::AsciiPvtSequenceItem& item, size_t index);
errors::Err validatePvtSequenceSetDigitalOutputAction(const dto::AsciiPvtSequenceItem& item, size_t index);
errors::Err validatePvtSequenceSetAllDigitalOutputsAction(const dto::AsciiPvtSequenceItem& item, size_t index);
errors::Err validatePvtSequenceSetAnalogOutputAction(const dto::AsciiPvtSequenceItem& item, size_t index);
errors::Err validatePvtSequenceSetAllAnalogOutputsAction(const dto::AsciiPvtSequenceItem& item, size_t index);
errors::Err validatePvtSequenceCancelOutputScheduleAction(const dto::AsciiPvtSequenceItem& item, size_t index);
errors::Err validatePvtSequenceCancelAllOutputsScheduleAction(const dto::AsciiPvtSequenceItem& item,
                                                              size_t index);

}  // namespace stream
