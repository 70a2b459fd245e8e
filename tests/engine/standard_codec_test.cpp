/*
 * Pins down the binary format of StandardMessageCodec and StandardMethodCodec together with the
 * EncodableValue types they carry. Values are encoded, decoded and compared; fixed bytes are
 * checked against the expected layout; and malformed bytes must end in CodecError. The method
 * codec builds on the value format: a call is a name and its arguments, and a non-empty reply
 * envelope is a tag byte followed by values. The tests share only the roundTrip helper and no
 * state, so they can run in any order.
 */
#include "engine/standard_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace tavix::engine {
namespace {

using Kind = EncodableValue::Kind;

// Shows only that encoder and decoder agree with each other. A matching mistake in both would pass
// here, which is why WireLayout compares exact bytes.
EncodableValue roundTrip(const EncodableValue& v) {
    return StandardMessageCodec::decodeMessage(StandardMessageCodec::encodeMessage(v));
}

// Setting an existing key keeps its position even when the type of the value changes, while a new
// key goes to the end. So "a" stays second and "d" comes last.
TEST(EncodableValue, MapKeepsInsertionOrderAndReplacesInPlace) {
    EncodableMap m{{"b", 1}, {"a", 2}, {"c", 3}};
    m.set("a", "two");
    m["d"] = true;
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "a", "c", "d"}));
    EXPECT_EQ(*m.find("a"), EncodableValue("two"));
    // The return value tells whether the key was there, so the second erase of the same key gives
    // false.
    EXPECT_TRUE(m.erase("b"));
    EXPECT_FALSE(m.erase("b"));
    EXPECT_EQ(m.find("zzz"), nullptr);
    // Equality ignores the order of keys.
    EncodableMap reordered{{"d", true}, {"c", 3}, {"a", "two"}};
    EXPECT_EQ(m, reordered);
    reordered.set("c", 4);
    EXPECT_FALSE(m == reordered);
    // Integer access widens either width.
    EXPECT_EQ(EncodableValue(std::int32_t{-7}).asInt(), -7);
    EXPECT_EQ(EncodableValue(std::int64_t{1} << 40).asInt(), std::int64_t{1} << 40);
    // Text is not parsed as a number: asInt() gives an empty optional for anything that holds no
    // integer, as with "7" here.
    EXPECT_FALSE(EncodableValue("7").asInt().has_value());
}

TEST(StandardCodec, EveryKindRoundTrips) {
    // The text mixes UTF-8 sequences of two, three and four bytes, so a size counted in characters
    // instead of bytes would break the round trip.
    std::string utf8 = "Fokus \xe2\x80\x94 \xf0\x9f\x8e\xaf caf\xc3\xa9";
    // The strings of 253, 254 and 70000 bytes use the one-byte, 16-bit and 32-bit size forms in
    // turn, with 253 and 254 on either side of the first switch.
    std::vector<EncodableValue> values = {
        EncodableValue(),
        EncodableValue(true),
        EncodableValue(false),
        EncodableValue(std::int32_t{0}),
        EncodableValue(std::numeric_limits<std::int32_t>::min()),
        EncodableValue(std::numeric_limits<std::int32_t>::max()),
        EncodableValue(std::numeric_limits<std::int64_t>::min()),
        EncodableValue(std::numeric_limits<std::int64_t>::max()),
        EncodableValue(std::int64_t{1700000000000}),
        EncodableValue(0.0),
        EncodableValue(-1.5),
        EncodableValue(std::numeric_limits<double>::infinity()),
        EncodableValue(std::numeric_limits<double>::denorm_min()),
        EncodableValue(""),
        EncodableValue(utf8),
        EncodableValue(std::string(253, 'a')),
        EncodableValue(std::string(254, 'b')),
        EncodableValue(std::string(70000, 'c')),
        EncodableValue(ByteList{}),
        EncodableValue(ByteList{0, 1, 254, 255}),
        EncodableValue(EncodableList{}),
        EncodableValue(EncodableMap{}),
        EncodableValue(
            EncodableList{1, "two", 3.0, EncodableValue(), EncodableList{EncodableMap{{"k", ByteList{9}}}}}),
        EncodableValue(
            EncodableMap{{"enabled", true},
                         {"blockedApps", EncodableList{"chrome.exe", "steam.exe"}},
                         {"nested", EncodableMap{{"list", EncodableList{EncodableMap{{"x", 1.25}}}},
                                                 {"big", std::int64_t{1} << 33},
                                                 {"none", EncodableValue()}}},
                         {"", "empty key"}}),
    };
    for (const auto& v : values) {
        EncodableValue back = roundTrip(v);
        EXPECT_EQ(back, v) << v.debugString();
        // The kind has to match as well, so an int64 that fits in 32 bits cannot be added to this
        // list: it comes back as Int32, as the next test shows.
        EXPECT_EQ(back.kind(), v.kind()) << v.debugString();
    }
    // Map order survives the wire.
    EncodableMap ordered{{"z", 1}, {"a", 2}, {"m", 3}};
    // Map equality ignores key order, so the loop above would not notice a shuffled map and the
    // keys are compared directly.
    EXPECT_EQ(roundTrip(ordered).get<EncodableMap>().keys(), (std::vector<std::string>{"z", "a", "m"}));
    // NaN keeps its bits.
    double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN is not equal to itself, so it cannot go through the equality check in the loop.
    EXPECT_TRUE(std::isnan(roundTrip(nan).get<double>()));
}

