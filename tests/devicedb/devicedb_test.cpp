// The device-database front: its five paths, source selection, the store,
// error codes and messages for every source and error type, the User-Agent
// and the lock. Web sources are a loopback HTTP server; file sources the
// fixture database.
#include "devicedb/devicedb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "communication/library_settings.h"
#include "dbservice/device_db/sqlite.h"
#include "dbservice/dto/json.h"
#include "dto/requests_generic.h"
#include "support/device_db_env.h"
#include "support/http_peer.h"
#include "support/qrn_library.h"
#include "support/thread_starts.h"

namespace devicedbtest {

namespace dbapi = dbservice::api;
namespace dbdto = dbservice::dto;
using nlohmann::json;

// The paths a manager registers, called directly.
class PathTable final : public ioc::GatewayManager {
 public:
  // The tests only make direct calls, so both event hooks do nothing and drop what they are given.
  std::vector<gateway::EventData> GetEvents() override { return {}; }
  void HandleEvent(const std::string&, std::unique_ptr<dto::Message>) override {}
  void RegisterCallback(const std::string& path, gateway::CreateMessage factory, gateway::ReplyRecords,
                        gateway::Callback cb) override {
    // The map sorts its keys and would put check_store first, so the sequence of registration is
    // kept separately. A path registered twice replaces its map entry but appears twice here.
    order.push_back(path);
    paths[path] = {factory, std::move(cb)};
  }
  // The record goes straight to the callback with no encoding in between, and may be null. An
  // unregistered path makes at() throw std::out_of_range, which fails the test.
  gateway::Reply Call(const std::string& path, dto::Message* record) { return paths.at(path).second(record); }
  std::vector<std::string> order;
  std::map<std::string, std::pair<gateway::CreateMessage, gateway::Callback>> paths;
};

// A flat copy of an error that assertions can compare field by field.
struct Failure {
  dto::Errors kind;
  std::string message;
  std::string code;
  // Runs parallel to innerSources: entry i of both lists describes the same inner error.
  std::vector<std::pair<std::string, std::string>> inner;  // code, message
  std::vector<dto::DeviceDbSourceType> innerSources;
};

Failure Describe(const errors::Err& err) {
  // Requires an error that is set, because Type and Message are read before anything is checked.
  Failure f{err->Type(), err->Message(), "", {}, {}};
  // Only errors carrying device database data fill the code and the inner lists. An
  // InvalidArgument without such data keeps an empty code. One level of inner errors is copied;
  // deeper nesting is not followed.
  if (auto data = std::dynamic_pointer_cast<const dto::ExceptionsDeviceDbFailedExceptionData>(err->CustomData())) {
    f.code = data->code;
    for (const auto& i : data->innerErrors) {
      f.inner.emplace_back(i->code, i->message);
      f.innerSources.push_back(i->sourceType);
    }
  }
  return f;
}

class DeviceDbFront : public testsupport::DeviceDbTest {
 protected:
  void SetUp() override {
    DeviceDbTest::SetUp();
    // Both durations are at most one second, well under the five seconds that the stalled-server
    // test allows. The size is 1 << 20, or 1048576.
    auto [made, err] = devicedb::NewDeviceDb(table, {std::chrono::milliseconds(1000), std::chrono::milliseconds(700), 1 << 20, {}});
    ASSERT_FALSE(err);
    db = std::move(made);
  }
  void TearDown() override {
    // The front is released first, while everything the base fixture set up still exists.
    db.reset();
    DeviceDbTest::TearDown();
  }
  // Goes through the registered path, as a client's call would, and returns just the error of the
  // reply.
  errors::Err SetSource(dto::DeviceDbSourceType type, const std::string& where) {
    dto::SetDeviceDbSourceRequest req;
    req.sourceType = type;
    req.urlOrFilePath = where;
    return table.Call("device_db/set_source", &req).err;
  }
  // Without a location the store uses its default place, the folder DefaultStore() names.
  errors::Err Toggle(bool on, std::optional<std::string> where = std::nullopt) {
    dto::ToggleDeviceDbStoreRequest req;
    req.toggleOn = on;
    req.storeLocation = where;
    return table.Call("device_db/toggle_store", &req).err;
  }
  bool StoreOn() {
    dto::EmptyRequest empty;
    auto r = table.Call("device_db/check_store", &empty);
    // A fatal assertion needs a function returning void, so this helper can only record a failure
    // and go on. The cast below relies on the reply holding a BoolResponse.
    EXPECT_FALSE(r.err);
    return static_cast<dto::BoolResponse&>(*r.record).value;
  }
  // Calls the front directly instead of through a path and drops the device data, since these
  // tests only ask whether a lookup failed and how.
  errors::Err Lookup(int32_t id, std::optional<dbdto::FirmwareVersion> fw = std::nullopt) {
    return db->GetDeviceInfo({id, fw, false, {}}).second;
  }
  std::string DefaultStore() const { return Cache().File("quarnkit/device-db-store"); }

