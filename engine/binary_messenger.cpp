#include "engine/binary_messenger.h"

#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <utility>

namespace tavix::engine {

BinaryReply& BinaryReply::operator=(BinaryReply&& other) noexcept {
    if (this != &other) {
        if (sink_) {
            try {
                send({});
            } catch (...) {
            }
        }
        sink_ = std::move(other.sink_);
        other.sink_ = nullptr;
    }
    return *this;
}

BinaryReply::~BinaryReply() {
    if (!sink_) return;
    try {
        send({});
    } catch (...) {
        // An unanswered reply during teardown; the caller's side is gone too.
    }
}

void BinaryReply::send(ByteList reply) {
    if (!sink_) return;
    Sink sink = std::move(sink_);
    sink_ = nullptr;
    sink(std::move(reply));
}

// Work for the messenger's thread, run in order from its event loop. Shared with replies that
// may outlive the messenger; those find the context gone and drop their answer.
struct InProcessMessenger::Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> items;
    bool scheduled = false;
    bool closed = false;
    QObject* context = nullptr;  // lives on the messenger's thread; deleted when it closes

    void post(std::function<void()> item, const std::shared_ptr<Queue>& self) {
        std::lock_guard lock(mutex);
        if (closed) return;
        items.push_back(std::move(item));
        if (scheduled) return;
        scheduled = true;
        std::weak_ptr<Queue> weak = self;
        // Posting under the lock keeps the context alive until the event is queued.
        QMetaObject::invokeMethod(
            context,
            [weak] {
                if (auto q = weak.lock()) q->drain();
            },
            Qt::QueuedConnection);
    }

    // Runs what is queued now; work queued meanwhile waits for the next turn of the event loop.
    void drain() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(items);
            scheduled = false;
        }
        for (auto& item : batch) {
            try {
                item();
            } catch (...) {
                // Nothing may escape into the event loop; the call's own reply already went out.
            }
        }
    }
};

InProcessMessenger::InProcessMessenger() : queue_(std::make_shared<Queue>()) {
    queue_->context = new QObject();
}

InProcessMessenger::~InProcessMessenger() {
    QObject* context;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->closed = true;
        context = queue_->context;
        queue_->context = nullptr;
        dropped.swap(queue_->items);
    }
    // Queued work that never ran is dropped, and so are the posted turns that would run it.
    delete context;
}

void InProcessMessenger::send(const std::string& channel, ByteList message, ReplyCallback onReply) {
    queue_->post(
        [this, channel, message = std::move(message), onReply = std::move(onReply)]() mutable {
            deliver(channel, std::move(message), std::move(onReply));
        },
        queue_);
}

void InProcessMessenger::deliver(const std::string& channel, ByteList message, ReplyCallback onReply) {
    auto it = handlers_.find(channel);
    if (it == handlers_.end()) {
        if (onReply) onReply(std::nullopt);
        return;
    }
    std::shared_ptr<BinaryMessageHandler> handler = it->second;  // the handler may replace itself
    std::weak_ptr<Queue> weak = queue_;
    BinaryReply reply([weak, onReply = std::move(onReply)](ByteList bytes) mutable {
        auto q = weak.lock();
        if (!q || !onReply) return;
        q->post(
            [onReply = std::move(onReply), bytes = std::move(bytes)]() mutable { onReply(std::move(bytes)); },
            q);
    });
    (*handler)(std::move(message), std::move(reply));
}

void InProcessMessenger::setMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
    if (handler) {
        handlers_[channel] = std::make_shared<BinaryMessageHandler>(std::move(handler));
    } else {
        handlers_.erase(channel);
    }
}

bool InProcessMessenger::hasHandler(const std::string& channel) const {
    return handlers_.count(channel) != 0;
}

namespace {
std::atomic<BinaryMessenger*> g_defaultMessenger{nullptr};
}

BinaryMessenger* defaultBinaryMessenger() {
    return g_defaultMessenger.load();
}
void setDefaultBinaryMessenger(BinaryMessenger* messenger) {
    g_defaultMessenger.store(messenger);
}

}  // namespace tavix::engine
