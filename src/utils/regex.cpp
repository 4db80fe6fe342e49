#include "utils/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace utils {
namespace {

// One match block per thread, big enough for every pattern we accept, so a
// match allocates nothing.
struct ThreadMatchData {
  pcre2_match_data* data = pcre2_match_data_create(RegexMatch::kMaxGroups, nullptr);
  ~ThreadMatchData() { pcre2_match_data_free(data); }
};

pcre2_match_data* MatchData() {
  // Freed when its own thread ends; no other thread ever sees it.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"
#endif
  thread_local ThreadMatchData block;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  return block.data;
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern) {
  uint32_t options = PCRE2_DOLLAR_ENDONLY;
  if (flags & kCaseless) options |= PCRE2_CASELESS;
  if (flags & kUnicode) options |= PCRE2_UTF | PCRE2_UCP;
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &errorCode, &errorOffset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(errorCode, buf, sizeof buf);
    error_ = std::string(reinterpret_cast<const char*>(buf)) + " at offset " +
             std::to_string(errorOffset);
    return;
  }
  uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  if (captures + 1 > RegexMatch::kMaxGroups) {
    pcre2_code_free(code);
    error_ = "too many groups";
    return;
  }
  groups_ = captures + 1;
  uint32_t jitAvailable = 0;
  pcre2_config(PCRE2_CONFIG_JIT, &jitAvailable);
  if (jitAvailable) jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  code_ = code;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Regex::Run(std::string_view subject, unsigned options, RegexMatch* match) const {
  if (!code_) return false;
  pcre2_match_data* data = MatchData();
  // The empty subject of a default string_view has no data pointer; PCRE2
  // wants a valid pointer even for length 0.
  const char* bytes = subject.data() ? subject.data() : "";
  int rc = pcre2_match(static_cast<const pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(bytes),
                       subject.size(), 0, options, data, nullptr);
  if (rc < 0) return false;
  if (match) {
    match->subject_ = subject;
    match->count_ = groups_;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    // Groups beyond the highest one that matched are not set in the vector.
    for (size_t i = 0; i < groups_; i++) {
      if (i < static_cast<size_t>(rc) && ov[2 * i] != PCRE2_UNSET) {
        match->offsets_[2 * i] = ov[2 * i];
        match->offsets_[2 * i + 1] = ov[2 * i + 1];
      } else {
        match->offsets_[2 * i] = RegexMatch::kUnset;
        match->offsets_[2 * i + 1] = RegexMatch::kUnset;
      }
    }
  }
  return true;
}

bool Regex::Search(std::string_view subject, RegexMatch* match) const {
  return Run(subject, 0, match);
}

bool Regex::FullMatch(std::string_view subject) const {
  return Run(subject, PCRE2_ANCHORED | PCRE2_ENDANCHORED, nullptr);
}

}  // namespace utils
