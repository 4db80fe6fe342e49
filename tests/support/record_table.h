// A table check for many records at once: exact JSON text, top-level BSON
// element types as the independent codec reads them, and both round trips.
// The independent codec runs once for the whole table, not once per row.
#pragma once

#include "support/record_roundtrip.h"

namespace testsupport {

// Same checks as ExpectRecordCases, with one run of the BSON checker.
void ExpectRecordTable(const std::vector<RecordCase>& cases);

}  // namespace testsupport
