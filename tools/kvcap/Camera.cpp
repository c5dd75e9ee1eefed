/*
 * Turns a slot into an open camera, and command-line text into property writes on it. OpenCamera
 * runs MissingSetup first, creates the filter, takes a camera handle as proof that the camera is
 * open, and then finds the capture pin; the Camera it returns carries these interfaces to the
 * later calls. A setting passes from ParseSetting, which checks what can be known without a
 * camera, to ApplySetting, which compares it with the reported ranges before writing it through
 * IAMVideoProcAmp. DescribeType reduces a media type to a plain VideoFormat, which RateRange uses
 * to find the capability of the current size.
 */
#include "tools/kvcap/Camera.h"

#include "tools/kvcap/Kvcap.h"
#include "tools/kvcap/CameraCheck.h"
#include "tools/kvcap/Publish.h"

#include <ks.h>
#include <ksmedia.h>
#include <stdio.h>
#include <stdlib.h>

#include <errno.h>

#include <vector>

namespace kvcap {

namespace {

// WhiteBalance is the camera's command channel: codes 0..2 set the trigger mode, and
// 0x04000000 + r fixes the frame rate at r frames per second.
constexpr long kCommandFixedRate = 0x04000000;
// The largest rate that fits in the 24 bits below the command: 0x04000000 + 0xFFFFFF is
// 0x04FFFFFF, so the sum neither changes the top byte nor overflows a 32-bit long.
constexpr long kMaxFixedRate = 0xFFFFFF;

// Decides how ParseSetting turns the text after the equals sign into a value, and whether
// ApplySetting later compares it with the property's range.
enum SettingKind { SetProperty, SetTriggerMode, SetFixedRate };
struct SettingName {
    const char* name;
    SettingKind kind;
    long property;
};
// The names trigger and fps share the WhiteBalance property, so the property number alone does not
// identify a setting. Names must be lower case here, because ParseSetting lowers the user's text
// before it compares.
const SettingName kSettings[] = {
    {"exposure", SetProperty, VideoProcAmp_Brightness},
    {"gain", SetProperty, VideoProcAmp_Gain},
    {"contrast", SetProperty, VideoProcAmp_Contrast},
    {"saturation", SetProperty, VideoProcAmp_Saturation},
    {"sharpness", SetProperty, VideoProcAmp_Sharpness},
    {"gamma", SetProperty, VideoProcAmp_Gamma},
    {"color", SetProperty, VideoProcAmp_ColorEnable},
    {"trigger", SetTriggerMode, VideoProcAmp_WhiteBalance},
    {"fps", SetFixedRate, VideoProcAmp_WhiteBalance},
};

// A pin that fails one of these queries counts as some other pin, not as an error, so OpenCamera
// goes on to the next one.
bool IsCapturePin(IPin* pin)
{
    PIN_DIRECTION dir;
    if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT)
        return false;
    ComPtr<IKsPropertySet> props;
    if (FAILED(pin->QueryInterface(IID_PPV_ARGS(&props))))
        return false;
    GUID category = GUID_NULL;
    DWORD returned = 0;
    // The returned size is tested too, so that a partly filled GUID is not compared.
    return SUCCEEDED(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category,
                                sizeof category, &returned)) &&
           returned == sizeof category && IsEqualGUID(category, PIN_CATEGORY_CAPTURE);
}

}  // namespace

void FreeMediaTypeContents(AM_MEDIA_TYPE& mt)
{
    if (mt.cbFormat && mt.pbFormat)
        CoTaskMemFree(mt.pbFormat);
    // Clearing the pointers lets the function be called again on the same media type without a
    // double free.
    mt.pbFormat = nullptr;
    mt.cbFormat = 0;
    if (mt.pUnk)
        mt.pUnk->Release();
    mt.pUnk = nullptr;
}

// The contents go first because the pointers to them lie inside the structure that is freed next.
// Out() relies on this to reuse one object for several calls.
void MediaTypePtr::Reset()
{
    if (m_mt) {
        FreeMediaTypeContents(*m_mt);
        CoTaskMemFree(m_mt);
    }
    m_mt = nullptr;
}

