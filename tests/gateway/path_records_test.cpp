// The records each path is registered with, which the request reference
// lists, against the table of core paths (dto/core_paths.cpp) that names
// them a second time: the two must agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dto/core_paths.h"
#include "init/startup.h"

namespace pathrecordstest {

gateway::CallManager* Gateway() {
  static void (*handler)(void*, long long) = nullptr;
  static long long tag = 0;
  static gateway::HostHandler host(&handler, &tag);
  const std::string* error = nullptr;
  gateway::CallManager* gw = init::WaitForStartup(host, nullptr, &error);
  EXPECT_NE(gw, nullptr) << (error ? *error : "");
  return gw;
}

// Type names, so that a failure says which records differ.
std::string NameOf(const dto::RecordInfo* info) { return info ? info->type_name : "(none)"; }
std::string NameOf(dto::RecordFactory f) { return f ? f()->record_info().type_name : "(none)"; }

TEST(PathRecords, CorePathsAreRegisteredWithTheRecordsTheirTableNames) {
  gateway::CallManager* gw = Gateway();
  ASSERT_NE(gw, nullptr);
  for (const dto::CorePath& p : dto::CorePaths()) {
    SCOPED_TRACE(p.path);
    const gateway::CallManager::PathRecords registered = gw->Records(p.path);
    EXPECT_EQ(NameOf(registered.request), NameOf(p.request));
    std::vector<std::string> replies, expected;
    for (const dto::RecordInfo* r : registered.replies) replies.push_back(NameOf(r));
    for (dto::RecordFactory f : {p.response, p.axisResponse})
      if (f) expected.push_back(NameOf(f));
    EXPECT_EQ(replies, expected);
  }
}

}  // namespace pathrecordstest
