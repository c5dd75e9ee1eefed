// kvcap on a console whose code page (437, the OEM one of this locale) is not kvcap's ANSI code
// page (1252): names from the command line and the registry show as the user typed them, and
// the console keeps its own code page afterwards.
#include "KvcapTestUtil.h"

#include <gtest/gtest.h>

#include <string>

using namespace kvcaptest;

namespace {

// The text the calling process's console shows, row after row.
std::wstring ConsoleText()
{
    std::wstring text;
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (out != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(out, &info)) {
        const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
        text.assign(cells, L' ');
        DWORD read = 0;
        COORD origin = {0, 0};
        if (!ReadConsoleOutputCharacterW(out, &text[0], cells, origin, &read))
            read = 0;
        text.resize(read);
    }
    if (out != INVALID_HANDLE_VALUE)
        CloseHandle(out);
    return text;
}

using KvcapConsole = KvcapTest;

TEST_F(KvcapConsole, NamesShowAsTypedOnAConsoleOfAnotherCodePage)
{
    ASSERT_EQ(GetACP(), 1252u) << "the test runs in a locale with code page 1252";
    SetUpSimCameras();
    ASSERT_FALSE(HasFailure());
    // A console of this process in the OEM code page, as a Windows console starts; kvcap shares it.
    FreeConsole();
    ASSERT_TRUE(AllocConsole());
    ASSERT_TRUE(SetConsoleOutputCP(437));
    // "Caméra Süd" in code page 1252, as a command line in this locale carries it.
    KvcapProcess bind("bind usb1 --sn SIM00001 --friendly-name \"Cam\xE9ra S\xFC" "d\"");
    ASSERT_TRUE(bind.Started());
    EXPECT_EQ(bind.Wait(30000), 0u);
    const std::wstring screen = ConsoleText();
    const UINT after = GetConsoleOutputCP();
    FreeConsole();
    ASSERT_NE(screen.find(L"bound to SIM00001"), std::wstring::npos) << "the console is not readable";
    EXPECT_NE(screen.find(L"bound to SIM00001 \"Cam\u00E9ra S\u00FCd\""), std::wstring::npos);
    EXPECT_NE(screen.find(L"camera \"Cam\u00E9ra S\u00FCd\" found and opened"), std::wstring::npos);
    EXPECT_EQ(after, 437u) << "the console did not get its code page back";
}

}  // namespace
