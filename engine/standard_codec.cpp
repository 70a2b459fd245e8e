/*
 * Turns values, method calls and reply envelopes into bytes and back. Encoding runs through
 * write(), which appends to one buffer and calls itself for list items and map entries; decoding
 * runs through a Reader, whose value() mirrors it while one position moves forward over the
 * caller's bytes. Doubles are padded by their offset from the buffer's start, so the parts of a
 * message must share one buffer when written and one Reader when read. Malformed input ends in
 * CodecError.
 */
#include "engine/standard_codec.h"

#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace tavix::engine {

namespace {

// These numbers are the wire format, so renumbering one breaks exchange with the other side. 5 and
// 9 to 11 have no entry and are rejected as unknown types.
enum Type : std::uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kDouble = 6,
    kString = 7,
    kBytes = 8,
    kList = 12,
    kMap = 13,
};

// The first byte is either the size itself or a marker, so 254 and 255 can't stand for themselves:
// 253 takes one byte, 254 becomes 254, 254, 0 and 300 becomes 254, 44, 1.
void putSize(ByteList& out, std::size_t size) {
    if (size < 254) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xffff) {
        out.push_back(254);
        out.push_back(static_cast<std::uint8_t>(size & 0xff));
        out.push_back(static_cast<std::uint8_t>(size >> 8));
    } else {
        if (size > std::numeric_limits<std::uint32_t>::max()) throw CodecError("Value too large to encode");
        out.push_back(255);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    }
}

// The argument's type sets how many bytes are written, so a caller must pass exactly the width its
// type byte announces.
template <typename T>
void putLittleEndian(ByteList& out, T value) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));  // x86-64 and every target we build for are little-endian
    out.insert(out.end(), raw, raw + sizeof(T));
}

void putBytes(ByteList& out, const void* data, std::size_t size) {
    putSize(out, size);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}

void write(ByteList& out, const EncodableValue& value) {
    using K = EncodableValue::Kind;
    switch (value.kind()) {
        case K::Null:
            out.push_back(kNull);
            return;
        case K::Bool:
            out.push_back(value.get<bool>() ? kTrue : kFalse);
            return;
        case K::Int32:
            out.push_back(kInt32);
            putLittleEndian(out, value.get<std::int32_t>());
            return;
        case K::Int64: {
            std::int64_t v = value.get<std::int64_t>();
            // Narrowing loses the kind: an Int64 holding 5 is read back as Int32, while 3000000000
            // returns as Int64.
            if (v >= std::numeric_limits<std::int32_t>::min() &&
                v <= std::numeric_limits<std::int32_t>::max()) {
                out.push_back(kInt32);
                putLittleEndian(out, static_cast<std::int32_t>(v));
            } else {
                out.push_back(kInt64);
                putLittleEndian(out, v);
            }
            return;
        }
        case K::Double:
            // The type byte counts towards the padding: with it at offset 5 the buffer holds 6
            // bytes, two zeros follow and the number starts at 8. A nested value encoded in a
            // buffer of its own and appended later would have its doubles misplaced.
            out.push_back(kDouble);
            while (out.size() % 8 != 0) out.push_back(0);
            putLittleEndian(out, value.get<double>());
            return;
        case K::String: {
            const auto& s = value.get<std::string>();
            out.push_back(kString);
            putBytes(out, s.data(), s.size());
            return;
        }
        case K::Bytes: {
            const auto& b = value.get<ByteList>();
            out.push_back(kBytes);
            putBytes(out, b.data(), b.size());
            return;
        }
        case K::List: {
            const auto& list = value.get<EncodableList>();
            out.push_back(kList);
            putSize(out, list.size());
            for (const auto& item : list) write(out, item);
            return;
        }
        case K::Map: {
            const auto& map = value.get<EncodableMap>();
            out.push_back(kMap);
            putSize(out, map.size());
            for (const auto& [key, item] : map) {
                out.push_back(kString);
                putBytes(out, key.data(), key.size());
                write(out, item);
            }
            return;
        }
    }
}

