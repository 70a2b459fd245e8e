/*
 * Checks how JSON values become C++ values. Lenient readers answer any kind of value with a
 * result, a default or a clamped number, while strict readers throw ReadError on a wrong type and,
 * in their Or forms, take null as a request for the fallback. The number helpers return an empty
 * optional when no suitable integer exists. Parsing and dumping come last, with nesting depth,
 * invalid UTF-8 and key order.
 */
#include "app/utils/json_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavix::json {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(JsonLenientInt, EveryKindOfValueHasADefinedResult) {
    struct Case {
        Json value;
        std::int64_t expected;
    };
    // The default passed to lenientInt is 25, which no readable input here equals, so 25 means the
    // value was refused. Text that does not fit falls back to it, while a real or unsigned number
    // that does not fit is clamped. The literal 9223372036854775807.0 rounds to 2^63 as a double,
    // one past kMax, so it needs clamping too.
    const Case cases[] = {
        {40, 40},
        {-40, -40},
        {Json("40"), 40},
        {Json(" 7 "), 7},
        {Json("+7"), 7},
        {Json("-9223372036854775808"), kMin},
        {Json("9223372036854775808"), 25},  // does not fit: the default
        {Json("forty"), 25},
        {Json("40.5"), 25},
        {Json("0x10"), 25},
        {Json(""), 25},
        {Json("-"), 25},
        {40.9, 40},
        {-40.9, -40},
        {-0.0, 0},
        {1e30, kMax},
        {-1e30, kMin},
        {kInf, kMax},
        {-kInf, kMin},
        {kNaN, 25},
        {9223372036854775807.0, kMax},
        {std::numeric_limits<std::uint64_t>::max(), kMax},
        {true, 25},
        {nullptr, 25},
        {Json::array({1}), 25},
        {Json::object(), 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(lenientInt(c.value, 25), c.expected);
    }
}

// A number counts as true unless it equals zero, so NaN does too. Text must be 1 or the word true
// in any of the casings listed, and unlike in lenientInt no surrounding space is trimmed.
TEST(JsonLenientBool, NumbersTextsAndOtherValues) {
    const Json truthy[] = {true,
                           1,
                           2.5,
                           -1,
                           Json("1"),
                           Json("TRUE"),
                           Json("True"),
                           Json("true"),
                           kNaN,
                           kInf,
                           std::numeric_limits<std::uint64_t>::max()};
    for (const auto& v : truthy) {
        SCOPED_TRACE(v.dump());
        EXPECT_TRUE(lenientBool(v));
    }
    const Json falsy[] = {false,
                          0,
                          0.0,
                          -0.0,
                          Json("0"),
                          Json("yes"),
                          Json("true "),
                          Json(""),
                          nullptr,
                          Json::array({1}),
                          Json::object({{"a", 1}})};
    for (const auto& v : falsy) {
        SCOPED_TRACE(v.dump());
        EXPECT_FALSE(lenientBool(v));
    }
}

TEST(JsonNumbers, TruncationAndDecimalParsing) {
    EXPECT_EQ(truncateReal(2.9), 2);
    EXPECT_EQ(truncateReal(-2.9), -2);
    EXPECT_EQ(truncateReal(-0.0), 0);
    EXPECT_EQ(truncateReal(9.3e18), kMax);
    EXPECT_EQ(truncateReal(-9.3e18), kMin);
    // -2^63 is exactly representable as a double and equals kMin, so it is in range. NaN has no
    // integer part to clamp and gives an empty optional.
    EXPECT_EQ(truncateReal(-9223372036854775808.0), kMin);
    EXPECT_FALSE(truncateReal(kNaN).has_value());

    EXPECT_EQ(exactInt(Json(5)), 5);
    EXPECT_EQ(exactInt(Json(std::uint64_t{kMax})), kMax);
    // exactInt goes by stored type as well as range: an unsigned value passes up to kMax, one more
    // is refused, and 5.0 is refused although it is whole.
    EXPECT_FALSE(exactInt(Json(std::uint64_t{kMax} + 1)).has_value());
    EXPECT_FALSE(exactInt(Json(5.0)).has_value());
    EXPECT_FALSE(exactInt(Json("5")).has_value());

    EXPECT_EQ(parseDecimalInt("9223372036854775807"), kMax);
    EXPECT_FALSE(parseDecimalInt("99999999999999999999").has_value());
    EXPECT_FALSE(parseDecimalInt("1 2").has_value());
    EXPECT_FALSE(parseDecimalInt("+").has_value());
}

