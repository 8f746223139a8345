/*
 * Checks three ways of preparing untrusted text for people: escapedText makes control and bidi
 * characters visible, displayText reduces text to one short line, and firstCharacters cuts by
 * characters instead of bytes. The first two run over tables of input and expected output, with
 * SCOPED_TRACE naming the failing row. Lengths are counted in code points, so the limit holds for
 * Chinese text as it does for ASCII.
 */
#include "common/text_escape.h"
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(EscapedText, ControlAndBidiCharactersAreShownEscapedTheRestKept) {
    struct Case {
        std::string in;
        std::string out;
    };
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

// Counts characters, not bytes.
std::size_t characters(const std::string& s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so 王, three bytes long,
    // adds one.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

TEST(DisplayText, OneShortLineWithoutSeparatorsOrBidiControls) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    std::string wang;
    for (int i = 0; i < 10000; ++i) wang += "王";
    // 63 characters leave room for exactly one more: the ellipsis of a cut text, or the x of a
    // text that just fits into 64.
    std::string wang63;
    for (int i = 0; i < 63; ++i) wang63 += "王";
    // Each break becomes a space, so twelve times "line " makes 60 characters; "lin" brings it to
    // 63 and the ellipsis to 64.
    std::string sixtyLines;
    for (int i = 0; i < 60; ++i) sixtyLines += "line\n";
    // Embedded NULs need the std::string constructor with a length, 13 bytes in that row; a plain
    // literal would end at the NUL.
    const Case cases[] = {
        {"plain", "Anna 的 iPad", "Anna 的 iPad"},
        {"markup kept as text", "<b>x</b>", "<b>x</b>"},
        {"line breaks", "a\nb\r\nc", "a b c"},
        {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a b c"},
        {"next line, tab, escape, NUL", std::string("a\xc2\x85" "b\tc\x1b[2Jd\0e", 13), "a b c [2Jd e"},
        {"a run of separators and spaces is one space, none at the ends", " \n\n a \n\u3000 b\n ", "a b"},
        {"right-to-left override and isolates", "\xe2\x80\xae" "evil\xe2\x81\xa6x\xe2\x81\xa9", "evil x"},
        {"zero-width space and byte order mark", "a\xe2\x80\x8b" "b\xef\xbb\xbf" "c", "a b c"},
        {"joiners in an emoji are kept", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",
         "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
        {"not UTF-8", "bad\xff\xc0\xaf", "bad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"10,000 characters", wang, wang63 + "…"},
        {"exactly 64 characters", wang63 + "x", wang63 + "x"},
        {"60 lines", sixtyLines, "line line line line line line line line line line line line lin…"},
        {"a fake code block", "允许「A」控制这台 Mac？\n请确认 iPad 上显示的配对码与下面相同。\n\n    111 111\n",
         "允许「A」控制这台 Mac？ 请确认 iPad 上显示的配对码与下面相同。 111 111"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = displayText(c.in);
        EXPECT_EQ(shown, c.out);
        // The ellipsis counts towards the limit, so this holds for cut texts too.
        EXPECT_LE(characters(shown), displayTextLength);
    }
}

TEST(FirstCharacters, CountsCharactersAndNeverSplitsOne) {
    EXPECT_EQ(firstCharacters("abc", 2), "ab");
    EXPECT_EQ(firstCharacters("abc", 10), "abc");
    EXPECT_EQ(firstCharacters("王王王", 2), "王王");
    // The emoji takes four bytes but counts as one character, so two characters are five bytes
    // here.
    EXPECT_EQ(firstCharacters("a\xf0\x9f\x98\x80" "b", 2), "a\xf0\x9f\x98\x80");
    // Bytes that are not UTF-8 count as one character each and are kept unchanged.
    EXPECT_EQ(firstCharacters("\xff\xfe" "a", 2), "\xff\xfe");
    EXPECT_EQ(firstCharacters("", 3), "");
}

}  // namespace
}  // namespace orvo
