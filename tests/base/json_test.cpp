#include "base/json.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace qv::json {
namespace {

// Known fields in the order in which the array form supplies them.
constexpr std::string_view k_fields[] = {"id", "name"};

Result<std::uint32_t> read_id(std::string_view text) {
    QV_TRY_ASSIGN(Document document, parse(text));
    QV_TRY_ASSIGN(RecordReader reader,
                  RecordReader::open(document, document.root(), "Entry", k_fields));
    QV_TRY_ASSIGN(const Value* id, reader.required("id"));
    return to_u32(*id);
}

// Only keys listed in k_fields are known, so a repeated "id" is an error while "other" may occur
// twice.
TEST(JsonRecord, RefusesRepeatedKnownKeysAndIgnoresRepeatedUnknownOnes) {
    EXPECT_EQ(read_id(R"({"id": 5, "other": 1, "other": 2})"), 5u);
    auto repeated = read_id(R"({"id": 5, "id": 5})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message(), "duplicate field `id`");
}

TEST(JsonRecord, RepeatsInsideDroppedValuesDoNotLeakIntoTheDocument) {
    // The second "x" is dropped together with its nested repeats.
    EXPECT_EQ(read_id(R"({"x": {"a": 1}, "x": {"b": {"c": 1, "c": 2}, "b": 3}, "id": 9})"), 9u);
}

// [7] works although it has no name, since read_id asks only for the id. [] lacks even that, and
// three elements are more than the two known fields.
TEST(JsonRecord, ReadsTheArrayFormPositionally) {
    EXPECT_EQ(read_id("[7]"), 7u);
    EXPECT_EQ(read_id(R"([7, "seven"])"), 7u);
    EXPECT_FALSE(read_id("[]"));
    EXPECT_FALSE(read_id(R"([7, "seven", 1])"));
}

TEST(JsonRecord, ExplainsMissingFieldsAndWrongTypes) {
    EXPECT_EQ(read_id("{}").error().message(), "missing field `id`");
    EXPECT_EQ(read_id("7").error().message(), "invalid type: integer `7`, expected struct Entry");
    EXPECT_EQ(read_id(R"({"id": "7"})").error().message(),
              R"(invalid type: string "7", expected u32)");
}

// Hands a text to the chunked parser `piece` bytes at a time.
Result<Document> parse_in_pieces(std::string_view text, std::size_t piece) {
    ChunkReader read = [&text, piece](std::span<char> buffer) -> Result<std::size_t> {
        std::size_t count = std::min({text.size(), buffer.size(), piece});
        std::copy_n(text.data(), count, buffer.data());
        text.remove_prefix(count);
        return count;
    };
    return parse(read);
}

TEST(JsonParse, RefusesWhatIsNotOneStrictValue) {
    using namespace std::string_view_literals;
    const std::string_view bad[] = {
        ""sv, "   "sv, "\xEF\xBB\xBF{}"sv, "{} x"sv, "{}{}"sv, "{\"a\":}"sv, "{\"a\":\"\xff\"}"sv,
        "[1,]"sv, "{'a':1}"sv,
        // a NUL byte ends nothing: neither after the value nor inside it
        "{}\0"sv, "{}\0{}"sv, "{\"a\": 1}\0{\"a\": 2}"sv, "{} \n\0 x"sv, "7\0"sv, "\0{}"sv,
        "{\"a\":\0 1}"sv, "{\"a\": \"x\0y\"}"sv};
    for (std::string_view text : bad) {
        EXPECT_FALSE(parse(text)) << testing::PrintToString(std::string(text));
        EXPECT_FALSE(parse_in_pieces(text, 1)) << testing::PrintToString(std::string(text));
        EXPECT_FALSE(parse_in_pieces(text, 1 << 20)) << testing::PrintToString(std::string(text));
    }
    EXPECT_TRUE(parse(" \t\r\n{} \n"));
    EXPECT_TRUE(parse_in_pieces(" \t\r\n{} \n", 1));
    EXPECT_TRUE(parse(R"({"a": "x\u0000y"})"));
}

TEST(JsonParse, SaysWhereTheNulAfterTheValueIs) {
    using namespace std::string_view_literals;
    const std::string expected =
        "syntax error at byte 3: a NUL byte after the value; expected end of input";
    auto whole = parse("{} \0{}"sv);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), expected);
    auto pieces = parse_in_pieces("{} \0{}"sv, 2);
    ASSERT_FALSE(pieces);
    EXPECT_EQ(pieces.error().message(), expected);
}

// The limit itself is still allowed: exactly 128 nested arrays parse.
TEST(JsonParse, RefusesNestingDeeperThanTheLimit) {
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto result = parse(deep);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "nesting deeper than 128 levels");
    EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
}

struct NumberCase {
    const char* text;
    bool u32_ok;
    bool u64_ok;
};

// 4294967295 is 2^32 - 1 and 18446744073709551615 is 2^64 - 1; one more fails the respective
// conversion. Each text has to parse first, even 2^64, so range is judged on conversion and not by
// the parser. 1.0 and 1e2 are refused although their values are whole numbers.
TEST(JsonNumbers, AcceptOnlyIntegersInRange) {
    const NumberCase cases[] = {
        {"0", true, true},
        {"4294967295", true, true},
        {"4294967296", false, true},
        {"18446744073709551615", false, true},
        {"18446744073709551616", false, false},
        {"-1", false, false},
        {"1.0", false, false},
        {"1e2", false, false},
        {"\"1\"", false, false},
        {"null", false, false},
    };
    for (const NumberCase& c : cases) {
        auto document = parse(c.text);
        ASSERT_TRUE(document) << c.text;
        EXPECT_EQ(to_u32(document->root()).has_value(), c.u32_ok) << c.text;
        EXPECT_EQ(to_u64(document->root()).has_value(), c.u64_ok) << c.text;
    }
}

} // namespace
} // namespace qv::json
