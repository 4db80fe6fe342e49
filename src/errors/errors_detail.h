// Constructors of the error kinds that carry a detail record. Each one makes
// a fresh record from its arguments and attaches it to a new error; the
// record then belongs to that error alone.
//
// Every list of a detail record is filled (empty where nothing failed), and
// list items that are null are left out, so that the record can always be
// encoded after the error response.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dto/error_data.h"
#include "errors/errors.h"

namespace errors {

using InnerErrorList = std::vector<dto::value_ptr<dto::ExceptionsDeviceDbInnerError>>;
using InvalidPvtPointList = std::vector<dto::value_ptr<dto::ExceptionsInvalidPvtPoint>>;

// The shape of the builders handed to the device-warning checker: it calls
// one with the fault's reason and the warning flags it observed.
using WarningErrorFn =
    std::function<Err(const std::string& reason, const std::vector<std::string>& warnings)>;

Err ErrInvalidPacket(const std::string& packet, const std::string& reason);
// The message names the message type; the response travels in the record only.
Err ErrInvalidResponse(const std::string& messageType, const std::string& response);
// An InvalidResponse with a message of the caller's own (an answer that
// lacks part of what it describes, say); the response in the record.
Err ErrInvalidResponseWith(std::string message, const std::string& response);
// A single failure with its code ("not-found", "no-access", "service-error",
// "incompatible", "unknown").
Err ErrDeviceDbFailed(const std::string& message, const std::string& code);
// Several layered sources failed; code "multiple", one inner error per source.
Err ErrDeviceDbFailedWithFallbacks(const std::string& message, InnerErrorList innerErrors);
Err ErrDeviceAddressConflict(std::vector<int32_t> deviceAddresses);
Err ErrMovementInterrupted(const std::string& reason, std::vector<std::string> warnings,
                           int32_t device, int32_t axis);
Err ErrMovementFailed(const std::string& reason, std::vector<std::string> warnings,
                      int32_t device, int32_t axis);
Err ErrOperationFailed(const std::string& reason, std::vector<std::string> warnings,
                       int32_t device, int32_t axis);
Err ErrStreamExecution(const std::string& errorFlag, const std::string& reason);
Err ErrPvtExecution(const std::string& errorFlag, const std::string& reason,
                    InvalidPvtPointList invalidPoints);
Err ErrStreamMovementFailed(const std::string& reason, const std::vector<std::string>& warnings);
Err ErrPvtMovementFailed(const std::string& reason, const std::vector<std::string>& warnings);
Err ErrStreamMovementInterrupted(const std::string& reason,
                                 const std::vector<std::string>& warnings);
Err ErrPvtMovementInterrupted(const std::string& reason, const std::vector<std::string>& warnings);
// The saved-state reports are filled by the caller and handed over whole.
Err ErrCouldNotSetPeripheralState(dto::ExceptionsSetPeripheralStateExceptionData state);
Err ErrCouldNotSetDeviceState(dto::ExceptionsSetDeviceStateExceptionData state);
Err ErrGCodeSyntax(const std::string& message, int32_t fromBlock, int32_t toBlock);
Err ErrGCodeExecution(const std::string& message, int32_t fromBlock, int32_t toBlock);
Err ErrCommandTooLong(const std::string& fit, const std::string& remainder, int32_t packetSize,
                      int32_t packetsMax);

// ErrMovementFailed with the device and axis numbers fixed now; the result
// may be called any number of times, from any thread.
WarningErrorFn BindErrMovementFailed(int32_t device, int32_t axis);

}  // namespace errors
