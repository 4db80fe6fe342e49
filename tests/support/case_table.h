// Runs a table of cases: those marked long (each waits out something slow,
// such as a late-reply window) each on a thread of their own, beside the
// others, which run one after another meanwhile. Each case has its own
// peers, so their order does not matter.
#pragma once

#include <functional>
#include <future>
#include <vector>

namespace testsupport {

template <class Cases, class Run>
void RunCaseTable(const Cases& cases, Run run) {
  std::vector<std::future<void>> beside;
  for (const auto& c : cases) {
    if (c.long_) beside.push_back(std::async(std::launch::async, run, std::cref(c)));
  }
  for (const auto& c : cases) {
    if (!c.long_) run(c);
  }
  for (auto& f : beside) f.get();
}

}  // namespace testsupport
