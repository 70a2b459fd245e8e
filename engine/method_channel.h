#pragma once
// Named method channels over a BinaryMessenger, in the standard method codec. Every call goes
// through the codec, also in process.
//
// Calling side:
//   MethodChannel channel(defaultBinaryMessenger(), "tavix/device_control");
//   MethodResponse r = co_await channel.call("syncRules", EncodableMap{...});   // never throws
//   EncodableValue v = co_await channel.invokeMethod("getDeviceName");          // throws on failure
//
// A call ends in one of four ways, which callers tell apart:
//   success(value)                     the handler answered with a value (null included)
//   error(code, message, details)      the handler answered with an error      -> PlatformException
//   not implemented                    the handler does not know the method    -> NotImplementedException
//   missing plugin                     no handler is registered for the channel -> MissingPluginException
// The three exceptions derive from ChannelException. A reply whose bytes cannot be decoded throws
// CodecError from both call() and invokeMethod(): that is a fault, not an answer.
//
// GCC 12 note: never write a braced temporary inside a co_await expression. It either fails to
// compile ("array used as initializer", for initializer lists) or, for braced aggregates, frees a
// temporary twice at run time. Build the arguments in a named local first:
//   EncodableMap args{{"includeIcons", false}};
//   auto apps = co_await channel.call("getInstalledApps", std::move(args));
//
// Serving side:
//   channel.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
//       if (call.method == "getDeviceName") result->success("pc-01"); else result->notImplemented();
//   });
// The result may be kept and answered later. A result dropped unanswered answers with the error
// "unanswered"; a call whose bytes cannot be decoded is answered with the error "bad_call".
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/binary_messenger.h"
#include "engine/encodable_value.h"
#include "engine/standard_codec.h"

namespace tavix::engine {

class MethodResponse {
  public:
    enum class Kind { Success, Error, NotImplemented, MissingPlugin };

    static MethodResponse success(EncodableValue value);
    static MethodResponse error(std::string code, std::optional<std::string> message, EncodableValue details);
    static MethodResponse notImplemented();
    static MethodResponse missingPlugin();

    Kind kind() const { return kind_; }
    bool isSuccess() const { return kind_ == Kind::Success; }
    bool isError() const { return kind_ == Kind::Error; }
    bool isNotImplemented() const { return kind_ == Kind::NotImplemented; }
    bool isMissingPlugin() const { return kind_ == Kind::MissingPlugin; }

    // The result value (Success) or the error details (Error); null otherwise.
    const EncodableValue& value() const { return value_; }
    EncodableValue& value() { return value_; }
    const std::string& errorCode() const { return errorCode_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    const EncodableValue& errorDetails() const { return value_; }

    // The value on success, else the matching ChannelException.
    EncodableValue valueOrThrow(const std::string& channel, const std::string& method) &&;

  private:
    Kind kind_ = Kind::MissingPlugin;
    EncodableValue value_;
    std::string errorCode_;
    std::optional<std::string> errorMessage_;
};

class ChannelException : public std::runtime_error {
  public:
    ChannelException(MethodResponse::Kind kind, const std::string& what)
        : std::runtime_error(what), kind_(kind) {}
    MethodResponse::Kind kind() const { return kind_; }

  private:
    MethodResponse::Kind kind_;
};

class PlatformException : public ChannelException {
  public:
    PlatformException(std::string code, std::optional<std::string> message, EncodableValue details);
    const std::string& code() const { return code_; }
    const std::optional<std::string>& message() const { return message_; }
    const EncodableValue& details() const { return details_; }

  private:
    std::string code_;
    std::optional<std::string> message_;
    EncodableValue details_;
};

class NotImplementedException : public ChannelException {
  public:
    NotImplementedException(const std::string& channel, const std::string& method);
};

class MissingPluginException : public ChannelException {
  public:
    MissingPluginException(const std::string& channel, const std::string& method);
};

// The serving side's answer to one call; answer it once.
class MethodResult {
  public:
    explicit MethodResult(BinaryReply reply) : reply_(std::move(reply)) {}
    ~MethodResult();
    MethodResult(const MethodResult&) = delete;
    MethodResult& operator=(const MethodResult&) = delete;

    void success(const EncodableValue& value = EncodableValue());
    void error(const std::string& code, const std::string& message = {},
               const EncodableValue& details = EncodableValue());
    void notImplemented();
    bool answered() const { return reply_.answered(); }

  private:
    BinaryReply reply_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

class MethodChannel {
  public:
    // The messenger may be nullptr: calls then end as missing plugin.
    MethodChannel(BinaryMessenger* messenger, std::string name);
    // Removes the handler this channel set. The messenger must outlive a serving channel.
    ~MethodChannel();
    MethodChannel(const MethodChannel&) = delete;
    MethodChannel& operator=(const MethodChannel&) = delete;

    const std::string& name() const { return name_; }
    BinaryMessenger* messenger() const { return messenger_; }

    // Never throws for the four outcomes; throws CodecError for a reply it cannot read. The
    // channel object may be destroyed while the call is pending.
    QCoro::Task<MethodResponse> call(std::string method, EncodableValue arguments = EncodableValue()) const;
    // The success value, or a ChannelException (or CodecError).
    QCoro::Task<EncodableValue> invokeMethod(std::string method,
                                             EncodableValue arguments = EncodableValue()) const;

    // Replaces the handler for this channel's name; an empty handler removes it.
    void setMethodCallHandler(MethodCallHandler handler);

  private:
    BinaryMessenger* messenger_;
    std::string name_;
    bool serving_ = false;
};

}  // namespace tavix::engine
