#include "screens/qr_scanner_screen_state.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

TEST(QrScannerScreenState, FirstNonEmptyTrimmedCodeWins)
{
    QrScannerScreenState state;
    state.setPageReady(true);
    QSignalSpy accepted(&state, &QrScannerScreenState::codeAccepted);
    QSignalSpy scripts(&state, &QrScannerScreenState::runScript);

    state.bridge()->qrDetected({});
    state.bridge()->qrDetected({"   \n"});
    EXPECT_TRUE(accepted.isEmpty());
    EXPECT_FALSE(state.finished());

    state.bridge()->qrDetected({"  http://host/s/first \t"});
    state.bridge()->qrDetected({"http://host/s/second"});
    ASSERT_EQ(accepted.size(), 1);
    EXPECT_EQ(accepted[0][0].toString(), "http://host/s/first");
    ASSERT_EQ(scripts.size(), 1);
    EXPECT_EQ(scripts[0][0].toString(), "stopScanner()");
}

TEST(QrScannerScreenState, ScriptsRunOnlyOnceThePageExists)
{
    QrScannerScreenState state;
    QSignalSpy scripts(&state, &QrScannerScreenState::runScript);
    state.retryCamera();
    state.finish("code");
    EXPECT_TRUE(scripts.isEmpty());
}

TEST(QrScannerScreenState, CameraErrorShowsRetryWhichRestartsTheScanner)
{
    QrScannerScreenState state;
    state.setPageReady(true);
    QSignalSpy scripts(&state, &QrScannerScreenState::runScript);

    state.bridge()->qrError({});
    EXPECT_TRUE(state.cameraError().isEmpty());
    state.bridge()->qrError({"Camera permission denied."});
    EXPECT_EQ(state.cameraError(), "Camera permission denied.");

    state.retryCamera();
    EXPECT_TRUE(state.cameraError().isEmpty());
    ASSERT_EQ(scripts.size(), 1);
    EXPECT_EQ(scripts[0][0].toString(), "startScanner()");
}

} // namespace
