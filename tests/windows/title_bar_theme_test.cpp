/*
 * Checks how darkTitleBarWanted reads the user's light theme setting, using the real value in the
 * current user's registry. The fixture saves that value before each test and restores it
 * afterwards, so tests may write, mistype or delete it freely. Tests running at the same time
 * under one account would disturb each other.
 */
#include "title_bar_theme.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr wchar_t personalizeKey[]
    = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t lightThemeValue[] = L"AppsUseLightTheme";

// Sets the user's setting for one test and puts back what was there before.
class PersonalizeSetting : public testing::Test
{
protected:
    void SetUp() override
    {
        DWORD size = 0;
        // Without a buffer the call gives only type and size; the second call then fetches the
        // bytes. A missing value leaves m_hadValue false.
        if (RegGetValueW(HKEY_CURRENT_USER, personalizeKey, lightThemeValue, RRF_RT_ANY,
                &m_savedType, nullptr, &size)
            == ERROR_SUCCESS) {
            m_saved.resize(size);
            ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, personalizeKey, lightThemeValue, RRF_RT_ANY,
                          &m_savedType, m_saved.data(), &size),
                ERROR_SUCCESS);
            m_hadValue = true;
        }
    }

    // GoogleTest calls this even after a failed assertion in the test body. A value that did not
    // exist before is deleted rather than left behind.
    void TearDown() override
    {
        if (m_hadValue)
            setRaw(m_savedType, m_saved.data(), static_cast<DWORD>(m_saved.size()));
        else
            remove();
    }

    void setDword(DWORD value) { setRaw(REG_DWORD, &value, sizeof value); }

    // Takes any type and bytes, so that TearDown can restore the saved value exactly and a test
    // can store a wrong type.
    void setRaw(DWORD type, const void *data, DWORD size)
    {
        ASSERT_EQ(
            RegSetKeyValueW(HKEY_CURRENT_USER, personalizeKey, lightThemeValue, type, data, size),
            ERROR_SUCCESS);
    }

    void remove()
    {
        const LSTATUS status
            = RegDeleteKeyValueW(HKEY_CURRENT_USER, personalizeKey, lightThemeValue);
        // A value that is already gone counts as removed, since the user may never have had one.
        ASSERT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
    }

private:
    bool m_hadValue = false;
    DWORD m_savedType = REG_NONE;
    std::vector<unsigned char> m_saved;
};

TEST_F(PersonalizeSetting, DarkOnlyWhenAppsUseLightThemeIsZero)
{
    // The value 2 shows that only zero means dark, not everything other than 1.
    const std::pair<DWORD, bool> cases[] = {{0, true}, {1, false}, {2, false}};
    for (const auto &[value, dark] : cases) {
        setDword(value);
        EXPECT_EQ(darkTitleBarWanted(), std::optional<bool>(dark)) << "value " << value;
    }
}

TEST_F(PersonalizeSetting, MissingValueIsUnreadable)
{
    remove();
    EXPECT_EQ(darkTitleBarWanted(), std::nullopt);
}

TEST_F(PersonalizeSetting, ValueOfAnotherTypeIsUnreadable)
{
    // Read as a number this text would mean dark, so an empty result proves that the type is
    // checked.
    const wchar_t text[] = L"0";
    setRaw(REG_SZ, text, sizeof text);
    EXPECT_EQ(darkTitleBarWanted(), std::nullopt);
}

} // namespace
