// A transport with no device behind it: writes go nowhere and reads wait
// until it is closed, then give what ReadAfterClose gives (ConnectionClosed
// unless a test says otherwise).
#pragma once

#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "communication/io.h"

namespace testsupport {

class IdleIO : public communication::IO {
 public:
  communication::CommErr Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return nullptr;
  }
  bool IsClosed() override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  communication::CommErr Read(int32_t, std::vector<uint8_t>*) override { return WaitClosed(); }
  communication::CommErr ReadLine(std::string*) override { return WaitClosed(); }
  communication::CommErr Write(std::span<const uint8_t>) override { return nullptr; }
  communication::CommErr WriteLines(const std::vector<std::string>&) override { return nullptr; }

 protected:
  virtual communication::CommErr ReadAfterClose() { return communication::ErrConnectionClosed(); }

  std::mutex mu_;  // guards the state of this transport and of a subclass

 private:
  communication::CommErr WaitClosed() {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_; });
    }
    return ReadAfterClose();
  }

  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace testsupport
