// The words that tell streams and PVT sequences apart in commands and
// messages.
#pragma once

#include <string>

#include "errors/errors.h"

namespace stream {

// "pvt" or "stream": the first word of every command through the stream.
inline const char* KindWord(bool pvt) { return pvt ? "pvt" : "stream"; }
// "PVT sequence" or "stream", as messages name it.
inline std::string Noun(bool pvt) { return pvt ? "PVT sequence" : "stream"; }
// A mode error of the family: kind PvtMode or StreamMode.
inline errors::Err ModeError(bool pvt, const std::string& message) {
  return pvt ? errors::ErrPvtMode(message) : errors::ErrStreamMode(message);
}

}  // namespace stream
