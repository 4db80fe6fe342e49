/*
 * Drives the library through request paths and, separately, asks the simulated chain over its
 * control socket what arrived there. Connection ids flow from OpenWith into opened_, which Free
 * shortens and TearDown empties, so an id in that list is one still to be freed. Identify works on
 * id_, which SetUp assigns before it identifies anything. LastCommand, Lines and Commands cut
 * their answers out of control replies, Commands by way of History, which also clears the record.
 */
#include "support/chain_fixture.h"

#include <cstdlib>

#include "dto/ascii.h"
#include "dto/requests_device.h"
#include "dto/requests_devicedb.h"
#include "dto/requests_generic.h"
#include "support/device_db_env.h"

namespace testsupport {

// chain_ is declared before setup_, so it is built from setup.chain before setup is moved from;
// swapping the two fields would hand it emptied options.
ChainTest::ChainTest(ChainSetup setup) : chain_(setup.chain), setup_(std::move(setup)) {}

void ChainTest::SetUp() {
  QrnModeTest::SetUp();
  if (HasFatalFailure()) return;
  if (setup_.fixtureDb) {
    dto::ToggleDeviceDbStoreRequest store;
    store.toggleOn = false;
    auto off = CallPath("device_db/toggle_store", &store, mode());
    ASSERT_TRUE(off.ok()) << off.envelope.errorMessage;
    dto::SetDeviceDbSourceRequest source;
    source.sourceType = dto::DeviceDbSourceType::File;
    source.urlOrFilePath = DeviceDbFixturePath();
    auto set = CallPath("device_db/set_source", &source, mode());
    ASSERT_TRUE(set.ok()) << set.envelope.errorMessage;
  }
  if (!setup_.open) return;
  id_ = Open();
  ASSERT_NE(id_, 0);
  // An ASSERT inside Identify returns from Identify alone; the wrapper makes SetUp stop at the
  // first device that fails.
  for (int32_t device : setup_.identify) ASSERT_NO_FATAL_FAILURE(Identify(device));
  if (setup_.clearHistory) History();
}

void ChainTest::TearDown() {
  for (int32_t id : opened_) {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id;
    EXPECT_TRUE(CallPath("interface/free", &req, mode()).ok()) << id;
  }
  opened_.clear();
  if (setup_.fixtureDb) {
    dto::SetDeviceDbSourceRequest source;
    source.sourceType = dto::DeviceDbSourceType::WebService;
    EXPECT_TRUE(CallPath("device_db/set_source", &source, mode()).ok());
    dto::ToggleDeviceDbStoreRequest store;
    store.toggleOn = true;
    EXPECT_TRUE(CallPath("device_db/toggle_store", &store, mode()).ok());
  }
  QrnModeTest::TearDown();
}

int32_t ChainTest::Open(int port) {
  dto::OpenInterfaceRequest req;
  req.interfaceType = dto::InterfaceType::Tcp;
  req.hostName = "127.0.0.1";
  req.port = port ? port : chain_.Port();
  return OpenWith(req);
}

int32_t ChainTest::OpenWith(dto::OpenInterfaceRequest& req) {
  auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
  EXPECT_TRUE(r.ok()) << r.message();
  if (!r.ok()) return 0;
  opened_.push_back(r.record.interfaceId);
  return r.record.interfaceId;
}

bool ChainTest::Free(int32_t id) {
  // Forgotten before the call, so a refused free is reported here and not again by TearDown.
  std::erase(opened_, id);
  dto::InterfaceEmptyRequest req;
  req.interfaceId = id;
  auto r = CallPath("interface/free", &req, mode());
  EXPECT_TRUE(r.ok()) << id << ": " << r.envelope.errorMessage;
  return r.ok();
}

void ChainTest::Identify(int32_t device) {
  dto::DeviceIdentifyRequest req;
  req.interfaceId = id_;
  req.device = device;
  auto r = CallFor<dto::AsciiDeviceIdentity>("device/identify", &req, mode());
  ASSERT_TRUE(r.ok()) << device << ": " << r.message();
}

std::string ChainTest::LastCommand() {
  std::string last = chain_.Control("last");
  if (last.rfind("OK ", 0) != 0) return last;
  last = last.substr(3);
  // Cuts a two-character checksum and its colon, then skips three words: "OK /1 0 7 get pos:8F"
  // has become "/1 0 7 get pos", and at moves to 3, 5 and 7, leaving "get pos". Fewer than three
  // spaces give an empty string.
  if (last.size() > 3 && last[last.size() - 3] == ':') last.resize(last.size() - 3);
  size_t at = 0;
  for (int i = 0; i < 3 && at != std::string::npos; i++) {
    at = last.find(' ', at);
    if (at != std::string::npos) at++;
  }
  return at == std::string::npos ? "" : last.substr(at);
}

long ChainTest::Lines() {
  const std::string stats = chain_.Control("stats");
  const size_t at = stats.find("lines=");
  return at == std::string::npos ? -1 : std::atol(stats.c_str() + at + 6);
}

std::string ChainTest::History() {
  const std::string h = chain_.Control("history");
  EXPECT_EQ(h.rfind("OK", 0), 0u) << h;
  EXPECT_EQ(chain_.Control("history clear"), "OK");
  return h.size() > 3 ? h.substr(3) : "";
}

std::vector<std::string> ChainTest::Commands() {
  const std::string h = History();
  std::vector<std::string> out;
  if (h.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t bar = h.find(" | ", start);
    // In "1 0 | 1 1 home", "1 0" has no second space and is dropped, while "1 1 home" is kept. An
    // entry with no space at all is dropped too: npos + 1 wraps to 0 and the second search also
    // finds nothing.
    std::string entry = h.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    // "<device> <axis>" alone is a bare poll.
    if (entry.find(' ', entry.find(' ') + 1) != std::string::npos) out.push_back(std::move(entry));
    if (bar == std::string::npos) break;
    start = bar + 3;
  }
  return out;
}

}  // namespace testsupport
