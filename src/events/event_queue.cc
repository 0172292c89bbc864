#include "events/event_queue.h"

#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "events/pending_events.h"

namespace vigla {

EventQueue::EventQueue(size_t capacity, std::string path) : capacity_(capacity), path_(std::move(path)) {}

size_t EventQueue::LoadPending(std::string_view device_id) {
  if (path_.empty()) return 0;
  Result<std::string> text = ReadFile(path_);
  if (!text) return 0;
  std::vector<Event> events = DecodePendingEvents(*text, device_id);
  MutexLock lock(mu_);
  for (Event& event : events) {
    std::string encoded = EncodePendingEvent(event).value_or(std::string());
    events_.push_back(Entry{std::move(event), std::move(encoded)});
  }
  return events.size();
}

bool EventQueue::TryPush(Event event) {
  Entry entry{std::move(event), std::string()};
  // An event whose job JSON cannot hold is left out of the file; the
  // account would refuse it just the same.
  if (!path_.empty()) entry.encoded = EncodePendingEvent(entry.event).value_or(std::string());
  {
    MutexLock lock(mu_);
    if (events_.size() - (busy_ ? 1 : 0) >= capacity_) return false;
    events_.push_back(std::move(entry));
    ++version_;
  }
  ready_.notify_one();
  return true;
}

std::optional<Event> EventQueue::Next(std::stop_token stop) {
  MutexLock lock(mu_);
  // A stop wins over a waiting event: nothing new is started once the hub stops.
  if (!ready_.wait(mu_, stop, [this]() REQUIRES(mu_) { return !events_.empty(); }) || stop.stop_requested()) {
    return std::nullopt;
  }
  busy_ = true;
  return events_.front().event;
}

void EventQueue::Done() {
  MutexLock lock(mu_);
  if (!busy_) return;
  events_.pop_front();
  busy_ = false;
  ++version_;
}

void EventQueue::Persist() {
  if (path_.empty()) return;
  MutexLock file_lock(file_mu_);
  std::string text;
  uint64_t version;
  {
    MutexLock lock(mu_);
    version = version_;
    if (version == written_) return;
    std::vector<std::string_view> encoded;
    encoded.reserve(events_.size());
    for (const Entry& entry : events_) {
      if (!entry.encoded.empty()) encoded.push_back(entry.encoded);
    }
    text = JoinPendingEvents(encoded);
  }
  // A failed write is retried with the next change; it is logged once until
  // a write succeeds again.
  Status written = WriteFileAtomic(path_, text);
  if (written.ok()) {
    written_ = version;
  } else if (!write_failed_) {
    Logf("Bekleyen olaylar kaydedilemedi: %s", written.message());
  }
  write_failed_ = !written.ok();
}

}  // namespace vigla
