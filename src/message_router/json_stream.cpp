/*
 * Cuts incoming bytes into top-level JSON objects and arrays by tracking bracket depth and
 * strings, then has nlohmann parse each complete slice. The scan state lives in members, so a
 * value may be split at any byte between calls and no byte is scanned twice. Depth and element
 * limits apply during the scan, before the value is parsed.
 */
#include "message_router/json_stream.h"

#include "utils/utf8.h"

namespace messagerouter {

bool JsonStreamDecoder::Feed(std::string_view bytes, std::vector<nlohmann::json>* out,
                             std::string* error, std::vector<size_t>* sizes) {
  if (failed_) {
    *error = "stream already failed";
    return false;
  }
  // Values pushed to *out before the fault stay there, although the call returns false.
  auto fail = [&](std::string text) {
    failed_ = true;
    *error = std::move(text);
    return false;
  };
  buffer_.append(bytes);
  while (scan_ < buffer_.size()) {
    const char c = buffer_[scan_];
    if (depth_ == 0) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++scan_;
        continue;
      }
      if (c != '{' && c != '[')
        return fail("invalid character '" + utils::PeerText(std::string_view(&c, 1)) +
                    "' looking for beginning of value");
      start_ = scan_;
      depth_ = 1;
      elements_ = 0;
      ++scan_;
      continue;
    }
    ++scan_;
    if (inString_) {
      // An escaped quote must not end the string, even when its backslash came in the previous
      // call.
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      if (++depth_ > kMaxDepth)
        return fail("JSON value nested deeper than " + std::to_string(kMaxDepth) + " levels");
      if (++elements_ > kMaxElements) return fail("JSON value has too many elements");
    } else if (c == ',') {
      if (++elements_ > kMaxElements) return fail("JSON value has too many elements");
    } else if (c == '}' || c == ']') {
      // Bracket kinds are not matched here: "[}" also reaches depth 0, and the parse rejects it.
      if (--depth_ == 0) {
        auto value = nlohmann::json::parse(buffer_.begin() + static_cast<ptrdiff_t>(start_),
                                           buffer_.begin() + static_cast<ptrdiff_t>(scan_),
                                           nullptr, false);
        if (value.is_discarded()) return fail("invalid JSON value");
        out->push_back(std::move(value));
        if (sizes) sizes->push_back(scan_ - start_);
      }
    }
  }
  // Drop what has been consumed so the buffer holds only the open value.
  const size_t keep = depth_ == 0 ? buffer_.size() : start_;
  // With "{} [1" buffered, keep is 3: "[1" stays and scan_ drops from 5 to 2.
  buffer_.erase(0, keep);
  scan_ -= keep;
  start_ = 0;
  if (buffer_.size() > kMaxValueSize) return fail("JSON value too long");
  return true;
}

}  // namespace messagerouter
