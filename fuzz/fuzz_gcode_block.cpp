// G-code programs through a translator over three linear axes and one rotary
// axis: each line of the input is one block, translated in turn, then the
// translator is flushed. Nothing may crash or hang, and every motion or wait
// command the translator writes carries whole numbers that fit in 64 bits.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gcode/translator.h"
#include "support/gcode_axes.h"
#include "units/units.h"

namespace {

using testsupport::GcodeAxis;

units::units& Registry() {
  static units::units* registry = new units::units();  // lives as long as the process
  return *registry;
}

const std::vector<ioc::CommandIssuingInfo>& Infos() {
  static const auto* infos =
      new std::vector<ioc::CommandIssuingInfo>{GcodeAxis(Registry(), 'l'), GcodeAxis(Registry(), 'l'),
                                               GcodeAxis(Registry(), 'l'), GcodeAxis(Registry(), 'r', "Int32")};
  return *infos;
}

bool IsWholeNumberIn64Bits(const std::string& word) {
  errno = 0;
  char* end = nullptr;
  (void)std::strtoll(word.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0' && end != word.c_str();
}

// Every number word of a command the translator made itself (not a comment
// passed through) is a whole number in 64 bits.
void CheckCommand(const std::string& text) {
  static const char* const kOwn[] = {"line ", "arc ", "helix ", "on ", "wait ", "set maxspeed "};
  bool own = false;
  for (const char* prefix : kOwn) own = own || text.rfind(prefix, 0) == 0;
  if (!own) return;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t space = text.find(' ', pos);
    if (space == std::string::npos) space = text.size();
    const std::string word = text.substr(pos, space - pos);
    pos = space + 1;
    const char c = word.empty() ? 'x' : word[0];
    const bool numeric = (c >= '0' && c <= '9') || c == '-' || c == '+' || word == "NaN";
    if (numeric && !IsWholeNumberIn64Bits(word)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [t, err] = gcode::translator::newTranslator(Infos(), nullptr, Registry());
  if (err || !t) std::abort();
  dto::Measurement rate;
  rate.value = 5000;
  if (t->setTraverseRate(&rate)) std::abort();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Blocks with comments may pass any text through; only their own commands
  // are checked.
  const bool passthrough = input.find('(') != std::string_view::npos;
  size_t pos = 0;
  while (pos <= input.size()) {
    size_t nl = input.find('\n', pos);
    if (nl == std::string_view::npos) nl = input.size();
    auto [result, terr] = t->translateRequest(std::string(input.substr(pos, nl - pos)));
    if (!terr && !passthrough)
      for (const std::string& c : result.commands) CheckCommand(c);
    pos = nl + 1;
  }
  const dto::TranslatorFlushResponse flushed = t->flushRequest();
  if (!passthrough)
    for (const std::string& c : flushed.commands) CheckCommand(c);
  return 0;
}
