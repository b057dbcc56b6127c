// The tests' JSON reader: it must refuse what is not JSON, or a program's
// broken document would pass its tests.
#include <gtest/gtest.h>

#include <string>

#include "support/json.h"

namespace {

TEST(json_reader, reads_every_kind_of_value_by_name_and_index)
{
    // A raw string, so the backslashes reach the parser as escapes. The spaces at both ends must
    // be skipped too.
    const auto v = json::parse(R"( {"a": [1, -20, 3.5e1, true, false, null], "s": "x\"\\\/\n\u00e9\ud83d\ude00", "o": {}} )");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->keys(), (std::vector<std::string>{"a", "s", "o"}));
    const json::value& a = (*v)["a"];
    ASSERT_EQ(a.items.size(), 6u);
    EXPECT_TRUE(a[0].integral);
    EXPECT_EQ(a[0].integer, 1);
    EXPECT_EQ(a[1].integer, -20);
    // 3.5e1 equals 35, but a fraction or exponent in the spelling is enough to make it not
    // integral.
    EXPECT_FALSE(a[2].integral);
    EXPECT_EQ(a[2].number, 35.0);
    EXPECT_TRUE(a[3].boolean);
    EXPECT_EQ(a[4].kind, json::kind::boolean);
    EXPECT_TRUE(a[5].is_null());
    EXPECT_EQ((*v)["s"].text, "x\"\\/\n\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ((*v)["o"].kind, json::kind::object);
    EXPECT_FALSE(v->has("missing"));
}

TEST(json_reader, refuses_what_is_not_json)
{
    for (const std::string bad :
         {"", "[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{a:1}", "[01]", "[1.]", "[-]", "\"\t\"", "\"\\x\"",
          "\"\\ud800\"", "[\"\xff\"]", "tru", "[1] [2]", "{\"a\":1", "'a'", "[NaN]"}) {
        // Declared inside the loop because parse() leaves it alone on success; a message from an
        // earlier input could otherwise pass for this one's.
        std::string error;
        EXPECT_FALSE(json::parse(bad, &error).has_value()) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

}  // namespace
