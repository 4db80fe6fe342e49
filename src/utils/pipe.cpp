#include "utils/pipe.h"

namespace utils {

// Never destroyed: threads of the library may still close a pipe while the
// process runs its exit-time destructors.
const PlainErr& ErrPipeClosed() {
  static const PlainErr* err = new PlainErr(NewPlainError("Pipe closed"));
  return *err;
}

const PlainErr& ErrPipeTimeout() {
  static const PlainErr* err = new PlainErr(NewPlainError("Pipe write timed out"));
  return *err;
}

const PlainErr& ErrPipeDataNil() {
  static const PlainErr* err = new PlainErr(NewPlainError("Data must not be nil"));
  return *err;
}

}  // namespace utils
