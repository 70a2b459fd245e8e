/*
 * Carries method calls over a binary messenger in both directions. On the calling side a call is
 * encoded, sent, and its coroutine resumed with the reply, which is decoded into a MethodResponse;
 * invokeMethod further turns that into a plain value or an exception. On the serving side a
 * registered handler gets the decoded call and a MethodResult, whose first answer is encoded and
 * sent back. A MethodResult destroyed without an answer reports an error, so the caller is not
 * left with an empty reply.
 */
#include "engine/method_channel.h"

#include <coroutine>

namespace tavix::engine {

namespace {

// Sends one message and resumes the caller with the reply bytes (nothing: no handler).
class SendAwaiter {
    // Shared by the awaiter and the reply callback. The callback holds its own pointer, so the
    // state stays valid while the resumed coroutine finishes and destroys the awaiter.
    struct State {
        std::optional<ByteList> reply;
        bool done = false;
        bool suspended = false;
        std::coroutine_handle<> handle;
    };

  public:
    SendAwaiter(BinaryMessenger* messenger, const std::string& channel, ByteList message)
        : messenger_(messenger),
          channel_(channel),
          message_(std::move(message)),
          state_(std::make_shared<State>()) {}

    // Without a messenger the await finishes at once with an empty optional, which doCall reports
    // as a missing plugin.
    bool await_ready() const noexcept { return messenger_ == nullptr; }

    // The callback may run inside send or later, and the two flags decide who continues the
    // coroutine. An early reply finds suspended false and is just stored; a late one finds it true
    // and resumes the handle. The flags are plain bools, so the callback has to run on the thread
    // that awaits.
    bool await_suspend(std::coroutine_handle<> handle) {
        // Stored before send, because the callback that uses it exists from that call on.
        state_->handle = handle;
        messenger_->send(channel_, std::move(message_), [state = state_](std::optional<ByteList> reply) {
            // A repeated reply must stop here, or it would resume a coroutine that has already
            // moved on.
            if (state->done) return;
            state->reply = std::move(reply);
            // Set before resuming, since resume runs the rest of the caller inside this callback.
            state->done = true;
            if (state->suspended) state->handle.resume();
        });
        if (state_->done) return false;  // answered during send: go on without suspending
        state_->suspended = true;
        return true;
    }

    // Moves the reply out, so one awaiter serves a single await.
    std::optional<ByteList> await_resume() { return std::move(state_->reply); }

