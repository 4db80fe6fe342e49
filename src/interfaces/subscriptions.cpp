/*
 * Matches incoming messages to waiting subscriptions, with the same scheme for ASCII responses and
 * binary messages. Subscribe lists a subscription by weak pointer; Deliver, Cancel and CloseAll
 * each remove it under the manager's mutex before touching its channel. Whoever removes it alone
 * may put a message or close, so the two never compete.
 */
#include "interfaces/subscriptions.h"

#include <algorithm>

namespace interfaces {
namespace {

// Takes out of the list every subscription that accepts the message, and
// forgets the ones their owners dropped.
template <class Sub, class Accepts>
std::vector<std::shared_ptr<Sub>> TakeMatching(std::vector<std::weak_ptr<Sub>>& list,
                                               Accepts accepts) {
  std::vector<std::shared_ptr<Sub>> taken;
  std::vector<std::weak_ptr<Sub>> kept;
  kept.reserve(list.size());
  for (auto& weak : list) {
    // The strong pointer keeps the subscription alive until its channel is served, even if the
    // owner drops it meanwhile.
    auto s = weak.lock();
    if (!s) continue;
    if (accepts(*s)) {
      taken.push_back(std::move(s));
    } else {
      kept.push_back(std::move(weak));
    }
  }
  list.swap(kept);
  return taken;
}

template <class Sub>
bool RemoveFrom(std::vector<std::weak_ptr<Sub>>& list, const Sub* subscription) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    auto s = it->lock();
    // An expired entry locks to null and so never equals the caller's pointer.
    if (s.get() == subscription) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

void responseSubscription::Cancel() {
  // False means a delivery has already taken the subscription; its channel is left open so the
  // message can still be read.
  if (manager_->Remove(this)) channel_.Close();
}

std::shared_ptr<ioc::ResponseSubscription> responseManager::Subscribe(
    communication::ResponseType type, ioc::ResponseFilter filter) {
  // shared_from_this needs a manager that is itself held by a shared_ptr. The subscription keeps
  // the manager alive, while the weak list avoids a cycle.
  auto s = std::make_shared<responseSubscription>(shared_from_this(), type, std::move(filter));
  std::lock_guard lock(mutex_);
  std::erase_if(subscriptions_, [](const auto& w) { return w.expired(); });
  subscriptions_.push_back(s);
  return s;
}

void responseManager::Deliver(communication::ResponseType type,
                              const communication::Response& message) {
  std::vector<std::shared_ptr<responseSubscription>> taken;
  {
    std::lock_guard lock(mutex_);
    if (subscriptions_.empty()) return;
    taken = TakeMatching(subscriptions_, [&](const responseSubscription& s) {
      // An empty filter accepts every message of the type. Filters run under the mutex, so they
      // must not subscribe or cancel on this manager.
      return s.responseType_ == type && (!s.filter_ || s.filter_(message));
    });
  }
  for (auto& s : taken) s->channel_.Put(message);
}

bool responseManager::Remove(const responseSubscription* subscription) {
  std::lock_guard lock(mutex_);
  return RemoveFrom(subscriptions_, subscription);
}

void responseManager::CloseAll() {
  std::vector<std::shared_ptr<responseSubscription>> closed;
  {
    std::lock_guard lock(mutex_);
    closed = TakeMatching(subscriptions_, [](const responseSubscription&) { return true; });
  }
  for (auto& s : closed) s->channel_.Close();
}

void binaryAlertSubscription::Cancel() {
  if (manager_->Remove(this)) channel_.Close();
}

std::shared_ptr<ioc::BinaryAlertSubscription> binaryAlertManager::Subscribe(
    ioc::BinaryAlertFilter filter) {
  auto s = std::make_shared<binaryAlertSubscription>(shared_from_this(), std::move(filter));
  std::lock_guard lock(mutex_);
  // Clears dropped entries here too, so the list does not grow while no message arrives.
  std::erase_if(subscriptions_, [](const auto& w) { return w.expired(); });
  subscriptions_.push_back(s);
  return s;
}

void binaryAlertManager::Deliver(const communication::BinaryMessage& message) {
  std::vector<std::shared_ptr<binaryAlertSubscription>> taken;
  {
    std::lock_guard lock(mutex_);
    if (subscriptions_.empty()) return;
    taken = TakeMatching(subscriptions_, [&](const binaryAlertSubscription& s) {
      // Unlike in responseManager, an empty filter accepts nothing.
      return s.filter_ && s.filter_(message);
    });
  }
  for (auto& s : taken) s->channel_.Put(message);
}

bool binaryAlertManager::Remove(const binaryAlertSubscription* subscription) {
  std::lock_guard lock(mutex_);
  return RemoveFrom(subscriptions_, subscription);
}

}  // namespace interfaces
