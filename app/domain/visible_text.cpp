/*
 * Replaces characters that are invisible or reorder text with hexadecimal escapes. It walks the
 * UTF-16 units itself, so an unpaired surrogate is shown with its own value.
 */
#include "domain/visible_text.h"

namespace {

bool isDisguising(char32_t character)
{
    switch (QChar::category(character)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString escaped(char32_t character)
{
    if (character <= 0xff)
        return QStringLiteral("\\x%1").arg(uint(character), 2, 16, QLatin1Char('0'));
    if (character <= 0xffff)
        return QStringLiteral("\\u%1").arg(uint(character), 4, 16, QLatin1Char('0'));
    // Eight digits and a capital U set this form apart: U+E0001 becomes "\U000e0001".
    return QStringLiteral("\\U%1").arg(uint(character), 8, 16, QLatin1Char('0'));
}

} // namespace

QString visibleText(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar unit = text.at(i);
        // The bounds test comes before the look ahead; a high surrogate at the very end counts as
        // unpaired and is escaped.
        const bool pair
            = unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        const char32_t character
            = pair ? QChar::surrogateToUcs4(unit, text.at(i + 1)) : char32_t(unit.unicode());
        if (isDisguising(character))
            shown += escaped(character);
        else
            shown += pair ? text.mid(i, 2) : QString(unit);
        // Skips the low half, which would otherwise be escaped as a stray surrogate.
        if (pair)
            ++i;
    }
    return shown;
}