// Reads bytes it does not own, so the buffer must outlive the Reader and the views span() returns.
// pos_ moves only after need() has passed.
class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool atEnd() const { return pos_ == size_; }
    std::size_t remaining() const { return size_ - pos_; }

    std::uint8_t byte() {
        need(1);
        return data_[pos_++];
    }

    template <typename T>
    T littleEndian() {
        need(sizeof(T));
        T v;
        // Copied rather than cast, since a number may start at an odd offset: a lone int32 message
        // has its payload at byte 1.
        std::memcpy(&v, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }

    std::size_t size() {
        std::uint8_t b = byte();
        if (b < 254) return b;
        if (b == 254) return littleEndian<std::uint16_t>();
        return littleEndian<std::uint32_t>();
    }

    std::string_view span(std::size_t n) {
        need(n);
        std::string_view v(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return v;
    }

    void align(std::size_t alignment) {
        // The outer modulo turns a full step into none: at position 2 the pad is 6, at position 8
        // it is 8 % 8 = 0.
        std::size_t pad = (alignment - pos_ % alignment) % alignment;
        need(pad);
        pos_ += pad;
    }

    EncodableValue value(int depth) {
        // The outermost value has depth 0 and each list or map adds one, so depth 128 is still
        // read and 129 fails. This bounds the recursion whatever the bytes say.
        if (depth > StandardMessageCodec::kMaxDepth) fail("nesting too deep");
        std::uint8_t type = byte();
        switch (type) {
            case kNull:
                return EncodableValue();
            case kTrue:
                return EncodableValue(true);
            case kFalse:
                return EncodableValue(false);
            case kInt32:
                return EncodableValue(littleEndian<std::int32_t>());
            case kInt64:
                return EncodableValue(littleEndian<std::int64_t>());
            case kDouble:
                align(8);
                return EncodableValue(littleEndian<double>());
            case kString: {
                std::size_t n = size();
                return EncodableValue(std::string(span(n)));
            }
            case kBytes: {
                std::size_t n = size();
                auto s = span(n);
                return EncodableValue(ByteList(s.begin(), s.end()));
            }
            case kList: {
                std::size_t n = size();
                // Must come before reserve(): five bytes can claim over four billion items, and
                // that memory would be requested up front.
                if (n > remaining()) fail("list size beyond the message");  // every item takes a byte
                EncodableList list;
                list.reserve(n);
                for (std::size_t i = 0; i < n; ++i) list.push_back(value(depth + 1));
                return EncodableValue(std::move(list));
            }
            case kMap: {
                std::size_t n = size();
                if (n > remaining() / 2) fail("map size beyond the message");  // a key and a value per entry
                EncodableMap map;
                map.reserve(n);
                // Key to position in map. The views point into the message, not into the map's
                // strings, so they stay valid while the map grows.
                std::unordered_map<std::string_view, std::size_t> seen;
                for (std::size_t i = 0; i < n; ++i) {
                    if (byte() != kString) fail("map key is not a text");
                    std::string_view key = span(size());
                    EncodableValue item = value(depth + 1);
                    if (n <= 16) {  // small maps: a linear look-up is cheaper than an index
                        map.set(std::string(key), std::move(item));
                        continue;
                    }
                    // The position is map.size() rather than i because a repeated key appends
                    // nothing. If entry 5 repeats the key of entry 0, its value replaces the one
                    // at position 0, and entry 6, with a new key, goes to position 5.
                    auto [it, added] = seen.emplace(key, map.size());
                    if (added) {
                        map.appendUnchecked(std::string(key), std::move(item));
                    } else {  // a repeated key: the last value wins, in the first position
                        (map.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(item);
                    }
                }
                return EncodableValue(std::move(map));
            }
            default:
                fail("unknown value type " + std::to_string(type));
        }
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw CodecError("Malformed message: " + what + " (at byte " + std::to_string(pos_) + ")");
    }

  private:
    void need(std::size_t n) const {
        // Compared by subtraction because pos_ + n could wrap round for a huge n; size_ - pos_
        // can't, as pos_ never passes size_.
        if (n > size_ - pos_) fail("truncated");
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace

ByteList StandardMessageCodec::encodeMessage(const EncodableValue& value) {
    ByteList out;
    write(out, value);
    return out;
}

void StandardMessageCodec::writeValue(ByteList& out, const EncodableValue& value) {
    write(out, value);
}

EncodableValue StandardMessageCodec::decodeMessage(const std::uint8_t* data, std::size_t size) {
    Reader reader(data, size);
    EncodableValue v = reader.value(0);
    if (!reader.atEnd()) reader.fail("trailing bytes");
    return v;
}

ByteList StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
    ByteList out;
    out.reserve(64);
    // Same bytes as write() gives for a text value, without first wrapping the name in an
    // EncodableValue.
    out.push_back(kString);
    putBytes(out, call.method.data(), call.method.size());
    write(out, call.arguments);
    return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(const std::uint8_t* data, std::size_t size) {
    Reader reader(data, size);
    // The same reader goes on to the arguments: a new one started after the name would count the
    // padding of doubles from the wrong byte.
    EncodableValue method = reader.value(0);
    auto* name = method.getIf<std::string>();
    if (!name) reader.fail("method name is not a text");
    MethodCall call;
    call.method = std::move(*name);
    call.arguments = reader.value(0);
    if (!reader.atEnd()) reader.fail("trailing bytes");
    return call;
}

ByteList StandardMethodCodec::encodeSuccessEnvelope(const EncodableValue& result) {
    ByteList out;
    // An envelope tag, not a type byte. It makes a null result two bytes, 0 and 0, distinct from
    // the empty reply that means not implemented.
    out.push_back(0);
    write(out, result);
    return out;
}

ByteList StandardMethodCodec::encodeErrorEnvelope(const std::string& code, const std::string& message,
                                                  const EncodableValue& details) {
    ByteList out;
    out.push_back(1);
    write(out, EncodableValue(code));
    // Null leaves errorMessage unset in decodeEnvelope(), so an empty message and no message look
    // alike to the caller.
    write(out, message.empty() ? EncodableValue() : EncodableValue(message));
    write(out, details);
    return out;
}

ReplyEnvelope StandardMethodCodec::decodeEnvelope(const std::uint8_t* data, std::size_t size) {
    ReplyEnvelope env;
    // The default kind already says so. The return must come before reader.byte(), which would
    // fail as truncated on an empty reply.
    if (size == 0) return env;  // not implemented
    Reader reader(data, size);
    std::uint8_t tag = reader.byte();
    if (tag == 0) {
        env.kind = ReplyEnvelope::Kind::Success;
        env.value = reader.value(0);
    } else if (tag == 1) {
        env.kind = ReplyEnvelope::Kind::Error;
        EncodableValue code = reader.value(0);
        auto* codeText = code.getIf<std::string>();
        if (!codeText) reader.fail("error code is not a text");
        env.errorCode = std::move(*codeText);
        EncodableValue message = reader.value(0);
        if (auto* m = message.getIf<std::string>()) {
            env.errorMessage = std::move(*m);
        } else if (!message.isNull()) {
            reader.fail("error message is not a text");
        }
        env.value = reader.value(0);
    } else {
        reader.fail("unknown envelope tag " + std::to_string(tag));
    }
    if (!reader.atEnd()) reader.fail("trailing bytes");
    return env;
}

}  // namespace tavix::engine
