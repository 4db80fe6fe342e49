// The web client against a loopback HTTP server that checks "Api-Version"
// and "User-Agent": the same records as the database file, request paths and
// queries, 404, 500, other errors, undecodable answers and a stalled server.
#include "dbservice/client/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "dbservice/dto/json.h"
#include "dbservice/service/service.h"
#include "support/device_db_env.h"
#include "support/http_peer.h"
#include "support/log_capture.h"

namespace dbclienttest {

namespace dbapi = dbservice::api;
namespace dbdto = dbservice::dto;
namespace dberr = dbservice::errors;
using nlohmann::json;

void Agent(dbservice::client::Request& r) { r.SetHeader("User-Agent", "QuarnKit v9.3.2 C++ tester"); }

template <class T>
std::string Json(const T& record) {
  return dbdto::ToJson(record).first;
}

// n zeros separated by commas.
std::string ManyZeros(size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; i++) out += i ? ",0" : "0";
  return out;
}

class DbWebClient : public testsupport::DeviceDbTest {
 protected:
  std::unique_ptr<dbservice::client::Client> Make(const std::string& base, dbservice::client::Limits limits = {}) {
    auto [c, err] = dbservice::client::NewClient(base, &Agent, limits);
    EXPECT_FALSE(err) << (err ? err->Text() : "");
    return std::move(c);
  }
  std::shared_ptr<dbservice::service::FileService> file = dbservice::service::NewService(
      testsupport::DeviceDbFixturePath(), dbservice::device_db::NewDeviceDB(testsupport::DeviceDbFixturePath()));
};

TEST_F(DbWebClient, ServesTheSameRecordsAsTheFile) {
  dbapi::GetDeviceInfoQuery q{50001, dbdto::FirmwareVersion{7, 38, -1}, false, {{70001, false}, {70002, true}}};
  auto [info, err] = file->GetDeviceInfo(q);
  ASSERT_FALSE(err);
  auto [binary, berr] = file->GetBinaryDeviceInfo({60101, std::nullopt, std::nullopt});
  auto [servo, serr] = file->GetServoTuningInfo({50001, std::nullopt, 70001});
  ASSERT_FALSE(berr || serr);
  const std::string base = "/device-db/v2/public";
  testsupport::HttpPeer peer(json{
      {base + "/device/50001?fw=7.38&peripheral-id=70001&peripheral-id=70002&peripheral-modified=false&"
              "peripheral-modified=true",
       {{"status", 200}, {"body", Json(info)}}},
      {base + "/device-binary/60101", {{"status", 200}, {"body", Json(binary)}}},
      {base + "/device/50001/servo-tuning-info?peripheral-id=70001", {{"status", 200}, {"body", Json(servo)}}},
  });
  ASSERT_GT(peer.Port(), 0);
  auto c = Make(peer.Url(base + "/"));  // a trailing "/" changes nothing
  auto [got, gerr] = c->GetDeviceInfo(q);
  ASSERT_FALSE(gerr) << gerr->Text();
  EXPECT_EQ(got, info);
  auto [gotB, gberr] = c->GetBinaryDeviceInfo({60101, std::nullopt, std::nullopt});
  ASSERT_FALSE(gberr) << gberr->Text();
  EXPECT_EQ(gotB, binary);
  auto [gotS, gserr] = c->GetServoTuningInfo({50001, std::nullopt, 70001});
  ASSERT_FALSE(gserr) << gserr->Text();
  EXPECT_EQ(gotS, servo);

  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["headers"]["Api-Version"], "2.2");
    EXPECT_EQ(r["headers"]["User-Agent"], "QuarnKit v9.3.2 C++ tester");
  }
  EXPECT_EQ(c->String(), "WebClient(" + peer.Url(base + "/") + ")");
  EXPECT_FALSE(c->Close());
}

TEST_F(DbWebClient, QueriesAreSortedAndAddedToTheBaseUrlsOwn) {
  testsupport::HttpPeer peer(json::object());
  ASSERT_GT(peer.Port(), 0);
  auto c = Make(peer.Url("/x?key=a%20b"));
  (void)c->GetDeviceInfo({7, dbdto::FirmwareVersion{7, 1, 2}, true, {{5, false}}});  // 404 from the peer
  (void)c->GetServoTuningInfo({123, std::nullopt, std::nullopt});
  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["target"], "/x/device/7?fw=7.1.2&key=a+b&modified=true&peripheral-id=5");
  EXPECT_EQ(requests[1]["target"], "/x/device/123/servo-tuning-info?key=a+b");
}

