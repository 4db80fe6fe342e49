// The text form of the actions of a PVT sequence: the words a device prints
// when it lists a stored PVT buffer, and the words of the actions column of
// PVT sequence CSV files.
//
//   call 3
//   io set do 2 t schedule 50.0 0
//   io set do port 1 0 k schedule 10.0 0 0 1
//   io set ao 1 2.500 schedule 5.0 0.000
//   io set ao port -1.000 0.500
//   io cancel schedule do 4
//   io cancel schedule ao port 1 0
//
// Parsing accepts any run of white space between words but nothing before
// the first word or after the last. Writing uses single blanks, one decimal
// for delays and three for analog values; units are not written.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "dto/enums.h"
#include "dto/pvt.h"
#include "errors/errors.h"

namespace stream {

// One action text as a partial sequence item holding that action alone.
// Failures are InvalidData.
std::pair<dto::AsciiPvtPartialSequenceItem, errors::Err> parsePvtActionCommand(std::string_view text);

// The text of the action an item holds. A point or an unknown tag fails
// with InvalidData. The schedule part is written when the action has a delay
// and its future value (or as many future values as values).
std::pair<std::string, errors::Err> serializePvtActionCommand(const dto::AsciiPvtSequenceItem& item);

// "ao" and "do", the I/O types that have schedules.
std::pair<dto::AsciiIoPortType, errors::Err> parsePvtIoType(std::string_view word);
// The word of an I/O type; empty for any type other than the two outputs.
std::string pvtIoTypeString(dto::AsciiIoPortType type);

}  // namespace stream
