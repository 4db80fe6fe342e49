// Errors of the device-database module. Every failure of a database source
// (web service, database file, layered sources, cache store) is one of these
// values; only the library's device-database front turns them into library
// errors with a code.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace dbservice::errors {

// Where a failure comes from.
enum class ErrorSource : int {
  Store = 0,       // the cache store
  WebService = 1,  // the web service and its client; also decoding a value read from JSON
  File = 2,        // the database file; also encoding a value to JSON
  Layered = 3,     // layered sources; carries the errors of each source as inner errors
};

// What went wrong.
enum class ErrorType : int {
  General = 0,           // cannot reach or read the source, or cannot parse its data
  NotFound = 1,          // no product, peripheral or data for the query
  Incompatible = 3,      // the database file's schema version is not supported
  ChecksumNotReady = 4,  // the database file's checksum is not calculated yet
  StoreFailed = 5,       // the cache store cannot be read, written or cleared
  HttpError = 6,         // the web service answered an HTTP error other than 404
};

class Error;
using Err = std::shared_ptr<const Error>;

class Error {
 public:
  virtual ~Error() = default;
  // The full text: the message, and when there are inner errors ": " and
  // their texts joined by ", " (nested errors compose the same way).
  virtual std::string Text() const = 0;
  virtual ErrorSource Source() const = 0;
  virtual ErrorType Type() const = 0;
  virtual const std::vector<Err>& InnerErrors() const = 0;
};

// The one implementation.
class errorData final : public Error {
 public:
  errorData(ErrorType type, ErrorSource source, std::string message, std::vector<Err> inner = {});
  std::string Text() const override;
  ErrorSource Source() const override { return errorSource_; }
  ErrorType Type() const override { return errorType_; }
  const std::vector<Err>& InnerErrors() const override { return innerErrors_; }
  const std::string& Message() const { return message_; }

 private:
  ErrorType errorType_;
  ErrorSource errorSource_;
  std::string message_;
  std::vector<Err> innerErrors_;
};

// A general failure (type 0) of a source.
Err New(ErrorSource source, std::string message);
Err NewType(ErrorType type, ErrorSource source, std::string message);
// A general failure whose message is the text of a lower-level failure
// (file system, HTTP, JSON, SQL).
Err Wrap(ErrorSource source, const std::string& failureText);
// Layered sources (source 3, type 0) with the failures of each source.
Err NewMultiple(std::string message, std::vector<Err> inner);

}  // namespace dbservice::errors
