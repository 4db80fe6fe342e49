/*
 * Holds the source-side half of the trigger records and checks at compile time how the requests
 * can be addressed. The field lists stay in the header; a request whose list no longer fits its
 * target concept stops the build here, before any handler uses it.
 */
#include "dto/requests_triggers.h"

#include "common/targets.h"
#include "dto/field_ops.h"

namespace dto {

// The check follows how a request is addressed, not whether it has an "axis" field:
// TriggerOnFireRequest and TriggerOnFireSetToSettingRequest carry one but are checked only as
// device targets.
static_assert(common::DeviceTarget<TriggerEmptyRequest> && common::DeviceTarget<TriggerEnableRequest> &&
              common::DeviceTarget<TriggerFireWhenRequest> &&
              common::AxisTarget<TriggerFireWhenDistanceTravelledRequest> &&
              common::DeviceTarget<TriggerFireWhenIoRequest> &&
              common::AxisTarget<TriggerFireWhenSettingRequest> &&
              common::DeviceTarget<TriggerFireAtIntervalRequest> &&
              common::DeviceTarget<TriggerOnFireRequest> && common::AxisTarget<TriggerOnFireSetRequest> &&
              common::DeviceTarget<TriggerOnFireSetToSettingRequest> &&
              common::DeviceTarget<TriggerClearActionRequest> &&
              common::DeviceTarget<TriggerSetLabelRequest>);

// TriggerStates and TriggerEnabledStates at the end of this list have no assertion above, since
// they hold only a list of states and no interface or device number.
QRN_RECORD_IMPL(TriggerEmptyRequest, "TriggerEmptyRequest")
QRN_RECORD_IMPL(TriggerEnableRequest, "TriggerEnableRequest")
QRN_RECORD_IMPL(TriggerFireWhenRequest, "TriggerFireWhenRequest")
QRN_RECORD_IMPL(TriggerFireWhenDistanceTravelledRequest, "TriggerFireWhenDistanceTravelledRequest")
QRN_RECORD_IMPL(TriggerFireWhenIoRequest, "TriggerFireWhenIoRequest")
QRN_RECORD_IMPL(TriggerFireWhenSettingRequest, "TriggerFireWhenSettingRequest")
QRN_RECORD_IMPL(TriggerFireAtIntervalRequest, "TriggerFireAtIntervalRequest")
QRN_RECORD_IMPL(TriggerOnFireRequest, "TriggerOnFireRequest")
QRN_RECORD_IMPL(TriggerOnFireSetRequest, "TriggerOnFireSetRequest")
QRN_RECORD_IMPL(TriggerOnFireSetToSettingRequest, "TriggerOnFireSetToSettingRequest")
QRN_RECORD_IMPL(TriggerClearActionRequest, "TriggerClearActionRequest")
QRN_RECORD_IMPL(TriggerSetLabelRequest, "TriggerSetLabelRequest")
QRN_RECORD_IMPL(TriggerStates, "TriggerStates")
QRN_RECORD_IMPL(TriggerEnabledStates, "TriggerEnabledStates")

}  // namespace dto
