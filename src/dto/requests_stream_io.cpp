/*
 * Checks at compile time that the stream I/O and settings requests can be addressed as streams,
 * and supplies their record implementations. It has no run-time logic of its own: the field lists
 * are in the header, as is the one method written out there, which translates a comparison
 * operator for the device. A new request therefore needs its field list in the header, then an
 * entry in both lists below.
 */
#include "dto/requests_stream_io.h"

#include "common/targets.h"
#include "dto/field_ops.h"

namespace dto {

// Covers every record of the header, as each one starts its field list with the shared stream
// address. The three limit getters have identical fields through one common macro, yet they are
// distinct types and are checked one by one. A record that no longer met the concept would stop
// the build here, at a line that names it.
static_assert(common::StreamTarget<StreamSetDigitalOutputRequest> &&
              common::StreamTarget<StreamSetAllDigitalOutputsRequest> &&
              common::StreamTarget<StreamSetDigitalOutputScheduleRequest> &&
              common::StreamTarget<StreamSetAllDigitalOutputsScheduleRequest> &&
              common::StreamTarget<StreamSetAnalogOutputRequest> &&
              common::StreamTarget<StreamSetAllAnalogOutputsRequest> &&
              common::StreamTarget<StreamSetAnalogOutputScheduleRequest> &&
              common::StreamTarget<StreamSetAllAnalogOutputsScheduleRequest> &&
              common::StreamTarget<StreamCancelOutputScheduleRequest> &&
              common::StreamTarget<StreamCancelAllOutputsScheduleRequest> &&
              common::StreamTarget<StreamWaitDigitalInputRequest> &&
              common::StreamTarget<StreamWaitAnalogInputRequest> &&
              common::StreamTarget<StreamSetHoldRequest> &&
              common::StreamTarget<StreamGetMaxSpeedRequest> &&
              common::StreamTarget<StreamGetMaxTangentialAccelerationRequest> &&
              common::StreamTarget<StreamGetMaxCentripetalAccelerationRequest> &&
              common::StreamTarget<StreamSetMaxSpeedRequest> &&
              common::StreamTarget<StreamSetMaxTangentialAccelerationRequest> &&
              common::StreamTarget<StreamSetMaxCentripetalAccelerationRequest>);

// Entries follow the order of the checks above, which makes a missing one easy to spot. The string
// repeats the type name by hand, so renaming a record means changing both arguments together.
QRN_RECORD_IMPL(StreamSetDigitalOutputRequest, "StreamSetDigitalOutputRequest")
QRN_RECORD_IMPL(StreamSetAllDigitalOutputsRequest, "StreamSetAllDigitalOutputsRequest")
QRN_RECORD_IMPL(StreamSetDigitalOutputScheduleRequest, "StreamSetDigitalOutputScheduleRequest")
QRN_RECORD_IMPL(StreamSetAllDigitalOutputsScheduleRequest,
                "StreamSetAllDigitalOutputsScheduleRequest")
QRN_RECORD_IMPL(StreamSetAnalogOutputRequest, "StreamSetAnalogOutputRequest")
QRN_RECORD_IMPL(StreamSetAllAnalogOutputsRequest, "StreamSetAllAnalogOutputsRequest")
QRN_RECORD_IMPL(StreamSetAnalogOutputScheduleRequest, "StreamSetAnalogOutputScheduleRequest")
QRN_RECORD_IMPL(StreamSetAllAnalogOutputsScheduleRequest, "StreamSetAllAnalogOutputsScheduleRequest")
QRN_RECORD_IMPL(StreamCancelOutputScheduleRequest, "StreamCancelOutputScheduleRequest")
QRN_RECORD_IMPL(StreamCancelAllOutputsScheduleRequest, "StreamCancelAllOutputsScheduleRequest")
QRN_RECORD_IMPL(StreamWaitDigitalInputRequest, "StreamWaitDigitalInputRequest")
QRN_RECORD_IMPL(StreamWaitAnalogInputRequest, "StreamWaitAnalogInputRequest")
QRN_RECORD_IMPL(StreamSetHoldRequest, "StreamSetHoldRequest")
QRN_RECORD_IMPL(StreamGetMaxSpeedRequest, "StreamGetMaxSpeedRequest")
QRN_RECORD_IMPL(StreamGetMaxTangentialAccelerationRequest,
                "StreamGetMaxTangentialAccelerationRequest")
QRN_RECORD_IMPL(StreamGetMaxCentripetalAccelerationRequest,
                "StreamGetMaxCentripetalAccelerationRequest")
QRN_RECORD_IMPL(StreamSetMaxSpeedRequest, "StreamSetMaxSpeedRequest")
QRN_RECORD_IMPL(StreamSetMaxTangentialAccelerationRequest,
                "StreamSetMaxTangentialAccelerationRequest")
QRN_RECORD_IMPL(StreamSetMaxCentripetalAccelerationRequest,
                "StreamSetMaxCentripetalAccelerationRequest")

}  // namespace dto
