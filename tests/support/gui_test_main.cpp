/*
 * Runs GoogleTest tests under a Qt GUI application with isolated settings.
 */
#include "isolated_settings.h"
#include "sanitizer_defaults.h"

#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(TaviloSharePlugin)

int main(int argc, char **argv)
{
    // Must precede the application, which picks its platform when constructed.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    IsolatedSettings::install();
    return RUN_ALL_TESTS();
}
