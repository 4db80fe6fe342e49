// Perl-style regular expressions (PCRE2), compiled once and matched from any
// number of threads at the same time. Patterns are compiled with the JIT when
// the PCRE2 build has one; matching then falls back to the interpreter only
// when the JIT cannot run.
//
// The subject is taken as bytes (no UTF mode) unless kUnicode is given, and "$"
// matches only at the very end of the subject, as in RE2-style engines: "a$"
// does not match "a\n".
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace utils {

// The groups of one match. Group 0 is the whole match; a group that took no
// part in the match is absent (Has() false, Group() empty).
class RegexMatch {
 public:
  static constexpr size_t kMaxGroups = 32;

  bool Has(size_t group) const {
    return group < count_ && offsets_[2 * group] != kUnset;
  }
  std::string_view Group(size_t group) const {
    if (!Has(group)) return {};
    return subject_.substr(offsets_[2 * group], offsets_[2 * group + 1] - offsets_[2 * group]);
  }
  size_t Start(size_t group) const { return Has(group) ? offsets_[2 * group] : kUnset; }
  // Number of groups the pattern has, group 0 included.
  size_t Count() const { return count_; }

  static constexpr size_t kUnset = ~static_cast<size_t>(0);

 private:
  friend class Regex;
  std::string_view subject_;
  size_t count_ = 0;
  std::array<size_t, 2 * kMaxGroups> offsets_{};
};

class Regex {
 public:
  enum Flags : unsigned {
    kNone = 0,
    kCaseless = 1u << 0,  // the same as a leading (?i)
    // Pattern and subject are UTF-8 and classes follow Unicode properties
    // (\p{L}, \s, \w beyond ASCII). A subject that is not valid UTF-8
    // matches nothing.
    kUnicode = 1u << 1,
  };

  // Compiles the pattern. On failure Ok() is false and Error() tells why;
  // such a regex matches nothing. Patterns with more than kMaxGroups - 1
  // groups are refused.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();

  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool Ok() const { return code_ != nullptr; }
  const std::string& Error() const { return error_; }
  const std::string& Pattern() const { return pattern_; }

  // Searches the subject for the first match (anchored only where the
  // pattern says so). The match refers into subject, which must outlive it.
  bool Search(std::string_view subject, RegexMatch* match = nullptr) const;
  // True when some part of the subject matches.
  bool Contains(std::string_view subject) const { return Search(subject, nullptr); }
  // True when the whole subject matches.
  bool FullMatch(std::string_view subject) const;

 private:
  bool Run(std::string_view subject, unsigned options, RegexMatch* match) const;

  std::string pattern_;
  std::string error_;
  void* code_ = nullptr;  // pcre2_code_8*
  size_t groups_ = 0;
  bool jit_ = false;
};

}  // namespace utils
