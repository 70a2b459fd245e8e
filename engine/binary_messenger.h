#pragma once
// Byte messages on named channels between the app module and the desktop program's plugins.
//
// A sender gives a channel name, the bytes and a reply callback; the handler registered for that
// channel gets the bytes and a BinaryReply to answer with, now or later. The reply callback gets
// the answer's bytes, or std::nullopt when no handler is registered for the channel.
//
// InProcessMessenger delivers both the message and the reply through the event loop of the thread
// that created it, never inside the caller's own call, and in the order they were sent. Send and
// register handlers on that thread; a BinaryReply may be answered from any thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/encodable_value.h"

class QObject;

namespace tavix::engine {

// The callback of a sender: the reply bytes, or nothing when no handler is registered.
using ReplyCallback = std::function<void(std::optional<ByteList> reply)>;

// A handler's way to answer one message, exactly once. Answering again does nothing; a reply
// dropped unanswered answers with no bytes.
class BinaryReply {
  public:
    using Sink = std::function<void(ByteList)>;
    BinaryReply() = default;
    explicit BinaryReply(Sink sink) : sink_(std::move(sink)) {}
    BinaryReply(BinaryReply&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }
    BinaryReply& operator=(BinaryReply&& other) noexcept;
    BinaryReply(const BinaryReply&) = delete;
    BinaryReply& operator=(const BinaryReply&) = delete;
    ~BinaryReply();

    void send(ByteList reply);
    bool answered() const { return !sink_; }

  private:
    Sink sink_;
};

using BinaryMessageHandler = std::function<void(ByteList message, BinaryReply reply)>;

class BinaryMessenger {
  public:
    virtual ~BinaryMessenger() = default;
    virtual void send(const std::string& channel, ByteList message, ReplyCallback onReply) = 0;
    // Replaces the channel's handler; an empty handler removes it.
    virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

class InProcessMessenger final : public BinaryMessenger {
  public:
    InProcessMessenger();
    ~InProcessMessenger() override;
    InProcessMessenger(const InProcessMessenger&) = delete;
    InProcessMessenger& operator=(const InProcessMessenger&) = delete;

    void send(const std::string& channel, ByteList message, ReplyCallback onReply) override;
    void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;
    bool hasHandler(const std::string& channel) const;

  private:
    struct Queue;
    void deliver(const std::string& channel, ByteList message, ReplyCallback onReply);

    std::unordered_map<std::string, std::shared_ptr<BinaryMessageHandler>> handlers_;
    std::shared_ptr<Queue> queue_;
};

// The messenger the app module uses for its channels (set by the app's entry point; tests set
// their own). nullptr until set: calls then end as "no handler".
BinaryMessenger* defaultBinaryMessenger();
void setDefaultBinaryMessenger(BinaryMessenger* messenger);

}  // namespace tavix::engine
