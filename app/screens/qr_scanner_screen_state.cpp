/*
 * Takes codes and camera errors from the scanner page and lets one code end the scan. The bridge
 * passes the first argument of each call to the state, which answers through runScript and
 * codeAccepted. m_finished is never reset, so one state object serves a single scan.
 */
#include "screens/qr_scanner_screen_state.h"

QrScannerBridge::QrScannerBridge(QrScannerScreenState &state)
    : m_state(state)
{
}

void QrScannerBridge::qrDetected(const QVariantList &arguments)
{
    if (!arguments.isEmpty())
        m_state.finish(arguments.first().toString());
}

void QrScannerBridge::qrError(const QVariantList &arguments)
{
    if (!arguments.isEmpty())
        m_state.reportCameraError(arguments.first().toString());
}

QrScannerScreenState::QrScannerScreenState(QObject *parent)
    : QObject(parent)
    , m_bridge(*this)
{
}

void QrScannerScreenState::setPageReady(bool ready)
{
    if (ready == m_pageReady)
        return;
    m_pageReady = ready;
    emit pageReadyChanged();
}

void QrScannerScreenState::reportCameraError(const QString &text)
{
    if (text == m_cameraError)
        return;
    m_cameraError = text;
    emit cameraErrorChanged();
}

void QrScannerScreenState::finish(const QString &code)
{
    const QString trimmed = code.trimmed();
    if (m_finished || trimmed.isEmpty())
        return;
    // Set before any signal goes out, so a code arriving while handlers run is ignored.
    m_finished = true;
    emit finishedChanged();
    if (m_pageReady)
        emit runScript(QString::fromLatin1(stopScript));
    emit codeAccepted(trimmed);
}

void QrScannerScreenState::retryCamera()
{
    // The old error goes even when the page is not ready and no script can run.
    if (!m_cameraError.isEmpty()) {
        m_cameraError.clear();
        emit cameraErrorChanged();
    }
    if (m_pageReady)
        emit runScript(QString::fromLatin1(startScript));
}
