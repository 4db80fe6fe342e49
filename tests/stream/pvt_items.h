// Short builders of PVT sequence items for the stream tests.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dto/pvt.h"
#include "stream/pvt/types.h"

namespace pvttest {

// An absent entry for PartialPoint.
inline double kNan() { return std::numeric_limits<double>::quiet_NaN(); }

using Item = dto::value_ptr<dto::AsciiPvtSequenceItem>;
using PartialItem = dto::value_ptr<dto::AsciiPvtPartialSequenceItem>;
using Items = std::vector<Item>;

// Without a unit the measurement's unit stays absent, so the code under test has to cope with a
// bare number.
inline dto::Measurement M(double value, std::optional<std::string> unit = std::nullopt) {
  dto::Measurement m;
  m.value = value;
  m.unit = std::move(unit);
  return m;
}

// The same measurement behind a value_ptr, the form in which points and delays hold it.
inline dto::value_ptr<dto::Measurement> P(double value, std::optional<std::string> unit = std::nullopt) {
  return dto::make_value<dto::Measurement>(M(value, std::move(unit)));
}

// A complete point; every position and velocity in the given units.
inline Item Point(std::vector<double> positions, std::vector<double> velocities, double time, bool relative = false,
                  std::optional<std::string> posUnit = std::nullopt, std::optional<std::string> velUnit = std::nullopt,
                  std::optional<std::string> timeUnit = std::nullopt) {
  // The lengths of the two lists are not compared, so tests can build broken points, such as 2
  // positions with 1 velocity.
  dto::AsciiPvtPoint p;
  for (double v : positions) p.positions.push_back(P(v, posUnit));
  for (double v : velocities) p.velocities.push_back(P(v, velUnit));
  p.time = P(time, timeUnit);
  p.relative = relative;
  auto item = dto::make_value<dto::AsciiPvtSequenceItem>();
  item->SetPvtPoint(dto::make_value<dto::AsciiPvtPoint>(std::move(p)));
  return item;
}

// The number is stored unchecked, which lets tests pass 0 or -4 to reach the range check.
inline Item Call(int32_t buffer) {
  dto::AsciiPvtCallAction a;
  a.bufferNumber = buffer;
  auto item = dto::make_value<dto::AsciiPvtSequenceItem>();
  item->SetPvtCallAction(dto::make_value<dto::AsciiPvtCallAction>(a));
  return item;
}

// delay and future are independent, so a delay without its future value can be built on purpose.
// The delay carries no unit.
inline Item DigitalOut(int32_t channel, dto::AsciiDigitalOutputAction value,
                       std::optional<double> delay = std::nullopt,
                       std::optional<dto::AsciiDigitalOutputAction> future = std::nullopt) {
  dto::AsciiPvtSetDigitalOutputAction a;
  a.channel = channel;
  a.value = value;
  if (delay) a.delay = P(*delay);
  a.futureValue = future;
  auto item = dto::make_value<dto::AsciiPvtSequenceItem>();
  item->SetPvtSetDigitalOutputAction(dto::make_value<dto::AsciiPvtSetDigitalOutputAction>(std::move(a)));
  return item;
}

// Takes input types and bad channels too, for the tests that expect a refusal.
inline Item CancelOne(dto::AsciiIoPortType type, int32_t channel) {
  dto::AsciiPvtCancelOutputScheduleAction a;
  a.ioType = type;
  a.channel = channel;
  auto item = dto::make_value<dto::AsciiPvtSequenceItem>();
  item->SetPvtCancelOutputScheduleAction(dto::make_value<dto::AsciiPvtCancelOutputScheduleAction>(a));
  return item;
}

// A partial point; NaN entries of the lists are left absent.
inline dto::AsciiPvtPartialPoint PartialPoint(std::vector<double> positions, std::vector<double> velocities,
                                              std::optional<double> time, std::optional<bool> relative = std::nullopt,
                                              std::optional<std::string> unit = std::nullopt) {
  dto::AsciiPvtPartialPoint p;
  // Only NaN differs from itself, so v == v is false just for absent entries. They still take
  // their place in the list: {1, NaN} gives two entries, the second null, and later values keep
  // their index.
  for (double v : positions) p.positions.push_back(v == v ? dto::nullable<dto::Measurement>(P(v, unit)) : nullptr);
  // Velocities get the same unit as the positions, unlike in Point, which takes one for each.
  for (double v : velocities) p.velocities.push_back(v == v ? dto::nullable<dto::Measurement>(P(v, unit)) : nullptr);
  if (time) p.time = P(*time);
  p.relative = relative;
  return p;
}

// Like Call, but wrapped in the item type of partial sequences, which is a separate type.
inline PartialItem PartialCall(int32_t buffer) {
  dto::AsciiPvtCallAction a;
  a.bufferNumber = buffer;
  auto item = dto::make_value<dto::AsciiPvtPartialSequenceItem>();
  item->SetPvtCallAction(dto::make_value<dto::AsciiPvtCallAction>(a));
  return item;
}

// The points as the generation steps take them: pointers into the list,
// which must outlive them.
inline stream::PartialPointRefs Refs(std::vector<dto::AsciiPvtPartialPoint>& points) {
  // The pointers go into the vector's own storage, so adding points to it afterwards can leave
  // them dangling.
  stream::PartialPointRefs refs;
  refs.reserve(points.size());
  // The reference matters: a loop by value would store the address of a temporary copy.
  for (auto& p : points) refs.push_back(&p);
  return refs;
}

}  // namespace pvttest
