#pragma once
// A plugin for tests that serves a method channel from a script: per method a fixed answer (a
// value, an error or "not implemented"), one-shot answers that come first, and answers held back
// until the test releases them, or raw reply bytes. Every call is recorded with its decoded
// arguments. It serves through the standard method codec like a real plugin.
//
// Header-only so that only test programs that link the engine use it.
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/method_channel.h"

namespace tavix::testsupport {

class ScriptedChannelPlugin {
  public:
    struct Answer {
        enum class Kind { Value, Error, NotImplemented, Raw };
        Kind kind = Kind::NotImplemented;
        engine::EncodableValue value;  // the value, or the error details
        std::string code;
        std::string message;
        engine::ByteList raw;  // Raw: these reply bytes as they are
    };
    static Answer value(engine::EncodableValue v) { return {Answer::Kind::Value, std::move(v), {}, {}, {}}; }
    static Answer error(std::string code, std::string message = {}, engine::EncodableValue details = {}) {
        return {Answer::Kind::Error, std::move(details), std::move(code), std::move(message), {}};
    }
    static Answer notImplemented() { return {}; }
    static Answer rawReply(engine::ByteList bytes) {
        return {Answer::Kind::Raw, {}, {}, {}, std::move(bytes)};
    }

    ScriptedChannelPlugin(engine::BinaryMessenger* messenger, std::string channelName)
        : messenger_(messenger), name_(std::move(channelName)) {
        messenger_->setMessageHandler(name_, [this](engine::ByteList message, engine::BinaryReply reply) {
            handle(message, std::move(reply));
        });
    }
    ~ScriptedChannelPlugin() { unregister(); }
    ScriptedChannelPlugin(const ScriptedChannelPlugin&) = delete;
    ScriptedChannelPlugin& operator=(const ScriptedChannelPlugin&) = delete;

    // The answer to every call of the method (after any queued one-shot answers).
    void on(const std::string& method, Answer answer) { fixed_[method] = std::move(answer); }
    // A one-shot answer for the next call of the method.
    void queue(const std::string& method, Answer answer) { queued_[method].push_back(std::move(answer)); }
    // While holding, answers are kept until release() (a slow native side).
    void hold(bool on) { holding_ = on; }
    std::size_t heldCount() const { return held_.size(); }
    void release() {
        auto pending = std::move(held_);
        held_.clear();
        for (auto& [reply, answer] : pending) answerWith(reply, answer);
    }
    // Stops serving: later calls end as missing plugin.
    void unregister() {
        if (registered_) messenger_->setMessageHandler(name_, nullptr);
        registered_ = false;
    }

    const std::vector<engine::MethodCall>& calls() const { return calls_; }
    int callCount(const std::string& method) const {
        int n = 0;
        for (const auto& c : calls_) n += c.method == method ? 1 : 0;
        return n;
    }
    const engine::MethodCall* lastCall(const std::string& method) const {
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
            if (it->method == method) return &*it;
        return nullptr;
    }

  private:
    void handle(const engine::ByteList& message, engine::BinaryReply reply) {
        engine::MethodCall call;
        try {
            call = engine::StandardMethodCodec::decodeMethodCall(message);
        } catch (const engine::CodecError& e) {
            reply.send(engine::StandardMethodCodec::encodeErrorEnvelope("bad_call", e.what(), {}));
            return;
        }
        calls_.push_back(call);
        Answer answer;
        if (auto q = queued_.find(call.method); q != queued_.end() && !q->second.empty()) {
            answer = std::move(q->second.front());
            q->second.pop_front();
        } else if (auto f = fixed_.find(call.method); f != fixed_.end()) {
            answer = f->second;
        }
        if (holding_) {
            held_.emplace_back(std::move(reply), std::move(answer));
            return;
        }
        answerWith(reply, answer);
    }

    static void answerWith(engine::BinaryReply& reply, const Answer& answer) {
        using Codec = engine::StandardMethodCodec;
        switch (answer.kind) {
            case Answer::Kind::Value:
                reply.send(Codec::encodeSuccessEnvelope(answer.value));
                break;
            case Answer::Kind::Error:
                reply.send(Codec::encodeErrorEnvelope(answer.code, answer.message, answer.value));
                break;
            case Answer::Kind::NotImplemented:
                reply.send(Codec::encodeNotImplemented());
                break;
            case Answer::Kind::Raw:
                reply.send(answer.raw);
                break;
        }
    }

    engine::BinaryMessenger* messenger_;
    std::string name_;
    bool registered_ = true;
    std::map<std::string, Answer> fixed_;
    std::map<std::string, std::deque<Answer>> queued_;
    bool holding_ = false;
    std::vector<std::pair<engine::BinaryReply, Answer>> held_;
    std::vector<engine::MethodCall> calls_;
};

}  // namespace tavix::testsupport
