/*
 * Copies a string one code point at a time, swapping those whose Unicode category could hide or
 * reorder text for hexadecimal escapes.
 */
#include "domain/display_text.h"

#include <QList>
#include <QStringView>

namespace {

bool needsEscape(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Surrogate:
        return true;
    default:
        return false;
    }
}

} // namespace

QString escapedForDisplay(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    // Going through UCS-4 joins each surrogate pair first, so an emoji is judged as one character
    // and not as two surrogates.
    for (const char32_t c : QStringView(text).toUcs4()) {
        if (!needsEscape(c))
            shown += QString::fromUcs4(&c, 1);
        else if (c < 0x100)
            shown += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        else
            shown += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
    }
    return shown;
}
