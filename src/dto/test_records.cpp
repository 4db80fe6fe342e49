/*
 * Supplies the source-side half of the test records; TestVariant needs the variant macro because
 * it is declared from alternatives, not fields.
 */
#include "dto/test_records.h"

#include "dto/field_ops.h"

namespace dto {

QRN_RECORD_IMPL(TestRequest, "TestRequest")
QRN_RECORD_IMPL(TestResponse, "TestResponse")
QRN_RECORD_IMPL(TestResponseLong, "TestResponseLong")
QRN_VARIANT_IMPL(TestVariant, "TestVariant")
QRN_RECORD_IMPL(TestRequestComplex, "TestRequestComplex")
QRN_RECORD_IMPL(TestDtoWithVariants, "TestDtoWithVariants")
QRN_RECORD_IMPL(TestEvent, "TestEvent")

}  // namespace dto
