#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// The official website inside the application, kept on that site: only https pages of its host
// are followed. The controller is the web view once it exists: any object with the property
// `canGoBack`, the writable property `url` and the methods `goBack()` and `reload()`.
class OfficialWebsiteScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl officialSite READ officialSite CONSTANT)
    Q_PROPERTY(qreal progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(bool hasController READ hasController NOTIFY controllerChanged)

public:
    static constexpr int blockedNoticeMs = 4000;
    static constexpr int fullProgressPercent = 100;

    explicit OfficialWebsiteScreenState(QObject *parent = nullptr);

    // The start page of the official website, from the build settings.
    static QUrl officialSite();
    // True for an https address on the host of `site`; path, port, query and fragment are not
    // looked at.
    static bool isAllowed(const QUrl &target, const QUrl &site = officialSite());
    static QString blockedNotice();

    // Load progress of the current page, 0 to 1; 0 until the first report.
    qreal progress() const { return m_progress; }
    bool hasController() const { return !m_controller.isNull(); }

    Q_INVOKABLE void viewCreated(QObject *controller);
    Q_INVOKABLE void reportProgress(int percent);
    // Whether the view may follow a navigation to `target`; a refusal raises the notice.
    Q_INVOKABLE bool checkNavigation(const QUrl &target);
    // One page back inside the view when it has history, otherwise the screen closes.
    Q_INVOKABLE void handleBack();
    Q_INVOKABLE void goHome();
    Q_INVOKABLE void refresh();

signals:
    void progressChanged();
    void controllerChanged();
    void closeRequested();
    void noticeRequested(const QString &text, int durationMs);

private:
    QPointer<QObject> m_controller;
    qreal m_progress = 0;
};
