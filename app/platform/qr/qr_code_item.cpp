/*
 * Encodes the text once, when it changes, and keeps the modules, so that a repaint or resize only
 * draws them again. Without a code, for an empty text or one too long, paint() leaves just the
 * white panel.
 */
#include "platform/qr/qr_code_item.h"

#include <QPainter>
#include <QQuickWindow>
#include <cmath>
#include <stdexcept>

QrCodeItem::QrCodeItem(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
}

void QrCodeItem::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    // Dropped before encoding, so a text that fails to encode never leaves the previous text's
    // code on show.
    m_code.reset();
    if (!text.isEmpty()) {
        try {
            m_code = QrCode::encode(text);
        } catch (const std::runtime_error &) {
            // A text no code can hold draws as a blank panel.
        }
    }
    emit textChanged();
    update();
}

void QrCodeItem::paint(QPainter *painter)
{
    const QRectF area = boundingRect();
    painter->fillRect(area, Qt::white);
    if (!m_code)
        return;
    const int modules = m_code->size() + 2 * QrCode::quietZone;
    // Whole device pixels per module keep every edge sharp for cameras and decoders.
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const qreal side = std::min(area.width(), area.height());
    // With side 300, a ratio of 1 and 25 + 8 modules, floor(300 / 33) makes each module 9 wide,
    // and the 3 left over are split as a margin of 1.5. The floor of one device pixel lets a code
    // outgrow a very small item.
    const qreal module = std::max(1.0, std::floor(side * dpr / modules)) / dpr;
    const qreal origin = (side - module * modules) / 2;
    const QPointF offset(area.x() + (area.width() - side) / 2 + origin,
        area.y() + (area.height() - side) / 2 + origin);
    for (int y = 0; y < m_code->size(); ++y) {
        for (int x = 0; x < m_code->size(); ++x) {
            if (m_code->isDark(x, y))
                painter->fillRect(
                    QRectF(offset.x() + (x + QrCode::quietZone) * module,
                        offset.y() + (y + QrCode::quietZone) * module, module, module),
                    Qt::black);
        }
    }
}
