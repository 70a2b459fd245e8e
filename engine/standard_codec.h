#pragma once
// The standard codec of method channels: values, method calls and reply envelopes to bytes and
// back.
//
// Value layout: one type byte, then the payload.
//   0 null | 1 true | 2 false | 3 int32 (4 bytes LE) | 4 int64 (8 bytes LE)
//   6 double (padded with zeros to a multiple of 8 from the start of the message, then 8 bytes LE)
//   7 UTF-8 text, 8 byte list (size, then the bytes) | 12 list (size, then the values)
//   13 map (size, then key and value alternately; keys are texts here)
// Size: one byte below 254; 254 then a 16-bit LE size; 255 then a 32-bit LE size.
// Integers that fit 32 bits are written as int32 whatever their kind in memory.
//
// Method call: the method name (a text value), then the arguments (one value).
// Reply envelope: 0 then the result value (success); 1 then the error code (text), the error
// message (text or null) and the error details (any value). An empty reply means the method is
// not implemented.
//
// Decoding never trusts the bytes: truncation, unknown type bytes, sizes beyond the message,
// nesting deeper than kMaxDepth, non-text map keys and trailing bytes all throw CodecError.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/encodable_value.h"

namespace tavix::engine {

class CodecError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct MethodCall {
    std::string method;
    EncodableValue arguments;

    // The arguments when they are a map, else nullptr.
    const EncodableMap* argumentsMap() const { return arguments.getIf<EncodableMap>(); }
};

// What a reply envelope says.
struct ReplyEnvelope {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    EncodableValue value;  // the result (Success) or the error details (Error)
    std::string errorCode;
    std::optional<std::string> errorMessage;
};

class StandardMessageCodec {
  public:
    static constexpr int kMaxDepth = 128;

    static ByteList encodeMessage(const EncodableValue& value);
    // The whole buffer must hold exactly one value.
    static EncodableValue decodeMessage(const std::uint8_t* data, std::size_t size);
    static EncodableValue decodeMessage(const ByteList& bytes) {
        return decodeMessage(bytes.data(), bytes.size());
    }

    // Appends one value at the end of out (alignment counts from out's start).
    static void writeValue(ByteList& out, const EncodableValue& value);
};

class StandardMethodCodec {
  public:
    static ByteList encodeMethodCall(const MethodCall& call);
    static MethodCall decodeMethodCall(const std::uint8_t* data, std::size_t size);
    static MethodCall decodeMethodCall(const ByteList& bytes) {
        return decodeMethodCall(bytes.data(), bytes.size());
    }

    static ByteList encodeSuccessEnvelope(const EncodableValue& result);
    // An empty message is written as null.
    static ByteList encodeErrorEnvelope(const std::string& code, const std::string& message,
                                        const EncodableValue& details);
    // The not-implemented reply: no bytes at all.
    static ByteList encodeNotImplemented() { return {}; }
    static ReplyEnvelope decodeEnvelope(const std::uint8_t* data, std::size_t size);
    static ReplyEnvelope decodeEnvelope(const ByteList& bytes) {
        return decodeEnvelope(bytes.data(), bytes.size());
    }
};

}  // namespace tavix::engine
