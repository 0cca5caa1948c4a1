#include "ui/LogNotifier.h"

namespace px {

LogNotifier::LogNotifier(Log& log, QObject* parent)
    : QObject(parent), log_(&log), link_(std::make_shared<Link>()) {
  link_->target = this;
  connect(this, &LogNotifier::LinePosted, this, &LogNotifier::Deliver, Qt::QueuedConnection);
  log.SetListener([link = link_] {
    if (link->pending.exchange(true)) return;
    std::lock_guard<std::mutex> lock(link->mutex);
    // Emitting a queued signal only posts an event; this thread goes on at once.
    if (link->target) emit link->target->LinePosted();
  });
}

LogNotifier::~LogNotifier() {
  Detach();
}

void LogNotifier::Detach() {
  if (log_) log_->SetListener(nullptr);
  log_ = nullptr;
  std::lock_guard<std::mutex> lock(link_->mutex);
  link_->target = nullptr;
}

void LogNotifier::Deliver() {
  // Cleared before the refresh reads the log, so a line written during it posts again.
  link_->pending = false;
  emit LogChanged();
}

}  // namespace px
