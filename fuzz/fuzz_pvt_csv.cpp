// PVT sequence CSV text through both loads, from a file in memory. Nothing
// may crash or hang, and whatever loads is an answer a host can take: every
// number finite, and the record encodes in BSON and in JSON.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "stream/pvt/csv.h"
#include "units/units.h"

namespace {

const units::units& Registry() {
  static const units::units* registry = new units::units();  // lives as long as the process
  return *registry;
}

// One file for the whole run, rewritten for each input.
int File() {
  static const int fd = memfd_create("fuzz_pvt_csv", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

void CheckMeasurement(const dto::Measurement* m) {
  if (m && !std::isfinite(m->value)) std::abort();
}

template <class Record>
void CheckAnswer(Record& record) {
  for (const auto& item : record.sequenceData) {
    if (!item) continue;
    if (const auto* p = item->pvtPointValue.get()) {
      for (const auto& m : p->positions) CheckMeasurement(m.get());
      for (const auto& m : p->velocities) CheckMeasurement(m.get());
      CheckMeasurement(p->time.get());
    }
  }
  if (!record.ToBytes().ok() || !record.ToBytesJson().ok()) std::abort();
}

template <class Record>
void CheckPartialAnswer(Record& record) {
  for (const auto& item : record.sequenceData) {
    if (!item) continue;
    if (const auto* p = item->pvtPartialPointValue.get()) {
      for (const auto& m : p->positions) CheckMeasurement(m.get());
      for (const auto& m : p->velocities) CheckMeasurement(m.get());
      CheckMeasurement(p->time.get());
    }
  }
  if (!record.ToBytes().ok() || !record.ToBytesJson().ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = File();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  dto::PvtLoadCsvRequest request;
  request.path = "/proc/self/fd/" + std::to_string(fd);
  auto [full, fullErr] = stream::loadPvtCsv(request, Registry());
  if (!fullErr) CheckAnswer(full);
  auto [partial, partialErr] = stream::loadPartialPvtCsv(request, Registry());
  if (!partialErr) CheckPartialAnswer(partial);
  return 0;
}