  private:
    BinaryMessenger* messenger_;
    // Refers to doCall's own parameter, which lives in the coroutine frame together with this
    // awaiter.
    const std::string& channel_;
    ByteList message_;
    std::shared_ptr<State> state_;
};

// A free function with by-value parameters: the frame owns the name and the call, so a pending
// call does not depend on the MethodChannel that started it.
QCoro::Task<MethodResponse> doCall(BinaryMessenger* messenger, std::string channel, MethodCall call) {
    ByteList message = StandardMethodCodec::encodeMethodCall(call);
    SendAwaiter send(messenger, channel, std::move(message));
    std::optional<ByteList> reply = co_await send;
    // An empty optional means that nobody handled the channel. An empty byte list is still a reply
    // and goes on to be decoded.
    if (!reply) co_return MethodResponse::missingPlugin();
    ReplyEnvelope env = StandardMethodCodec::decodeEnvelope(*reply);
    switch (env.kind) {
        case ReplyEnvelope::Kind::Success:
            co_return MethodResponse::success(std::move(env.value));
        case ReplyEnvelope::Kind::Error:
            // The envelope's value carries the error details here, just as it carries the result
            // on success.
            co_return MethodResponse::error(std::move(env.errorCode), std::move(env.errorMessage),
                                            std::move(env.value));
        case ReplyEnvelope::Kind::NotImplemented:
            break;
    }
    co_return MethodResponse::notImplemented();
}

}  // namespace

MethodResponse MethodResponse::success(EncodableValue value) {
    MethodResponse r;
    r.kind_ = Kind::Success;
    r.value_ = std::move(value);
    return r;
}

MethodResponse MethodResponse::error(std::string code, std::optional<std::string> message,
                                     EncodableValue details) {
    MethodResponse r;
    r.kind_ = Kind::Error;
    r.errorCode_ = std::move(code);
    r.errorMessage_ = std::move(message);
    r.value_ = std::move(details);
    return r;
}

MethodResponse MethodResponse::notImplemented() {
    MethodResponse r;
    r.kind_ = Kind::NotImplemented;
    return r;
}

MethodResponse MethodResponse::missingPlugin() {
    MethodResponse r;
    r.kind_ = Kind::MissingPlugin;
    return r;
}

// Callable on an rvalue only, because success moves the value out and leaves the response spent.
EncodableValue MethodResponse::valueOrThrow(const std::string& channel, const std::string& method) && {
    switch (kind_) {
        case Kind::Success:
            return std::move(value_);
        case Kind::Error:
            throw PlatformException(errorCode_, errorMessage_, value_);
        case Kind::NotImplemented:
            throw NotImplementedException(channel, method);
        case Kind::MissingPlugin:
            break;
    }
    throw MissingPluginException(channel, method);
}

// The base class is initialised before the members, so the text is built from code and message
// before they are moved from. Code "bad_call" without a message gives "PlatformException(bad_call,
// null)".
PlatformException::PlatformException(std::string code, std::optional<std::string> message,
                                     EncodableValue details)
    : ChannelException(MethodResponse::Kind::Error,
                       "PlatformException(" + code + ", " + message.value_or("null") + ")"),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

NotImplementedException::NotImplementedException(const std::string& channel, const std::string& method)
    : ChannelException(MethodResponse::Kind::NotImplemented,
                       "Method " + method + " is not implemented on channel " + channel) {}

MissingPluginException::MissingPluginException(const std::string& channel, const std::string& method)
    : ChannelException(MethodResponse::Kind::MissingPlugin,
                       "No implementation found for method " + method + " on channel " + channel) {}

// The body runs before reply_ is destroyed, so this error goes out ahead of the empty answer
// BinaryReply would send by itself. Exceptions are swallowed because one leaving a destructor ends
// the program.
MethodResult::~MethodResult() {
    if (!reply_.answered()) {
        try {
            error("unanswered", "The handler dropped the call without answering it");
        } catch (...) {
        }
    }
}

void MethodResult::success(const EncodableValue& value) {
    // A second send would be ignored anyway; checking first also saves the encoding.
    if (answered()) return;
    reply_.send(StandardMethodCodec::encodeSuccessEnvelope(value));
}

void MethodResult::error(const std::string& code, const std::string& message, const EncodableValue& details) {
    if (answered()) return;
    reply_.send(StandardMethodCodec::encodeErrorEnvelope(code, message, details));
}

void MethodResult::notImplemented() {
    if (answered()) return;
    reply_.send(StandardMethodCodec::encodeNotImplemented());
}

MethodChannel::MethodChannel(BinaryMessenger* messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

MethodChannel::~MethodChannel() {
    // Only a channel that registered a handler removes one, so an object used just for calls does
    // not unregister another object's handler for the same name. The messenger must outlive a
    // serving channel.
    if (serving_ && messenger_) messenger_->setMessageHandler(name_, nullptr);
}

QCoro::Task<MethodResponse> MethodChannel::call(std::string method, EncodableValue arguments) const {
    return doCall(messenger_, name_, MethodCall{std::move(method), std::move(arguments)});
}

QCoro::Task<EncodableValue> MethodChannel::invokeMethod(std::string method, EncodableValue arguments) const {
    // The name is copied before the first suspension, and nothing after the co_await reads this.
    // The method is copied into the call, not moved, because valueOrThrow needs it for the
    // exception text.
    std::string channel = name_;
    // Named locals, not temporaries, inside co_await expressions (GCC 12 mishandles the latter).
    MethodCall call{method, std::move(arguments)};
    auto pending = doCall(messenger_, channel, std::move(call));
    MethodResponse response = co_await pending;
    co_return std::move(response).valueOrThrow(channel, method);
}

// An empty handler unregisters the name. The stored lambda owns the handler and does not capture
// this.
void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
    if (!messenger_) return;
    if (!handler) {
        messenger_->setMessageHandler(name_, nullptr);
        serving_ = false;
        return;
    }
    serving_ = true;
    messenger_->setMessageHandler(name_, [handler = std::move(handler)](ByteList message, BinaryReply reply) {
        // Created before decoding, so a message that cannot be decoded can still be answered, with
        // "bad_call".
        auto result = std::make_unique<MethodResult>(std::move(reply));
        MethodCall call;
        try {
            call = StandardMethodCodec::decodeMethodCall(message);
        } catch (const CodecError& e) {
            result->error("bad_call", e.what());
            return;
        }
        // Points at the object that result gives away, so it may be used only while result is
        // still non-null; the catch below tests result first for that reason.
        MethodResult* raw = result.get();
        try {
            handler(call, std::move(result));
        } catch (const std::exception& e) {
            // The handler threw before it gave the result away (or after answering).
            if (result && !raw->answered()) result->error("handler_failed", e.what());
        }
    });
}

}  // namespace tavix::engine
