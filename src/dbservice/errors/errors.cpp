/*
 * Builds the module's shared, read-only error values and renders an error with its inner errors as
 * one line of text.
 */
#include "dbservice/errors/errors.h"

namespace dbservice::errors {

errorData::errorData(ErrorType type, ErrorSource source, std::string message, std::vector<Err> inner)
    : errorType_(type), errorSource_(source), message_(std::move(message)), innerErrors_(std::move(inner)) {}

std::string errorData::Text() const {
  if (innerErrors_.empty()) return message_;
  std::string out = message_ + ": ";
  for (size_t i = 0; i < innerErrors_.size(); i++) {
    if (i) out += ", ";
    // A null inner error adds no text but keeps its place between separators: message "m" over
    // "a", null and "b" gives "m: a, , b". Inner errors with inner errors of their own are
    // expanded by recursion.
    out += innerErrors_[i] ? innerErrors_[i]->Text() : std::string();
  }
  return out;
}

Err New(ErrorSource source, std::string message) {
  return std::make_shared<errorData>(ErrorType::General, source, std::move(message));
}

Err NewType(ErrorType type, ErrorSource source, std::string message) {
  return std::make_shared<errorData>(type, source, std::move(message));
}

Err Wrap(ErrorSource source, const std::string& failureText) { return New(source, failureText); }

Err NewMultiple(std::string message, std::vector<Err> inner) {
  return std::make_shared<errorData>(ErrorType::General, ErrorSource::Layered, std::move(message),
                                     std::move(inner));
}

}  // namespace dbservice::errors
