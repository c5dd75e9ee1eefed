// A published slot is created by capture applications on threads nobody watches: a camera it
// cannot open is answered without a window, and kvcap keeps such a slot from being listed.
#include "KvcapTestUtil.h"

#include "module/SlotCatalogue.h"

#include <dshow.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kvcaptest;

namespace {

// What OutputDebugStringA writes in this process while one is alive: the call raises
// DBG_PRINTEXCEPTION_C, which a vectored handler sees before the function's own handler.
class DebugOutputCatcher {
public:
    DebugOutputCatcher()
    {
        s_current = this;
        m_handler = AddVectoredExceptionHandler(1, Handler);
    }
    ~DebugOutputCatcher()
    {
        RemoveVectoredExceptionHandler(m_handler);
        s_current = nullptr;
    }
    DebugOutputCatcher(const DebugOutputCatcher&) = delete;
    DebugOutputCatcher& operator=(const DebugOutputCatcher&) = delete;

    std::string Text()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_text;
    }

private:
    static LONG CALLBACK Handler(EXCEPTION_POINTERS* info)
    {
        const EXCEPTION_RECORD* r = info->ExceptionRecord;
        DebugOutputCatcher* self = s_current;
        if (self && r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2 &&
            r->ExceptionInformation[1]) {
            std::lock_guard<std::mutex> lock(self->m_lock);
            self->m_text += reinterpret_cast<const char*>(r->ExceptionInformation[1]);
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }

    static DebugOutputCatcher* s_current;
    PVOID m_handler = nullptr;
    std::mutex m_lock;
    std::string m_text;
};
DebugOutputCatcher* DebugOutputCatcher::s_current = nullptr;

std::vector<HWND> VisibleTopLevelWindows()
{
    std::vector<HWND> windows;
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            if (IsWindowVisible(window))
                reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    return windows;
}

// Creates the slot's filter on a thread of its own, as a capture application's source thread
// does, while this thread watches the display: every window that comes up is recorded and
// dismissed, so a box cannot hold the test.
struct Creation {
    HRESULT hr = E_FAIL;
    bool filterMade = false;
    DWORD milliseconds = 0;        // how long CoCreateInstance took
    std::vector<std::string> windows;  // texts of the windows that came up meanwhile
};

Creation CreateFilterWatchingTheDisplay(const CLSID& clsid)
{
    Creation result;
    const std::vector<HWND> before = VisibleTopLevelWindows();
    std::atomic<bool> done(false);
    std::thread creator([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IBaseFilter* filter = nullptr;
        const DWORD start = GetTickCount();
        result.hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void**>(&filter));
        result.milliseconds = GetTickCount() - start;
        result.filterMade = filter != nullptr;
        if (filter)
            filter->Release();
        CoUninitialize();
        done = true;
    });
    std::vector<HWND> seen;
    const DWORD start = GetTickCount();
    while (!done && GetTickCount() - start < 20000) {
        for (HWND window : VisibleTopLevelWindows()) {
            bool known = false;
            for (HWND w : before)
                known = known || w == window;
            for (HWND w : seen)
                known = known || w == window;
            if (known)
                continue;
            seen.push_back(window);
            // A message box's static text is its child; the caption is the window's own text.
            char text[512] = {};
            HWND label = FindWindowExA(window, nullptr, "Static", nullptr);
            while (label && GetWindowTextA(label, text, sizeof text) == 0)
                label = FindWindowExA(window, label, "Static", nullptr);
            result.windows.push_back(WindowText(window) + "|" + text);
            PostMessageA(window, WM_COMMAND, IDOK, 0);
        }
        Sleep(10);
    }
    creator.join();
    return result;
}

class KvcapPublished : public KvcapTest {
protected:
    void SetUp() override
    {
        KvcapTest::SetUp();
        SetUpSimCameras();
        ASSERT_FALSE(HasFailure());
    }
};

TEST_F(KvcapPublished, ASlotWithoutItsCameraShowsABoxOnlyWhenNotPublished)
{
    ASSERT_EQ(Kvcap("publish usb1").exitCode, 0u);
    // The bindings go away behind kvcap's back (kvcap unbind would unpublish too).
    kvtest::DeleteRegTree(CameraKey("Korvanta", 0));
    kvtest::DeleteRegTree(CameraKey("Korvanta", 24));

    struct Case {
        const char* name;
        int slot;
        bool published;
    } cases[] = {
        {"published usb1", 0, true},
        {"gige1, not published", 24, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DebugOutputCatcher debug;
        Creation made = CreateFilterWatchingTheDisplay(kvcam::SlotClsid(c.slot));
        // The filter is made without a camera either way.
        EXPECT_EQ(made.hr, S_OK);
        EXPECT_TRUE(made.filterMade);
        if (c.published) {
            EXPECT_TRUE(made.windows.empty()) << made.windows.front();
            EXPECT_LE(made.milliseconds, 1000u);
            EXPECT_NE(debug.Text().find("kvcam_dshow: Error: No device was found!\n"),
                      std::string::npos)
                << debug.Text();
        } else {
            ASSERT_EQ(made.windows.size(), 1u);
            EXPECT_EQ(made.windows[0], "Error|No device was found!");
            EXPECT_EQ(debug.Text().find("No device was found!"), std::string::npos) << debug.Text();
        }
    }
}

TEST_F(KvcapPublished, UnbindUnpublishesAndPublishWantsACameraThatOpens)
{
    auto listed = [](int slot) {
        for (const auto& d : VideoInputDevices())
            if (IsEqualCLSID(d.first, kvcam::SlotClsid(slot)))
                return true;
        return false;
    };
    ASSERT_EQ(Kvcap("publish usb1").exitCode, 0u);
    ASSERT_TRUE(listed(0));
    RunResult r = Kvcap("unbind usb1");
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("usb1 (Korvanta USB2.0 CAMERA #1) is no longer a video input device\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(listed(0));

    // A camera that is not there: refused with the SDK's reason, unless --no-check.
    ASSERT_EQ(Kvcap("bind usb2 --sn NOSUCH --no-check").exitCode, 0u);
    r = Kvcap("publish usb2");
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(OneErrorLine(r).find("kvcap: usb2 (Korvanta USB2.0 CAMERA #2) is not published: its "
                                   "camera cannot be opened: no camera with serial number NOSUCH"),
              0u)
        << r.err;
    EXPECT_NE(OneErrorLine(r).find("(--no-check publishes it anyway)"), std::string::npos) << r.err;
    EXPECT_FALSE(listed(1));
    r = Kvcap("publish usb2 --no-check");
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_TRUE(listed(1));
}

}  // namespace