  // Declared before the front so that it is destroyed after it: members are destroyed in reverse
  // order.
  PathTable table;
  std::unique_ptr<devicedb::deviceDb> db;
};

TEST_F(DeviceDbFront, StartsWithTheWebServiceAndTheStoreOn) {
  // Comparing the whole vector also fails on an extra, missing or reordered path.
  EXPECT_EQ(table.order, (std::vector<std::string>{"device_db/set_source", "device_db/set_sources",
                                                   "device_db/toggle_store", "device_db/clear_store",
                                                   "device_db/check_store"}));
  EXPECT_TRUE(StoreOn());
  // The description nests as the layers do: the store wraps the source that answers when the store
  // cannot. No toggle has been sent yet, so this is the state after construction.
  EXPECT_EQ(db->Describe(), std::string("ServiceStore(WebClient(") + devicedb::kDefaultUrl + "))");
  EXPECT_FALSE(Toggle(false));
  EXPECT_FALSE(StoreOn());
}

TEST_F(DeviceDbFront, BadSelectionsKeepTheCurrentSource) {
  // Starting from a file source makes a fall back to the default web service visible in the final
  // comparison.
  ASSERT_FALSE(SetSource(dto::DeviceDbSourceType::File, testsupport::DeviceDbFixturePath()));
  const std::string before = db->Describe();
  // The cast puts a value into the field that the front accepts as neither File nor WebService.
  auto err = SetSource(static_cast<dto::DeviceDbSourceType>(2), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type(), dto::Errors::InvalidArgument);
  EXPECT_EQ(err->Message(), "Unknown source type: ");
  dto::SetDeviceDbLayeredSourcesRequest none;
  err = table.Call("device_db/set_sources", &none).err;
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type(), dto::Errors::InvalidArgument);
  EXPECT_EQ(err->Message(), "No data sources provided");
  err = table.Call("device_db/set_sources", nullptr).err;  // no record at all
  ASSERT_TRUE(err);
  // A malformed URL is refused when it is selected. A missing file is different: its selection
  // succeeds and the first lookup fails.
  err = SetSource(dto::DeviceDbSourceType::WebService, "::bad");
  ASSERT_TRUE(err);
  EXPECT_EQ(Describe(err).code, "no-access");
  // rfind with position 0 matches only at the start, so this is a prefix test; the parser's own
  // text after it is left open.
  EXPECT_EQ(err->Message().rfind("Cannot parse the baseURL: ", 0), 0u);
  // Four refusals came before this: an unknown type, an empty list, a null record and a bad URL.
  // None of them may have replaced the file source.
  EXPECT_EQ(db->Describe(), before);
}

