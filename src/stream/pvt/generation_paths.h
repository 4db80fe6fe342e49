// The request paths that fill in the missing part of a PVT sequence:
// velocities, positions, or velocities and times. They only compute; no
// device is involved.
#pragma once

#include <memory>
#include <utility>

#include "dto/requests_pvt.h"
#include "errors/errors.h"
#include "ioc/gateway_manager.h"
#include "ioc/units.h"

namespace stream {

using GeneratedSequence = std::pair<std::unique_ptr<dto::PvtGenerateSequenceResponse>, errors::Err>;

// Each generation comes in two forms: one that consumes the request (its
// sequence items are moved into the working data; the request paths use it
// on the request they own) and one that works on a copy.
//
// Positions and times given: velocities computed so that the acceleration
// is continuous; given velocities stay as they are.
GeneratedSequence generateVelocities(dto::PvtGenerateVelocitiesRequest&& request, const ioc::Units& units);
GeneratedSequence generateVelocities(const dto::PvtGenerateVelocitiesRequest& request, const ioc::Units& units);
// Velocities and times given: positions computed, starting from 0.
GeneratedSequence generatePositions(dto::PvtGeneratePositionsRequest&& request, const ioc::Units& units);
GeneratedSequence generatePositions(const dto::PvtGeneratePositionsRequest& request, const ioc::Units& units);
// Positions given: velocities and times along a smooth path within the
// target speed and acceleration.
GeneratedSequence generateVelocitiesAndTimes(dto::PvtGenerateVelocitiesAndTimesRequest&& request,
                                             const ioc::Units& units);
GeneratedSequence generateVelocitiesAndTimes(const dto::PvtGenerateVelocitiesAndTimesRequest& request,
                                             const ioc::Units& units);

// Registers "device/pvt_generate_velocities", "device/pvt_generate_positions"
// and "device/pvt_generate_velocities_and_times". The registry must outlive
// the gateway's use of the paths.
void RegisterPvtGenerationPaths(ioc::GatewayManager& gateway, const ioc::Units& units);

}  // namespace stream
