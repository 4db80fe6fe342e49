// Requests to a device absent from the chain, each holding the message id
// it took until the connection closes: a case holds as many ids as it
// needs. Leaving the scope closes the connection (also when a case fails
// half-way) and waits for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <utility>
#include <vector>

namespace testsupport {

template <class Result>
class AbsentDeviceHolds {
 public:
  // What the holds need of a connection and its scripted peer.
  struct Link {
    std::function<void()> close;              // closes the connection
    std::function<Result()> request;          // a request to the absent device
    std::function<size_t()> received;         // what the peer has received so far
    std::function<bool(size_t)> waitFor;      // waits until it has received that many
    std::function<int32_t()> lastId;          // the id of what it received last
  };

  explicit AbsentDeviceHolds(Link link) : link_(std::move(link)) {}
  AbsentDeviceHolds(const AbsentDeviceHolds&) = delete;
  AbsentDeviceHolds& operator=(const AbsentDeviceHolds&) = delete;
  ~AbsentDeviceHolds() {
    link_.close();
    for (auto& f : requests_) f.wait();
  }
  // One more request; false when it did not go out.
  bool Take() {
    const size_t received = link_.received();
    requests_.push_back(std::async(std::launch::async, link_.request));
    return link_.waitFor(received + 1);
  }
  // The id of the last request the peer got.
  int32_t LastId() const { return link_.lastId(); }

 private:
  Link link_;
  std::vector<std::future<Result>> requests_;
};

}  // namespace testsupport
