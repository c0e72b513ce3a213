/*
 * Runs the program's GoogleTest tests under a Qt core application with isolated settings.
 */
#include "isolated_settings.h"
#include "sanitizer_defaults.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    IsolatedSettings::install();
    return RUN_ALL_TESTS();
}
