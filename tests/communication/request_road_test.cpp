// A randomized run of the request road: several callers send requests to
// one device (in ASCII also ones answered with infos that do not collect),
// collections from one device and from every device, and
// broadcasts answered by the first reply, through a request manager (ASCII,
// or binary with message ids) to a fake chain over loopback TCP whose
// devices answer in order with random delays. A conductor meanwhile changes
// the chain: devices fall behind, leave and join, are renumbered one at a
// time and all at once; the ids are reset and the connection closed and
// reopened.
//
// The run has two phases. While the chain loses (replies, the last lines of
// continued messages), any request may fail; afterwards the chain loses
// nothing (one device stays late), every device that left joins again, and
// once a window of owed replies has passed since the last request of the
// first phase ended, every request must be served. A device that left is
// known to be gone only when a window of a request to every device written
// after it left has ended without a word from it: while every id is owed,
// that request may have to wait up to a window for its id, so the checked
// stretch begins no earlier than a window after the first such request. A
// renumbering of every device before then counts such a number among the
// devices that have not answered it, until its own window ends, and a
// device renumbered to such a number before then keeps what the number
// owes until those windows end: the stretch then begins no earlier than a
// window after the renumbering.
//
// Between the phases a set-up stretch (see SetUp) keeps the late device
// silent for a window after a lost reply, its last request either a
// collection or a renumbering of every device, and then steers the ids so
// that a collection from every device can take only the ids of ones whose
// late replies are on the way: one that ended before that window ended,
// and one still pending when it ended (a judgement made at that end is no
// part of it); the checked stretch begins a window after it. In ASCII the
// run begins, before the chain loses anything, with a renumbering of every
// device that gives a device's number to another while the first one's
// paced infos still come from it (see ReuseNumberWhileInfosFlow).
//
// The checked stretch ends with the ids pressed: all but a few are held
// until the run ends. There, as throughout the checked stretch, a request
// refused, or kept waiting for an id, while another id was certainly free
// for longer than a margin is a fault: the chain's journal of what it
// received and sent tells when nothing more could come on an id and
// nothing could be owed there (see TakeJournal).
//
// Every request carries a token of its own, which every message of its
// answer echoes, so a success that holds a message of another request is
// caught, as is a failure that names another request's message, and a
// success missing part of its answer.
//
// Seeded: the run prints its seed, and QRN_ROAD_SEED=<seed> replays it
// (the same choices of every caller, the conductor and the chain; thread
// timing still varies). QRN_ROAD_SECONDS sets the length of the losing
// phase (default 4), QRN_ROAD_CHECK_SECONDS that of the checked end of the
// second before the ids are pressed (default 3), QRN_ROAD_LOG=<file> writes the library's log there.
// scripts/road-soak.sh runs it over new seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "communication/binary_request_manager.h"
#include "communication/request_manager.h"
#include "communication/transports.h"
#include "errors/errors_detail.h"
#include "logging/log.h"
#include "support/env_number.h"
#include "support/road_chain.h"
#include "support/sanitizers.h"

namespace requestroadtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testsupport::RoadChain;

constexpr int kCallers = 8;
constexpr int32_t kMostNumber = 9;
// The longest a device of the losing phase takes to answer.
constexpr milliseconds kLongestDelay{1500};  // device numbers stay in 1..9, so they collide often
constexpr int32_t kEcho = 55;
constexpr int32_t kRenumber = 2;
// Binary data past what a packet with an id carries.
constexpr int32_t kOversized = 8388608;
// A number no device of the chain ever has.
constexpr int32_t kAbsent = 12;
// How long the ids are pressed at the end of the run, and how many are
// left open then.
constexpr milliseconds kPressed{1500};
constexpr int kLeftOpen = 4;
// How long past the moment an id was certainly free a request may still
// wait for one (scheduling on a loaded machine; the library runs several
// times slower under a sanitizer), and the time its command may take from
// its id to the chain.
constexpr double kIdMargin = testsupport::kSanitized ? 1.0 : 0.3;
constexpr double kWriteTime = testsupport::kSanitized ? 0.3 : 0.1;
// The message ids a request can take: 0 to 99 in ASCII, 1 to 255 binary.
constexpr int32_t kAsciiIds = communication::RequestManager::kIdCount;
constexpr int32_t kLastBinaryId = 255;

using testsupport::EnvNumber;

// --- requests and their answers -------------------------------------------

enum class Kind { kEcho, kList, kListPlain, kEchoAll, kListAll, kFirst, kRenumber, kRenumberAll };

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kEcho: return "request to one device";
    case Kind::kList: return "collection from one device";
    case Kind::kListPlain: return "request to one device answered with infos";
    case Kind::kEchoAll: return "collection from every device";
    case Kind::kListAll: return "listing collected from every device";
    case Kind::kFirst: return "broadcast answered by its first reply";
    case Kind::kRenumber: return "renumbering of one device";
    case Kind::kRenumberAll: return "renumbering of every device";
  }
  return "?";
}

// One message of an answer, whatever the protocol.
struct Msg {
  int32_t device = 0;
  bool reply = true;
  int32_t id = 0;
  int32_t command = 0;  // binary
  std::string data;     // binary: the data word in decimal

  std::string Render() const {
    return "[" + std::string(reply ? "reply" : "info") + " from " + std::to_string(device) + " on id " +
           std::to_string(id) + (command ? " command " + std::to_string(command) : std::string()) + ": " + data +
           "]";
  }
};

// A token: (caller + 1) << kSeqBits | sequence; "q<token>" in ASCII, the
// data word in binary (it fits 23 bits).
constexpr uint32_t kSeqBits = 19;
uint32_t Token(int caller, uint32_t seq) { return (static_cast<uint32_t>(caller) + 1) << kSeqBits | seq; }

// The tokens an ASCII text names.
std::vector<uint32_t> TokensIn(const std::string& text) {
  std::vector<uint32_t> tokens;
  for (size_t i = 0; (i = text.find('q', i)) != std::string::npos; i++) {
    size_t end = i + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) end++;
    if (end > i + 1 && end - i < 12) tokens.push_back(static_cast<uint32_t>(std::stoul(text.substr(i + 1, end - i - 1))));
  }
  return tokens;
}

std::string ErrorText(const errors::Err& err) {
  std::string text = err->String();
  if (auto p = std::dynamic_pointer_cast<const dto::ExceptionsInvalidPacketExceptionData>(err->CustomData())) {
    text += " packet " + p->packet;
  }
  if (auto r = std::dynamic_pointer_cast<const dto::ExceptionsInvalidResponseExceptionData>(err->CustomData())) {
    text += " response " + r->response;
  }
  return text;
}

struct Ask {
  Kind kind = Kind::kEcho;
  int32_t device = 0;
  std::string text;  // ASCII
  int32_t command = kEcho;
  int32_t data = 0;  // binary
  bool collect = false;
  milliseconds limit{100};
  uint32_t token = 0;  // 0: none (renumberings)
  int infos = 0;       // a listing's infos per device
  bool paced = false;  // a listing's infos paced throughout (ASCII)
  int32_t newNumber = 0;
};

struct Outcome {
  errors::Err err;
  std::vector<Msg> messages;
};

// What the manager's owner was told, beyond the answers.
struct OwnerLog {
  std::atomic<int> ended{0};
  std::atomic<int> errors{0};  // transport failures reported
  std::atomic<uint64_t> unknown{0};
};

// A request manager of either protocol over TCP to the chain.
class RoadLink {
 public:
  RoadLink(bool binary, int port) : binary_(binary), port_(port) {
    auto [io, err] = communication::OpenTCP("127.0.0.1", port);
    if (err) throw std::runtime_error("cannot reach the fake chain");
    io_ = io;
    OwnerLog* log = &log_;
    if (binary) {
      communication::BinaryRequestManagerEvents events;
      events.UnknownResponse = [log](const communication::BinaryMessage&) { log->unknown++; };
      events.Ended = [log](const errors::Err&) { log->ended++; };
      events.Error = [log](const errors::Err&, const std::shared_ptr<communication::IO>&) { log->errors++; };
      binary_manager_ = std::make_unique<communication::BinaryRequestManager>(
          std::make_shared<communication::BinaryProtocolCommunication>(io_,
                                                                       communication::BinaryProtocolOptions{true}),
          std::move(events));
    } else {
      communication::RequestManagerEvents events;
      events.UnknownResponse = [log](const communication::Response&) { log->unknown++; };
      events.Ended = [log](const errors::Err&) { log->ended++; };
      protocol_ = std::make_shared<communication::ProtocolCommunication>(io_);
      ascii_ = std::make_unique<communication::RequestManager>(protocol_, std::move(events));
    }
  }
  ~RoadLink() { Close(); }

  void Close() {
    if (closed_) return;
    closed_ = true;
    if (auto port = binary_ ? binary_manager_->Protocol()->Port() : protocol_->Port()) port->Close();
    if (binary_manager_) binary_manager_->WaitToStop();
    if (ascii_) ascii_->WaitToStop();
  }

  Outcome Send(const Ask& ask) {
    Outcome out;
    communication::RequestOptions options;
    options.CollectMultiple = ask.collect;
    options.Timeout = ask.limit;
    if (binary_) {
      communication::BinaryMessage command{ask.device, static_cast<dto::BinaryCommandCode>(ask.command), 0,
                                           ask.data};
      auto [replies, err] = binary_manager_->Request(command, options);
      out.err = err;
      for (const auto& r : replies) {
        out.messages.push_back(Msg{r.Device, true, r.ID, r.CommandNumber(), std::to_string(r.Data)});
      }
      return out;
    }
    auto [replies, err] = ascii_->Request(communication::Command{ask.device, 0, 0, ask.text}, options);
    out.err = err;
    for (const auto& r : replies) {
      out.messages.push_back(Msg{r.Device, r.Type == communication::ResponseType::Reply, r.ID, 0, r.Data});
    }
    return out;
  }

  void ResetIds() {
    if (binary_) {
      binary_manager_->ResetIDs();
    } else {
      ascii_->ResetIDs();
    }
  }

