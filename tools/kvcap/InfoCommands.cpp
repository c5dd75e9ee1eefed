// info: what the camera offers.
#include "tools/kvcap/Camera.h"
#include "tools/kvcap/Kvcap.h"

#include <stdio.h>

#include <vector>

namespace kvcap {

namespace {

// The interval is in units of 100 ns: 333333 gives "30.00 fps". Zero or less has no rate and must
// not reach the division.
std::string Rate(REFERENCE_TIME interval)
{
    char text[32];
    if (interval > 0)
        snprintf(text, sizeof text, "%.2f fps", 10000000.0 / static_cast<double>(interval));
    else
        snprintf(text, sizeof text, "rate not given");
    return text;
}

void PrintHeader(const Camera& c, bool mono)
{
    printf("%s: \"%s\", SN %s, port %s, %s camera\n", c.slot.Label().c_str(), c.name.c_str(),
           c.binding.text[FieldSerialNumber].c_str(), c.binding.text[FieldPortType].c_str(),
           mono ? "monochrome" : "colour");
}

// Goes through the capabilities twice: the first pass collects the subtypes, the second prints.
// The note on an entry depends on the subtype of the one after it, which a single pass would not
// know yet.
void PrintCapabilities(const Camera& c)
{
    const std::string company = ReadSdkSetup().company;
    const bool allFormats = ReadAllFormats(company, c.slot.clsid);
    printf("capabilities mode: %s (%s in HKLM\\%s)\n", FormatsModeName(allFormats),
           KVCAM_CAPABILITY_MODE_VALUE, CameraKeyPath(company, c.slot.clsid).c_str());
    int count = 0, size = 0;
    Check(c.streamConfig->GetNumberOfCapabilities(&count, &size),
          "cannot read the capabilities of " + c.slot.Label());
    printf("capabilities (IAMStreamConfig::GetStreamCaps): %d\n", count);
    // In the all-formats mode the resolution table is listed once for each format, the table's
    // last entry last in each format's run.
    std::vector<BYTE> caps(size > 0 ? static_cast<size_t>(size) : sizeof(VIDEO_STREAM_CONFIG_CAPS));
    // An entry that cannot be read keeps GUID_NULL, so the index still matches the capability
    // number.
    std::vector<GUID> subtypes(static_cast<size_t>(count > 0 ? count : 0), GUID_NULL);
    for (int i = 0; i < count; ++i) {
        MediaTypePtr mt;
        if (c.streamConfig->GetStreamCaps(i, mt.Out(), caps.data()) == S_OK && mt.Get())
            subtypes[i] = mt.Get()->subtype;
    }
    // For the subtypes A, A, B, B this is true for 1 and 3. Testing for the last index first keeps
    // i + 1 inside the vector.
    const auto lastOfRun = [&](int i) {
        return i == count - 1 || !IsEqualGUID(subtypes[i], subtypes[i + 1]);
    };
    for (int i = 0; i < count; ++i) {
        MediaTypePtr mt;
        HRESULT hr = c.streamConfig->GetStreamCaps(i, mt.Out(), caps.data());
        // Compared with S_OK rather than tested with FAILED, because GetStreamCaps answers an
        // index out of range with S_FALSE, which counts as success.
        if (hr != S_OK) {
            printf("  %2d  (not readable: %s)\n", i, HrText(hr).c_str());
            continue;
        }
        VideoFormat f = DescribeType(mt.Get());
        const VIDEO_STREAM_CONFIG_CAPS* scc = reinterpret_cast<const VIDEO_STREAM_CONFIG_CAPS*>(caps.data());
        // The shortest interval is the highest rate, so the rates run from fast to slow:
        // 333333..10000000 prints as 30.00..1.00 fps. A zero interval prints as 0.00 instead of
        // being divided by.
        printf("  %2d  %-16s %2d bits  frame interval %lld..%lld (%.2f..%.2f fps)%s\n", i,
               f.Describe().c_str(), f.bits, static_cast<long long>(scc->MinFrameInterval),
               static_cast<long long>(scc->MaxFrameInterval),
               scc->MinFrameInterval ? 10000000.0 / static_cast<double>(scc->MinFrameInterval) : 0.0,
               scc->MaxFrameInterval ? 10000000.0 / static_cast<double>(scc->MaxFrameInterval) : 0.0,
               lastOfRun(i) ? "  (the resolution the camera had at open, or a custom one)" : "");
    }
}

void PrintCurrentFormat(const Camera& c)
{
    MediaTypePtr mt;
    Check(c.streamConfig->GetFormat(mt.Out()), "cannot read the format of " + c.slot.Label());
    VideoFormat f = DescribeType(mt.Get());
    printf("current format: %s, %d bits, %zu bytes per frame, %s\n", f.Describe().c_str(), f.bits,
           f.ImageBytes(), Rate(f.frameInterval).c_str());
}

// What a value means where the bare number misleads.
std::string Meaning(const PropertyInfo& p, long value, bool mono)
{
    // The two special cases test different properties, so at most one applies; everything else
    // gets the table's text unchanged.
    if (p.procAmpProperty == VideoProcAmp_ColorEnable && mono)
        return std::string(p.meaning) + "; a monochrome camera: its pictures are gray either way";
    if (p.procAmpProperty == VideoProcAmp_WhiteBalance && value == 2147483647)
        return std::string(p.meaning) + "; 2147483647: no command since the camera was opened";
    return p.meaning;
}

// A camera whose SDK delivers gray at open has a monochrome sensor: the filter chooses the
// output format by the sensor.
bool IsMonoCamera(const Camera& c)
{
    // Any subtype other than RGB24 counts as monochrome, and a format that cannot be read counts
    // as colour. The answer holds only while the camera still has the format it was opened with,
    // so ask before selecting another.
    MediaTypePtr mt;
    return SUCCEEDED(c.streamConfig->GetFormat(mt.Out())) && mt.Get() &&
           !IsEqualGUID(mt->subtype, MEDIASUBTYPE_RGB24);
}

// Prints one line for each table entry. A property that cannot be read gets its error text and the
// loop goes on, so one failure does not hide the rest.
void PrintProcAmp(Camera& c, bool mono)
{
    ComPtr<IAMVideoProcAmp> amp;
    if (FAILED(c.filter->QueryInterface(IID_PPV_ARGS(&amp)))) {
        printf("video properties: IAMVideoProcAmp not offered\n");
        return;
    }
    printf("video properties (IAMVideoProcAmp):\n");
    for (const PropertyInfo& p : kProcAmpProperties) {
        long value = 0, flags = 0, lo = 0, hi = 0, step = 0, def = 0, capsFlags = 0;
        HRESULT hrGet = amp->Get(p.procAmpProperty, &value, &flags);
        HRESULT hrRange = amp->GetRange(p.procAmpProperty, &lo, &hi, &step, &def, &capsFlags);
        // PropertyRange gets the limits by pointer and may change what GetRange reported, so it
        // runs only once they are filled in.
        if (SUCCEEDED(hrRange))
            PropertyRange(c, p.procAmpProperty, &lo, &hi, &step, &def);
        // When both calls failed, the error of Get is the one shown.
        if (FAILED(hrGet) || FAILED(hrRange)) {
            printf("  %-11s not readable: %s\n", p.label, HrText(FAILED(hrGet) ? hrGet : hrRange).c_str());
            continue;
        }
        // An entry without a name in the table is marked as info only.
        printf("  %-11s %11ld  range %ld..%ld step %ld default %ld  %s%s\n", p.label, value, lo, hi,
               step, def, Meaning(p, value, mono).c_str(), p.name ? "" : " [info only]");
    }
}

// Reads the exposure alone. Its unit is 100 microseconds, so a value of 100 is 10 ms. As with the
// video properties, a missing interface is reported in the output and does not fail the command.
void PrintCameraControl(const Camera& c)
{
    ComPtr<IAMCameraControl> control;
    if (FAILED(c.filter->QueryInterface(IID_PPV_ARGS(&control)))) {
        printf("camera properties: IAMCameraControl not offered\n");
        return;
    }
    long value = 0, flags = 0, lo = 0, hi = 0, step = 0, def = 0, capsFlags = 0;
    HRESULT hrGet = control->Get(CameraControl_Exposure, &value, &flags);
    HRESULT hrRange = control->GetRange(CameraControl_Exposure, &lo, &hi, &step, &def, &capsFlags);
    printf("camera properties (IAMCameraControl):\n");
    if (FAILED(hrGet) || FAILED(hrRange))
        printf("  %-11s not readable: %s\n", "Exposure", HrText(FAILED(hrGet) ? hrGet : hrRange).c_str());
    else
        printf("  %-11s %11ld  range %ld..%ld step %ld default %ld  units of 100 microseconds\n",
               "Exposure", value, lo, hi, step, def);
}

}  // namespace

// The sensor type is determined once, right after opening, and passed to the parts that word their
// output by it. Failing to read the number of capabilities or the current format throws and ends
// the command; unreadable single entries and properties are only printed, and the exit code stays
// ExitOk.
int CmdInfo(const Options& opt)
{
    opt.ExpectPositional(1, "SLOT");
    Camera camera = OpenCamera(ParseSlot(opt.Positional()[0]));
    const bool mono = IsMonoCamera(camera);
    PrintHeader(camera, mono);
    PrintCapabilities(camera);
    PrintCurrentFormat(camera);
    PrintProcAmp(camera, mono);
    PrintCameraControl(camera);
    return ExitOk;
}

}  // namespace kvcap