// RGB8 is reported as gray8 while Y800 keeps its own name, so the two can be told apart in
// messages. Subtypes not listed give "other", never null.
const char* FormatName(const GUID& subtype)
{
    if (IsEqualGUID(subtype, MEDIASUBTYPE_RGB24))
        return "rgb24";
    if (IsEqualGUID(subtype, MEDIASUBTYPE_RGB8))
        return "gray8";
    if (IsEqualGUID(subtype, KVCAM_MEDIASUBTYPE_Y800))
        return "y800";
    if (IsEqualGUID(subtype, MEDIASUBTYPE_RGB32))
        return "rgb32";
    if (IsEqualGUID(subtype, MEDIASUBTYPE_NV12))
        return "nv12";
    return "other";
}

std::string VideoFormat::Describe() const
{
    // Two 32-bit numbers of at most 11 characters each and a name of at most 5 fit in this buffer.
    // The sign of a top-down height is dropped: 1280 by -960 in RGB24 reads "1280x960 rgb24".
    char text[64];
    snprintf(text, sizeof text, "%dx%d %s", width, height < 0 ? -height : height,
             FormatName(subtype));
    return text;
}

VideoFormat DescribeType(const AM_MEDIA_TYPE* mt)
{
    VideoFormat f;
    // The block's size is checked before the cast, since a shorter one would be read past its end.
    // Null and other format types give the default result, whose valid flag is false.
    if (!mt || !IsEqualGUID(mt->formattype, FORMAT_VideoInfo) || !mt->pbFormat ||
        mt->cbFormat < sizeof(VIDEOINFOHEADER))
        return f;
    const VIDEOINFOHEADER* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
    f.valid = true;
    f.width = vih->bmiHeader.biWidth;
    f.height = vih->bmiHeader.biHeight;
    f.bits = vih->bmiHeader.biBitCount;
    f.subtype = mt->subtype;
    f.frameInterval = vih->AvgTimePerFrame;
    return f;
}

