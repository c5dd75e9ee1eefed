// props: the camera's property pages, kept until every window they opened is closed.
#include "tools/kvcap/Kvcap.h"
#include "tools/kvcap/PropertyFrame.h"

#include <olectl.h>
#include <stdio.h>

#include <vector>

namespace kvcap {

namespace {

// Adds the pages an object lists to the list, once each.
void CollectPages(IUnknown* object, std::vector<CLSID>* pages)
{
    ComPtr<ISpecifyPropertyPages> specify;
    if (!object || FAILED(object->QueryInterface(IID_PPV_ARGS(&specify))))
        return;
    CAUUID list = {};
    if (FAILED(specify->GetPages(&list)))
        return;
    for (ULONG i = 0; i < list.cElems && list.pElems; ++i) {
        bool known = false;
        for (const CLSID& p : *pages)
            known = known || IsEqualGUID(p, list.pElems[i]);
        if (!known)
            pages->push_back(list.pElems[i]);
    }
    CoTaskMemFree(list.pElems);
}

struct WindowCount {
    HWND except;
    int count;
};

BOOL CALLBACK CountVisible(HWND window, LPARAM param)
{
    WindowCount* c = reinterpret_cast<WindowCount*>(param);
    if (window != c->except && IsWindowVisible(window))
        ++c->count;
    return TRUE;
}

}  // namespace

PageChoice ParsePageChoice(const std::string& command, const std::string& text)
{
    const std::string page = Lower(text);
    if (page == "camera")
        return PageChoice::Camera;
    if (page == "resolution")
        return PageChoice::Resolution;
    throw UsageError(command, "--page must be camera or resolution, not '" + text + "'");
}

void ShowPropertyFrame(Camera& camera, PageChoice choice, HWND owner)
{
    // The pin lists the resolution page, the filter the camera settings page; both pages reach
    // the camera through the filter's IKVCAM_DSHOW.
    std::vector<CLSID> pages;
    if (choice != PageChoice::Camera)
        CollectPages(camera.capturePin.Get(), &pages);
    if (choice != PageChoice::Resolution)
        CollectPages(camera.filter.Get(), &pages);
    if (pages.empty())
        throw Failure("the filter of " + camera.slot.Label() + " lists no property pages");
    IUnknown* objects[] = {camera.filter.Get()};
    std::wstring caption = Widen(camera.name.empty() ? camera.slot.name : camera.name);
    HRESULT hr = OleCreatePropertyFrame(owner, 0, 0, caption.c_str(), 1, objects,
                                        static_cast<ULONG>(pages.size()), pages.data(),
                                        GetUserDefaultLCID(), 0, nullptr);
    Check(hr, "cannot show the property pages of " + camera.slot.Label());
}

int CountOpenWindows(HWND except)
{
    WindowCount c = {except, 0};
    EnumThreadWindows(GetCurrentThreadId(), CountVisible, reinterpret_cast<LPARAM>(&c));
    return c.count;
}

int CmdProps(const Options& opt)
{
    opt.ExpectPositional(1, "SLOT");
    PageChoice choice = PageChoice::Both;
    if (opt.Has("page"))
        choice = ParsePageChoice("props", opt.Get("page"));
    Camera camera = OpenCamera(ParseSlot(opt.Positional()[0]));
    ShowPropertyFrame(camera, choice, nullptr);

    // The camera settings page closes the frame and shows the SDK's settings window on this
    // thread; that window lives only as long as the camera, so the filter stays until it closes.
    if (CountOpenWindows() > 0) {
        printf("the camera settings window of %s is open; kvcap returns when it is closed\n",
               camera.slot.Label().c_str());
        fflush(stdout);
    }
    while (CountOpenWindows() > 0) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        PumpMessages();
    }
    return ExitOk;
}

}  // namespace kvcap
