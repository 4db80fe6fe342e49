// PVT sequences in comma-separated files at paths the host gives.
//
// A written file has the header "Time (s)", then per series "<name>
// Position (<symbol>)" and "<name> Velocity (<symbol>)", then "Relative",
// and "Actions" when the sequence has actions; one record per point follows,
// with the actions that come after that point joined by ";". A read file may
// order its columns freely, name its series or not, or have no header at all
// (time, then position and velocity of each series).
//
// Files are created or truncated with permission bits 0666 before the
// process's file-creation mask, written through a 4096-byte buffer and read
// whole.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dto/pvt.h"
#include "dto/requests_pvt.h"
#include "errors/errors.h"
#include "ioc/units.h"
#include "stream/pvt/types.h"

namespace stream {

// Where the columns of a read file are (-1: absent) and their units (full
// unit names, or empty).
struct seriesData {
  std::string name;
  int posColumnIdx = -1;
  std::string posUnit;
  int velColumnIdx = -1;
  std::string velUnit;
};

struct headerInfo {
  std::vector<seriesData> seriesDataArr;  // in order of first appearance
  int timeColumnIdx = -1;
  std::string timeUnit;
  int relColumnIdx = -1;
  int actionsColumnIdx = -1;
};

// What both loads read from a file.
struct pvtCsvRecords {
  pvtSequenceData data;
  std::vector<seriesData> series;
  std::vector<indexedAction> actions;
};

// Validates the request and writes the sequence to its path.
errors::Err savePvtCsv(const dto::PvtSaveCsvRequest& request, const ioc::Units& units);
// A file of complete points.
std::pair<dto::AsciiPvtCsvData, errors::Err> loadPvtCsv(const dto::PvtLoadCsvRequest& request,
                                                        const ioc::Units& units);
// A file whose position, velocity or time columns may be absent.
std::pair<dto::AsciiPvtPartialCsvData, errors::Err> loadPartialPvtCsv(const dto::PvtLoadCsvRequest& request,
                                                                      const ioc::Units& units);

// The shared reader of both loads.
std::pair<pvtCsvRecords, errors::Err> parsePvtCsvRecords(const std::string& path, const ioc::Units& units);

}  // namespace stream
