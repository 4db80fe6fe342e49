// Digital and analog I/O of devices as other managers see it.
#pragma once

#include "dto/requests_io.h"
#include "errors/errors.h"

namespace ioc {

class DeviceIO {
 public:
  virtual ~DeviceIO() = default;

  // Sets one digital output now and, when the delay (in the request's unit)
  // is greater than 0, schedules the future value after it.
  virtual errors::Err SetDigitalOutputSchedule(const dto::DeviceSetDigitalOutputScheduleRequest& request) = 0;
};

}  // namespace ioc
