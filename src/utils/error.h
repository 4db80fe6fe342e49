// A plain error: only a text, no kind and no detail record. Used inside the
// library where a failure never travels to the host as it is (the pipes of
// host-implemented transports, the close signal of router links); the layer
// above turns it into an errors::SdkError.
//
// Errors are compared by identity: fixed errors such as the closed state of a
// pipe are single shared values, so `err == ErrPipeClosed()` tells them apart
// from an error that merely carries the same text.
#pragma once

#include <memory>
#include <string>

namespace utils {

class PlainError {
 public:
  explicit PlainError(std::string message) : message_(std::move(message)) {}
  virtual ~PlainError() = default;

  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

using PlainErr = std::shared_ptr<const PlainError>;

inline PlainErr NewPlainError(std::string message) {
  return std::make_shared<const PlainError>(std::move(message));
}

}  // namespace utils
