/*
 * Generates the out-of-line code of the four microscope records, pairing each type with a name
 * lacking its "Microscopy" prefix.
 */
#include "dto/microscopy.h"

#include "dto/field_ops.h"

namespace dto {

QRN_RECORD_IMPL(MicroscopyMicroscopeConfig, "MicroscopeConfig")
QRN_RECORD_IMPL(MicroscopyThirdPartyComponents, "ThirdPartyComponents")
QRN_RECORD_IMPL(MicroscopyAutofocusStatus, "AutofocusStatus")
QRN_RECORD_IMPL(MicroscopyWdiAutofocusProviderStatus, "WdiAutofocusProviderStatus")

}  // namespace dto
