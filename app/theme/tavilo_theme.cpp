/*
 * Supplies the light and dark palettes and mixes two palettes into one. Each palette names its few
 * base tones first and then assigns them to the roles of ThemeValues, so one tone often serves
 * several roles. blendThemes finds the colours through the properties declared on ThemeValues
 * rather than by a list of its own, so a new colour property joins the blend without a change
 * there.
 */
#include "theme/tavilo_theme.h"

#include <QMetaProperty>

#include <algorithm>

namespace {

// Used by both palettes, so these two roles keep their colour during a change of mode. A QColor
// made from a plain RGB number is opaque.
const QColor seedBlue(0x2F80ED);
const QColor secondaryBlue(0x62A8F7);

} // namespace

ThemeValues TaviloTheme::light()
{
    const QColor white(Qt::white);
    const QColor ink(0x102A56);
    const QColor paleBlue(0xF0F7FF);
    const QColor hairline(0xD6E8FC);
    const QColor mutedText(0x5F7393);

    // Colour fields not assigned below would stay invalid QColors, so a field added to ThemeValues
    // needs a value here and in dark().
    ThemeValues v;
    v.isDark = false;
    v.primary = seedBlue;
    v.secondary = secondaryBlue;
    v.onPrimary = white;
    v.surface = white;
    v.onSurface = ink;
    v.surfaceContainer = paleBlue;
    // Same tone as surfaceContainer; the dark palette gives the two roles different tones.
    v.surfaceContainerHighest = paleBlue;
    v.outline = hairline;
    v.error = QColor(0xBA1A1A);
    v.pageBackground = white;
    v.topBarBackground = white;
    v.topBarForeground = ink;
    v.drawerBackground = white;
    v.cardColor = paleBlue;
    v.cardBorder = hairline;
    v.divider = hairline;
    v.fieldFill = paleBlue;
    v.fieldBorder = hairline;
    v.fieldFocusedBorder = seedBlue;
    v.filledButtonBackground = seedBlue;
    v.filledButtonText = white;
    v.outlinedButtonBackground = paleBlue;
    v.outlinedButtonText = QColor(0x123264);
    v.outlinedButtonBorder = hairline;
    v.displayText = QColor(0x071A3D);
    v.titleText = ink;
    v.bodyLargeText = mutedText;
    v.bodySmallText = mutedText;
    return v;
}

// Elements the dark theme does not set itself take the tones a seed-generated dark scheme
// gives for #2F80ED on the #0B2341 surface.
ThemeValues TaviloTheme::dark()
{
    const QColor navy(0x071A3D);
    const QColor surface(0x0B2341);
    const QColor onSurface(0xDCE6F5);
    const QColor container(0x12304F);
    const QColor outline(0x31506E);

    ThemeValues v;
    v.isDark = true;
    v.primary = seedBlue;
    v.secondary = secondaryBlue;
    // Text on the primary blue is navy here and white in the light palette, as the blue itself is
    // the same in both.
    v.onPrimary = navy;
    v.surface = surface;
    v.onSurface = onSurface;
    v.surfaceContainer = container;
    v.surfaceContainerHighest = QColor(0x1A3B5E);
    v.outline = outline;
    v.error = QColor(0xFFB4AB);
    v.pageBackground = navy;
    v.topBarBackground = surface;
    v.topBarForeground = onSurface;
    v.drawerBackground = surface;
    v.cardColor = container;
    v.cardBorder = QColor(0x1F4063);
    v.divider = outline;
    v.fieldFill = container;
    v.fieldBorder = outline;
    v.fieldFocusedBorder = seedBlue;
    v.filledButtonBackground = seedBlue;
    v.filledButtonText = navy;
    // Qt::transparent is black with zero alpha. Blending from the light palette's pale blue
    // therefore darkens as it fades: halfway, red has gone from 240 to 120 and alpha from 1 to
    // 0.5.
    v.outlinedButtonBackground = Qt::transparent;
    v.outlinedButtonText = Qt::white;
    v.outlinedButtonBorder = outline;
    v.displayText = Qt::white;
    v.titleText = onSurface;
    v.bodyLargeText = QColor(0xAFC4D6);
    v.bodySmallText = QColor(0xAFC4D6);
    return v;
}

ThemeValues blendThemes(const ThemeValues &from, const ThemeValues &to, qreal progress)
{
    // Progress outside 0 to 1 is held at the nearer end, so the mix cannot overshoot either theme.
    const qreal t = std::clamp(progress, 0.0, 1.0);
    // Values that are not colours cannot be mixed and come from this copy: isDark is that of
    // `from` below 0.5 and that of `to` from 0.5 on.
    ThemeValues result = t < 0.5 ? from : to;
    const QMetaObject &meta = ThemeValues::staticMetaObject;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        if (property.metaType() != QMetaType::fromType<QColor>())
            continue;
        const QColor a = property.readOnGadget(&from).value<QColor>();
        const QColor b = property.readOnGadget(&to).value<QColor>();
        // Channels move in a straight line: a red of 1.0 going to 0.2 is 0.8 at t = 0.25.
        const QColor mixed = QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t,
                                              a.greenF() + (b.greenF() - a.greenF()) * t,
                                              a.blueF() + (b.blueF() - a.blueF()) * t,
                                              a.alphaF() + (b.alphaF() - a.alphaF()) * t);
        property.writeOnGadget(&result, mixed);
    }
    return result;
}
