// UTF-8 checks and JSON escaping shared by the programs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace tavix::text {
namespace {

TEST(Utf8, WellFormedSequencesOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true},
        {"\xC0\x80", false},          // overlong
        {"\xE0\x80\x80", false},      // overlong
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xE2\x82", false},          // cut short
        {"\x80", false},              // a lone continuation byte
        {"\xF5\x80\x80\x80", false},
    };
    // A failing row prints its bytes escaped, because raw broken UTF-8 would garble the test
    // output.
    for (const auto& [bytes, valid] : cases) EXPECT_EQ(isValidUtf8(bytes), valid) << escapeForLog(bytes);
    // The second argument is the offset to read at: E2 82 AC at offset 1 gives 3, the same start
    // cut to two bytes gives 0, and so does an offset equal to the size.
    EXPECT_EQ(utf8SequenceLength("a\xE2\x82\xAC", 1), 3u);
    EXPECT_EQ(utf8SequenceLength("a\xE2\x82", 1), 0u);
    EXPECT_EQ(utf8SequenceLength("a", 1), 0u);
}

TEST(JsonEscaping, AsDumpWritesItAndBadBytesReplacedOrRefused) {
    // The explicit length of 23 keeps the embedded zero and what follows; from the pointer alone
    // the string would end after 19 bytes.
    const std::string text = std::string("q\"b\\s/ \b\f\n\r\t\x01\x1f\x7f nul\0 \xC3\xA9", 23);
    std::string out;
    ASSERT_TRUE(appendJsonEscaped(out, text, BadUtf8::Refuse));
    EXPECT_EQ("\"" + out + "\"", nlohmann::json(text).dump());

    std::string replaced;
    // FF cannot begin a sequence and C3 lacks its continuation byte, so each becomes its own
    // U+FFFD.
    EXPECT_TRUE(appendJsonEscaped(replaced, "ok \xFF\xC3", BadUtf8::Replace));
    EXPECT_EQ(replaced, "ok \xEF\xBF\xBD\xEF\xBF\xBD");
    std::string refused;
    EXPECT_FALSE(appendJsonEscaped(refused, "ok \xFF", BadUtf8::Refuse));
}

}  // namespace
}  // namespace tavix::text
