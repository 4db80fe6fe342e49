#include "utils/pipe.h"

namespace utils {

const PlainErr& ErrPipeClosed() {
  static const PlainErr err = NewPlainError("Pipe closed");
  return err;
}

const PlainErr& ErrPipeDataNil() {
  static const PlainErr err = NewPlainError("Data must not be nil");
  return err;
}

}  // namespace utils
