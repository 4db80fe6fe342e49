// Host texts that become exactly one word of a device command (a setting
// name, a port word): a blank would split them into two words, and a line
// break or another control character would end the command early and put a
// second, unframed command on the wire.
#pragma once

#include <string_view>

#include "errors/errors.h"

namespace commands {

// InvalidArgument when the word holds a blank, a control character (below
// 0x20, or 0x7F); what names the word in the message ("Setting name").
errors::Err CheckSingleWord(std::string_view word, std::string_view what);

}  // namespace commands