TEST_F(DbWebClient, HttpErrorsAndBadAnswers) {
  testsupport::HttpPeer peer(json{
      {"/device/1", {{"status", 404}, {"body", R"({"message":"Device 1 is unknown"})"}}},
      {"/device/2", {{"status", 500}, {"body", ""}}},
      {"/device/3", {{"status", 502}, {"body", "upstream down"}}},
      {"/device/4", {{"status", 503}, {"body", R"({"message":"requested major version does not match"})"}}},
      {"/device/5", {{"status", 200}, {"body", "<html>not json"}}},
      {"/device/6", {{"status", 404}, {"body", ""}}},
      {"/device/7", {{"status", 500}, {"body", "line one\r\nInjected: yes\n" + std::string(1 << 20, 'x')}}},
      {"/device/8", {{"status", 503}, {"body", json{{"message", std::string(300, 'm')}}.dump()}}},
      // Two megabytes of small values, in a key nobody reads: refused while
      // parsed, before they cost a hundred times their size.
      {"/device/9", {{"status", 200}, {"body", R"({"extra":[)" + ManyZeros(dbdto::kMaxJsonValues) + "]}"}}},
  });
  ASSERT_GT(peer.Port(), 0);
  auto c = Make(peer.Url());
  struct Case {
    int id;
    dberr::ErrorType type;
    std::string text;
  } cases[] = {
      {1, dberr::ErrorType::NotFound, "Device 1 is unknown"},
      {2, dberr::ErrorType::HttpError, "HTTP Error 500: 500 Internal Server Error - Unknown Error"},
      {3, dberr::ErrorType::HttpError, "HTTP Error 502: 502 Bad Gateway - upstream down"},
      {4, dberr::ErrorType::HttpError,
       "HTTP Error 503: 503 Service Unavailable - requested major version does not match"},
      {5, dberr::ErrorType::General, ""},
      {6, dberr::ErrorType::NotFound, "Unknown Error"},
      // A long or unprintable detail is cut short and made printable.
      {7, dberr::ErrorType::HttpError,
       "HTTP Error 500: 500 Internal Server Error - line one\\x0d\\x0aInjected: yes\\x0a" + std::string(176, 'x') +
           "... (1048600 bytes)"},
      {8, dberr::ErrorType::HttpError,
       "HTTP Error 503: 503 Service Unavailable - " + std::string(200, 'm') + "... (300 bytes)"},
      {9, dberr::ErrorType::General, "json: more than 1048576 values"},
  };
  for (const auto& cs : cases) {
    auto [info, err] = c->GetDeviceInfo({cs.id, std::nullopt, false, {}});
    ASSERT_TRUE(err) << cs.id;
    EXPECT_EQ(err->Source(), dberr::ErrorSource::WebService);
    EXPECT_EQ(err->Type(), cs.type) << cs.id;
    if (!cs.text.empty()) {
      EXPECT_EQ(err->Text(), cs.text);
    }
  }
}

