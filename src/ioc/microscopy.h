// Microscopes as other managers see them: the registry of autofocus
// providers (external focus sensors) and the contract such a sensor keeps.
// A sensor manager registers each sensor it opens and later removes it; the
// microscope's autofocus reaches the sensor by the handle it was given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dto/common.h"
#include "errors/errors.h"

namespace ioc {

// What a sensor reports about its signal.
class AutofocusProviderStatus {
 public:
  virtual ~AutofocusProviderStatus() = default;
  // Whether the sample is within the sensor's range.
  virtual bool GetInRange() const = 0;
};

struct IsReadyToFocusOptions {
  // A scan finds the range itself: being out of range is no obstacle then.
  bool IgnoreInRange = false;
};

// An external autofocus sensor. Objective numbers are counted from 1.
class AutofocusProvider {
 public:
  virtual ~AutofocusProvider() = default;

  virtual std::pair<int32_t, errors::Err> GetCurrentObjective() = 0;
  // The sensor's own parameters of one objective, looked up by name.
  virtual std::pair<std::vector<dto::NamedParameter>, errors::Err> GetObjectiveParameters(int32_t objective) = 0;
  virtual std::pair<std::shared_ptr<const AutofocusProviderStatus>, errors::Err> GetStatus() = 0;
  // Fails when the sensor cannot focus now.
  virtual errors::Err IsReadyToFocus(const IsReadyToFocusOptions& options) = 0;
  virtual bool IsValidParameter(const std::string& name) = 0;
  virtual errors::Err SetCurrentObjective(int32_t objective) = 0;
  // Makes the current position the sensor's focus zero.
  virtual errors::Err SetFocusZero() = 0;
  // Names the sensor does not handle are ignored.
  virtual errors::Err SetObjectiveParameters(int32_t objective, const std::vector<dto::NamedParameter>& parameters) = 0;
  virtual std::string ToString() = 0;
};

// The registry of providers. Handles are positive and stay valid until the
// provider is removed; every operation is safe from any thread.
class Microscopy {
 public:
  virtual ~Microscopy() = default;

  // The provider and true, or false when none has the handle.
  virtual std::pair<std::shared_ptr<AutofocusProvider>, bool> GetAutofocusProvider(int32_t handle) = 0;
  virtual int32_t RegisterAutofocusProvider(std::shared_ptr<AutofocusProvider> provider) = 0;
  // The removed provider and true, or false when none had the handle.
  virtual std::pair<std::shared_ptr<AutofocusProvider>, bool> RemoveAutofocusProvider(int32_t handle) = 0;
};

}  // namespace ioc