TEST_F(DeviceDbFront, FileSourcesAndTheStore) {
  // With the store off, each answer has to come from the selected source and not from a cached
  // file.
  ASSERT_FALSE(Toggle(false));
  ASSERT_FALSE(SetSource(dto::DeviceDbSourceType::File, Cache().File("missing.sqlite")));  // succeeds
  auto f = Describe(Lookup(50001));
  EXPECT_EQ(f.kind, dto::Errors::DeviceDbFailed);
  EXPECT_EQ(f.code, "no-access");
  EXPECT_EQ(f.message.rfind("Cannot access offline source for the Device Database: ", 0), 0u) << f.message;

  ASSERT_FALSE(SetSource(dto::DeviceDbSourceType::File, testsupport::DeviceDbFixturePath()));
  EXPECT_FALSE(Lookup(50001));
  // The third part, -1, does not show up in the message: {9, 1, -1} is printed as 9.1.
  f = Describe(Lookup(50001, dbdto::FirmwareVersion{9, 1, -1}));
  EXPECT_EQ(f.code, "not-found");
  EXPECT_EQ(f.message, "Cannot find product with device ID 50001 and firmware version 9.1");
  // The code stays not-found, but version 7.99 puts the development-device advice and its URL in
  // front of the plain message, which 9.1 above does not get.
  f = Describe(Lookup(50001, dbdto::FirmwareVersion{7, 99, -1}));
  EXPECT_EQ(f.code, "not-found");
  EXPECT_EQ(f.message, std::string("You are using a development device. You need a master device database source. "
                                   "Go to: ") + devicedb::kDevelopmentDeviceDocUrl +
                           ". Error: Cannot find product with device ID 50001 and firmware version 7.99");

  // With the store on, answers cached from one source are served after a
  // switch to a source that cannot answer.
  ASSERT_FALSE(Toggle(true));
  // This lookup fills the store; the next check finds its file, named after the device ID, in the
  // default folder.
  ASSERT_FALSE(Lookup(50001));
  EXPECT_TRUE(std::filesystem::exists(DefaultStore() + "/cache1_api2.2_dev50001.json"));
  ASSERT_FALSE(SetSource(dto::DeviceDbSourceType::File, Cache().File("missing.sqlite")));
  // 50001 is answered from the store although the selected file is missing. 50101 was not looked
  // up before, so it has to go to the source and fails.
  EXPECT_FALSE(Lookup(50001));
  EXPECT_TRUE(Lookup(50101));

  // Clearing removes the file; then the missing source answers.
  dto::EmptyRequest empty;
  EXPECT_FALSE(table.Call("device_db/clear_store", &empty).err);
  EXPECT_FALSE(std::filesystem::exists(DefaultStore() + "/cache1_api2.2_dev50001.json"));
  EXPECT_EQ(Describe(Lookup(50001)).code, "no-access");
}

TEST_F(DeviceDbFront, StoreLocationsAndStoreFailures) {
  ASSERT_FALSE(SetSource(dto::DeviceDbSourceType::File, testsupport::DeviceDbFixturePath()));
  ASSERT_FALSE(Toggle(true, Cache().File("A")));
  // Switching on a store that is already on moves it. No lookup ran while A was set, so its folder
  // must not exist; toggling alone creates nothing.
  ASSERT_FALSE(Toggle(true, Cache().File("B")));
  EXPECT_TRUE(StoreOn());
  ASSERT_FALSE(Lookup(50001));
  EXPECT_FALSE(std::filesystem::exists(Cache().File("A")));
  EXPECT_TRUE(std::filesystem::exists(Cache().File("B/cache1_api2.2_dev50001.json")));

  // A regular file stands where the store's parent folder would have to be, so the store cannot be
  // created below it. The toggle still succeeds, and the failure appears when a lookup tries to
  // write.
  ASSERT_TRUE(testsupport::WriteFile(Cache().File("plain"), "x"));
  ASSERT_FALSE(Toggle(true, Cache().File("plain/store")));
  // The source can answer 50001, as the lookup above showed, yet the lookup fails as a whole
  // because its answer cannot be stored.
  auto f = Describe(Lookup(50001));
  EXPECT_EQ(f.code, "no-access");
  EXPECT_EQ(f.message.rfind("The Device Database store is not accessible. Error: Cannot write to the store: ", 0), 0u)
      << f.message;

  // Clearing with the store off succeeds and deletes nothing.
  ASSERT_FALSE(Toggle(false));
  dto::EmptyRequest empty;
  EXPECT_FALSE(table.Call("device_db/clear_store", &empty).err);
  EXPECT_TRUE(std::filesystem::exists(Cache().File("B/cache1_api2.2_dev50001.json")));
}

