/*
 * Supplies the compiled part of the records that hold just an address, one value or one list.
 */
#include "dto/requests_generic.h"

#include "dto/field_ops.h"

namespace dto {

// Each line pairs a type with its name as text, so renaming a record means changing both, along
// with its field list in the header.
QRN_RECORD_IMPL(EmptyRequest, "EmptyRequest")
QRN_RECORD_IMPL(InterfaceEmptyRequest, "InterfaceEmptyRequest")
QRN_RECORD_IMPL(DeviceEmptyRequest, "DeviceEmptyRequest")
QRN_RECORD_IMPL(AxisEmptyRequest, "AxisEmptyRequest")
QRN_RECORD_IMPL(IntRequest, "IntRequest")
QRN_RECORD_IMPL(BoolResponse, "BoolResponse")
QRN_RECORD_IMPL(IntResponse, "IntResponse")
QRN_RECORD_IMPL(Int64Response, "Int64Response")
QRN_RECORD_IMPL(DoubleResponse, "DoubleResponse")
QRN_RECORD_IMPL(StringResponse, "StringResponse")
QRN_RECORD_IMPL(DoubleArrayResponse, "DoubleArrayResponse")
QRN_RECORD_IMPL(StringArrayResponse, "StringArrayResponse")

}  // namespace dto
