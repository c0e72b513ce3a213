import QtQuick
import TaviloShare

// A large soft circle of one colour, part of the landing screen's backdrop.
Canvas {
    property color color: Theme.colors.primary

    width: 250
    height: 250
    onColorChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const r = width / 2;
        const gradient = ctx.createRadialGradient(r, r, 0, r, r, r);
        gradient.addColorStop(0, color);
        gradient.addColorStop(0.6, color);
        gradient.addColorStop(1, Qt.rgba(color.r, color.g, color.b, 0));
        ctx.fillStyle = gradient;
        ctx.beginPath();
        ctx.arc(r, r, r, 0, 2 * Math.PI);
        ctx.fill();
    }
}
