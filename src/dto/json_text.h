// The JSON text forms that records are written in: compact, strings with
// "<", ">" and "&" escaped and invalid UTF-8 replaced, doubles in their
// shortest round-trip form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dto {

// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

// Appends d as a JSON number. Returns false (and appends nothing) for NaN
// and the infinities, which JSON cannot hold.
bool AppendJsonDouble(std::string& out, double d);

void AppendJsonInt(std::string& out, int64_t v);

}  // namespace dto
