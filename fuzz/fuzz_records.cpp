// Feeds arbitrary bytes to both record decoders. Whatever decodes must also
// encode again; nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>

#include "dto/common.h"
#include "dto/field_ops.h"

namespace fuzzrec {
using namespace dto;

// Each entry gives a C++ type, a member name and a capitalised form of that name. Scalars,
// optionals, lists and wrappers are mixed so one record exercises many field kinds, and children
// holds FuzzNode again, so input can nest records.
#define QRN_FIELDS_FuzzNode(X)                            \
  X(int32_t, i32, I32)                                    \
  X(int64_t, i64, I64)                                    \
  X(uint32_t, u32, U32)                                   \
  X(double, dbl, Dbl)                                     \
  X(bool, flag, Flag)                                     \
  X(std::string, text, Text)                              \
  X(AsciiAxisType, axisType, AxisType)                    \
  X(std::optional<int32_t>, optInt, OptInt)               \
  X(std::optional<std::string>, optText, OptText)         \
  X(required<Measurement>, time, Time)                    \
  X(value_ptr<MeasurementOrValue>, either, Either)        \
  X(std::vector<qbool>, flags, Flags)                     \
  X(std::vector<std::string>, names, Names)               \
  X(std::vector<nullable<Measurement>>, maybe, Maybe)     \
  X(std::optional<std::vector<int32_t>>, optList, OptList) \
  X(std::vector<value_ptr<FuzzNode>>, children, Children)
QRN_RECORD(FuzzNode)
QRN_RECORD_IMPL(FuzzNode, "FuzzNode")

}  // namespace fuzzrec

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int json = 0; json < 2; json++) {
    // Built anew for each pass, so fields set by the BSON decoder, even one that failed halfway,
    // cannot carry over into the JSON pass.
    fuzzrec::FuzzNode n;
    dto::Status s = json ? n.FromBytesJson(data, size) : n.FromBytes(data, size);
    // Refused input is a normal outcome. A decoded record goes through both encoders whichever
    // format it came from, so values read from BSON also reach the JSON writer.
    if (s.ok()) {
      (void)n.ToBytes();
      (void)n.ToBytesJson();
      auto c = n.Clone();
      (void)c;
    }
  }
  return 0;
}