// The checks run in order of dependence: the library path comes from the SDK setup, and the
// binding is looked up under the company name found there. Either output pointer may be null.
std::string MissingSetup(const Slot& slot, SdkSetup* setupOut, Binding* bindingOut)
{
    if (!IsModuleRegistered(slot))
        return "the module is not registered (kvcap register)";
    SdkSetup setup = ReadSdkSetup();
    if (!setup.companyReadable)
        return std::string("the camera SDK is not set up: HKLM\\") + kCompanyKey +
               " has no usable \"Company\" (kvcap setup --sdk-path DIR)";
    // A missing file or a directory is caught before the load is tried, so that it gets a message
    // of its own instead of a loader error.
    DWORD attributes = GetFileAttributesA(setup.libraryPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return "the camera SDK is missing: " + setup.libraryPath +
               " does not exist (kvcap setup --sdk-path DIR)";
    const std::string unloadable = SdkLoadProblem(setup);
    if (!unloadable.empty())
        return unloadable;
    Binding binding = ReadBinding(setup.company, slot.clsid);
    if (!binding.keyExists)
        return slot.Label() + " is not bound to a camera (kvcap bind " + slot.shortName +
               " --sn SN)";
    if (!binding.complete)
        return slot.Label() + " has an incomplete binding: \"" + binding.firstMissing +
               "\" is missing or longer than 31 bytes (kvcap bind " + slot.shortName + " --sn SN)";
    // The outputs are written only after every check has passed; on failure the caller's objects
    // keep what they held.
    if (setupOut)
        *setupOut = setup;
    if (bindingOut)
        *bindingOut = binding;
    return std::string();
}

Camera OpenCamera(const Slot& slot)
{
    Camera c;
    c.slot = slot;
    SdkSetup setup;
    std::string missing = MissingSetup(slot, &setup, &c.binding);
    if (!missing.empty())
        throw Failure(missing);

    HRESULT hr = CoCreateInstance(slot.clsid, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(&c.filter));
    Check(hr, "cannot create the filter of " + slot.Label());
    Check(c.filter->QueryInterface(IID_IKVCAM_DSHOW, reinterpret_cast<void**>(c.custom.GetAddressOf())),
          "the filter of " + slot.Label() + " has no IKVCAM_DSHOW");
    int32_t handle = 0;
    // The filter can be created although its camera did not open, so the handle is what decides.
    if (FAILED(c.custom->GetCameraHandle(&handle))) {
        // Both pointers refer to the same filter, so both must be released before WhyNotOpened
        // tries the camera through the SDK. A reference left here would keep the filter alive
        // during that attempt.
        c.filter.Reset();
        c.custom.Reset();
        throw Failure("the camera of " + slot.Label() + " (SN " +
                      c.binding.text[FieldSerialNumber] + ") cannot be opened: " +
                      WhyNotOpened(setup, c.binding).reason);
    }
    c.handle = handle;
    char name[32] = {};
    // At most 31 characters are taken, so a name without a terminator still ends inside the
    // buffer. A failed call leaves the name empty and does not stop the opening.
    if (SUCCEEDED(c.custom->GetFriendlyName(name)))
        c.name.assign(name, strnlen(name, sizeof name - 1));

    ComPtr<IEnumPins> pins;
    Check(c.filter->EnumPins(&pins), "cannot list the pins of " + slot.Label());
    ComPtr<IPin> pin;
    // ReleaseAndGetAddressOf drops the pin of the previous pass; without it each rejected pin
    // would leak a reference. The first capture pin found is the one used.
    while (pins->Next(1, pin.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
        if (IsCapturePin(pin.Get())) {
            c.capturePin = pin;
            break;
        }
    }
    if (!c.capturePin)
        throw Failure("the filter of " + slot.Label() + " has no capture pin");
    Check(c.capturePin->QueryInterface(IID_PPV_ARGS(&c.streamConfig)),
          "the capture pin of " + slot.Label() + " has no IAMStreamConfig");
    return c;
}

// The rows follow the numeric order of VideoProcAmpProperty, from 0 for Brightness to 9 for Gain,
// so a row's index equals its property. WhiteBalance has no --set name here because it is set
// under the names trigger and fps.
const PropertyInfo kProcAmpProperties[10] = {
    {"exposure", "exposure", VideoProcAmp_Brightness, "exposure time, microseconds (Brightness)"},
    {"contrast", "contrast", VideoProcAmp_Contrast, "Contrast"},
    {nullptr, "hue", VideoProcAmp_Hue, "Hue (stored, not a camera setting)"},
    {"saturation", "saturation", VideoProcAmp_Saturation, "Saturation"},
    {"sharpness", "sharpness", VideoProcAmp_Sharpness, "Sharpness"},
    {"gamma", "gamma", VideoProcAmp_Gamma, "Gamma"},
    {"color", "color", VideoProcAmp_ColorEnable, "1 colour, 0 monochrome (ColorEnable)"},
    {nullptr, "command", VideoProcAmp_WhiteBalance, "last camera command or its result (WhiteBalance)"},
    {nullptr, "backlight", VideoProcAmp_BacklightCompensation, "BacklightCompensation (stored)"},
    {"gain", "gain", VideoProcAmp_Gain, "analog gain (Gain)"},
};

// Built from kSettings, so help and error texts follow the table when a setting is added.
std::string SettingNames()
{
    std::string names;
    for (const SettingName& s : kSettings)
        names += (names.empty() ? "" : ", ") + std::string(s.name);
    return names;
}

Setting ParseSetting(const std::string& assignment)
{
    size_t eq = assignment.find('=');
    // Only the first equals sign splits the text: "Gain=5" gives the name "gain" and the text "5".
    // Without one, the whole text becomes the name, and the check below rejects it.
    std::string name = Lower(assignment.substr(0, eq));
    const SettingName* known = nullptr;
    for (const SettingName& s : kSettings)
        if (name == s.name)
            known = &s;
    // This must come before the value is cut out: npos + 1 wraps to 0 and would take the whole
    // assignment as the value.
    if (eq == std::string::npos || !known)
        throw UsageError("capture", "--set takes NAME=VALUE with NAME one of " + SettingNames() +
                                        ", not '" + assignment + "'");
    Setting s;
    s.name = name;
    s.text = assignment.substr(eq + 1);
    s.procAmpProperty = known->property;
    switch (known->kind) {
    case SetTriggerMode:
        s.value = static_cast<long>(ParseNumber("capture", "--set trigger", s.text, 0, 2));
        break;
    case SetFixedRate: {
        // The filter fixes whole rates; which ones the camera takes is its own answer.
        char* end = nullptr;
        // strtoll reports overflow only through errno and does not clear it on success, so an
        // older error would otherwise reject a good number.
        errno = 0;
        const long long fps = s.text.empty() ? 0 : strtoll(s.text.c_str(), &end, 10);
        // The end pointer must have reached the terminator, which refuses "29.97" and "30x"
        // instead of cutting them to 29 and 30. A rate of 30 is then sent as 67108864 + 30 =
        // 67108894.
        if (s.text.empty() || errno != 0 || !end || *end != '\0' || fps < 1 || fps > kMaxFixedRate)
            throw UsageError("capture", "--set fps takes a whole number of frames per second "
                                        "(1 or more, up to what the camera makes), not '" +
                                            s.text + "'");
        s.value = kCommandFixedRate + static_cast<long>(fps);
        break;
    }
    case SetProperty:
        // The limits are those of a 32-bit long, so the cast loses nothing. The camera's own range
        // is not known yet; checkRange leaves that test to ApplySetting.
        s.value = static_cast<long>(
            ParseNumber("capture", "--set " + name, s.text, -2147483647LL - 1, 2147483647LL));
        s.checkRange = true;
        break;
    }
    return s;
}

const char* TriggerModeText(long mode)
{
    switch (mode) {
    case 0:
        return "continuous: the camera streams on its own";
    case 1:
        return "software: the filter triggers the camera once for each frame it takes";
    case 2:
        return "external: the camera makes a frame only on a signal at its trigger input";
    default:
        return "unknown";
    }
}

namespace {

// The frame rates the capture pin offers at its current size, from the capability of that size.
bool RateRange(Camera& camera, double* lowest, double* highest, std::string* size)
{
    // False means that no range could be found, and ApplySetting then leaves the decision to the
    // camera.
    MediaTypePtr current;
    if (FAILED(camera.streamConfig->GetFormat(current.Out())))
        return false;
    const VideoFormat now = DescribeType(current.Get());
    int count = 0, capsSize = 0;
    if (!now.valid || FAILED(camera.streamConfig->GetNumberOfCapabilities(&count, &capsSize)))
        return false;
    // The pin states how large its capability structure is; the known structure's size serves when
    // it reports none.
    std::vector<BYTE> caps(capsSize > 0 ? static_cast<size_t>(capsSize) : sizeof(VIDEO_STREAM_CONFIG_CAPS));
    for (int i = 0; i < count; ++i) {
        // Declared inside the loop so that each media type is freed before the next one is
        // fetched.
        MediaTypePtr mt;
        if (camera.streamConfig->GetStreamCaps(i, mt.Out(), caps.data()) != S_OK)
            continue;
        const VideoFormat f = DescribeType(mt.Get());
        const VIDEO_STREAM_CONFIG_CAPS* scc = reinterpret_cast<const VIDEO_STREAM_CONFIG_CAPS*>(caps.data());
        // Heights are compared with their sign, so a top-down type does not match a bottom-up one.
        // The intervals become divisors and must be positive. The shortest interval gives the
        // highest rate: 333333 units of 100 ns make about 30.00003 fps.
        if (f.width != now.width || f.height != now.height || scc->MinFrameInterval <= 0 ||
            scc->MaxFrameInterval < scc->MinFrameInterval)
            continue;
        *highest = 1e7 / static_cast<double>(scc->MinFrameInterval);
        *lowest = 1e7 / static_cast<double>(scc->MaxFrameInterval);
        *size = std::to_string(now.width) + "x" + std::to_string(now.height < 0 ? -now.height : now.height);
        return true;
    }
    return false;
}

// Six significant digits hide the rounding of intervals: 30.00003 prints as "30".
std::string Number(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%.6g", v);
    return text;
}

}  // namespace

// When this returns false the outputs are not to be used.
bool PropertyRange(Camera& camera, long procAmpProperty, long* lo, long* hi, long* step, long* def)
{
    ComPtr<IAMVideoProcAmp> amp;
    long flags = 0;
    if (FAILED(camera.filter.As(&amp)) ||
        FAILED(amp->GetRange(procAmpProperty, lo, hi, step, def, &flags)))
        return false;
    if (procAmpProperty == VideoProcAmp_Brightness) {
        // The exposure property takes any time; the camera's longest is the camera control's,
        // in units of 100 microseconds.
        ComPtr<IAMCameraControl> control;
        long clo = 0, chi = 0, cstep = 0, cdef = 0;
        // The product is formed in 64 bits and replaces only a larger limit, so it fits a long: a
        // chi of 300 lowers the maximum to 30000 microseconds. If the camera control does not
        // answer, the first range stands.
        if (SUCCEEDED(camera.filter.As(&control)) &&
            SUCCEEDED(control->GetRange(CameraControl_Exposure, &clo, &chi, &cstep, &cdef, &flags)) &&
            chi > 0 && 100LL * chi < *hi)
            *hi = static_cast<long>(100LL * chi);
    }
    return true;
}

std::string ApplySetting(Camera& camera, const Setting& s)
{
    ComPtr<IAMVideoProcAmp> amp;
    Check(camera.filter->QueryInterface(IID_PPV_ARGS(&amp)),
          "the filter of " + camera.slot.Label() + " has no IAMVideoProcAmp");
    const std::string what = s.name + "=" + s.text;
    if (s.checkRange) {
        long lo = 0, hi = 0, step = 0, def = 0;
        // A range that cannot be read is no reason to refuse; the value then goes to Set, whose
        // result decides.
        if (PropertyRange(camera, s.procAmpProperty, &lo, &hi, &step, &def) &&
            (s.value < lo || s.value > hi))
            throw Failure("the camera refuses " + what + ": the range is " + std::to_string(lo) +
                          " to " + std::to_string(hi) +
                          (s.procAmpProperty == VideoProcAmp_Brightness ? " microseconds" : ""));
    }
    if (s.name == "fps") {
        double lowest = 0, highest = 0;
        std::string size;
        // ParseSetting added the command code to the rate, so it is taken off again before
        // comparing.
        const double wanted = static_cast<double>(s.value - kCommandFixedRate);
        // Only rates above the maximum stop here; lower ones are left to Set. With a highest rate
        // of 30.00003, 30 passes and 31 is refused. The message shows at least 1 as the lower end
        // because ParseSetting accepts nothing smaller.
        if (RateRange(camera, &lowest, &highest, &size) && wanted > highest + 1e-6)
            throw Failure("the camera refuses " + what + ": at " + size + " the range is " +
                          Number(lowest < 1.0 ? 1.0 : lowest) + " to " + Number(highest) + " fps");
    }
    HRESULT hr = amp->Set(s.procAmpProperty, s.value, VideoProcAmp_Flags_Manual);
    if (FAILED(hr))
        throw Failure("the camera refuses " + what + ": " + HrText(hr));
    // A plain property reads back as the camera keeps it.
    long taken = 0, flags = 0;
    // Trigger and fps are left out because WhiteBalance reads back a command or its result, not a
    // setting. If a gain of 65 is kept as 64, the text is "gain=64 (asked for 65)".
    if (s.checkRange && SUCCEEDED(amp->Get(s.procAmpProperty, &taken, &flags)) && taken != s.value)
        return s.name + "=" + std::to_string(taken) + " (asked for " + s.text + ")";
    return what;
}

}  // namespace kvcap