// The encoder picks the width by value, not by the C++ type it was given. 2147483647 is the
// largest value written as Int32 and 2147483648 already needs Int64; the negative limit is tested
// the same way.
TEST(StandardCodec, SmallInt64IsWrittenAsInt32AndLargeStaysInt64) {
    struct Case {
        EncodableValue in;
        Kind wire;
        std::int64_t value;
    } cases[] = {
        {EncodableValue(std::int64_t{5}), Kind::Int32, 5},
        {EncodableValue(std::int64_t{-2147483648LL}), Kind::Int32, -2147483648LL},
        {EncodableValue(std::int64_t{2147483647}), Kind::Int32, 2147483647},
        {EncodableValue(std::int64_t{2147483648LL}), Kind::Int64, 2147483648LL},
        {EncodableValue(std::int64_t{-2147483649LL}), Kind::Int64, -2147483649LL},
        {EncodableValue(std::int32_t{5}), Kind::Int32, 5},
    };
    for (const auto& c : cases) {
        EncodableValue back = roundTrip(c.in);
        EXPECT_EQ(back.kind(), c.wire) << c.in.debugString();
        // asInt() reads both widths, so code using it does not notice the narrowing, while code
        // asking for a fixed width does.
        EXPECT_EQ(back.asInt(), c.value);
    }
    // Inside lists and maps too.
    auto back = roundTrip(EncodableMap{{"days", EncodableList{std::int64_t{1}, std::int64_t{5}}},
                                       {"until", std::int64_t{1700000000000}}});
    const auto& m = back.get<EncodableMap>();
    EXPECT_TRUE(m.find("days")->get<EncodableList>()[1].isInt32());
    EXPECT_TRUE(m.find("until")->isInt64());
}

