// Plain failures of the record layer: a text and nothing else. The caller
// decides which error kind a failure becomes.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace dto {

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Fail(std::string text) {
    Status s;
    s.text_ = std::move(text);
    return s;
  }
  bool ok() const { return !text_.has_value(); }
  bool failed() const { return text_.has_value(); }
  // The failure text; empty on success.
  const std::string& text() const {
    static const std::string& empty = *new std::string();  // never freed
    return text_ ? *text_ : empty;
  }

 private:
  std::optional<std::string> text_;
};

// A value together with the failure that may have prevented it.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Status status;
  bool ok() const { return status.ok(); }
};

}  // namespace dto
