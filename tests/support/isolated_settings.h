#pragma once

#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// A test program's settings in a folder of its own, emptied before each test, so that no test
// sees what the user or an earlier test stored.
class IsolatedSettings : public ::testing::EmptyTestEventListener
{
public:
    IsolatedSettings()
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_folder.path());
    }

    void OnTestStart(const ::testing::TestInfo &) override { QSettings().clear(); }

    // Registered with the test program, which owns it from then on.
    static void install()
    {
        ::testing::UnitTest::GetInstance()->listeners().Append(new IsolatedSettings);
    }

private:
    QTemporaryDir m_folder;
};