// Compares exact bytes, so any change to a tag, a size form or the padding shows up here even if
// encoder and decoder change together.
TEST(StandardCodec, WireLayout) {
    using B = ByteList;
    // Null, true and false are a tag byte alone, with no payload.
    EXPECT_EQ(StandardMessageCodec::encodeMessage(EncodableValue()), (B{0}));
    EXPECT_EQ(StandardMessageCodec::encodeMessage(true), (B{1}));
    EXPECT_EQ(StandardMessageCodec::encodeMessage(false), (B{2}));
    // Integers are little-endian two's complement: -2 is 0xfffffffe, so its lowest byte fe comes
    // first.
    EXPECT_EQ(StandardMessageCodec::encodeMessage(std::int32_t{-2}), (B{3, 0xfe, 0xff, 0xff, 0xff}));
    // In 1 << 32 the low four bytes are zero, so the 1 stands in the fifth byte after the tag.
    EXPECT_EQ(StandardMessageCodec::encodeMessage(std::int64_t{1} << 32), (B{4, 0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(StandardMessageCodec::encodeMessage("hi"), (B{7, 2, 'h', 'i'}));
    // A double is aligned to 8 bytes from the start of the message.
    EXPECT_EQ(StandardMessageCodec::encodeMessage(1.0),
              (B{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
    // Padding depends on the position in the whole message. The double's tag sits at offset 2
    // here, so five zero bytes fill offsets 3 to 7, against seven after the tag of the lone double
    // above.
    EXPECT_EQ(StandardMessageCodec::encodeMessage(EncodableList{1.0}),
              (B{12, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
    // Sizes: one byte below 254, then 254 + 16 bits, then 255 + 32 bits.
    auto s300 = StandardMessageCodec::encodeMessage(std::string(300, 'x'));
    // 300 is 0x012c, stored low byte first as 2c 01 after the marker 254.
    EXPECT_EQ((B{s300.begin(), s300.begin() + 4}), (B{7, 254, 0x2c, 0x01}));
    auto s70k = StandardMessageCodec::encodeMessage(std::string(70000, 'x'));
    // 70000 is 0x00011170 and too large for 16 bits, so marker 255 is followed by 70 11 01 00.
    EXPECT_EQ((B{s70k.begin(), s70k.begin() + 6}), (B{7, 255, 0x70, 0x11, 0x01, 0x00}));
    // A map is its tag and entry count, then key and value in turn. The key is a complete value
    // with its own text tag 7.
    EXPECT_EQ(StandardMessageCodec::encodeMessage(EncodableMap{{"a", EncodableValue()}}),
              (B{13, 1, 7, 1, 'a', 0}));
}

TEST(StandardCodec, MethodCallsAndEnvelopesRoundTrip) {
    MethodCall call{"syncEnforcement", EncodableMap{{"enabled", true}, {"bypassMinutes", 5}}};
    MethodCall back = StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(call));
    EXPECT_EQ(back.method, "syncEnforcement");
    EXPECT_EQ(back.arguments, call.arguments);
    // Here the arguments are a map, so the pointer must be set.
    ASSERT_NE(back.argumentsMap(), nullptr);

    // Arguments may be any value, not just a map; a call without arguments carries null.
    MethodCall bare{"guardUpdate", "check"};
    EXPECT_EQ(StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(bare)).arguments,
              EncodableValue("check"));
    MethodCall none{"getDeviceName", {}};
    EXPECT_TRUE(StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(none))
                    .arguments.isNull());

    auto ok =
        StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeSuccessEnvelope(EncodableList{1, 2}));
    EXPECT_EQ(ok.kind, ReplyEnvelope::Kind::Success);
    EXPECT_EQ(ok.value, (EncodableValue(EncodableList{1, 2})));

    // Success with a null value still has its tag byte, which keeps it apart from the zero-length
    // reply that means not implemented.
    auto okNull = StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeSuccessEnvelope({}));
    EXPECT_EQ(okNull.kind, ReplyEnvelope::Kind::Success);
    EXPECT_TRUE(okNull.value.isNull());

    auto err = StandardMethodCodec::decodeEnvelope(
        StandardMethodCodec::encodeErrorEnvelope("denied", "Access denied", EncodableMap{{"code", 5}}));
    EXPECT_EQ(err.kind, ReplyEnvelope::Kind::Error);
    EXPECT_EQ(err.errorCode, "denied");
    EXPECT_EQ(err.errorMessage, "Access denied");
    // An error envelope has no separate field for its details: they arrive in value, which holds
    // the result on success.
    EXPECT_EQ(err.value, EncodableValue(EncodableMap{{"code", 5}}));

    // An empty message is not kept as an empty text: after decoding it counts as absent.
    auto errNoMessage =
        StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeErrorEnvelope("x", "", {}));
    EXPECT_FALSE(errNoMessage.errorMessage.has_value());

    // No bytes at all is a valid envelope, although the same input is an error for decodeMessage.
    EXPECT_EQ(StandardMethodCodec::decodeEnvelope(ByteList{}).kind, ReplyEnvelope::Kind::NotImplemented);
}

TEST(StandardCodec, RepeatedMapKeyKeepsTheLastValueInTheFirstPlace) {
    // Three entries: "a" is 1, "b" is null, then "a" again with 2. The repeat overwrites the first
    // entry, so two keys remain and "a" stays in front.
    ByteList small{13, 3, 7, 1, 'a', 3, 1, 0, 0, 0, 7, 1, 'b', 0, 7, 1, 'a', 3, 2, 0, 0, 0};
    auto m = StandardMessageCodec::decodeMessage(small).get<EncodableMap>();
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*m.find("a"), EncodableValue(2));

    // The same with a map large enough for the indexed path.
    EncodableMap big;
    for (int i = 0; i < 40; ++i) big.set("k" + std::to_string(i), i);
    ByteList bytes = StandardMessageCodec::encodeMessage(big);
    // Byte 1 can be patched directly because a count below 254 takes a single byte right after the
    // map tag.
    bytes[1] = 41;  // one more entry than written: append a repeat of "k3"
    for (std::uint8_t b : ByteList{7, 2, 'k', '3', 3, 99, 0, 0, 0}) bytes.push_back(b);
    auto decoded = StandardMessageCodec::decodeMessage(bytes).get<EncodableMap>();
    // The 41 entries read collapse to 40 keys, with "k3" still at index 3 but now holding 99.
    EXPECT_EQ(decoded.size(), 40u);
    EXPECT_EQ(decoded.keys()[3], "k3");
    EXPECT_EQ(*decoded.find("k3"), EncodableValue(99));
}

TEST(StandardCodec, MalformedBytesGiveACleanError) {
    // A list of one item inside another, 1000 levels deep, around a null. The bytes are well
    // formed, so only a depth limit can refuse them, and it keeps the decoder from recursing
    // without bound on input.
    ByteList deep;
    for (int i = 0; i < 1000; ++i) {
        deep.push_back(12);
        deep.push_back(1);
    }
    deep.push_back(0);
    struct Case {
        const char* name;
        ByteList bytes;
    } messages[] = {
        {"empty", {}},
        {"truncated int32", {3, 1, 2}},
        {"truncated int64", {4, 1, 2, 3, 4, 5, 6, 7}},
        {"truncated double padding", {6, 0, 0}},
        {"unknown type", {5}},
        {"typed list we do not use", {9, 0}},
        {"string longer than the message", {7, 10, 'a'}},
        {"16-bit size cut off", {7, 254, 1}},
        {"32-bit size beyond the message", {7, 255, 0xff, 0xff, 0xff, 0xff}},
        {"list size beyond the message", {12, 255, 0xff, 0xff, 0xff, 0x0f, 0}},
        {"map size beyond the message", {13, 255, 0xff, 0xff, 0xff, 0x7f}},
        {"map key not a text", {13, 1, 3, 1, 0, 0, 0, 0}},
        {"trailing bytes", {0, 0}},
        {"nesting too deep", deep},
    };
    for (const auto& c : messages) {
        EXPECT_THROW(StandardMessageCodec::decodeMessage(c.bytes), CodecError) << c.name;
    }
    // A size claiming more items than bytes remain is refused before anything is reserved or read,
    // not only once the items run out.
    for (const char* sizeCase : {"list size beyond the message", "map size beyond the message"}) {
        // The case name doubles as the text expected in the error, so renaming a case breaks this
        // lookup. The list case claims 268435455 items with one byte left; the wording proves that
        // the size check refused it, not a later read past the end.
        const auto c = std::find_if(std::begin(messages), std::end(messages),
                                    [&](const Case& m) { return std::string(m.name) == sizeCase; });
        // Without this stop, a name that is not found would make the code below dereference the
        // end pointer.
        ASSERT_NE(c, std::end(messages));
        try {
            StandardMessageCodec::decodeMessage(c->bytes);
            // Unlike FAIL(), this records the failure without leaving the test, so the other size
            // case still runs.
            ADD_FAILURE() << sizeCase << ": decoded";
        } catch (const CodecError& e) {
            EXPECT_NE(std::string(e.what()).find(sizeCase), std::string::npos) << e.what();
        }
    }

    // Tag 0 must be followed by exactly one value, and tag 1 by code, message and details. Each
    // case breaks one of these rules: in "error without details" the code is "x" and the message
    // null, and then the bytes end.
    struct Envelope {
        const char* name;
        ByteList bytes;
    } envelopes[] = {
        {"unknown tag", {2, 0}},
        {"success without value", {0}},
        {"error code not a text", {1, 3, 1, 0, 0, 0, 0, 0}},
        {"error message not a text", {1, 7, 1, 'x', 1, 0}},
        {"error without details", {1, 7, 1, 'x', 0}},
        {"success then garbage", {0, 0, 9}},
    };
    for (const auto& c : envelopes) {
        EXPECT_THROW(StandardMethodCodec::decodeEnvelope(c.bytes), CodecError) << c.name;
    }

    // A call must be a text name followed by exactly one value. Here an int32 stands where the
    // name belongs.
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(ByteList{3, 1, 0, 0, 0, 0}),
                 CodecError);                                                              // name not text
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(ByteList{7, 1, 'm'}), CodecError);  // no arguments
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(ByteList{7, 1, 'm', 0, 0}), CodecError);  // trailing
}

