/*
 * Checks that ComApartment puts a thread without COM into a single-threaded apartment for as long
 * as the object lives, and keeps out of a thread that is already multi-threaded. Both tests
 * compare what the object reports with what COM itself says through apartmentType.
 */
#include "com_apartment.h"

#include <gtest/gtest.h>
#include <objbase.h>
#include <optional>

namespace {

std::optional<APTTYPE> apartmentType()
{
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    // The call fails on a thread that has no apartment, so an empty result means COM is not set up
    // here.
    if (FAILED(CoGetApartmentType(&type, &qualifier)))
        return std::nullopt;
    return type;
}

TEST(ComApartment, MainThreadIsSingleThreadedWhileTheObjectLives)
{
    ASSERT_EQ(apartmentType(), std::nullopt) << "COM was already set up on this thread";
    {
        const ComApartment apartment;
        EXPECT_TRUE(apartment.isEntered());
        EXPECT_EQ(apartmentType(), std::optional(APTTYPE_MAINSTA));
    }
    EXPECT_EQ(apartmentType(), std::nullopt);
}

TEST(ComApartment, MultiThreadedThreadIsLeftAsItIs)
{
    // A thread cannot switch apartments once it has joined one, so this case gets a thread of its
    // own. Its exit code carries the outcome: 0 for success, 1 when COM did not start, 2 when the
    // object misbehaved.
    const HANDLE thread = CreateThread(
        nullptr, 0,
        [](void *) -> DWORD {
            if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
                return 1;
            bool entered;
            {
                const ComApartment apartment;
                entered = apartment.isEntered();
            }
            // The multi-threaded apartment survives the object, since the object never joined it.
            const bool stillMultiThreaded = apartmentType() == std::optional(APTTYPE_MTA);
            CoUninitialize();
            return !entered && stillMultiThreaded ? 0 : 2;
        },
        nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD result = 99;
    GetExitCodeThread(thread, &result);
    CloseHandle(thread);
    EXPECT_EQ(result, 0u);
}

} // namespace
