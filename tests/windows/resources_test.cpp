// The program's resources, read back from this test program, which carries the same ones.
#include "command_line.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <windows.h>

namespace {

// Must equal the icon group's number in the resources, or the lookup in the icon test finds
// nothing.
constexpr int iconId = 101;

// Gives the raw version block of the running executable, or an empty vector when a step fails,
// which the caller has to check before querying it.
std::vector<unsigned char> ownVersionInfo()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A path too long for the buffer is cut and the buffer's size returned, so a length of
    // MAX_PATH means the path is unusable.
    if (length == 0 || length == MAX_PATH)
        return {};
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    std::vector<unsigned char> data(size);
    if (size == 0 || !GetFileVersionInfoW(path, 0, size, data.data()))
        return {};
    return data;
}

// A string of the version resource, looked up through the translation it declares.
std::wstring versionString(const std::vector<unsigned char> &info, const wchar_t *name)
{
    // The layout of one entry in the translation table, which names the string block to look in.
    struct Translation
    {
        WORD language;
        WORD codePage;
    } *translation = nullptr;
    UINT size = 0;
    // The query hands back a pointer into info, not a copy. The two placeholder texts returned on
    // failure differ, so a failed comparison shows which lookup went wrong.
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
            reinterpret_cast<void **>(&translation), &size)
        || size < sizeof(Translation))
        return L"<no translation>";
    wchar_t query[128];
    // Language 0x0409 with code page 0x04b0 gives the block name 040904b0; the zero padding
    // matters, as the name has eight digits.
    swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
        translation->codePage, name);
    wchar_t *value = nullptr;
    if (!VerQueryValueW(info.data(), query, reinterpret_cast<void **>(&value), &size))
        return L"<missing>";
    return value;
}

TEST(Resources, VersionNamesTheProgram)
{
    const std::vector<unsigned char> info = ownVersionInfo();
    ASSERT_FALSE(info.empty());
    const std::pair<const wchar_t *, const wchar_t *> expected[] = {
        {L"FileDescription", L"Tavilo Share"},
        {L"ProductName", L"Tavilo Share"},
        {L"FileVersion", L"1.0.0+1"},
        {L"ProductVersion", L"1.0.0+1"},
        {L"InternalName", L"nimbrel"},
        {L"OriginalFilename", L"nimbrel.exe"},
    };
    for (const auto &[name, value] : expected)
        EXPECT_EQ(versionString(info, name), value) << name;

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &size));
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(1, 0));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(Resources, IconHasSmallAndLargeImages)
{
    const HMODULE self = GetModuleHandleW(nullptr);
    // The group is only a directory of the images. Each image is a separate RT_ICON resource,
    // found by the number the directory gives.
    const HRSRC group = FindResourceW(self, MAKEINTRESOURCEW(iconId), RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    auto *directory = static_cast<BYTE *>(LockResource(LoadResource(self, group)));
    ASSERT_NE(directory, nullptr);
    for (const int size : {16, 32, 48, 256}) {
        // This picks the closest image when the exact size is absent, so only the width check
        // below proves that the size exists.
        const int imageId
            = LookupIconIdFromDirectoryEx(directory, TRUE, size, size, LR_DEFAULTCOLOR);
        const HRSRC image = FindResourceW(self, MAKEINTRESOURCEW(imageId), RT_ICON);
        ASSERT_NE(image, nullptr) << size;
        // Each image is a PNG stream of exactly the asked size.
        const auto *png
            = static_cast<const unsigned char *>(LockResource(LoadResource(self, image)));
        // The signature, the first chunk's length and type, the width and the height fill 8 + 4 +
        // 4 + 4 + 4 = 24 bytes, so the reads below stay inside the image.
        ASSERT_GE(SizeofResource(self, image), 24u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(png) + 1, 3), "PNG") << size;
        // PNG stores the width with its highest byte first: 0, 0, 1, 0 gives 1 << 8 = 256.
        const unsigned width = png[16] << 24 | png[17] << 16 | png[18] << 8 | png[19];
        EXPECT_EQ(width, static_cast<unsigned>(size));
    }
}

// Wine neither elevates nor scales, so these settings are read from the text itself.
TEST(Resources, ManifestAsksForInvokerRightsPerMonitorDpiAndWindows10)
{
    const HMODULE self = GetModuleHandleW(nullptr);
    const HRSRC resource = FindResourceW(self, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(resource, nullptr);
    // A resource has no terminating null, so the length has to come from SizeofResource.
    const std::string manifest(
        static_cast<const char *>(LockResource(LoadResource(self, resource))),
        SizeofResource(self, resource));
    // These are plain text searches, so a change of spacing or attribute order in the manifest
    // fails them too.
    for (const char *setting : {"level=\"asInvoker\" uiAccess=\"false\"", ">PerMonitorV2<",
             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
        EXPECT_NE(manifest.find(setting), std::string::npos) << setting;
}

// Qt reads the runner's narrow arguments in the process code page, which the manifest sets.
TEST(Resources, ManifestMakesTheArgumentsReadBackInTheProcessCodePage)
{
    EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
    // The letters take two, three and four bytes in UTF-8, so each longer form is covered.
    const std::wstring argument = L"Gr\u00fc\u00dfe-\u65e5\u672c-\U0001F600";
    const std::vector<std::string> arguments
        = commandLineArguments((L"nimbrel.exe " + argument).c_str());
    ASSERT_EQ(arguments.size(), 1u);
    wchar_t readBack[64] = {};
    // With this flag a bad byte makes the call return 0 instead of being replaced, and the
    // comparison then sees an empty string.
    const int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, arguments[0].c_str(),
        static_cast<int>(arguments[0].size()), readBack, 63);
    EXPECT_EQ(std::wstring(readBack, units), argument);
}

} // namespace
