// A message router (local, network share or cloud link: all carry the same
// JSON-RPC stream) that sends arbitrary bytes: the connection is opened over
// it as the library opens one (version exchange, name resolution, warm-up),
// its lines are read until the stream ends, a line is written and the
// connection is closed. Nothing may crash, hang, leak or race; a failed open
// is a ConnectionFailed error.
//
// Input: one control byte (bit 0: resolve the connection name), then the
// router's bytes, cut into chunks at each 0xFE byte (never part of UTF-8
// text). A chunk goes out once the library has written as many messages as
// the chunks before it, or when it has written nothing for a moment, so
// that the answers usually meet the calls they answer.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "communication/routed_connection.h"

namespace {

using namespace std::chrono_literals;

void Check(bool condition) {
  if (!condition) std::abort();
}

class ScriptedRouter final : public messagerouter::ByteStream {
 public:
  explicit ScriptedRouter(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}

  long Read(uint8_t* buffer, size_t size, std::string* error) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) {
        *error = "closed";
        return -1;
      }
      if (next_ >= chunks_.size()) return 0;  // the router hangs up
      if (!gated_) {
        // Chunk k waits for the library's message k + 1, a little.
        const size_t want = next_ + 1;
        cv_.wait_for(lock, 3ms, [&] { return closed_ || writes_ >= want; });
        gated_ = true;
        continue;
      }
      const std::string& chunk = chunks_[next_];
      if (at_ < chunk.size()) {
        const size_t n = std::min(size, chunk.size() - at_);
        std::memcpy(buffer, chunk.data() + at_, n);
        at_ += n;
        return static_cast<long>(n);
      }
      next_++;
      at_ = 0;
      gated_ = false;
    }
  }

  WriteResult Write(const std::string& data, messagerouter::Deadline, std::string* error) override {
    std::lock_guard lock(mu_);
    if (closed_) {
      *error = "closed";
      return WriteResult::Failed;
    }
    (void)data;
    writes_++;
    cv_.notify_all();
    return WriteResult::Done;
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  size_t at_ = 0;
  bool gated_ = false;
  size_t writes_ = 0;
  bool closed_ = false;
};

void Setup() {
  static const bool done = [] {
    // A missing batch or an unanswered call must not hold the fuzzer up.
    communication::SetRoutedGapTimeout(20ms);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size < 1) return 0;
  const bool resolve = data[0] & 1;
  std::vector<std::string> chunks(1);
  for (size_t i = 1; i < size; i++) {
    if (data[i] == 0xFE) chunks.emplace_back();
    else chunks.back() += static_cast<char>(data[i]);
  }
  if (chunks.size() > 64) return 0;

  auto [client, dialErr] =
      communication::DialRPC(std::make_unique<ScriptedRouter>(std::move(chunks)), 300ms, true);
  // Only a thread that cannot start fails the dial.
  if (dialErr) return 0;
  auto [conn, err] = communication::OpenRoutedConnection(std::move(client), "port", resolve);
  if (err) {
    Check(err->Type() == dto::Errors::ConnectionFailed);
    return 0;
  }
  Check(conn != nullptr);
  (void)conn->WriteLines({"/1 0 get pos"});
  std::string line;
  for (int lines = 0; lines < 10000; lines++) {
    if (conn->ReadLine(&line)) break;
  }
  (void)conn->WriteLines({"/1 0 get pos"});
  (void)conn->Close();
  return 0;
}