TEST(StandardCodec, RandomBytesNeverCrashTheDecoder) {
    // The fixed seed repeats the same inputs from run to run, so a failure can be reproduced.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 64);
    // Seeds from real messages, so mutations reach deep into the decoder.
    std::vector<ByteList> seeds = {
        StandardMethodCodec::encodeMethodCall(
            {"syncEnforcement", EncodableMap{{"enabled", true},
                                             {"blockedApps", EncodableList{"a.exe", "b.exe"}},
                                             {"bypassMinutes", 5},
                                             {"x", 2.5},
                                             {"until", std::int64_t{1} << 40},
                                             {"raw", ByteList{1, 2, 3}}}}),
        StandardMethodCodec::encodeErrorEnvelope("code", "message", EncodableList{EncodableMap{{"k", 1.0}}}),
        StandardMethodCodec::encodeSuccessEnvelope(
            EncodableMap{{"a", EncodableList{1, "b", EncodableValue()}}}),
    };
    int decoded = 0, rejected = 0;
    // Feeds the same bytes to all three decoders. Only CodecError counts as a refusal; any other
    // exception escapes and fails the test.
    auto attempt = [&](const ByteList& bytes) {
        for (int which = 0; which < 3; ++which) {
            try {
                if (which == 0) StandardMessageCodec::decodeMessage(bytes);
                if (which == 1) StandardMethodCodec::decodeMethodCall(bytes);
                if (which == 2) StandardMethodCodec::decodeEnvelope(bytes);
                ++decoded;
            } catch (const CodecError&) {
                ++rejected;
            }
        }
    };
    for (int i = 0; i < 20000; ++i) {
        ByteList bytes(static_cast<std::size_t>(length(rng)));
        for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(rng));
        attempt(bytes);

        // Works on a copy, so changes do not pile up in the seeds from round to round.
        ByteList mutated = seeds[static_cast<std::size_t>(i) % seeds.size()];
        // Between one and four bytes are overwritten. Two picks may hit the same position, or
        // write the value already there, so fewer may really change.
        int flips = 1 + i % 4;
        for (int f = 0; f < flips; ++f) {
            std::size_t at = static_cast<std::size_t>(rng()) % mutated.size();
            mutated[at] = static_cast<std::uint8_t>(byte(rng));
        }
        // Cutting comes after the overwrites because it can leave zero bytes, and the modulo above
        // needs a size that is not zero. The + 1 lets the full length be drawn too.
        if (i % 3 == 0) mutated.resize(static_cast<std::size_t>(rng()) % (mutated.size() + 1));
        attempt(mutated);
    }
    // Both counters must move; otherwise the inputs would have tested only refusal or only
    // success.
    EXPECT_GT(rejected, 0);
    EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace tavix::engine
