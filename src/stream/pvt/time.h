// Times of PVT sequences between their absolute form (time since the start
// of the sequence) and their relative form (time since the previous point).
// Only the times of points change; actions pass through, and the first point
// with a time keeps it in both directions.
#pragma once

#include <utility>

#include "dto/requests_pvt.h"
#include "errors/errors.h"

namespace stream {

// fromAbsolute: absolute times become relative (each strictly greater than
// the one before); otherwise relative times are summed. Every point's time
// unit must be the first point's. Failures are InvalidData.
std::pair<dto::PvtConvertTimeResponse, errors::Err> convertTime(const dto::PvtConvertTimeRequest& request);
// The same for partial points; points without a time are left out of it.
std::pair<dto::PvtPartialConvertTimeResponse, errors::Err> convertTimePartial(
    const dto::PvtPartialConvertTimeRequest& request);

}  // namespace stream
