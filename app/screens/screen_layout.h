#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// Layout rules every screen shares: the side margin follows the window width, and content
// columns stop growing at their screen's limit.
class ScreenLayout : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int wideBreakpoint MEMBER wideBreakpoint CONSTANT)
    Q_PROPERTY(int landingContentWidth MEMBER landingContentWidth CONSTANT)
    Q_PROPERTY(int modeContentWidth MEMBER modeContentWidth CONSTANT)
    Q_PROPERTY(int readingContentWidth MEMBER readingContentWidth CONSTANT)

public:
    using QObject::QObject;

    static constexpr int narrowSideMargin = 24;
    static constexpr int wideSideMargin = 40;
    // From this available width on, screens use the wide side margin.
    static constexpr int wideBreakpoint = 420;
    static constexpr int landingContentWidth = 420;
    static constexpr int modeContentWidth = 720;
    // Text-heavy pages (downloads) stay readable on wide windows.
    static constexpr int readingContentWidth = 720;

    Q_INVOKABLE static int sideMargin(qreal availableWidth);
};