// A service reached over HTTPS is not followed to plain HTTP, where anyone
// on the way could answer; redirects within HTTPS are.
TEST_F(DbWebClient, NoRedirectFromHttpsToHttp) {
  const std::string record = Json(file->GetDeviceInfo({50001, std::nullopt, false, {}}).first);
  testsupport::HttpPeer plain(json{{"/device/50001", {{"status", 200}, {"body", record}}}});
  ASSERT_GT(plain.Port(), 0);
  testsupport::HttpPeer secure(
      json{{"/device/1", {{"status", 302}, {"body", ""}, {"location", plain.Url("/device/50001")}}},
           {"/device/2", {{"status", 302}, {"body", ""}, {"location", "/device/50001"}}},
           {"/device/50001", {{"status", 200}, {"body", record}}}},
      /*tls=*/true);
  ASSERT_GT(secure.Port(), 0);
  dbservice::client::Limits limits;
  limits.caFile = secure.CaFile();
  auto c = Make(secure.Url(), limits);
  auto [downgraded, err] = c->GetDeviceInfo({1, std::nullopt, false, {}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type(), dberr::ErrorType::General);
  EXPECT_EQ(plain.Requests().size(), 0u);  // never asked
  auto [followed, err2] = c->GetDeviceInfo({2, std::nullopt, false, {}});
  ASSERT_FALSE(err2) << err2->Text();
  EXPECT_EQ(Json(followed), record);
}

TEST_F(DbWebClient, AStalledOrAbsentServerFailsWithinTheLimits) {
  testsupport::HttpPeer peer(json{{"/device/1", {{"stall", true}}}});
  ASSERT_GT(peer.Port(), 0);
  auto c = Make(peer.Url(), {std::chrono::milliseconds(1000), std::chrono::milliseconds(700), 1 << 20, {}});
  const auto start = std::chrono::steady_clock::now();
  auto [info, err] = c->GetDeviceInfo({1, std::nullopt, false, {}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type(), dberr::ErrorType::General);
  EXPECT_EQ(err->Source(), dberr::ErrorSource::WebService);
  EXPECT_LT(took, std::chrono::seconds(5));

  // Nothing listens on the port of a server that has gone.
  int gonePort = 0;
  {
    testsupport::HttpPeer gone(json::object());
    gonePort = gone.Port();
  }
  auto absent = Make("http://127.0.0.1:" + std::to_string(gonePort));
  auto [none, err2] = absent->GetDeviceInfo({1, std::nullopt, false, {}});
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Type(), dberr::ErrorType::General);
  EXPECT_NE(err2->Text().find("Get \"http://127.0.0.1:"), std::string::npos) << err2->Text();
}

// Credentials in the base address reach the server, but the password never
// goes into the log, an error message or the client's description.
TEST_F(DbWebClient, ThePasswordOfTheBaseUrlIsNeverShown) {
  testsupport::HttpPeer peer(json::object());
  ASSERT_GT(peer.Port(), 0);
  const std::string base = "http://reader:s3cret@127.0.0.1:" + std::to_string(peer.Port()) + "/x";
  auto c = Make(base);
  const std::string log = testsupport::Logged("dbclient_password", [&] {
    (void)c->GetDeviceInfo({1, std::nullopt, false, {}});  // 404 from the peer
  });
  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Basic cmVhZGVyOnMzY3JldA==");
  EXPECT_NE(log.find("GET http://reader:xxxxx@127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(c->String(), "WebClient(http://reader:xxxxx@127.0.0.1:" + std::to_string(peer.Port()) + "/x)");

  // A failed exchange names the address in its message, masked too.
  int gonePort = 0;
  {
    testsupport::HttpPeer gone(json::object());
    gonePort = gone.Port();
  }
  auto absent = Make("http://reader:s3cret@127.0.0.1:" + std::to_string(gonePort));
  auto [none, err] = absent->GetDeviceInfo({1, std::nullopt, false, {}});
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("Get \"http://reader:xxxxx@127.0.0.1:"), std::string::npos) << err->Text();
  EXPECT_EQ(err->Text().find("s3cret"), std::string::npos) << err->Text();
}

TEST_F(DbWebClient, BadBaseUrlsAndHeaderInjectionAreRefused) {
  for (const char* bad : {"::not a url", "ftp://example.com/x", "http://exa mple.com/\r\nX: y"}) {
    auto [c, err] = dbservice::client::NewClient(bad, nullptr);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err->Source(), dberr::ErrorSource::WebService);
    EXPECT_EQ(err->Text().rfind("Cannot parse the baseURL: ", 0), 0u) << err->Text();
  }
  testsupport::HttpPeer peer(json::object());
  ASSERT_GT(peer.Port(), 0);
  auto [c, err] = dbservice::client::NewClient(peer.Url(), [](dbservice::client::Request& r) {
    r.SetHeader("User-Agent", "QuarnKit v9.3.2 x\r\nX-Injected: 1");
  });
  ASSERT_FALSE(err);
  auto [info, ierr] = c->GetDeviceInfo({1, std::nullopt, false, {}});
  ASSERT_TRUE(ierr);
  EXPECT_EQ(ierr->Type(), dberr::ErrorType::General);
  EXPECT_TRUE(peer.Requests().empty());
}

}  // namespace dbclienttest
