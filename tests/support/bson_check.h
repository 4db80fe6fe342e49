// Runs the independent BSON checker (Debian's python3-bson) over bytes the
// library wrote and returns its description of the document; builds deeply
// nested documents for the decoders' nesting limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// One line per element, "<path> <type> <value>"; the whole output, or a
// text starting with "ERROR" when the checker could not run or failed.
std::string DescribeBson(const std::vector<uint8_t>& bytes);

// A BSON document nested `levels` deep: every level holds the next under
// `key`, as an embedded document or, with asList, as the only item of an
// array; the innermost document is empty. Built in linear time, so very deep
// documents are cheap.
std::vector<uint8_t> NestedBson(size_t levels, const std::string& key, bool asList);

// The same in JSON: {"key":{"key":...{}}} or {"key":[{"key":[...{}]}]}.
std::string NestedJson(size_t levels, const std::string& key, bool asList);

}  // namespace testsupport
