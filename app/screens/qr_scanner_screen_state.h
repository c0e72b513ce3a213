#pragma once

#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QrScannerScreenState;

// What the scanner page may call, published to it through the web channel.
class QrScannerBridge : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Belongs to the scanner screen's state.")

public:
    explicit QrScannerBridge(QrScannerScreenState &state);

    // A decoded code; the page passes its handler arguments as a list.
    Q_INVOKABLE void qrDetected(const QVariantList &arguments);
    // The camera cannot be started or stopped working.
    Q_INVOKABLE void qrError(const QVariantList &arguments);

private:
    QrScannerScreenState &m_state;
};

// The camera scanner: the page decodes, the first non-empty code closes the screen with it.
class QrScannerScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QrScannerBridge *bridge READ bridge CONSTANT)
    Q_PROPERTY(bool pageReady READ pageReady WRITE setPageReady NOTIFY pageReadyChanged)
    Q_PROPERTY(bool finished READ finished NOTIFY finishedChanged)
    Q_PROPERTY(QString cameraError READ cameraError NOTIFY cameraErrorChanged)

public:
    explicit QrScannerScreenState(QObject *parent = nullptr);

    QrScannerBridge *bridge() { return &m_bridge; }
    // Set when the web view exists; scripts only run in the page from then on.
    bool pageReady() const { return m_pageReady; }
    void setPageReady(bool ready);
    bool finished() const { return m_finished; }
    // Empty while the camera is fine.
    const QString &cameraError() const { return m_cameraError; }
    void reportCameraError(const QString &text);

    // Accepts the first code that is not empty once trimmed; later ones are ignored.
    Q_INVOKABLE void finish(const QString &code);
    // "Try camera again": clears the error and restarts the page's scanner.
    Q_INVOKABLE void retryCamera();

    static constexpr char startScript[] = "startScanner()";
    static constexpr char stopScript[] = "stopScanner()";

signals:
    void pageReadyChanged();
    void finishedChanged();
    void cameraErrorChanged();
    // Run in the page without waiting for a result.
    void runScript(const QString &script);
    // Close the scanner with this code as its result.
    void codeAccepted(const QString &code);

private:
    QrScannerBridge m_bridge;
    bool m_pageReady = false;
    bool m_finished = false;
    QString m_cameraError;
};
