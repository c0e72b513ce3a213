/*
 * Checks that visibleText replaces invisible, reordering and control characters by readable
 * escapes and leaves ordinary text alone, in whatever script. A single table pairs each input with
 * the exact text expected.
 */
#include "domain/visible_text.h"

#include <gtest/gtest.h>

namespace {

TEST(VisibleText, EscapesEveryCharacterThatCanDisguiseANameAndNothingElse)
{
    const struct
    {
        const char *name;
        QString text;
        QString shown;
    } cases[] = {
        {"plain", "report.pdf", "report.pdf"},
        {"letters of other scripts", QStringLiteral("日本語 ملف Ünïcödé.txt"),
            QStringLiteral("日本語 ملف Ünïcödé.txt")},
        {"emoji outside the first plane", QStringLiteral("smile 😀.png"),
            QStringLiteral("smile 😀.png")},
        {"backslash", "a\\x07b", "a\\x07b"},
        {"control characters", QStringLiteral("bell\a line\n tab\t del\x7f"),
            "bell\\x07 line\\x0a tab\\x09 del\\x7f"},
        {"C1 control", QStringLiteral("next\x85line"), "next\\x85line"},
        {"right-to-left override", QStringLiteral("invoice\u202Efdp.exe"), "invoice\\u202efdp.exe"},
        {"embeddings and pop", QStringLiteral("\u202A\u202B\u202C\u202D"),
            "\\u202a\\u202b\\u202c\\u202d"},
        {"isolates", QStringLiteral("\u2066\u2067\u2068\u2069"), "\\u2066\\u2067\\u2068\\u2069"},
        {"marks", QStringLiteral("\u200E\u200F\u061C"), "\\u200e\\u200f\\u061c"},
        {"zero-width characters", QStringLiteral("a\u200Bb\u200Dc\uFEFF"),
            "a\\u200bb\\u200dc\\ufeff"},
        {"soft hyphen", QStringLiteral("soft\u00ADhyphen"), "soft\\xadhyphen"},
        {"line and paragraph separators", QStringLiteral("one\u2028two\u2029"),
            "one\\u2028two\\u2029"},
        {"tag characters", QStringLiteral("flag\U000E0041"), "flag\\U000e0041"},
        {"unpaired surrogates", QString(QChar(0xD800)) + "x" + QChar(0xDC00), "\\ud800x\\udc00"},
    };
    for (const auto &c : cases) {
        // The loop goes on after a mismatch, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(visibleText(c.text), c.shown);
    }
}

} // namespace