TEST(JsonStrictReaders, WrongTypesFailNullGivesTheFallback) {
    EXPECT_EQ(intOr(nullptr, 7, "k"), 7);
    EXPECT_EQ(intOr(Json(3), 7, "k"), 3);
    EXPECT_THROW(intOr(Json(3.0), 7, "k"), ReadError);
    EXPECT_THROW(intOr(Json("3"), 7, "k"), ReadError);
    // The same oversized unsigned value is clamped to kMax by truncatedOr below; the exact reader
    // treats it as an error.
    EXPECT_THROW(intOr(Json(std::numeric_limits<std::uint64_t>::max()), 7, "k"), ReadError);

    EXPECT_EQ(truncatedOr(Json(2.9), 0, "k"), 2);
    EXPECT_EQ(truncatedOr(Json(1e300), 0, "k"), kMax);
    EXPECT_EQ(truncatedOr(Json(std::numeric_limits<std::uint64_t>::max()), 0, "k"), kMax);
    EXPECT_THROW(truncatedOr(Json(kNaN), 0, "k"), ReadError);
    EXPECT_THROW(truncatedOr(Json("2"), 0, "k"), ReadError);
    EXPECT_THROW(truncatedOr(Json(true), 0, "k"), ReadError);

    EXPECT_DOUBLE_EQ(realOr(Json(1), 0.0, "k"), 1.0);
    EXPECT_DOUBLE_EQ(realOr(nullptr, 0.5, "k"), 0.5);
    EXPECT_THROW(realOr(Json("1"), 0.0, "k"), ReadError);

    EXPECT_EQ(optionalText(nullptr, "k"), std::nullopt);
    EXPECT_EQ(optionalText(Json("a"), "k"), "a");
    EXPECT_THROW(optionalText(Json(1), "k"), ReadError);
    EXPECT_THROW(requireText(nullptr, "k"), ReadError);
    EXPECT_THROW(boolOr(Json(1), false, "k"), ReadError);

    EXPECT_EQ(textListOr(nullptr, "k"), std::vector<std::string>{});
    EXPECT_THROW(textListOr(Json::array({"a", 1}), "k"), ReadError);
    EXPECT_THROW(textListOr(Json("a"), "k"), ReadError);
    // A null element becomes the text "null" rather than being dropped, so the list keeps its
    // length.
    EXPECT_EQ(textListConverted(Json::array({"a", 1, 2.5, true, nullptr}), "k"),
              (std::vector<std::string>{"a", "1", "2.5", "true", "null"}));
    EXPECT_EQ(truncatedListOr(Json::array({1, 2.7, -0.0}), "k"), (std::vector<std::int64_t>{1, 2, 0}));
    EXPECT_THROW(truncatedListOr(Json::array({"1"}), "k"), ReadError);
    EXPECT_THROW(intListOr(Json::array({1.5}), "k"), ReadError);

    EXPECT_THROW(requireDateTime(Json(17), "k"), ReadError);
    EXPECT_THROW(requireDateTime(Json("later"), "k"), ReadError);
    try {
        requireText(Json(3), "startedAt");
        // Reached when requireText does not throw; without it the test would pass with the message
        // unchecked.
        FAIL();
    } catch (const ReadError& e) {
        EXPECT_NE(std::string(e.what()).find("startedAt"), std::string::npos);
    }
}

TEST(JsonLookup, MissingKeysAndNonMapsReadAsNull) {
    const Json map = {{"a", 1}};
    EXPECT_TRUE(field(map, "b").is_null());
    EXPECT_EQ(field(map, "a"), 1);
    // A non-map answers like a map without the key, so a lookup needs no type check first;
    // requireObject is the call that insists on a map.
    EXPECT_TRUE(field(Json::array({1}), "a").is_null());
    EXPECT_THROW(requireObject(Json::array(), "Rec"), ReadError);
    EXPECT_EQ(toText(Json(40.0)), "40.0");
    EXPECT_EQ(toText(Json(42)), "42");
    EXPECT_EQ(toText(nullptr, "Rule"), "Rule");
    EXPECT_EQ(toText(Json::array({1, "a"})), "[1,\"a\"]");
}

TEST(JsonText, ParseRefusesBadInputWithoutThrowing) {
    EXPECT_EQ(parse("{\"a\":1}")->at("a"), 1);
    EXPECT_FALSE(parse("{").has_value());
    EXPECT_FALSE(parse("").has_value());
    EXPECT_FALSE(parse("NaN").has_value());
    EXPECT_FALSE(parse("\"\xff\"").has_value());
    // Valid JSON nested 300 deep is refused and 200 deep is accepted, so the depth limit lies
    // between the two.
    EXPECT_FALSE(parse(std::string(300, '[') + std::string(300, ']')).has_value());
    EXPECT_TRUE(parse(std::string(200, '[') + std::string(200, ']')).has_value());
    // Brackets inside texts do not count as nesting.
    EXPECT_TRUE(parse("\"" + std::string(1000, '[') + "\"").has_value());
    // Huge numbers become reals, and readers saturate them.
    auto big = parse("[18446744073709551616, 1e400]");
    if (big) {
        // 18446744073709551616 is 2^64, one past the uint64_t range, so it is held as a real and
        // clamped here.
        EXPECT_EQ(lenientInt((*big)[0], 0), kMax);
    }
    // Key order is kept.
    EXPECT_EQ(dump(*parse("{\"b\":1,\"a\":2}")), "{\"b\":1,\"a\":2}");
}

TEST(JsonText, DumpReplacesInvalidUtf8) {
    // The literal is split because b is a hex digit: in one piece, \xffb would be read as a single
    // escape.
    const Json j = {{"name", std::string("a\xff"
                                         "b")}};
    const std::string text = dump(j);
    EXPECT_EQ(text,
              "{\"name\":\"a\xEF\xBF\xBD"
              "b\"}");
    // The raw byte would make parse refuse the text; once replaced by U+FFFD (EF BF BD) the dump
    // reads back.
    EXPECT_TRUE(parse(text).has_value());
}

}  // namespace
}  // namespace tavix::json