  // Closes the connection and opens it again after `closed`, as the owner's
  // reopening does (ASCII). False when a step failed.
  bool Reopen(milliseconds closed) {
    protocol_->Port()->Close();
    if (!ascii_->WaitToStop()) return false;
    std::this_thread::sleep_for(closed);
    auto [io, err] = communication::OpenTCP("127.0.0.1", port_);
    if (err) return false;
    protocol_->ReplacePort(io);
    return ascii_->Restart() == nullptr;
  }

  OwnerLog& Log() { return log_; }

 private:
  const bool binary_;
  const int port_;
  bool closed_ = false;
  OwnerLog log_;
  std::shared_ptr<communication::IO> io_;
  std::shared_ptr<communication::ProtocolCommunication> protocol_;
  std::unique_ptr<communication::RequestManager> ascii_;
  std::unique_ptr<communication::BinaryRequestManager> binary_manager_;
};

// --- the run -----------------------------------------------------------------

struct Record {
  Kind kind = Kind::kEcho;
  int32_t target = 0;
  milliseconds limit{};
  double start = 0, end = 0;  // seconds from the run's start
  std::string outcome;        // "ok" or the failure
  bool excused = false;       // its device changed under it
  const char* route = nullptr;  // the route a set-up stretch of the run steered it onto
  int32_t to = 0;             // a renumbering's new number (of every device: the first)
  uint32_t token = 0;
};

struct RoadParam {
  const char* name;
  bool binary;
  uint64_t seed;
};

void PrintTo(const RoadParam& param, std::ostream* out) { *out << param.name << " seed " << param.seed; }

class Road {
 public:
  Road(bool binary, uint64_t seed, milliseconds lossy, milliseconds check)
      : binary_(binary), seed_(seed), lossy_(lossy), check_(check) {}

