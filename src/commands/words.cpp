/*
 * Scans a word byte by byte, stopping at the first blank or control character.
 */
#include "commands/words.h"

#include <string>

#include "dto/message.h"

namespace commands {

// The unsigned cast lets bytes from 0x80 up pass even where char is signed.
errors::Err CheckSingleWord(std::string_view word, std::string_view what) {
  for (char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      return errors::ErrInvalidArgument(std::string(what) + " " + dto::JsonQuote(word) +
                                        " must be a single word without blanks or control characters.");
    }
  }
  // An empty word also passes.
  return nullptr;
}

}  // namespace commands
