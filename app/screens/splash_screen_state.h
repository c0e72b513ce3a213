#pragma once

#include <QEasingCurve>
#include <QObject>
#include <QTimer>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>

// The splash's logo animation and the one-shot timer that hands over to the landing screen.
// Both start on creation and end with the object, so a splash that is gone never navigates.
class SplashScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(qreal logoScale READ logoScale NOTIFY progressChanged)

public:
    static constexpr int logoAnimationMs = 900;
    static constexpr int landingDelayMs = 2500;

    explicit SplashScreenState(QObject *parent = nullptr);

    // Linear time of the logo animation, 0 to 1.
    qreal progress() const { return m_progress; }
    // The logo's size factor: `progress` through an ease-out-back curve, overshooting 1 a little.
    qreal logoScale() const;

signals:
    void progressChanged();
    // Replace the splash by the landing screen.
    void openLandingRequested();

private:
    qreal m_progress = 0;
    QEasingCurve m_easeOutBack;
    QVariantAnimation m_controller;
    QTimer m_landingTimer;
};
