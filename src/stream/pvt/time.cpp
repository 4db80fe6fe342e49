/*
 * Rewrites point times between absolute and relative form, for full and partial sequences alike.
 * Both entry points copy the request's list into the response and run one shared template over it,
 * differing in the message text and in the lambda that finds an item's time. The first time found
 * sets the reference unit and stays unchanged. An error drops the partly converted response.
 */
#include "stream/pvt/time.h"

#include <optional>
#include <string>
#include <vector>

#include "stream/pvt/text.h"
#include "utils/format.h"
#include "utils/number_format.h"

namespace stream {
namespace {

// Converts the time of every timed point of items in place. timeOf gives an
// item's time measurement, or null for actions and untimed points.
template <class ItemPtr, class TimeOf>
errors::Err ConvertTimes(std::vector<ItemPtr>& items, bool fromAbsolute, const char* unitsText, TimeOf timeOf) {
  // Holds the absolute time of the last timed point in both directions. Absolute 1, 3, 6 becomes
  // 1, 2, 3, and summing 1, 2, 3 gives 1, 3, 6 back.
  double previous = 0;
  std::optional<std::string> reference;
  for (size_t i = 0; i < items.size(); i++) {
    dto::Measurement* time = items[i] ? timeOf(*items[i]) : nullptr;
    if (!time) continue;
    // A missing unit and an empty one count as the same unit.
    const std::string unit = time->unit.value_or("");
    if (!reference) {
      reference = unit;
      previous = time->value;
      continue;
    }
    if (unit != *reference)
      return errors::ErrInvalidData(utils::Sprintf(unitsText, static_cast<int>(i) - 1, static_cast<int>(i),
                                                   quotePvtText(*reference).c_str(), quotePvtText(unit).c_str()));
    const double t = time->value;
    if (fromAbsolute) {
      if (previous >= t)
        return errors::ErrInvalidData(utils::Sprintf(
            "Point times are not absolute; time value at index %d is not greater than previous point's time value: "
            "%s <= %s",
            static_cast<int>(i), utils::FormatFixed(t, 6).c_str(), utils::FormatFixed(previous, 6).c_str()));
      time->value = t - previous;
      // Keeps the absolute time read before the overwrite; the stored difference would be the
      // wrong base for the next point.
      previous = t;
    } else {
      time->value = t + previous;
      previous = time->value;
    }
  }
  return nullptr;
}

}  // namespace

std::pair<dto::PvtConvertTimeResponse, errors::Err> convertTime(const dto::PvtConvertTimeRequest& request) {
  dto::PvtConvertTimeResponse response;
  response.sequenceData = request.sequenceData;
  auto err = ConvertTimes(response.sequenceData, request.fromAbsolute,
                          "Inconsistent time units between points at index %d and %d: %s vs %s",
                          [](dto::AsciiPvtSequenceItem& item) -> dto::Measurement* {
                            // The tag and the value must both be there; otherwise the item passes
                            // through unchanged.
                            if (item.variantValueType != "PvtPoint" || !item.pvtPointValue) return nullptr;
                            return item.pvtPointValue->time.get();
                          });
  if (err) return {{}, err};
  return {std::move(response), nullptr};
}

std::pair<dto::PvtPartialConvertTimeResponse, errors::Err> convertTimePartial(
    const dto::PvtPartialConvertTimeRequest& request) {
  dto::PvtPartialConvertTimeResponse response;
  response.sequenceData = request.sequenceData;
  auto err = ConvertTimes(response.sequenceData, request.fromAbsolute,
                          "Inconsistent time units between partial points at index %d and %d: %s vs %s",
                          [](dto::AsciiPvtPartialSequenceItem& item) -> dto::Measurement* {
                            if (item.variantValueType != "PvtPartialPoint" || !item.pvtPartialPointValue)
                              return nullptr;
                            // A point without a time gives null and is bridged: absolute 1, none,
                            // 4 becomes 1, none, 3.
                            return item.pvtPartialPointValue->time.get();
                          });
  if (err) return {{}, err};
  return {std::move(response), nullptr};
}

}  // namespace stream
