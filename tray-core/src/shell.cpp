/*
 * A mutex-guarded queue of UserEvents that other threads post into and the loop drains, in posting
 * order. post calls the wake callback under the lock and then wakes one take_next waiter. After
 * close, posts are refused while queued events remain. EventPoster shares the queue and reports
 * false when it holds none.
 */
#include "kuvo/tray/shell.hpp"

#include <utility>

namespace kuvo::tray {

EventQueue::EventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

bool EventQueue::post(UserEvent event) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return false;
    events_.push_back(std::move(event));
    // Under the lock, so that close() returning means no wake-up is under way or to come.
    if (wake_) wake_();
  }
  arrived_.notify_one();
  return true;
}

std::vector<UserEvent> EventQueue::take_all() {
  const std::lock_guard lock(mutex_);
  std::vector<UserEvent> taken;
  taken.reserve(events_.size());
  for (UserEvent& event : events_) taken.push_back(std::move(event));
  events_.clear();
  return taken;
}

std::optional<UserEvent> EventQueue::take_next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Returns nullopt only when the limit passes with nothing queued; the predicate guards against
  // spurious wake-ups.
  if (!arrived_.wait_for(lock, limit, [this] { return !events_.empty(); })) return std::nullopt;
  UserEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void EventQueue::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
}

EventPoster::EventPoster(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}

bool EventPoster::post(UserEvent event) const { return queue_ && queue_->post(std::move(event)); }

}  // namespace kuvo::tray
