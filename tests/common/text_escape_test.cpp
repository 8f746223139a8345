/*
 * Runs a table of strings through the escaping function and compares the results. Control and
 * direction-changing characters come out as a backslash, u and four hex digits, bytes that are not
 * valid UTF-8 as a backslash, x and two, and other text unchanged.
 */
#include "common/text_escape.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(EscapedText, ControlAndBidiCharactersAreShownEscapedTheRestKept) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A backslash already in the input is kept as it is. The row with a zero byte gives its
    // length, 7, because a plain literal would end at that byte.
    const Case cases[] = {
        {"Orvo Tablet", "Orvo Tablet"},
        {"王的 iPad", "王的 iPad"},
        {"<b>x</b> \\u001b", "<b>x</b> \\u001b"},
        {"\x1b[8m999 999\x1b[0m", "\\u001b[8m999 999\\u001b[0m"},
        {"a\nb\rc\td", "a\\u000ab\\u000dc\\u0009d"},
        {std::string("nul\0end", 7), "nul\\u0000end"},
        {"del\x7f", "del\\u007f"},
        {"csi\xc2\x9b" "2J", "csi\\u009b2J"},                    // C1 CSI
        {"\xe2\x80\xae" "evil", "\\u202eevil"},                  // right-to-left override
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},        // isolate and its end
        {"\xe2\x80\x8f", "\\u200f"},                             // right-to-left mark
        {"bad\xff\xc0\xaf", "bad\\xff\\xc0\\xaf"},               // not UTF-8, overlong
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                // outside the basic plane
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escapedText(c.in), c.out);
    }
}

}  // namespace
}  // namespace orvo
