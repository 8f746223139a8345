/*
 * Checks how UTF-8 text is measured in UTF-16 units and turned into Latin-1, above all for broken
 * input. Neither function fails on it: utf16Length counts each invalid byte as one unit, and
 * latin1FromUtf8 puts a question mark for what it cannot convert.
 */
#include "platform/text_encoding.h"

#include <gtest/gtest.h>

namespace orvo::platform {
namespace {

// The mixed row adds up to 1 + 2 + 1 + 1 = 5. In the cut-off one the letter and both leftover
// bytes count singly, giving 3.
TEST(TextEncoding, Utf16LengthCountsSurrogatePairsTwice) {
    const struct {
        const char* what;
        std::string text;
        std::size_t units;
    } cases[] = {
        {"empty", "", 0},
        {"ascii", "hello", 5},
        {"two-byte", "Grüße", 5},
        {"basic plane", "漢字", 2},
        {"beyond the basic plane", "\xF0\x9F\x98\x80", 2},
        {"mixed", "a\xF0\x9F\x98\x80" "b漢", 5},
        {"stray continuation byte", "a\x80" "b", 3},
        {"cut-off sequence", "a\xE6\xBC", 3},
        {"overlong slash", "\xC0\xAF", 2},
        {"encoded surrogate", "\xED\xA0\x80", 3},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 4},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf16Length(c.text), c.units);
    }
}

TEST(TextEncoding, Latin1KeepsWhatFitsAndMarksTheRest) {
    EXPECT_EQ(latin1FromUtf8("Grüße"), "Gr\xFC\xDF" "e");
    // One question mark stands for a whole character, whether it took three bytes or four.
    EXPECT_EQ(latin1FromUtf8("a漢\xF0\x9F\x98\x80z"), "a??z");
    EXPECT_EQ(latin1FromUtf8("\xFF"), "?");
}

}  // namespace
}  // namespace orvo::platform
