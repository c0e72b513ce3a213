/*
 * Defines one theme as a plain value of colours and a mode flag that QML can read, with the
 * functions that build and mix such values. TaviloTheme returns a fresh, complete ThemeValues on
 * each call and keeps no state. blendThemes takes two of them and returns a third, leaving its
 * inputs as they were, so the caller decides what is current.
 */
#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

// Every value that carries the application's look in one theme.
struct ThemeValues
{
    // The properties are more than QML access: blendThemes walks them to find the colours. A
    // QColor field without a Q_PROPERTY would not be mixed but jump from one theme's value to the
    // other's at half way. The gadget has no change signals, so its holder must announce a new
    // value as a whole.
    Q_GADGET
    QML_VALUE_TYPE(themeValues)
    Q_PROPERTY(bool isDark MEMBER isDark)
    Q_PROPERTY(QColor primary MEMBER primary)
    Q_PROPERTY(QColor secondary MEMBER secondary)
    Q_PROPERTY(QColor onPrimary MEMBER onPrimary)
    Q_PROPERTY(QColor surface MEMBER surface)
    Q_PROPERTY(QColor onSurface MEMBER onSurface)
    Q_PROPERTY(QColor surfaceContainer MEMBER surfaceContainer)
    Q_PROPERTY(QColor surfaceContainerHighest MEMBER surfaceContainerHighest)
    Q_PROPERTY(QColor outline MEMBER outline)
    Q_PROPERTY(QColor error MEMBER error)
    Q_PROPERTY(QColor pageBackground MEMBER pageBackground)
    Q_PROPERTY(QColor topBarBackground MEMBER topBarBackground)
    Q_PROPERTY(QColor topBarForeground MEMBER topBarForeground)
    Q_PROPERTY(QColor drawerBackground MEMBER drawerBackground)
    Q_PROPERTY(QColor cardColor MEMBER cardColor)
    Q_PROPERTY(QColor cardBorder MEMBER cardBorder)
    Q_PROPERTY(QColor divider MEMBER divider)
    Q_PROPERTY(QColor fieldFill MEMBER fieldFill)
    Q_PROPERTY(QColor fieldBorder MEMBER fieldBorder)
    Q_PROPERTY(QColor fieldFocusedBorder MEMBER fieldFocusedBorder)
    Q_PROPERTY(QColor filledButtonBackground MEMBER filledButtonBackground)
    Q_PROPERTY(QColor filledButtonText MEMBER filledButtonText)
    Q_PROPERTY(QColor outlinedButtonBackground MEMBER outlinedButtonBackground)
    Q_PROPERTY(QColor outlinedButtonText MEMBER outlinedButtonText)
    Q_PROPERTY(QColor outlinedButtonBorder MEMBER outlinedButtonBorder)
    Q_PROPERTY(QColor displayText MEMBER displayText)
    Q_PROPERTY(QColor titleText MEMBER titleText)
    Q_PROPERTY(QColor bodyLargeText MEMBER bodyLargeText)
    Q_PROPERTY(QColor bodySmallText MEMBER bodySmallText)

public:
    // A default-made value is light by its flag but has invalid colours; light() and dark() fill
    // them.
    bool isDark = false;
    QColor primary;
    QColor secondary;
    QColor onPrimary;
    QColor surface;
    QColor onSurface;
    QColor surfaceContainer;
    QColor surfaceContainerHighest;
    QColor outline;
    QColor error;
    QColor pageBackground;
    QColor topBarBackground;
    QColor topBarForeground;
    QColor drawerBackground;
    QColor cardColor;
    QColor cardBorder;
    QColor divider;
    QColor fieldFill;
    QColor fieldBorder;
    QColor fieldFocusedBorder;
    QColor filledButtonBackground;
    QColor filledButtonText;
    QColor outlinedButtonBackground;
    QColor outlinedButtonText;
    QColor outlinedButtonBorder;
    QColor displayText;
    QColor titleText;
    QColor bodyLargeText;
    QColor bodySmallText;
};

// The two themes of the application.
class TaviloTheme
{
public:
    // Static and without arguments, so a palette can be built at any time, also before a Theme
    // object exists.
    static ThemeValues light();
    static ThemeValues dark();
};

// Every colour partway from one theme to another; at 0 all of `from`, at 1 all of `to`.
ThemeValues blendThemes(const ThemeValues &from, const ThemeValues &to, qreal progress);
