/*
 * Checks the regex wrapper through its searches and captures: groups that matched nothing, end
 * anchoring, case flags, a pattern that does not compile, and one compiled pattern shared by
 * several threads.
 */
#include "utils/regex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using utils::Regex;
using utils::RegexMatch;

TEST(Regex, GroupsThatTookNoPartAreAbsent) {
  Regex re(R"(^(a)(b)?(c)?$)");
  ASSERT_TRUE(re.Ok()) << re.Error();
  RegexMatch m;
  ASSERT_TRUE(re.Search("ac", &m));
  // Three groups plus the whole match at index 0; the skipped group 2 still counts.
  EXPECT_EQ(m.Count(), 4u);
  EXPECT_EQ(m.Group(1), "a");
  // Has must be asked first, since Group gives an empty string for an absent group.
  EXPECT_FALSE(m.Has(2));
  EXPECT_EQ(m.Group(2), "");
  EXPECT_TRUE(m.Has(3));
  EXPECT_EQ(m.Group(3), "c");
}

TEST(Regex, DollarOnlyAtTheVeryEndAndCaselessFlags) {
  EXPECT_FALSE(Regex("a$").Contains("a\n"));
  EXPECT_TRUE(Regex("a$").Contains("ba"));
  EXPECT_TRUE(Regex("(?i)^abc$").Contains("AbC"));
  EXPECT_TRUE(Regex("^abc$", Regex::kCaseless).Contains("ABC"));
  EXPECT_FALSE(Regex("^abc$").Contains("ABC"));
  EXPECT_TRUE(Regex("b+").FullMatch("bbb"));
  EXPECT_FALSE(Regex("b+").FullMatch("abbb"));
  EXPECT_TRUE(Regex("b+").Contains("abbb"));
}

TEST(Regex, BadPatternMatchesNothing) {
  Regex re("(unclosed");
  EXPECT_FALSE(re.Ok());
  EXPECT_FALSE(re.Error().empty());
  // The subject equals the pattern text, so this also rules out a fallback to literal search.
  EXPECT_FALSE(re.Contains("(unclosed"));
}

TEST(Regex, OnePatternMatchedFromManyThreads) {
  Regex re(R"(^@(\d+) (\w+)$)");
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; t++) {
    // Each thread has its own RegexMatch and writes only its own slot of good, so only the Regex
    // is shared.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        // Numbers never overlap between threads (thread 3 uses 30000 to 31999), so a capture
        // leaking across threads would fail the comparison.
        std::string subject = "@" + std::to_string(t * 10000 + i) + " w" + std::to_string(t);
        RegexMatch m;
        if (re.Search(subject, &m) && m.Group(1) == std::to_string(t * 10000 + i) &&
            m.Group(2) == "w" + std::to_string(t))
          good[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(good[t], 2000) << t;
}

}  // namespace