  void Run() {
    chain_ = std::make_unique<RoadChain>(binary_ ? RoadChain::Protocol::kBinary : RoadChain::Protocol::kAscii,
                                         std::vector<int32_t>{1, 2, 3, 4}, seed_);
    link_ = std::make_unique<RoadLink>(binary_, chain_->Port());
    std::mt19937_64 rng(seed_ * 1000003);
    slow_ = static_cast<size_t>(rng() % 4);
    start_ = Clock::now();
    // Beyond the callers': the conductor's set-up requests, and the requests
    // that hold the ids pressed.
    records_.resize(kCallers + 2);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; c++) callers.emplace_back([this, c] { Caller(c); });
    Conduct(rng);
    for (auto& t : callers) t.join();
    if (binary_) ProbeOversizedData();
    const int endedBeforeClose = link_->Log().ended;
    link_->Close();
    unexpectedEnds_ = endedBeforeClose - reopens_;
    TakeJournal();
    link_.reset();
    chain_.reset();
  }

  // The findings, printed; true when the run found nothing wrong.
  bool Report(const std::string& name) {
    std::map<Kind, std::map<std::string, int>> counts;
    for (const auto& list : records_) {
      for (const Record& r : list) counts[r.kind][r.outcome]++;
    }
    for (const Record& r : conducted_) counts[r.kind][r.outcome]++;
    std::printf("[road] %s seed %llu: %s, losing %.1f s, last left or renumbered unseen at %.1f s, checked from %.1f s "
                "to %.1f s; %llu replies and %llu last lines lost; device %c late throughout\n",
                name.c_str(), static_cast<unsigned long long>(seed_), binary_ ? "binary with message ids" : "ASCII",
                Seconds(calm_), lastChange_, checkFrom_, runEnd_, static_cast<unsigned long long>(lostReplies_),
                static_cast<unsigned long long>(lostLines_), static_cast<char>('A' + slow_));
    for (const auto& [kind, outcomes] : counts) {
      std::string line;
      for (const auto& [outcome, n] : outcomes) line += " " + std::to_string(n) + " " + outcome + ";";
      std::printf("[road]   %s:%s\n", Name(kind), line.c_str());
    }
    auto print = [](const char* what, const std::vector<std::string>& findings) {
      if (findings.empty()) return;
      std::printf("[road] %zu %s, the first:\n", findings.size(), what);
      for (size_t i = 0; i < findings.size() && i < 6; i++) std::printf("[road]   %s\n", findings[i].c_str());
    };
    std::vector<std::string> wrong;
    {
      std::lock_guard guard(findingsMu_);
      for (const Wrong& w : wrong_) wrong.push_back(Describe(w));
    }
    // By route, the first two of each.
    std::map<std::string, std::vector<std::string>> routes;
    for (const std::string& w : wrong) routes[w.substr(w.rfind(" [") + 1)].push_back(w);
    if (!wrong.empty()) std::printf("[road] %zu successes carrying another request's message:\n", wrong.size());
    for (const auto& [route, list] : routes) {
      std::printf("[road]   %zu by %s, e.g.\n", list.size(), route.c_str());
      for (size_t i = 0; i < list.size() && i < 2; i++) std::printf("[road]     %s\n", list[i].c_str());
    }
    std::vector<std::string> foreign;
    for (const auto& [what, w] : foreignFailures_) foreign.push_back(what + DescribeOwner(w));
    print("failures naming another request's message", foreign);
    print("successes missing part of their answer or malformed", malformed_);
    if (!unserved_.empty()) {
      std::printf("[road] requests not served began from %.2f s to %.2f s\n", firstUnserved_, lastUnserved_);
    }
    print("requests not served after the window", unserved_);
    print("requests refused or kept waiting while an id was free", keptWaiting_);
    print("other faults", other_);
    {
      int pressed = 0, refused = 0, waited = 0;
      for (int c = 0; c < kCallers; c++) {
        for (const Record& r : records_[static_cast<size_t>(c)]) {
          if (r.end < pressedFrom_) continue;
          pressed++;
          refused += r.outcome == "OutOfRequestIds";
          if (const auto at = receivedAt_.find(r.token); at != receivedAt_.end()) waited += at->second - r.start > 0.05;
        }
      }
      std::printf("[road] ids pressed from %.2f s: %d requests, %d refused, %d waited more than 50 ms for an id\n",
                  pressedFrom_, pressed, refused, waited);
    }
    if (!reuse_.empty()) std::printf("[road] number given out again: %s\n", reuse_.c_str());
    if (!setUp_.empty()) std::printf("[road] set-up: %s\n", setUp_.c_str());
    if (excusedByInfos_ > 0) {
      std::printf("[road] %d requests that did not collect failed at the infos of another's reply (as they may)\n",
                  excusedByInfos_);
    }
    if (unexpectedEnds_ != 0) std::printf("[road] the connection ended %d times on its own\n", unexpectedEnds_);
    std::printf("[road] replay: QRN_ROAD_SEED=%llu QRN_ROAD_SECONDS=%lld --gtest_filter='*RequestRoad*/%s'\n",
                static_cast<unsigned long long>(seed_),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(lossy_).count()),
                name.c_str());
    std::fflush(stdout);
    return wrong.empty() && foreignFailures_.empty() && malformed_.empty() && unserved_.empty() &&
           keptWaiting_.empty() && other_.empty() && unexpectedEnds_ == 0;
  }

 private:
  struct Wrong {
    Kind kind;
    int32_t target;
    double at;
    uint32_t token;
    Msg message;
    uint32_t owner;  // the token the message carries (0: none)
  };

  double Seconds(Clock::time_point t) const { return std::chrono::duration<double>(t - start_).count(); }
  double Now() const { return Seconds(Clock::now()); }
  bool Calm() const { return calmStarted_.load(); }

  const Record* RecordOf(uint32_t token) const {
    const uint32_t caller = (token >> kSeqBits) - 1;
    const uint32_t seq = token & ((1u << kSeqBits) - 1);
    if (token == 0 || caller >= records_.size() || seq >= records_[caller].size()) return nullptr;
    return &records_[caller][seq];
  }

  // A wrong answer, with the request whose message it took and the route
  // that most likely led there.
  std::string Describe(const Wrong& w) const {
    char text[400];
    std::snprintf(text, sizeof text, "at %.2f s %s q%u to %d took %s, ", w.at, Name(w.kind), w.token, w.target,
                  w.message.Render().c_str());
    return text + DescribeOwner(w);
  }

  // The request whose message w's request took or named, and the route.
  std::string DescribeOwner(const Wrong& w) const {
    char text[400];
    std::string out;
    const Record* r = RecordOf(w.owner);
    if (!r) return out + (w.owner == 0 ? "a message of no request (a renumbering's or a bare header's reply)"
                                       : "a message of an unknown request");
    std::snprintf(text, sizeof text, "that of %s q%u to %d (limit %lld ms, %.2f s to %.2f s: %s)", Name(r->kind),
                  w.owner, r->target, static_cast<long long>(r->limit.count()), r->start, r->end,
                  r->outcome.c_str());
    out += text;
    const double window = std::chrono::duration<double>(communication::RequestManager::kLateReplyWindow).count();
    // The likeliest route.
    std::string route;
    const bool cutShort = r->outcome == "InvalidPacket" || r->outcome == "InvalidData" || r->outcome == "Timeout";
    if (cutShort && !w.message.reply) route = "the rest of a collection cut short";
    for (const RenumberedAll& all : renumberedAll_) {
      if (!(r->start < all.end && all.start < w.at)) continue;
      std::snprintf(text, sizeof text, "; every device renumbered from %.2f s to %.2f s", all.start, all.end);
      out += text;
      if (r->start >= all.start) {
        route = "a window opened while every device was being renumbered";
      } else if (route.empty() && all.keyOf.count(w.message.device)) {
        route = "an old number that a renumbering of every device gave out again";
      } else if (route.empty()) {
        route = "a window open across a renumbering of every device";
      }
    }
    for (const RenumberedOne& one : renumberedOne_) {
      if (route.empty() && one.to == w.message.device && r->start >= one.start && r->start < one.end &&
          one.end <= w.at) {
        std::snprintf(text, sizeof text, "; its device renumbered alone to %d from %.2f s to %.2f s", one.to,
                      one.start, one.end);
        out += text;
        route = "a window opened while its device was being renumbered alone";
      }
    }
    if (w.at - r->end > window) out += "; its window had ended";
    if (route.empty()) {
      route = cutShort ? "the rest of a collection cut short" : "a late reply while its device was taken for gone";
    }
    if (r->kind == Kind::kListPlain && !w.message.reply) route = "the infos that follow a reply that ended its request";
    if (r->route) route = r->route;
    out += " [" + route + "]";
    return out;
  }

  // --- what a caller sends --------------------------------------------------

  // A present device other than `except` (0 when there is none).
  int32_t PickDevice(std::mt19937_64& rng, size_t* index, uint64_t* changes, size_t except = SIZE_MAX) {
    const std::vector<RoadChain::Member> members = chain_->Members();
    std::vector<size_t> present;
    for (size_t i = 0; i < members.size(); i++) {
      if (members[i].present && i != except) present.push_back(i);
    }
    if (present.empty()) return 0;
    *index = present[rng() % present.size()];
    *changes = members[*index].changes;
    return members[*index].number;
  }

  // hush: every device may not be asked (one device is being kept silent).
  Ask Choose(int caller, uint32_t seq, std::mt19937_64& rng, bool hush) {
    const bool calm = Calm();
    auto between = [&](int least, int most) {
      return milliseconds(least + static_cast<int>(rng() % static_cast<uint64_t>(most - least + 1)));
    };
    Ask ask;
    ask.token = Token(caller, seq);
    const int roll = static_cast<int>(rng() % 100);
    if (binary_) {
      ask.kind = roll < 30 ? Kind::kEcho : roll < 35 ? Kind::kList : roll < 75 ? Kind::kEchoAll : Kind::kFirst;
    } else {
      ask.kind = roll < 22   ? Kind::kEcho
                 : roll < 30 ? Kind::kListPlain
                 : roll < 40 ? Kind::kList
                 : roll < 65 ? Kind::kEchoAll
                 : roll < 80 ? Kind::kListAll
                             : Kind::kFirst;
    }
    if (hush && (ask.kind == Kind::kEchoAll || ask.kind == Kind::kListAll || ask.kind == Kind::kFirst)) {
      ask.kind = Kind::kEcho;
    }
    const bool toAll = ask.kind == Kind::kEchoAll || ask.kind == Kind::kListAll || ask.kind == Kind::kFirst;
    ask.collect = ask.kind != Kind::kEcho && ask.kind != Kind::kFirst && ask.kind != Kind::kListPlain;
    if (toAll) {
      ask.limit = ask.kind == Kind::kFirst ? (calm ? between(800, 1200) : between(50, 600))
                                           : (calm ? between(100, 250) : between(20, 200));
    } else {
      ask.limit = calm ? between(800, 1200) : between(20, 300);
    }
    if (ask.kind == Kind::kListPlain) {
      // The request ends at the reply; the infos follow on its id, now and
      // then streamed for a while.
      ask.infos = rng() % 4 == 0 ? 10 + static_cast<int>(rng() % 31) : 1 + static_cast<int>(rng() % 3);
    } else if (!binary_ && (ask.kind == Kind::kList || ask.kind == Kind::kListAll)) {
      ask.infos = static_cast<int>(rng() % 4);
      // Now and then a long listing, streamed over up to about a second,
      // one at a time, and none so late that it still streams once the
      // chain stops losing.
      const bool early = Clock::now() + 2s < start_ + lossy_;
      if (early && rng() % 100 < 15 && !bigListing_.exchange(true)) {
        ask.infos = 200 + static_cast<int>(rng() % 401);
        ask.limit = between(300, 500);
      }
    }
    const std::string q = "q" + std::to_string(ask.token);
    if (binary_) {
      ask.command = kEcho;
      ask.data = static_cast<int32_t>(ask.token);
    } else if (ask.kind == Kind::kList || ask.kind == Kind::kListAll || ask.kind == Kind::kListPlain) {
      // (A request that does not collect has its infos paced now and then,
      // so that they still come while its id is taken again.)
      // (Only short ones: a device answers in order, and a long paced
      // listing would hold up its answers to every other request.)
      const bool paced = ask.kind == Kind::kListPlain && ask.infos <= 3 && rng() % 2 == 0;
      ask.text = "list " + q + " " + std::to_string(ask.infos) + (paced ? " p" : " x");
    } else {
      ask.text = "echo " + q + " x y";
    }
    return ask;
  }

  // --- checking an answer -------------------------------------------------

  // The tokens a message names: a binary echo's data, an ASCII message's
  // words.
  std::vector<uint32_t> TokensOf(const Msg& m) const {
    if (!binary_) return TokensIn(m.data);
    if (m.command != kEcho) return {};
    return {static_cast<uint32_t>(std::stoul(m.data))};
  }

  // Whether m is the reply of a device to ask (from device, when not 0).
  bool IsReplyTo(const Ask& ask, const Msg& m) const {
    if (!m.reply) return false;
    if (binary_) {
      if (ask.kind == Kind::kRenumber || ask.kind == Kind::kRenumberAll) {
        return m.command == kRenumber && m.data == std::to_string(m.device);
      }
      return m.command == kEcho && m.data == std::to_string(ask.data);
    }
    if (m.data.size() < 2 || m.data[0] < 'A' || m.data[0] > 'Z' || m.data[1] != '.') return false;
    const std::string rest = m.data.substr(2);
    if (ask.kind == Kind::kRenumber || ask.kind == Kind::kRenumberAll) return rest == "renumber";
    const size_t space = ask.text.find(' ');
    return rest == ask.text.substr(space + 1);
  }

  // What is wrong with a success's messages ("" when nothing).
  std::string Malformed(const Ask& ask, const std::vector<Msg>& messages) const {
    if (messages.empty()) return "no message";
    const bool toAll = ask.device == 0;
    std::map<int32_t, std::vector<const Msg*>> byDevice;
    for (const Msg& m : messages) byDevice[m.device].push_back(&m);
    if (ask.kind == Kind::kRenumber) {
      if (byDevice.size() != 1 || !byDevice.count(ask.newNumber)) return "a renumbering answered from another number";
    } else if (!toAll && (byDevice.size() != 1 || !byDevice.count(ask.device))) {
      return "a message from another device";
    }
    // (A broadcast answered by its first reply also returns the replies
    // that came with it.)
    if ((ask.kind == Kind::kEcho || ask.kind == Kind::kRenumber) && messages.size() != 1) {
      return std::to_string(messages.size()) + " messages where one was due";
    }
    const std::string q = "q" + std::to_string(ask.token);
    for (const auto& [device, list] : byDevice) {
      size_t next = 0;
      if (!IsReplyTo(ask, *list[next++])) return "a device's answer does not begin with its reply";
      // (A request that does not collect also returns what came with its
      // reply: some of its infos, or none.)
      size_t infos = binary_ ? 0 : static_cast<size_t>(ask.infos);
      if (ask.kind == Kind::kListPlain) {
        // Its own infos, in order; one lost between them is no fault of a
        // request that does not collect.
        for (int last = -1; next < list.size(); next++) {
          const Msg& m = *list[next];
          const std::string prefix = q + " ";
          const int i = m.data.rfind(prefix, 0) == 0 ? std::atoi(m.data.c_str() + prefix.size()) : -1;
          if (m.reply || i <= last || i >= ask.infos) return "info " + m.Render() + " out of place";
          last = i;
        }
        continue;
      }
      for (size_t i = 0; i < infos; i++, next++) {
        if (next >= list.size()) {
          return "device " + std::to_string(device) + " gave " + std::to_string(next - 1) + " of its " +
                 std::to_string(infos) + " infos";
        }
        const Msg& m = *list[next];
        if (m.reply || m.data != q + " " + std::to_string(i) + " a b") return "info " + m.Render() + " out of place";
      }
      if (next != list.size()) return "device " + std::to_string(device) + " answered more than once";
    }
    return "";
  }

  void Check(const Ask& ask, const Outcome& out, double at, Record& record) {
    if (out.err) {
      record.outcome = out.err->String().substr(0, out.err->String().find(":"));
      if (!binary_) {
        for (uint32_t t : TokensIn(ErrorText(out.err))) {
          if (t != ask.token) {
            const std::string why = ErrorText(out.err);
            Msg named;  // the message the failure names, as far as its rendering tells
            named.reply = why.find("Type:0") != std::string::npos;
            if (const size_t at = why.find("Device:"); at != std::string::npos) named.device = std::atoi(why.c_str() + at + 7);
            std::lock_guard guard(findingsMu_);
            // A request that does not collect fails when an info comes
            // before its reply; the infos that follow a reply that ended a
            // request of their own come unannounced, so that failure is
            // the library's to make (and the request is not served).
            if (!ask.collect && !named.reply && out.err->Type() == dto::Errors::InvalidResponse &&
                plainListings_.count(t) && (ask.device == 0 || named.device == ask.device)) {
              record.excused = true;
              excusedByInfos_++;
              break;
            }
            foreignFailures_.emplace_back(std::string(Name(ask.kind)) + " q" + std::to_string(ask.token) + " to " +
                                              std::to_string(ask.device) + " failed at " + std::to_string(at).substr(0, 5) +
                                              " s: " + why.substr(0, 300) + "; it names ",
                                          Wrong{ask.kind, ask.device, at, ask.token, named, t});
            break;
          }
        }
      }
      return;
    }
    record.outcome = "ok";
    bool foreign = false;
    for (const Msg& m : out.messages) {
      const std::vector<uint32_t> tokens = TokensOf(m);
      uint32_t owner = 0;
      bool own = false;
      for (uint32_t t : tokens) {
        if (t == ask.token) own = true;
        else owner = t;
      }
      // A message of no request (a renumbering's) in an answer that is
      // not a renumbering's counts as another's too.
      const bool renumbering = ask.kind == Kind::kRenumber || ask.kind == Kind::kRenumberAll;
      if (owner != 0 || (!own && !renumbering && ask.token != 0)) {
        foreign = true;
        std::lock_guard guard(findingsMu_);
        wrong_.push_back(Wrong{ask.kind, ask.device, at, ask.token, m, owner});
      }
    }
    if (foreign) return;
    if (const std::string what = Malformed(ask, out.messages); !what.empty()) {
      std::string all;
      for (const Msg& m : out.messages) all += " " + m.Render();
      std::lock_guard guard(findingsMu_);
      malformed_.push_back(std::string(Name(ask.kind)) + " to " + std::to_string(ask.device) + ": " + what + ":" +
                           all.substr(0, 400));
    }
  }

  // The chain changed in a way the library may learn only from silence: a
  // device left, or a renumbering may have changed numbers unseen; a
  // device may still send from its old number until `until` (seconds).
  void NoteChange(double until = 0) {
    std::lock_guard guard(findingsMu_);
    lastChange_ = std::max({lastChange_, Now(), until});
    firstWindowAfterChange_ = -1;
  }

  // A request to every device that went out opens a window of owed replies;
  // the first to end of those written after the last change is noted.
  void NoteWindow(const Ask& ask, const Outcome& out, const Record& record) {
    if (ask.device != 0) return;
    if (out.err && (out.err->Type() == dto::Errors::OutOfRequestIds ||
                    out.err->Type() == dto::Errors::ConnectionClosed)) {
      return;
    }
    std::lock_guard guard(findingsMu_);
    windows_.emplace_back(record.start, record.end);
    if (record.start > lastChange_ && firstWindowAfterChange_ < 0) firstWindowAfterChange_ = record.end;
  }

  // One request from start to check; target tells which chain member it
  // went to (SIZE_MAX: every device).
  Record Perform(const Ask& ask, size_t target, uint64_t changes) {
    Record record;
    record.kind = ask.kind;
    record.target = ask.device;
    record.limit = ask.limit;
    record.token = ask.token;
    record.start = Now();
    // Counted before the phase is looked at: the conductor, which changes
    // the phase first, then waits for every request of the losing one.
    lossyInFlight_++;
    const bool lossyRequest = !Calm();
    if (ask.kind == Kind::kListPlain) {
      std::lock_guard guard(findingsMu_);
      plainListings_.insert(ask.token);
    }
    if (!lossyRequest) lossyInFlight_--;
    const Outcome out = link_->Send(ask);
    record.end = Now();
    if (lossyRequest) {
      std::lock_guard guard(findingsMu_);
      lastLossyEnd_ = std::max(lastLossyEnd_, record.end);
      lossyInFlight_--;
    }
    NoteWindow(ask, out, record);
    if (target != SIZE_MAX) record.excused = chain_->Members()[target].changes != changes;
    Check(ask, out, record.end, record);
    return record;
  }

  void Caller(int c) {
    std::mt19937_64 rng(seed_ * 1000003 + static_cast<uint64_t>(c) + 1);
    std::vector<Record>& records = records_[c];
    for (uint32_t seq = 0; seq < (1u << kSeqBits);) {
      if (Clock::now() >= End()) break;
      // Counted before the pause is looked at: the conductor, which pauses
      // first, then waits for the requests under way.
      regularInFlight_++;
      if (paused_) {
        regularInFlight_--;
        std::this_thread::sleep_for(2ms);
        continue;
      }
      const int hushed = hushed_;
      Ask ask = Choose(c, seq, rng, hushed >= 0);
      size_t target = SIZE_MAX;
      uint64_t changes = 0;
      if (ask.kind == Kind::kEcho || ask.kind == Kind::kList || ask.kind == Kind::kListPlain) {
        ask.device = PickDevice(rng, &target, &changes, hushed >= 0 ? static_cast<size_t>(hushed) : SIZE_MAX);
        if (ask.device == 0 && hushed >= 0) {
          regularInFlight_--;
          std::this_thread::sleep_for(2ms);
          continue;
        }
        if (ask.device == 0) {
          // Nobody is on the chain: a broadcast instead.
          ask.kind = Kind::kEchoAll;
          ask.collect = true;
        }
      }
      const bool big = ask.infos >= 100;
      records.push_back(Perform(ask, target, changes));
      regularInFlight_--;
      seq++;
      if (big) bigListing_ = false;
      // While the connection is closed (the conductor reopens it), no
      // request can go out: no point in spinning.
      if (records.back().outcome == "ConnectionClosed") std::this_thread::sleep_for(5ms);
    }
  }

  Clock::time_point End() const {
    const int64_t end = runEnd_ns_.load();
    return end == 0 ? Clock::time_point::max() : start_ + std::chrono::nanoseconds(end);
  }

  // --- the conductor -----------------------------------------------------

  int32_t FreeNumber(std::mt19937_64& rng) const {
    const std::vector<RoadChain::Member> members = chain_->Members();
    std::vector<int32_t> free;
    for (int32_t n = 1; n <= kMostNumber; n++) {
      if (std::none_of(members.begin(), members.end(), [n](const auto& m) { return m.number == n; })) {
        free.push_back(n);
      }
    }
    return free.empty() ? 0 : free[rng() % free.size()];
  }

  void Conducted(const Ask& ask) {
    Record record;
    record.kind = ask.kind;
    record.target = ask.device;
    record.limit = ask.limit;
    record.to = ask.data;
    record.start = Now();
    const bool lossyRequest = !Calm();
    const std::vector<RoadChain::Member> before = chain_->Members();
    const Outcome out = link_->Send(ask);
    record.end = Now();
    if (lossyRequest) {
      std::lock_guard guard(findingsMu_);
      lastLossyEnd_ = std::max(lastLossyEnd_, record.end);
    }
    NoteWindow(ask, out, record);
    // A renumbering that went out but did not end well may have changed a
    // number without the library knowing: the old number is then gone.
    const bool renumbering = ask.kind == Kind::kRenumber || ask.kind == Kind::kRenumberAll;
    // Once the chain stops losing, only the infos of a request that did not
    // collect, coming before the reply, fail a renumbering that went out.
    const bool failedAtInfo = out.err && out.err->Type() == dto::Errors::InvalidResponse;
    if (renumbering && (lossyRequest || failedAtInfo) && out.err &&
        out.err->Type() != dto::Errors::OutOfRequestIds) {
      // The devices renumbered as the command came, and send what they had
      // queued before from their old numbers, for up to their longest delay.
      NoteChange(record.start + std::chrono::duration<double>(kLongestDelay).count());
      std::lock_guard guard(findingsMu_);
      for (const auto& m : before) {
        if (m.present && (ask.device == 0 || m.number == ask.device)) unseenNumbers_.insert(m.number);
      }
      // (Before the checked stretch is set, it begins a window after the
      // set-up stretch, which comes later.)
      if (!lossyRequest && checkFrom_ > 0) {
        const double window = std::chrono::duration<double>(communication::RequestManager::kLateReplyWindow).count();
        checkFrom_ = std::max(checkFrom_, Now() + window + 1.0);
        runEnd_ = checkFrom_ + std::chrono::duration<double>(check_ + kPressed).count();
        runEnd_ns_ = static_cast<int64_t>(runEnd_ * 1e9);
      }
    }
    if (ask.kind == Kind::kRenumber && !out.err) {
      std::lock_guard guard(findingsMu_);
      renumberedOne_.push_back({record.start, record.end, ask.newNumber});
    }
    if (ask.kind == Kind::kRenumberAll && !out.err) {
      RenumberedAll done{record.start, record.end, {}};
      for (const auto& m : chain_->Members()) {
        if (m.present) done.keyOf[m.number] = m.key;
      }
      renumberedAll_.push_back(std::move(done));
    }
    Check(ask, out, record.end, record);
    conducted_.push_back(record);
  }

  // Returns the new number (0 when none was sent).
  // unseen: to a number left unseen when there is one free.
  int32_t RenumberOne(std::mt19937_64& rng, milliseconds limit, size_t except = SIZE_MAX, bool unseen = false) {
    size_t index = 0;
    uint64_t changes = 0;
    const int32_t from = PickDevice(rng, &index, &changes, except);
    int32_t to = FreeNumber(rng);
    if (unseen) {
      const std::vector<RoadChain::Member> members = chain_->Members();
      std::lock_guard guard(findingsMu_);
      for (const int32_t n : unseenNumbers_) {
        if (std::none_of(members.begin(), members.end(), [n](const auto& m) { return m.number == n; })) to = n;
      }
    }
    if (from == 0 || to == 0) return 0;
    Ask ask;
    ask.kind = Kind::kRenumber;
    ask.device = from;
    ask.newNumber = to;
    ask.limit = limit;
    ask.text = "renumber " + std::to_string(to);
    ask.command = kRenumber;
    ask.data = to;
    Conducted(ask);
    return to;
  }

  // first: the first new number (0: drawn).
  void RenumberAll(std::mt19937_64& rng, milliseconds limit, int32_t first = 0) {
    // Every device present becomes base, base + 1, ...; the absent ones'
    // numbers stay clear of them.
    const std::vector<RoadChain::Member> members = chain_->Members();
    std::vector<int32_t> bases;
    int present = 0;
    for (const auto& m : members) present += m.present;
    for (int32_t base = 1; base + present - 1 <= kMostNumber; base++) {
      bool clear = true;
      for (const auto& m : members) clear = clear && (m.present || m.number < base || m.number >= base + present);
      if (clear) bases.push_back(base);
    }
    if (bases.empty() || present == 0) return;
    const int32_t base = first != 0 ? first : bases[rng() % std::min<size_t>(bases.size(), 4)];
    Ask ask;
    ask.kind = Kind::kRenumberAll;
    ask.device = 0;
    ask.collect = true;
    ask.limit = limit;
    ask.text = "renumber " + std::to_string(base);
    ask.command = kRenumber;
    ask.data = base;
    Conducted(ask);
  }

  void Conduct(std::mt19937_64& rng) {
    auto between = [&](int least, int most) {
      return milliseconds(least + static_cast<int>(rng() % static_cast<uint64_t>(most - least + 1)));
    };
    const size_t devices = chain_->Members().size();
    auto moods = [&] {
      for (size_t d = 0; d < devices; d++) {
        const int roll = static_cast<int>(rng() % 100);
        if (d == slow_) {
          chain_->SetDelay(d, roll < 40 ? 100ms : roll < 80 ? 300ms : 800ms,
                           roll < 40 ? 600ms : roll < 80 ? 1000ms : kLongestDelay);
        } else {
          chain_->SetDelay(d, roll < 70 ? 0ms : roll < 90 ? 20ms : 200ms, roll < 70 ? 5ms : roll < 90 ? 150ms : 800ms);
        }
      }
    };
    // Every device answers promptly at first, so that the library hears it
    // before it may fall behind.
    for (size_t d = 0; d < devices; d++) chain_->SetDelay(d, 0ms, 5ms);
    std::this_thread::sleep_for(500ms);
    // (The losing phase lasts as long besides.)
    const Clock::time_point stepFrom = Clock::now();
    if (!binary_) reuse_ = ReuseNumberWhileInfosFlow();
    const Clock::time_point lossyEnd = start_ + lossy_ + (Clock::now() - stepFrom);
    moods();
    chain_->SetLoss(0.04, 0.05);
    while (Clock::now() < lossyEnd) {
      std::this_thread::sleep_for(std::min<Clock::duration>(between(150, 600), lossyEnd - Clock::now()));
      if (Clock::now() >= lossyEnd) break;
      const int roll = static_cast<int>(rng() % 100);
      const std::vector<RoadChain::Member> members = chain_->Members();
      if (roll < 20) {
        moods();
      } else if (roll < 33) {
        std::vector<size_t> leavers;
        for (size_t d = 0; d < devices; d++) {
          if (members[d].present && d != slow_) leavers.push_back(d);
        }
        if (leavers.size() >= 2) {
          const size_t leaver = leavers[rng() % leavers.size()];
          chain_->Leave(leaver);
          NoteChange();
          std::lock_guard guard(findingsMu_);
          unseenNumbers_.insert(members[leaver].number);
        }
      } else if (roll < 46) {
        for (size_t d = 0; d < devices; d++) {
          if (members[d].present) continue;
          const bool taken = std::any_of(members.begin(), members.end(), [&](const auto& m) {
            return &m != &members[d] && m.number == members[d].number;
          });
          // A device joins answering promptly: until the library has heard
          // it, nothing tells that a late reply of it is on the way.
          chain_->SetDelay(d, 0ms, 5ms);
          chain_->Join(d, taken ? FreeNumber(rng) : members[d].number);
          break;
        }
      } else if (roll < 64) {
        RenumberOne(rng, between(200, 800));
      } else if (roll < 80) {
        RenumberAll(rng, between(200, 600));
      } else if (roll < 92) {
        link_->ResetIds();
      } else if (!binary_) {
        reopens_++;
        if (!link_->Reopen(between(20, 200))) {
          std::lock_guard guard(findingsMu_);
          other_.push_back("the connection could not be reopened");
        }
      }
    }

    // The chain stops losing: every device joins again, one stays late.
    {
      std::lock_guard guard(findingsMu_);
      calm_ = Clock::now();
    }
    calmStarted_ = true;
    chain_->SetLoss(0, 0);
    const std::vector<RoadChain::Member> members = chain_->Members();
    for (size_t d = 0; d < devices; d++) {
      chain_->SetDelay(d, d == slow_ ? 150ms : 0ms, d == slow_ ? 400ms : 5ms);
      if (!members[d].present) chain_->Join(d, FreeNumber(rng));
    }
    lostReplies_ = chain_->LostReplies();
    lostLines_ = chain_->LostLines();
    // Once every request of the losing phase has ended, the checked stretch
    // begins a window later.
    const Clock::time_point lastChance = Clock::now() + 30s;
    while (lossyInFlight_ > 0 && Clock::now() < lastChance) std::this_thread::sleep_for(5ms);
    // A renumbering of every device. A number that left and is not known
    // gone yet counts among the devices that have not answered it: it is
    // known gone when the renumbering's window ends, which the checked
    // stretch waits for, as it begins a window after the set-up stretch.
    std::this_thread::sleep_for(between(300, 800));
    RenumberAll(rng, between(800, 1200));
    setUp_ = SetUp();
    {
      std::lock_guard guard(findingsMu_);
      // A device that left still sent the rest of the answer it was
      // sending: its number went silent only then.
      double silent = lastChange_;
      for (size_t d = 0; d < devices; d++) {
        const Clock::time_point sent = chain_->SentWhileAbsent(d);
        if (sent != Clock::time_point{}) silent = std::max(silent, Seconds(sent));
      }
      if (silent > lastChange_) {
        lastChange_ = silent;
        firstWindowAfterChange_ = -1;
        for (const auto& [start, end] : windows_) {
          if (start > lastChange_ && (firstWindowAfterChange_ < 0 || end < firstWindowAfterChange_)) {
            firstWindowAfterChange_ = end;
          }
        }
      }
      // (The last late answers of the losing phase may still come up to
      // its longest delay after it.)
      // (The ids held in the set-up stretch are owed a window after it.)
      const double from = std::max({lastLossyEnd_, Seconds(calm_ + kLongestDelay), setUpEnd_}) +
                          std::chrono::duration<double>(communication::RequestManager::kLateReplyWindow).count() + 1.0;
      checkFrom_ = from;
    }
    // A number that left is known gone a window after the first request to
    // every device written after it left; the requests to every device
    // written before then wait for it until their own windows end.
    const double window = std::chrono::duration<double>(communication::RequestManager::kLateReplyWindow).count();
    const Clock::time_point giveUp = Clock::now() + 2 * communication::RequestManager::kLateReplyWindow;
    while (Clock::now() < giveUp) {
      {
        std::lock_guard guard(findingsMu_);
        if (firstWindowAfterChange_ >= 0) {
          checkFrom_ = std::max(checkFrom_, firstWindowAfterChange_ + 2 * window + 1.0);
          break;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    {
      std::lock_guard guard(findingsMu_);
      runEnd_ = checkFrom_ + std::chrono::duration<double>(check_ + kPressed).count();
      runEnd_ns_ = static_cast<int64_t>(runEnd_ * 1e9);
    }
    while (Clock::now() < End() - kPressed) {
      std::this_thread::sleep_for(std::min<Clock::duration>(between(1000, 2500), End() - kPressed - Clock::now()));
      if (Clock::now() >= End() - kPressed) break;
      if (rng() % 100 < 70) {
        const double sent = Now();
        const int32_t to = RenumberOne(rng, between(800, 1200));
        // A number left by a device that went or was renumbered unseen
        // keeps what it owes when another device takes it before it is
        // known gone, until those windows end.
        std::lock_guard guard(findingsMu_);
        if (sent < checkFrom_ && unseenNumbers_.erase(to) > 0) {
          checkFrom_ = std::max(checkFrom_, Now() + window + 1.0);
          runEnd_ = checkFrom_ + std::chrono::duration<double>(check_ + kPressed).count();
          runEnd_ns_ = static_cast<int64_t>(runEnd_ * 1e9);
        }
      } else {
        link_->ResetIds();
      }
    }
    Press();
  }

  // At the end of the checked stretch every id but a few is held, until the
  // run ends, by collections from every device (whose devices answer at
  // once, so that they leave nothing owed): the callers wait for the few
  // left. A request refused or kept waiting there while one of them was
  // free is a fault (see JudgeWaits).
  void Press() {
    {
      std::lock_guard guard(findingsMu_);
      pressedFrom_ = Now();
    }
    link_->ResetIds();
    const int32_t lowest = binary_ ? 1 : 0, highest = binary_ ? kLastBinaryId : kAsciiIds - 1;
    const Clock::time_point until = End() + 200ms;
    std::vector<Record>& held = records_[kCallers + 1];
    held.resize(static_cast<size_t>(highest - lowest + 1 - kLeftOpen));
    std::vector<std::thread> holding;
    for (size_t i = 0; i < held.size(); i++) {
      holding.emplace_back([this, until, i, &held] {
        Ask ask;
        ask.kind = Kind::kEchoAll;
        ask.collect = true;
        ask.token = Token(kCallers + 1, static_cast<uint32_t>(i));
        ask.data = static_cast<int32_t>(ask.token);
        ask.text = "echo q" + std::to_string(ask.token) + " x y";
        ask.limit = std::max(1ms, std::chrono::duration_cast<milliseconds>(until - Clock::now()));
        held[i] = Perform(ask, SIZE_MAX, 0);
      });
    }
    for (auto& t : holding) t.join();
  }

  // --- a set-up stretch: a device asked nothing for a window --------------
  //
  // Once the chain stops losing, the conductor steers the road onto routes
  // random traffic seldom reaches. The late device loses its reply to a
  // request to every device (an echo collection; or a renumbering of every
  // device, after which its new number is not known), and is then asked
  // nothing while the callers go on with requests to the other devices,
  // until a little before that request's window ends. Then, the callers
  // paused and every id but two held by requests pending to a number no
  // device has, collection A from every device takes one of them and ends
  // before the late device's reply to it, and collection A2 from every
  // device, written just before the first window ends, takes the other and
  // is still pending when it ends; once A2 has ended, collection B from
  // every device follows. A and A2 were written while the library still
  // counted on the late device (it had not yet been silent for a window;
  // or the renumbering's window still lasted), and the late replies on the
  // way are theirs: B may not take A's or A2's id before that reply has
  // come or that request's own window has ended, and an answer of B holding
  // either reply is wrong. B may fail (it waits for an id); the checked
  // stretch begins a window after the held ids are given up.

  // When the chain received the command of the request with the token
  // (seconds), if it did.
  std::optional<double> ReceivedAt(uint32_t token) const {
    for (const RoadChain::Received& c : chain_->Commands()) {
      if (TokenOfCommand(c) == token) return Seconds(c.at);
    }
    return std::nullopt;
  }

  // The token of a request the command carries (0: none).
  uint32_t TokenOfCommand(const RoadChain::Received& c) const {
    if (binary_) return RecordOf(static_cast<uint32_t>(c.data)) ? static_cast<uint32_t>(c.data) : 0;
    for (const uint32_t t : TokensIn(c.text)) {
      if (RecordOf(t)) return t;
    }
    return 0;
  }

  // A request of the conductor's, with a token of its own.
  // (Several may be under way at once.)
  Record SetUpRequest(Ask ask, size_t target, uint64_t changes, const char* route) {
    size_t slot = 0;
    {
      std::lock_guard guard(setUpMu_);
      slot = records_[kCallers].size();
      records_[kCallers].emplace_back();
    }
    ask.token = Token(kCallers, static_cast<uint32_t>(slot));
    ask.data = static_cast<int32_t>(ask.token);
    const std::string q = "q" + std::to_string(ask.token);
    const bool listing = ask.kind == Kind::kListPlain || ask.kind == Kind::kList;
    ask.text = listing ? "list " + q + " " + std::to_string(ask.infos) + (ask.paced ? " p" : " x") : "echo " + q + " x y";
    Record record = Perform(ask, target, changes);
    record.route = route;
    std::lock_guard guard(setUpMu_);
    records_[kCallers][slot] = record;
    return record;
  }

  void Pause() {
    paused_ = true;
    const Clock::time_point giveUp = Clock::now() + 30s;
    while (regularInFlight_ > 0 && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  }

  // Returns a note on what the stretch did.
  std::string SetUp() {
    const std::string note = SteerOntoRoute();
    // The late device, asked nothing for a window, is taken for gone; until
    // it sends something again, no window counts on it, and its late reply
    // to a request to every device could be taken by the next one. It is
    // heard before the callers go on (it answers in order: after what it
    // still owed).
    if (const int h = hushed_; h >= 0) {
      for (int tries = 0; tries < 3; tries++) {
        Ask hello;
        hello.kind = Kind::kEcho;
        hello.limit = 1500ms;
        const RoadChain::Member m = chain_->Members()[static_cast<size_t>(h)];
        hello.device = m.number;
        if (SetUpRequest(hello, static_cast<size_t>(h), m.changes, nullptr).outcome == "ok") break;
      }
    }
    hushed_ = -1;
    paused_ = false;
    std::lock_guard guard(findingsMu_);
    setUpEnd_ = Now();
    return note;
  }

  // (Its choices come from the seed alone, so that a seed always sets up
  // the same route.)
  std::string SteerOntoRoute() {
    std::mt19937_64 rng(seed_ * 7877 + 3);
    auto between = [&](int least, int most) {
      return milliseconds(least + static_cast<int>(rng() % static_cast<uint64_t>(most - least + 1)));
    };
    const bool renumber = rng() % 2 == 1;
    const size_t h = slow_;
    const auto window = communication::RequestManager::kLateReplyWindow;
    char text[300];
    // The late device is heard at its number. (What it still sends of its
    // answers to earlier requests is no word of its own: it answers in
    // order.)
    Ask hello;
    hello.kind = Kind::kEcho;
    hello.limit = 1500ms;
    const RoadChain::Member before = chain_->Members()[h];
    hello.device = before.number;
    if (SetUpRequest(hello, h, before.changes, nullptr).outcome != "ok") return "skipped: the late device did not answer";
    Pause();
    hushed_ = static_cast<int>(h);
    paused_ = false;
    const char* route = renumber ? "a window owed by count once a renumbering's window had ended"
                                 : "a window opened during its device's silence, the device then taken for gone";
    // The request whose reply from the late device is lost (sent again
    // while it found no id).
    chain_->TakeIdsSentTo(0);
    chain_->LoseNextReply(h);
    std::vector<int32_t> firstIds;
    std::string firstOutcome;
    // The earliest the first request's window can end.
    const double windowSeconds = std::chrono::duration<double>(window).count();
    double firstEnd = 0, firstLimit = 0;
    for (int tries = 0; tries < 15 && firstIds.empty(); tries++) {
      Record r;
      if (renumber) {
        RenumberAll(rng, between(600, 1000));
        if (!conducted_.empty()) r = conducted_.back();
      } else {
        Ask lost;
        lost.kind = Kind::kEchoAll;
        lost.collect = true;
        lost.limit = between(600, 1000);
        r = SetUpRequest(lost, SIZE_MAX, 0, nullptr);
      }
      firstOutcome = r.outcome;
      firstLimit = std::chrono::duration<double>(r.limit).count();
      firstEnd = r.start + firstLimit + windowSeconds;
      firstIds = chain_->TakeIdsSentTo(0);
    }
    const Clock::time_point e = Clock::now();
    const int32_t number = chain_->Members()[h].number;
    if (firstIds.size() != 1 || firstOutcome != "ok") {
      // (A renumbering that went out and failed changed numbers unseen.)
      if (renumber && !firstIds.empty()) NoteChange();
      return "skipped: the first request " + std::string(firstIds.empty() ? "found no id" : "failed");
    }
    const int32_t first = firstIds[0];
    // (A collection ends its time-out after the last message on its id.)
    for (const auto& [from, to] : chain_->BusyOn(first)) {
      if (to != RoadChain::TimePoint::max()) firstEnd = std::max(firstEnd, Seconds(to) + firstLimit + windowSeconds);
    }
    const milliseconds ahead = between(200, 450);   // A before the first window's end
    const milliseconds ahead2 = between(60, 120);   // A2 before it
    const milliseconds across = between(100, 200);  // A2 pending after it
    const milliseconds after = across + between(50, 120);  // B after it
    const milliseconds late = ahead + after + between(60, 260);  // the late reply to A
    const milliseconds late2 = ahead2 + after + between(100, 300);  // to A2
    // Meanwhile the other devices are renumbered now and then, and the ids
    // reset.
    const Clock::time_point holdFrom = e + window - ahead - 2500ms;
    while (Clock::now() + 2500ms < holdFrom) {
      std::this_thread::sleep_for(between(1000, 2000));
      if (rng() % 100 < 70) {
        // (A number left unseen that a device takes here keeps what it
        // owes for a window, over before the checked stretch: such numbers
        // are taken here first.)
        const int32_t to = RenumberOne(rng, between(800, 1200), h, true);
        std::lock_guard guard(findingsMu_);
        unseenNumbers_.erase(to);
      } else {
        link_->ResetIds();
      }
    }
    std::this_thread::sleep_until(holdFrom);
    Pause();
    // Every id but two held: the ids start again from the first; all but
    // three are held at once, then as many more as leave two open besides
    // the first request's id (the holders may take that one or not). (The
    // holders cannot take an id a window is open on: those left open beyond
    // two are taken as A's is, by as many requests like A at once.)
    link_->ResetIds();
    const int32_t lowest = binary_ ? 1 : 0, highest = binary_ ? kLastBinaryId : kAsciiIds - 1;
    const int holders = highest - lowest - 2;
    const Clock::time_point holdUntil = e + window + after + 250ms;
    std::vector<std::thread> holding;
    chain_->TakeIdsSentTo(kAbsent);
    const auto hold = [this, holdUntil] {
      Ask ask;
      ask.device = kAbsent;
      ask.text = "echo hold";
      ask.data = 1;
      ask.limit = std::chrono::duration_cast<milliseconds>(holdUntil - Clock::now());
      const Outcome out = link_->Send(ask);
      if (!out.err) {
        std::lock_guard guard(findingsMu_);
        other_.push_back("a request to a number no device has was answered");
      }
    };
    for (int i = 0; i < holders; i++) holding.emplace_back(hold);
    std::set<int32_t> held;
    std::vector<int32_t> open;
    int started = holders;
    auto look = [&](milliseconds longest) {
      for (const Clock::time_point giveUp = Clock::now() + longest;
           static_cast<int>(held.size()) < started && Clock::now() < giveUp;) {
        for (const int32_t id : chain_->TakeIdsSentTo(kAbsent)) held.insert(id);
        std::this_thread::sleep_for(1ms);
      }
      open.clear();
      for (int32_t id = lowest; id <= highest; id++) {
        if (!held.count(id) && id != first) open.push_back(id);
      }
    };
    look(300ms);
    // Ids the holders could take beyond the ones counted: as many more.
    if (open.size() > 2 && static_cast<int>(held.size()) == started) {
      const int more = static_cast<int>(open.size()) - 2;
      for (int i = 0; i < more; i++) holding.emplace_back(hold);
      started += more;
      look(150ms);
    }
    std::string note;
    // A written after the first window ended would not count on the late
    // device: B could then take its reply.
    if (!open.empty() && open.size() <= 4 && Clock::now() + 50ms < e + window - ahead) {
      std::this_thread::sleep_until(e + window - ahead);
      chain_->SetDelay(h, late, late);
      Ask a;
      a.kind = Kind::kEchoAll;
      a.collect = true;
      a.limit = 80ms;
      std::vector<Record> ras(open.size() >= 2 ? open.size() - 1 : 1);
      {
        std::vector<std::thread> sending;
        for (size_t i = 0; i < ras.size(); i++) {
          sending.emplace_back([&, i] { ras[i] = SetUpRequest(a, SIZE_MAX, 0, route); });
        }
        for (auto& t : sending) t.join();
      }
      const Record& ra = ras[0];
      // A2, written just before the first window ends, is still pending
      // when it ends: what is decided at that end is no part of it.
      Record ra2;
      Ask a2 = a;
      a2.limit = ahead2 + across;
      std::thread pendingAcross;
      if (open.size() >= 2 && Clock::now() + 20ms < e + window - ahead2) {
        std::this_thread::sleep_until(e + window - ahead2);
        chain_->SetDelay(h, late2, late2);
        const char* route2 = renumber ? "a window pending when a renumbering's window ended"
                                      : "a window pending when its device was taken for gone";
        pendingAcross = std::thread([&, route2] { ra2 = SetUpRequest(a2, SIZE_MAX, 0, route2); });
      }
      // The first request's id, free once its window has ended, is held
      // too.
      std::this_thread::sleep_until(e + window + 15ms);
      holding.emplace_back(hold);
      started++;
      look(std::chrono::duration_cast<milliseconds>(e + window + after - 10ms - Clock::now()));
      if (pendingAcross.joinable()) pendingAcross.join();
      chain_->SetDelay(h, 150ms, 400ms);
      std::this_thread::sleep_until(e + window + after);
      const std::vector<int32_t> aIds = chain_->TakeIdsSentTo(0);
      // (A2 written after the first window could have ended may not count
      // on the late device: B could then take its reply.)
      const std::optional<double> a2At = ra2.token ? ReceivedAt(ra2.token) : std::nullopt;
      std::string bNote = "skipped";
      if (!a2At || *a2At < firstEnd) {
        Ask b = a;
        b.limit = 1200ms;
        const Record rb = SetUpRequest(b, SIZE_MAX, 0, nullptr);
        const std::vector<int32_t> bIds = chain_->TakeIdsSentTo(0);
        bNote = "on id " + std::to_string(bIds.empty() ? -1 : bIds[0]) + " at " + std::to_string(rb.start).substr(0, 5) +
                " s (" + rb.outcome + ")";
      }
      std::string aOn;
      for (size_t i = 0; i < aIds.size() && i < ras.size(); i++) aOn += (i ? "," : "") + std::to_string(aIds[i]);
      std::snprintf(text, sizeof text,
                    "device %c lost its reply to %s on id %d at %.2f s, then asked nothing; A on id %s at %.2f s "
                    "(%s, its reply %lld ms late), A2 on id %d at %.2f s (%s, pending %lld ms after the window, "
                    "its reply %lld ms late), %zu ids then held, B %s",
                    static_cast<char>('A' + h), renumber ? "a renumbering of every device" : "a collection",
                    first, Seconds(e), aOn.empty() ? "-1" : aOn.c_str(), ra.start, ra.outcome.c_str(),
                    static_cast<long long>(late.count()), aIds.size() <= ras.size() ? -1 : aIds[ras.size()], ra2.start,
                    ra2.outcome.empty() ? "not sent" : ra2.outcome.c_str(), static_cast<long long>(across.count()),
                    static_cast<long long>(late2.count()), held.size(), bNote.c_str());
      note = text;
      if (renumber) note += ", its new number " + std::to_string(number);
    } else {
      std::snprintf(text, sizeof text,
                    "skipped: %zu ids held of %d, %zu left open (the first %d, the first request's %d), %.2f s left",
                    held.size(), started, open.size(), open.empty() ? -1 : open[0], first,
                    std::chrono::duration<double>(e + window - ahead - Clock::now()).count());
      note = text;
    }
    for (auto& t : holding) t.join();
    return note;
  }

  // --- a number given out again while infos still come from it ---------------
  //
  // (ASCII, before the chain loses anything.) With the callers paused, a
  // prompt device answers a request that does not collect, its infos paced
  // after its reply; at once every device is renumbered so that another
  // device gets the number the first one had, and then a collection from
  // that number (its infos paced too) and a collection from every device
  // take the ids again from the first. The first device's infos still come
  // from its old number, on the listing's id: once the other device has
  // replied from that number there, they are no part of the collections'
  // answers.
  std::string ReuseNumberWhileInfosFlow() {
    std::mt19937_64 rng(seed_ * 6007 + 5);
    Pause();
    const std::vector<RoadChain::Member> members = chain_->Members();
    std::vector<size_t> present;
    for (size_t i = 0; i < members.size(); i++) {
      if (members[i].present) present.push_back(i);
    }
    // The device whose number is given out again, not the late one, and a
    // first new number that gives it to another device.
    std::vector<std::pair<size_t, int32_t>> choices;
    for (size_t at = 0; at < present.size(); at++) {
      if (present[at] == slow_) continue;
      const int32_t old = members[present[at]].number;
      for (size_t other = 0; other < present.size(); other++) {
        const int32_t base = old - static_cast<int32_t>(other);
        if (other == at || base < 1 || base + static_cast<int32_t>(present.size()) - 1 > kMostNumber) continue;
        const bool clear = std::all_of(members.begin(), members.end(), [&](const RoadChain::Member& m) {
          return m.present || m.number < base || m.number >= base + static_cast<int32_t>(present.size());
        });
        if (clear) choices.emplace_back(present[at], base);
      }
    }
    if (choices.empty()) {
      paused_ = false;
      return "skipped: no renumbering gives a number out again";
    }
    const auto [index, base] = choices[rng() % choices.size()];
    const RoadChain::Member x = members[index];
    link_->ResetIds();
    chain_->TakeIdsSentTo(x.number);
    Ask listing;
    listing.kind = Kind::kListPlain;
    listing.device = x.number;
    listing.infos = 40 + static_cast<int>(rng() % 31);
    listing.paced = true;
    listing.limit = 1000ms;
    const Record rl = SetUpRequest(listing, index, x.changes, "infos from a number a renumbering of every device gave to another device");
    const std::vector<int32_t> listingIds = chain_->TakeIdsSentTo(x.number);
    if (rl.outcome != "ok" || listingIds.empty()) {
      paused_ = false;
      return "skipped: the listing " + rl.outcome;
    }
    RenumberAll(rng, milliseconds(100 + static_cast<int>(rng() % 101)), base);
    const std::string renumbered = conducted_.empty() ? std::string("?") : conducted_.back().outcome;
    // The device that has the number now.
    size_t y = SIZE_MAX;
    const std::vector<RoadChain::Member> after = chain_->Members();
    for (size_t i = 0; i < after.size(); i++) {
      if (after[i].present && after[i].number == x.number) y = i;
    }
    std::string one = "none";
    if (y != SIZE_MAX && y != index) {
      // Its own infos paced as well, so that the two devices' come by turns.
      link_->ResetIds();
      chain_->TakeIdsSentTo(x.number);
      Ask list;
      list.kind = Kind::kList;
      list.collect = true;
      list.device = x.number;
      list.infos = 5 + static_cast<int>(rng() % 6);
      list.paced = true;
      list.limit = 600ms;
      const Record rc = SetUpRequest(list, y, after[y].changes, nullptr);
      const std::vector<int32_t> ids = chain_->TakeIdsSentTo(x.number);
      one = "on id " + std::to_string(ids.empty() ? -1 : ids[0]) + " (" + rc.outcome + ")";
    }
    chain_->TakeIdsSentTo(0);
    link_->ResetIds();
    Ask every;
    every.kind = Kind::kEchoAll;
    every.collect = true;
    every.limit = milliseconds(200 + static_cast<int>(rng() % 201));
    const Record re = SetUpRequest(every, SIZE_MAX, 0, nullptr);
    const std::vector<int32_t> everyIds = chain_->TakeIdsSentTo(0);
    paused_ = false;
    char text[300];
    std::snprintf(text, sizeof text,
                  "device %c at %d sent %d paced infos on id %d from %.2f s; every device renumbered from %d (%s), "
                  "device %c now at %d; a collection from %d %s, one from every device on id %d (%s)",
                  x.key, x.number, listing.infos, listingIds[0], rl.start, base, renumbered.c_str(),
                  y == SIZE_MAX ? '?' : after[y].key, x.number, x.number, one.c_str(),
                  everyIds.empty() ? -1 : everyIds[0], re.outcome.c_str());
    return text;
  }

  // With message ids a data word past 24 bits is refused before anything is
  // sent, and the connection stays open.
  void ProbeOversizedData() {
    size_t index = 0;
    uint64_t changes = 0;
    std::mt19937_64 rng(seed_);
    const int32_t device = PickDevice(rng, &index, &changes);
    Ask ask;
    ask.device = device;
    ask.data = kOversized;
    ask.limit = 1000ms;
    const int errorsBefore = link_->Log().errors;
    const Outcome refused = link_->Send(ask);
    if (!refused.err || refused.err->Type() != dto::Errors::InvalidArgument) {
      other_.push_back("data past 24 bits: " + (refused.err ? refused.err->String() : std::string("sent")));
    }
    // (A failure reported to the owner as the transport's makes it close
    // the connection.) Such a report comes on a worker: given a moment.
    std::this_thread::sleep_for(200ms);
    if (link_->Log().errors != errorsBefore) {
      other_.push_back("data past 24 bits was reported to the owner as a transport failure: " +
                       refused.err->String());
    }
    ask.data = 12345;
    const Outcome after = link_->Send(ask);
    if (after.err) other_.push_back("after data past 24 bits was refused: " + after.err->String());
  }

  // --- when an id was free ---------------------------------------------------
  //
  // An id was certainly free, for a request to any device, while nothing
  // more could come on it and nothing could be owed there by the rule, as
  // the chain saw it: no request on it pending; every answer to what was
  // sent on it out whole, and after a collection from every device its
  // time-out's quiet passed; nothing of an answer on it lost, nothing sent
  // on it to a number no device had, and no request to every device or to
  // a number changing sent on it while the numbers changed, for a window
  // and more since (the devices may then owe what never comes).
  void TakeJournal() {
    const double window = std::chrono::duration<double>(communication::RequestManager::kLateReplyWindow).count();
    const std::vector<RoadChain::Received> commands = chain_->Commands();
    const int32_t ids = binary_ ? kLastBinaryId + 1 : kAsciiIds;
    std::vector<std::vector<std::pair<double, double>>> blocked(static_cast<size_t>(ids));
    std::vector<std::vector<std::pair<double, double>>> quiet(static_cast<size_t>(ids));  // received, time-out
    std::vector<const Record*> lastOn(static_cast<size_t>(ids), nullptr);
    for (const RoadChain::Received& c : commands) {
      if (c.id < 0 || c.id >= ids) continue;
      const size_t id = static_cast<size_t>(c.id);
      const double t = Seconds(c.at);
      const uint32_t token = TokenOfCommand(c);
      const Record* r = token ? RecordOf(token) : nullptr;
      if (token && !receivedAt_.count(token)) receivedAt_[token] = t;
      // (The bare header of a collection from one device goes with it.)
      if (!r && !binary_ && c.text.empty()) r = lastOn[id];
      lastOn[id] = r;
      auto& b = blocked[id];
      // (A command of no request is a renumbering's or a holder's.)
      b.emplace_back(r ? std::min(r->start, t) : t, r ? r->end : t + 1.5);
      if (!c.reached && c.number != 0) b.emplace_back(t, t + window + 4.0);
      const bool toAll = c.number == 0;
      const bool collects = !r || r->kind == Kind::kEchoAll || r->kind == Kind::kListAll;
      if (toAll && collects) quiet[id].emplace_back(t, r ? std::chrono::duration<double>(r->limit).count() : 1.2);
      for (const Record& n : conducted_) {
        if (n.kind != Kind::kRenumber && n.kind != Kind::kRenumberAll) continue;
        // (A renumbering moves what is owed between numbers: what was sent
        // to the numbers it changed while the window was open, or to every
        // device while its own, is left to the rule's finer terms.)
        const bool all = n.kind == Kind::kRenumberAll;
        const bool involved = all || toAll || c.number == n.target || c.number == n.to;
        const bool before = t >= n.start - window - 1.5 && t <= n.end + 0.2;
        const bool since = all && toAll && t >= n.start - 0.2 && t <= n.end + 2 * window + 2.0;
        if ((before && involved) || since) b.emplace_back(t, t + window + 1.5);
      }
    }
    free_.assign(static_cast<size_t>(ids), {});
    for (int32_t id = binary_ ? 1 : 0; id < ids; id++) {
      auto& b = blocked[static_cast<size_t>(id)];
      for (const auto& [from, to] : chain_->BusyOn(id)) {
        const double b0 = Seconds(from), b1 = to == RoadChain::TimePoint::max() ? 1e9 : Seconds(to);
        double q = 0;
        for (const auto& [at, limit] : quiet[static_cast<size_t>(id)]) {
          if (at >= b0 - window - 1.5 && at <= b1) q = std::max(q, limit);
        }
        b.emplace_back(b0, b1 + q);
      }
      for (const auto& at : chain_->LossesOn(id)) b.emplace_back(Seconds(at), Seconds(at) + window + 2.0);
      std::sort(b.begin(), b.end());
      double from = 0;
      for (const auto& [b0, b1] : b) {
        if (b0 > from) free_[static_cast<size_t>(id)].emplace_back(from, b0);
        from = std::max(from, b1);
      }
      free_[static_cast<size_t>(id)].emplace_back(from, 1e9);
    }
  }

  // Requests of the checked stretch refused, or kept waiting for an id,
  // while another was free for longer than the margin.
  void JudgeWaits() {
    auto judge = [&](const Record& r) {
      if (r.start < checkFrom_ || r.excused) return;
      double until = 0;
      std::string how;
      char text[300];
      if (const auto at = receivedAt_.find(r.token); r.token && at != receivedAt_.end()) {
        until = at->second - kWriteTime;
        std::snprintf(text, sizeof text, "its command reached the chain at %.2f s", at->second);
      } else if (r.outcome == "OutOfRequestIds") {
        until = r.end;
        std::snprintf(text, sizeof text, "refused at %.2f s", r.end);
      } else {
        return;
      }
      how = text;
      for (size_t id = binary_ ? 1 : 0; id < free_.size(); id++) {
        for (const auto& [f0, f1] : free_[id]) {
          const double from = std::max(f0, r.start), to = std::min(f1, until);
          if (to - from <= kIdMargin) continue;
          std::snprintf(text, sizeof text, "%s q%u to %d at %.2f s (limit %lld ms, %s): %s, while id %zu was free from %.2f s",
                        Name(r.kind), r.token, r.target, r.start, static_cast<long long>(r.limit.count()),
                        r.outcome.c_str(), how.c_str(), id, from);
          keptWaiting_.push_back(text);
          return;
        }
      }
    };
    for (const auto& list : records_) {
      for (const Record& r : list) judge(r);
    }
    for (const Record& r : conducted_) judge(r);
  }

 public:
  // Requests of the checked stretch that were not served.
  void CollectUnserved() {
    JudgeWaits();
    auto look = [&](const Record& r) {
      if (r.start < checkFrom_ || r.outcome == "ok" || r.excused) return;
      // (With the ids pressed a request may find none in its time, or too
      // late to be answered in it: judged by JudgeWaits.)
      if (r.end >= pressedFrom_ && (r.outcome == "OutOfRequestIds" || r.outcome == "RequestTimeout")) return;
      firstUnserved_ = std::min(firstUnserved_, r.start);
      lastUnserved_ = std::max(lastUnserved_, r.start);
      char text[200];
      std::snprintf(text, sizeof text, "%s to %d at %.2f s (limit %lld ms): %s", Name(r.kind), r.target, r.start,
                    static_cast<long long>(r.limit.count()), r.outcome.c_str());
      unserved_.push_back(text);
    };
    for (const auto& list : records_) {
      for (const Record& r : list) look(r);
    }
    for (const Record& r : conducted_) look(r);
  }

 private:
  const bool binary_;
  const uint64_t seed_;
  const milliseconds lossy_, check_;
  std::unique_ptr<RoadChain> chain_;
  std::unique_ptr<RoadLink> link_;
  size_t slow_ = 0;
  Clock::time_point start_;
  std::atomic<bool> calmStarted_{false};
  Clock::time_point calm_;
  std::atomic<int64_t> runEnd_ns_{0};
  double checkFrom_ = 0, runEnd_ = 0;
  double firstUnserved_ = 1e9, lastUnserved_ = 0;  // when the unserved requests began
  std::atomic<int> lossyInFlight_{0};
  // The callers' requests under way; while paused the callers send
  // nothing, and while a device is hushed (its index, else -1) they send
  // nothing it would hear.
  std::atomic<int> regularInFlight_{0};
  std::atomic<bool> paused_{false};
  std::atomic<int> hushed_{-1};
  double lastLossyEnd_ = 0;
  // When the chain last changed unseen, and when the first window of a
  // request to every device written after that ended (-1: none yet).
  double lastChange_ = -1, firstWindowAfterChange_ = -1;
  std::vector<std::pair<double, double>> windows_;  // requests to every device that went out: start, end
  // Numbers left by devices that went or were renumbered unseen.
  std::set<int32_t> unseenNumbers_;
  // The tokens of the requests to one device answered with infos that did
  // not collect (under findingsMu_), and the requests that failed at such
  // infos.
  std::set<uint32_t> plainListings_;
  int excusedByInfos_ = 0;
  std::atomic<bool> bigListing_{false};
  int reopens_ = 0;
  std::string setUp_;    // what the set-up stretch did
  std::string reuse_;    // what the renumbering that gave a number out again did
  double setUpEnd_ = 0;  // when it ended
  int unexpectedEnds_ = 0;
  uint64_t lostReplies_ = 0, lostLines_ = 0;
  std::vector<std::vector<Record>> records_;
  std::vector<Record> conducted_;  // the conductor's
  // Each renumbering of every device that succeeded: its start and end, and
  // which device had each number after it.
  struct RenumberedAll {
    double start, end;
    std::map<int32_t, char> keyOf;
  };
  std::vector<RenumberedAll> renumberedAll_;
  // Each renumbering of one device that succeeded: its start, its end, the
  // new number.
  struct RenumberedOne {
    double start, end;
    int32_t to;
  };
  std::vector<RenumberedOne> renumberedOne_;

  std::mutex findingsMu_;
  std::mutex setUpMu_;  // the set-up requests' records while they are under way
  std::vector<Wrong> wrong_;
  std::vector<std::pair<std::string, Wrong>> foreignFailures_;
  std::vector<std::string> malformed_, unserved_, keptWaiting_, other_;
  // When the ids were pressed (seconds), each id's free stretches, and when
  // the chain received each request's command.
  double pressedFrom_ = 1e9;
  std::vector<std::vector<std::pair<double, double>>> free_;
  std::map<uint32_t, double> receivedAt_;
};

class RequestRoad : public ::testing::TestWithParam<RoadParam> {};

TEST_P(RequestRoad, EveryAnswerIsItsRequestsOwnAndEveryRequestIsServedOnceTheChainStopsLosing) {
  const RoadParam& param = GetParam();
  const uint64_t seed = EnvNumber("QRN_ROAD_SEED", param.seed);
  const milliseconds lossy(EnvNumber("QRN_ROAD_SECONDS", 4) * 1000);
  const milliseconds check(EnvNumber("QRN_ROAD_CHECK_SECONDS", 3) * 1000);
  std::printf("[road] %s: seed %llu\n", param.name, static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  // QRN_ROAD_LOG=<file>: the library's log of the run (every line sent
  // and received), to follow a finding.
  const char* logFile = std::getenv("QRN_ROAD_LOG");
  if (logFile && *logFile) {
    ASSERT_EQ(logging::SetOutput(dto::LogOutputMode::File, logFile), nullptr);
  }
  Road road(param.binary, seed, lossy, check);
  road.Run();
  if (logFile && *logFile) logging::SetOutput(dto::LogOutputMode::Off, "");
  road.CollectUnserved();
  EXPECT_TRUE(road.Report(param.name)) << "seed " << seed << " found the faults printed above";
}

// Each run lasts some 38 s (two windows of owed replies at least: the
// set-up stretch's, and the one the checked stretch waits for after it).
// Seed 405 sets up the late device's silence after a lost reply to a
// collection (ASCII), seed 201 the late device's lost reply to a
// renumbering of every device (binary); each then reaches both A and A2.
// The ASCII run also gives a number out again while infos come from it.
INSTANTIATE_TEST_SUITE_P(Seeds, RequestRoad,
                         ::testing::Values(RoadParam{"Ascii", false, 405}, RoadParam{"MessageIds", true, 201}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace requestroadtest