TEST_F(DeviceDbFront, WebErrorsAndTheUserAgent) {
  // Replies are chosen by path and query together, so a lookup of device 1 with firmware 7.99 has
  // its own entry, ending in ?fw=7.99. Device 4 gets a stalled reply.
  testsupport::HttpPeer peer(json{
      {"/db/device/1", {{"status", 404}, {"body", R"({"message":"Device 1 is unknown"})"}}},
      {"/db/device/1?fw=7.99", {{"status", 404}, {"body", R"({"message":"Device 1 is unknown"})"}}},
      {"/db/device/2", {{"status", 503}, {"body", R"({"message":"requested major version does not match"})"}}},
      {"/db/device/3", {{"status", 500}, {"body", ""}}},
      {"/db/device/4", {{"stall", true}}},
  });
  ASSERT_GT(peer.Port(), 0);
  ASSERT_FALSE(Toggle(false));
  // The base URL ends in a slash while the served paths begin with /db/device, so joining them
  // must not double the slash.
  ASSERT_FALSE(SetSource(dto::DeviceDbSourceType::WebService, peer.Url("/db/")));
  // The application name is shared by the whole process, so it is saved here and put back before
  // the first fatal assertion that could leave the test early.
  const std::string savedApp = communication::GetHostApplication();
  // The line break would start a second header if it were sent as it stands. The checks at the end
  // expect CR and LF to be removed, which joins the two parts into TesterX-Injected: 1.
  communication::SetHostApplication("Tester\r\nX-Injected: 1");

  // For a 404, the message in the body is passed on unchanged, with no prefix about the service.
  auto f = Describe(Lookup(1));
  EXPECT_EQ(f.code, "not-found");
  EXPECT_EQ(f.message, "Device 1 is unknown");
  f = Describe(Lookup(1, dbdto::FirmwareVersion{7, 99, -1}));
  EXPECT_EQ(f.message.rfind("You are using a development device.", 0), 0u);
  // The body text about the major version adds the advice to update the URL; the 500 below gets no
  // such ending.
  f = Describe(Lookup(2));
  EXPECT_EQ(f.code, "service-error");
  EXPECT_EQ(f.message, "The Device Database service returned an error: HTTP Error 503: 503 Service Unavailable - "
                       "requested major version does not match, you likely need to update the Device Database url.");
  // An empty body has no message to quote, so Unknown Error takes its place after the status line.
  f = Describe(Lookup(3));
  EXPECT_EQ(f.code, "service-error");
  EXPECT_EQ(f.message, "The Device Database service returned an error: HTTP Error 500: 500 Internal Server Error - "
                       "Unknown Error");
  // A request that times out has no HTTP status to report, so it counts as no-access and not as
  // service-error.
  f = Describe(Lookup(4));
  EXPECT_EQ(f.code, "no-access");
  EXPECT_EQ(f.message.rfind("Cannot access online source for the Device Database. Restore your internet connection "
                            "or setup an offline source for the Device Database. Error: ",
                            0),
            0u);
  communication::SetHostApplication(savedApp);

  auto requests = peer.Requests();
  ASSERT_FALSE(requests.empty());
  // Entry 0 is the first lookup of device 1, sent after the application name was changed.
  EXPECT_EQ(requests[0]["headers"]["User-Agent"],
            "QuarnKit v9.3.2 " + communication::GetHostLanguage() + " TesterX-Injected: 1");
  EXPECT_FALSE(requests[0]["headers"].contains("X-Injected"));
}

TEST_F(DeviceDbFront, LayeredSourcesReportEveryFailure) {
  // The inner scope ends the peer, which leaves a port number where that server no longer listens,
  // so the web source fails to connect.
  int gonePort = 0;
  {
    testsupport::HttpPeer gone(json::object());
    gonePort = gone.Port();
  }
  ASSERT_FALSE(Toggle(false));
  dto::SetDeviceDbLayeredSourcesRequest req;
  // Appends in call order. That order matters, because the inner errors are expected in the order
  // of the sources.
  auto add = [&](dto::DeviceDbSourceType t, std::string where) {
    dto::DeviceDbSource s;
    s.sourceType = t;
    s.urlOrFilePath = std::move(where);
    req.sources.emplace_back(std::make_unique<dto::DeviceDbSource>(std::move(s)));
  };
  add(dto::DeviceDbSourceType::WebService, "http://127.0.0.1:" + std::to_string(gonePort) + "/db");
  add(dto::DeviceDbSourceType::File, Cache().File("missing.sqlite"));
  // The selection succeeds although neither source can answer; both failures appear at the lookup.
  ASSERT_FALSE(table.Call("device_db/set_sources", &req).err);
  auto f = Describe(Lookup(50001));
  EXPECT_EQ(f.kind, dto::Errors::DeviceDbFailed);
  EXPECT_EQ(f.code, "multiple");
  // The outer message joins the raw errors, here beginning with the HTTP client's Get text. The
  // explanatory prefixes such as Cannot access online source appear only in the inner errors.
  EXPECT_EQ(f.message.rfind("Multiple errors occurred: Get \"http://127.0.0.1:", 0), 0u) << f.message;
  // Fatal, because the lines below index both inner entries.
  ASSERT_EQ(f.inner.size(), 2u);
  EXPECT_EQ(f.inner[0].first, "no-access");
  EXPECT_EQ(f.innerSources[0], dto::DeviceDbSourceType::WebService);
  EXPECT_EQ(f.inner[0].second.rfind("Cannot access online source", 0), 0u);
  EXPECT_EQ(f.inner[1].first, "no-access");
  EXPECT_EQ(f.innerSources[1], dto::DeviceDbSourceType::File);
  EXPECT_EQ(f.inner[1].second.rfind("Cannot access offline source", 0), 0u);

  // With the file present, the web failure is dropped.
  req.sources.pop_back();
  add(dto::DeviceDbSourceType::File, testsupport::DeviceDbFixturePath());
  ASSERT_FALSE(table.Call("device_db/set_sources", &req).err);
  EXPECT_FALSE(Lookup(50001));
  EXPECT_FALSE(db->GetBinaryDeviceInfo({60101, std::nullopt, std::nullopt}).second);
  EXPECT_FALSE(db->GetServoTuningInfo({50401, std::nullopt, std::nullopt}).second);
}

