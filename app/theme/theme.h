/*
 * Offers the look to QML as a singleton: sizes and fonts as constants, the colours as one value
 * replaced as a whole. setDark changes m_dark at once and starts m_transition, whose steps blend
 * m_from into m_to, write m_colors and emit colorsChanged. A binding on dark thus reacts before
 * the colours have finished moving.
 */
#pragma once

#include "theme/tavilo_theme.h"

#include <QFont>
#include <QObject>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>

// The current theme as every view sees it. A change of mode moves all colours together over
// 200 ms, so every open screen switches at once.
class Theme : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
    Q_PROPERTY(ThemeValues colors READ colors NOTIFY colorsChanged)

    Q_PROPERTY(int transitionMs MEMBER transitionMs CONSTANT)
    Q_PROPERTY(int cardRadius MEMBER cardRadius CONSTANT)
    Q_PROPERTY(int cardBorderWidth MEMBER cardBorderWidth CONSTANT)
    Q_PROPERTY(int fieldRadius MEMBER fieldRadius CONSTANT)
    Q_PROPERTY(int fieldBorderWidth MEMBER fieldBorderWidth CONSTANT)
    Q_PROPERTY(int fieldFocusedBorderWidth MEMBER fieldFocusedBorderWidth CONSTANT)
    Q_PROPERTY(int buttonMinHeight MEMBER buttonMinHeight CONSTANT)
    Q_PROPERTY(int buttonRadius MEMBER buttonRadius CONSTANT)
    Q_PROPERTY(qreal outlinedButtonBorderWidth MEMBER outlinedButtonBorderWidth CONSTANT)
    Q_PROPERTY(QFont buttonFont READ buttonFont CONSTANT)
    Q_PROPERTY(QFont displayFont READ displayFont CONSTANT)
    Q_PROPERTY(int bodyLargeFontSize MEMBER bodyLargeFontSize CONSTANT)
    Q_PROPERTY(qreal bodyLargeLineHeight MEMBER bodyLargeLineHeight CONSTANT)

public:
    explicit Theme(QObject *parent = nullptr);

    bool dark() const { return m_dark; }
    void setDark(bool dark);
    const ThemeValues &colors() const { return m_colors; }
    // Built from the constants below on each call; being CONSTANT properties, the fonts must not
    // depend on the mode.
    static QFont buttonFont();
    static QFont displayFont();

    // In milliseconds, and also readable from QML, so other animations can keep the same pace.
    static constexpr int transitionMs = 200;
    static constexpr int cardRadius = 18;
    static constexpr int cardBorderWidth = 1;
    static constexpr int fieldRadius = 16;
    static constexpr int fieldBorderWidth = 1;
    static constexpr int fieldFocusedBorderWidth = 2;
    static constexpr int buttonMinHeight = 64;
    static constexpr int buttonRadius = 20;
    static constexpr qreal outlinedButtonBorderWidth = 1.5;
    static constexpr int buttonFontSize = 16;
    static constexpr qreal buttonLetterSpacing = 1.2;
    static constexpr int displayFontSize = 38;
    // Negative, so large letters are set closer together; the button spacing above is positive and
    // spreads them.
    static constexpr qreal displayLetterSpacing = -1.4;
    static constexpr int bodyLargeFontSize = 16;
    static constexpr qreal bodyLargeLineHeight = 1.5;

signals:
    void darkChanged();
    void colorsChanged();

private:
    // Must agree with the light palette the constructor loads into m_colors, because setDark
    // returns early when the mode is unchanged.
    bool m_dark = false;
    ThemeValues m_colors;
    // The end points of the running change. Both are set in setDark before the animation starts
    // and stay fixed until the next switch.
    ThemeValues m_from;
    ThemeValues m_to;
    QVariantAnimation m_transition;
};
