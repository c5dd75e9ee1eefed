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

// What a capture command line gives of the camera's state: its format and the properties --set
// takes, as the filter reports them.
struct CameraChoices {
    VideoFormat format;
    std::vector<long> values;  // one per named entry of kProcAmpProperties, as read
};

CameraChoices ReadChoices(Camera& camera)
{
    CameraChoices c;
    MediaTypePtr mt;
    if (SUCCEEDED(camera.streamConfig->GetFormat(mt.Out())))
        c.format = DescribeType(mt.Get());
    ComPtr<IAMVideoProcAmp> amp;
    camera.filter.As(&amp);
    for (const PropertyInfo& p : kProcAmpProperties) {
        long value = 0, flags = 0;
        if (!p.name)
            continue;
        if (!amp || FAILED(amp->Get(p.procAmpProperty, &value, &flags)))
            value = 0;
        c.values.push_back(value);
    }
    return c;
}

// The choices made in the pages are the open camera's: the next command opens it anew. Says so,
// with the options that give a capture what changed.
void SayWhatIsNotKept(const Camera& camera, const CameraChoices& before, const CameraChoices& after)
{
    std::string options;
    const VideoFormat& a = after.format;
    const VideoFormat& b = before.format;
    if (a.valid && b.valid && (a.width != b.width || a.height != b.height))
        options += " --size " + std::to_string(a.width) + "x" +
                   std::to_string(a.height < 0 ? -a.height : a.height);
    if (a.valid && b.valid && !IsEqualGUID(a.subtype, b.subtype))
        options += std::string(" --format ") + FormatName(a.subtype);
    size_t i = 0;
    for (const PropertyInfo& p : kProcAmpProperties) {
        if (!p.name)
            continue;
        if (i < before.values.size() && i < after.values.size() && before.values[i] != after.values[i])
            options += std::string(" --set ") + p.name + "=" + std::to_string(after.values[i]);
        ++i;
    }
    printf("note: what was chosen in the pages holds only while kvcap has the camera open; the "
           "next command opens %s as before.%s%s\n",
           camera.slot.shortName.c_str(),
           options.empty() ? "" : " To capture with the choices: kvcap capture ",
           options.empty() ? "" : (camera.slot.shortName + options).c_str());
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
    const CameraChoices before = ReadChoices(camera);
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
    SayWhatIsNotKept(camera, before, ReadChoices(camera));
    return ExitOk;
}

}  // namespace kvcap
