// The one-shot subscriptions of one connection: alerts and unknown replies
// of an ASCII connection, reply-only packets of a binary one. The reader
// hands each message to the set; every subscription that wants it is taken
// out under the set's lock and served after the lock is released.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "communication/ascii.h"
#include "communication/binary_protocol.h"
#include "ioc/interfaces.h"

namespace interfaces {

class responseManager;
class binaryAlertManager;

class responseSubscription final : public ioc::ResponseSubscription {
 public:
  responseSubscription(std::shared_ptr<responseManager> manager, communication::ResponseType type,
                       ioc::ResponseFilter filter)
      : manager_(std::move(manager)), responseType_(type), filter_(std::move(filter)) {}

  void Cancel() override;
  utils::OneSlotQueue<communication::Response>& Channel() override { return channel_; }

 private:
  friend class responseManager;
  std::shared_ptr<responseManager> manager_;
  const communication::ResponseType responseType_;
  const ioc::ResponseFilter filter_;
  utils::OneSlotQueue<communication::Response> channel_;
};

class responseManager final : public std::enable_shared_from_this<responseManager> {
 public:
  std::shared_ptr<ioc::ResponseSubscription> Subscribe(communication::ResponseType type,
                                                       ioc::ResponseFilter filter);
  // Serves the subscriptions of the given type that accept the message.
  void Deliver(communication::ResponseType type, const communication::Response& message);
  // True when the subscription was still waiting (and is now removed).
  bool Remove(const responseSubscription* subscription);
  // Closes every waiting subscription without a message: the connection's
  // reader has ended, so nothing will come (a wait for one then learns at
  // once that its connection is gone). Later subscriptions are served as
  // usual, for a connection that is reopened.
  void CloseAll();

 private:
  std::mutex mutex_;
  // Weak: a subscription its owner dropped without cancelling goes away.
  std::vector<std::weak_ptr<responseSubscription>> subscriptions_;
};

class binaryAlertSubscription final : public ioc::BinaryAlertSubscription {
 public:
  binaryAlertSubscription(std::shared_ptr<binaryAlertManager> manager, ioc::BinaryAlertFilter filter)
      : manager_(std::move(manager)), filter_(std::move(filter)) {}

  void Cancel() override;
  utils::OneSlotQueue<communication::BinaryMessage>& Channel() override { return channel_; }

 private:
  friend class binaryAlertManager;
  std::shared_ptr<binaryAlertManager> manager_;
  const ioc::BinaryAlertFilter filter_;
  utils::OneSlotQueue<communication::BinaryMessage> channel_;
};

class binaryAlertManager final : public std::enable_shared_from_this<binaryAlertManager> {
 public:
  std::shared_ptr<ioc::BinaryAlertSubscription> Subscribe(ioc::BinaryAlertFilter filter);
  void Deliver(const communication::BinaryMessage& message);
  bool Remove(const binaryAlertSubscription* subscription);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<binaryAlertSubscription>> subscriptions_;
};

}  // namespace interfaces
