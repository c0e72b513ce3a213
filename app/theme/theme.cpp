/*
 * Runs the change of mode: setDark fixes the two end points, and each animation step stores a
 * blend in m_colors and announces it.
 */
#include "theme/theme.h"

Theme::Theme(QObject *parent)
    : QObject(parent)
    , m_colors(TaviloTheme::light())
{
    m_transition.setDuration(transitionMs);
    m_transition.setStartValue(0.0);
    m_transition.setEndValue(1.0);
    connect(&m_transition, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_colors = blendThemes(m_from, m_to, value.toReal());
        emit colorsChanged();
    });
}

void Theme::setDark(bool dark)
{
    if (m_dark == dark)
        return;
    m_dark = dark;
    m_transition.stop();
    // Begins at the colours now shown rather than at a full palette, so switching back in the
    // middle of a change causes no jump.
    m_from = m_colors;
    m_to = dark ? TaviloTheme::dark() : TaviloTheme::light();
    m_colors.isDark = dark;
    emit darkChanged();
    m_transition.start();
}

QFont Theme::buttonFont()
{
    QFont font;
    font.setPixelSize(buttonFontSize);
    font.setWeight(QFont::ExtraBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, buttonLetterSpacing);
    return font;
}

QFont Theme::displayFont()
{
    QFont font;
    font.setPixelSize(displayFontSize);
    font.setWeight(QFont::ExtraBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, displayLetterSpacing);
    return font;
}
