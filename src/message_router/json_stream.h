// Splits a byte stream into JSON values. Message-router links write each
// JSON-RPC message as one line of compact JSON; the decoder does not rely on
// the line feeds and also accepts values that follow each other directly or
// are separated by any white space. Only objects and arrays (the shapes of
// JSON-RPC messages and batches) are accepted at the top level.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace messagerouter {

class JsonStreamDecoder {
 public:
  // A peer may not make us hold more than this for one value.
  static constexpr size_t kMaxValueSize = 16 << 20;
  // Nor nest deeper than this: copying, dumping and freeing a value recurse
  // once per level, on the stack of whatever thread handles it.
  static constexpr int kMaxDepth = 512;
  // Nor pack more elements (values inside arrays and objects) into one
  // value: a parsed element costs tens of bytes however short its text.
  static constexpr size_t kMaxElements = 1 << 20;

  // Appends bytes and moves every value now complete to *out (and the length
  // of its text to *sizes, when given). False on a malformed stream (text in
  // *error); the decoder is then unusable.
  bool Feed(std::string_view bytes, std::vector<nlohmann::json>* out, std::string* error,
            std::vector<size_t>* sizes = nullptr);

 private:
  std::string buffer_;
  size_t scan_ = 0;    // next byte of buffer_ to look at
  size_t start_ = 0;   // where the current value begins
  int depth_ = 0;
  size_t elements_ = 0;  // separators and openings seen in the current value
  bool inString_ = false;
  bool escape_ = false;
  bool failed_ = false;
};

}  // namespace messagerouter
