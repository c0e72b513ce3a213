/*
 * Runs the logo animation and the landing timer side by side from construction; neither waits for
 * the other, so landing is requested about 1.6 s after the logo has settled.
 */
#include "screens/splash_screen_state.h"

#include <QPointF>

SplashScreenState::SplashScreenState(QObject *parent)
    : QObject(parent)
    , m_easeOutBack(QEasingCurve::BezierSpline)
{
    // The second control point's height of 1.275 lifts the curve above 1 before it ends at 1.
    m_easeOutBack.addCubicBezierSegment(QPointF(0.175, 0.885), QPointF(0.32, 1.275), QPointF(1, 1));

    m_controller.setDuration(logoAnimationMs);
    m_controller.setStartValue(0.0);
    m_controller.setEndValue(1.0);
    // Connected before start(), so no step of the run is missed.
    connect(&m_controller, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_progress = value.toReal();
        emit progressChanged();
    });
    m_controller.start();

    // A coarse timer may fire up to 5 % early; the hand-over time is part of the product.
    m_landingTimer.setTimerType(Qt::PreciseTimer);
    m_landingTimer.setSingleShot(true);
    m_landingTimer.setInterval(landingDelayMs);
    connect(&m_landingTimer, &QTimer::timeout, this, &SplashScreenState::openLandingRequested);
    m_landingTimer.start();
}

qreal SplashScreenState::logoScale() const
{
    return m_easeOutBack.valueForProgress(m_progress);
}