TEST_F(DeviceDbFront, AStalledServerHoldsSelectionOnlyUntilItsTimeOut) {
  testsupport::HttpPeer peer(json{{"/device/4", {{"stall", true}}}});
  ASSERT_GT(peer.Port(), 0);
  ASSERT_FALSE(Toggle(false));
  ASSERT_FALSE(SetSource(dto::DeviceDbSourceType::WebService, peer.Url()));
  // The result is dropped because only the time matters: this thread keeps the front busy while
  // the main thread changes the source.
  std::thread lookup([&] { (void)Lookup(4); });
  // Gives the lookup time to reach the stalled request. 200 ms is shorter than both configured
  // durations, so it should still be waiting when the selection starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  // Not a fatal assertion: returning before join would destroy a running std::thread and terminate
  // the process.
  EXPECT_FALSE(SetSource(dto::DeviceDbSourceType::File, testsupport::DeviceDbFixturePath()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  lookup.join();
  EXPECT_FALSE(Lookup(50001));
}

// A database file whose views never finish fails the lookup at its
// deadline as DeviceDbFailed, and a source selection waits no longer.
TEST_F(DeviceDbFront, AFileThatNeverAnswersHoldsSelectionOnlyUntilTheLookupDeadline) {
  const std::string path = Cache().File("endless.sqlite");
  // The view is changed in a copy, so the fixture that other tests use stays as it is.
  std::filesystem::copy_file(testsupport::DeviceDbFixturePath(), path);
  // The recursion has no end condition: r yields 1, 2, 3 and so on, so count(*) never finishes and
  // the WHERE clause has no result. The file still opens normally; it is the query on the view
  // that hangs.
  ASSERT_EQ(testsupport::BuildSqlite(path, R"(
      DROP VIEW SwWeb_Products;
      CREATE VIEW SwWeb_Products AS SELECT * FROM Data_Products WHERE
        (WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r) > 0;)"),
            "");
  // The timeout is set by a free function and outlives this test, so the old value is kept and
  // restored before the fatal assertion after the join.
  const auto old = dbservice::device_db::sqlite::LookupTimeout();
  dbservice::device_db::sqlite::SetLookupTimeout(std::chrono::milliseconds(500));
  ASSERT_FALSE(Toggle(false));
  ASSERT_FALSE(SetSource(dto::DeviceDbSourceType::File, path));
  // Written by the lookup thread and read only after join, so it needs no lock.
  errors::Err failed;
  std::thread lookup([&] { failed = Lookup(50001); });
  // 100 ms is well inside the 500 ms deadline, so the selection should meet a lookup that is still
  // running.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SetSource(dto::DeviceDbSourceType::File, testsupport::DeviceDbFixturePath()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  lookup.join();
  dbservice::device_db::sqlite::SetLookupTimeout(old);
  ASSERT_TRUE(failed);
  auto f = Describe(failed);
  EXPECT_EQ(f.kind, dto::Errors::DeviceDbFailed);
  // The text is searched for anywhere, since other text may stand before it. Its 500 ms is the
  // timeout set above.
  EXPECT_NE(f.message.find("The device database did not answer within 500 ms"), std::string::npos)
      << f.message;
  EXPECT_FALSE(Lookup(50001));
}

TEST(DeviceDbErrorInfo, EachSourceAndTypeHasItsCodeAndMessage) {
  namespace dbe = dbservice::errors;
  // Each row passes X as the raw message, so the expected text shows which prefix is added, if
  // any. Rows for the store expect WebService as their source type.
  struct Case {
    dbe::ErrorType type;
    dbe::ErrorSource source;
    std::string code;
    dto::DeviceDbSourceType sourceType;
    std::string message;
  } cases[] = {
      {dbe::ErrorType::Incompatible, dbe::ErrorSource::File, "incompatible", dto::DeviceDbSourceType::File,
       "The library and the database are not compatible. Make sure to update both library and database to the "
       "latest version. Error: X"},
      {dbe::ErrorType::ChecksumNotReady, dbe::ErrorSource::File, "unknown", dto::DeviceDbSourceType::File, "X"},
      {dbe::ErrorType::General, dbe::ErrorSource::Store, "unknown", dto::DeviceDbSourceType::WebService, "X"},
      {dbe::ErrorType::StoreFailed, dbe::ErrorSource::Store, "no-access", dto::DeviceDbSourceType::WebService,
       "The Device Database store is not accessible. Error: X"},
      {dbe::ErrorType::NotFound, dbe::ErrorSource::WebService, "not-found", dto::DeviceDbSourceType::WebService, "X"},
      {dbe::ErrorType::HttpError, dbe::ErrorSource::WebService, "service-error", dto::DeviceDbSourceType::WebService,
       "The Device Database service returned an error: X"},
  };
  // No firmware version is passed, so the development-device advice cannot appear. The checks are
  // not fatal, so one bad row does not hide the others, and the printed type/source numbers
  // identify it.
  for (const auto& c : cases) {
    auto info = devicedb::getErrorInfo(dbe::NewType(c.type, c.source, "X"), std::nullopt);
    EXPECT_EQ(info.code, c.code) << static_cast<int>(c.type) << "/" << static_cast<int>(c.source);
    EXPECT_EQ(info.sourceType, c.sourceType);
    EXPECT_EQ(info.message, c.message);
  }
  // Nested layered errors keep their structure.
  auto nested = dbe::NewMultiple("Multiple errors occurred",
                                 {dbe::NewMultiple("Multiple errors occurred", {dbe::New(dbe::ErrorSource::File, "A")}),
                                  dbe::NewType(dbe::ErrorType::NotFound, dbe::ErrorSource::File, "B")});
  auto info = devicedb::getErrorInfo(nested, dbdto::FirmwareVersion{7, 99, 1});
  EXPECT_EQ(info.code, "multiple");
  // The inner group becomes Multiple errors occurred: A, is joined to B with a comma, and then
  // gets the outer prefix.
  EXPECT_EQ(info.message, "Multiple errors occurred: Multiple errors occurred: A, B");
  ASSERT_EQ(info.innerErrors.size(), 2u);
  EXPECT_EQ(info.innerErrors[0]->code, "multiple");
  ASSERT_EQ(info.innerErrors[0]->innerErrors.size(), 1u);
  // A was made without a type, and for a file source that comes out as no-access.
  EXPECT_EQ(info.innerErrors[0]->innerErrors[0]->code, "no-access");
  // The firmware version reaches the inner errors: B is a not-found, so 7.99 adds the advice here,
  // while the outer message keeps the bare B.
  EXPECT_EQ(info.innerErrors[1]->message.rfind("You are using a development device.", 0), 0u);
}

// The container registers the paths in the library.
using DeviceDbPaths = testsupport::QrnModeTest;

TEST_P(DeviceDbPaths, RegisteredByTheContainer) {
  dto::EmptyRequest empty;
  auto a = testsupport::CallPath("device_db/check_store", &empty, GetParam());
  ASSERT_TRUE(a.ok());
  dto::BoolResponse r;
  a.Record(r, GetParam());
  // A refused selection reaches the handler through the library without replacing the source in
  // use.
  dto::SetDeviceDbSourceRequest bad;
  bad.sourceType = static_cast<dto::DeviceDbSourceType>(7);
  auto b = testsupport::CallPath("device_db/set_source", &bad, GetParam());
  EXPECT_EQ(b.envelope.errorType, dto::Errors::InvalidArgument);
  // Clearing runs on a store in a temporary folder, never the user's cache;
  // the store is put back in its default place (nothing is written there).
  testsupport::TempDir dir;
  // The file is planted under a name of the form the store uses, so clearing has something to
  // delete without a lookup.
  ASSERT_TRUE(testsupport::WriteFile(dir.File("cache1_api2.2_dev1.json"), "{}"));
  dto::ToggleDeviceDbStoreRequest toggle;
  toggle.toggleOn = true;
  toggle.storeLocation = dir.Path();
  ASSERT_TRUE(testsupport::CallPath("device_db/toggle_store", &toggle, GetParam()).ok());
  auto c = testsupport::CallPath("device_db/clear_store", &empty, GetParam());
  EXPECT_TRUE(c.ok());
  EXPECT_FALSE(std::filesystem::exists(dir.File("cache1_api2.2_dev1.json")));
  // An empty location sends the store back to its default place. This has to happen before the
  // temporary folder is removed at the end of the test.
  toggle.storeLocation.reset();
  EXPECT_TRUE(testsupport::CallPath("device_db/toggle_store", &toggle, GetParam()).ok());
}

// Runs the test once for each call mode, 0 and 1.
INSTANTIATE_TEST_SUITE_P(Modes, DeviceDbPaths, ::testing::Values(0, 1));

// The manager when no thread can start (the host at its thread limit):
// built without its closing worker, it closes a replaced source on the
// caller; a web lookup answers, and so does a file lookup, whose checksum
// is summed on the caller. Runs in a child process whose thread starts
// fail (the web server starts before).
TEST(DeviceDbThreadStartsChild, DISABLED_LookupsWithoutThreads) {
  testsupport::HttpPeer peer(json{
      {"/db/device/1", {{"status", 404}, {"body", R"({"message":"Device 1 is unknown"})"}}},
  });
  ASSERT_GT(peer.Port(), 0);
  // Must come after the peer, which needs to start first. A non-empty result is the reason why
  // thread starts cannot be made to fail here, and skips the test.
  if (auto why = testsupport::FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  const auto started = std::chrono::steady_clock::now();
  PathTable table;
  auto [db, err] = devicedb::NewDeviceDb(table, {std::chrono::milliseconds(1000), std::chrono::milliseconds(700), 1 << 20, {}});
  // The streamed message is evaluated only when the assertion fails, so an empty error is not
  // dereferenced.
  ASSERT_FALSE(err) << err->Message();
  auto set = [&](dto::DeviceDbSourceType type, const std::string& where) {
    dto::SetDeviceDbSourceRequest req;
    req.sourceType = type;
    req.urlOrFilePath = where;
    return table.Call("device_db/set_source", &req).err;
  };
  dto::ToggleDeviceDbStoreRequest off;
  off.toggleOn = false;
  ASSERT_FALSE(table.Call("device_db/toggle_store", &off).err);
  ASSERT_FALSE(set(dto::DeviceDbSourceType::WebService, peer.Url("/db/")));
  auto f = Describe(db->GetDeviceInfo({1, std::nullopt, false, {}}).second);
  EXPECT_EQ(f.code, "not-found");
  EXPECT_EQ(f.message, "Device 1 is unknown");
  ASSERT_FALSE(set(dto::DeviceDbSourceType::File, testsupport::DeviceDbFixturePath()));
  auto [info, lookupErr] = db->GetDeviceInfo({50001, std::nullopt, false, {}});
  EXPECT_FALSE(lookupErr) << lookupErr->Message();
  f = Describe(db->GetDeviceInfo({50001, dbdto::FirmwareVersion{9, 1, -1}, false, {}}).second);
  EXPECT_EQ(f.message, "Cannot find product with device ID 50001 and firmware version 9.1");
  // Replaces a file source that has already served lookups, so there is a used source to close
  // without a worker.
  ASSERT_FALSE(set(dto::DeviceDbSourceType::File, testsupport::DeviceDbFixturePath()));
  // Destroyed inside the timed span, so a shutdown that waits for a worker that never started
  // would exceed the limit.
  db.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(DeviceDbThreadStarts, LookupsWithoutThreads) {
  // The DISABLED_ prefix keeps the child out of normal runs; it is started here by its full name,
  // in a process of its own, so failing thread starts do not affect the other tests.
  testsupport::RunChildTest("DeviceDbThreadStartsChild.DISABLED_LookupsWithoutThreads");
}

}  // namespace devicedbtest
