// Records of the "test/" paths, which host bindings use to check their side of
// the boundary without a device.
#pragma once

#include "dto/ascii.h"
#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

// The list takes a macro X and applies it to each field as type, member name and capitalised name.
// An X that writes "type member;" would yield "bool returnError; std::string dataPing; bool
// returnErrorWithData;". Every line but the last must end in a backslash, or the list is cut
// short.
#define QRN_FIELDS_TestRequest(X)     \
  X(bool, returnError, ReturnError)   \
  X(std::string, dataPing, DataPing)  \
  X(bool, returnErrorWithData, ReturnErrorWithData)
// The argument matches the suffix of the list above. TestVariant keeps its entries under a
// QRN_ALTS_ name instead: they have four arguments, which a three-argument field macro could not
// accept.
QRN_RECORD(TestRequest)

#define QRN_FIELDS_TestResponse(X) X(std::string, dataPong, DataPong)
QRN_RECORD(TestResponse)

#define QRN_FIELDS_TestResponseLong(X) X(std::vector<std::string>, dataPong, DataPong)
QRN_RECORD(TestResponseLong)

#define QRN_ALTS_TestVariant(X)                                                   \
  X(AsciiAxisType, AxisType, AxisType, axisTypeValue)                             \
  X(value_ptr<AsciiIoPortLabel>, IoPortLabel, IoPortLabel, ioPortLabelValue)      \
  X(int32_t, int32, Int32, int32Value)                                            \
  X(std::optional<double>, optionalDouble, OptionalDouble, optionalDoubleValue)   \
  X(std::vector<std::string>, stringArray, StringArray, stringArrayValue)
QRN_VARIANT(TestVariant)

#define QRN_FIELDS_TestRequestComplex(X)      \
  X(std::vector<int32_t>, intArray, IntArray) \
  X(required<TestVariant>, testVariant, TestVariant)
QRN_RECORD(TestRequestComplex)

#define QRN_FIELDS_TestDtoWithVariants(X)          \
  X(value_ptr<TestVariant>, theVariant, TheVariant) \
  X(std::vector<value_ptr<TestVariant>>, variantArray, VariantArray)
QRN_RECORD(TestDtoWithVariants)

#define QRN_FIELDS_TestEvent(X) X(std::string, data, Data)
QRN_RECORD(TestEvent)

}  // namespace dto
