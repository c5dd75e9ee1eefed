// The pin's media-type contract and the filter's interfaces, on filters made by the module's
// class factory: the one offered type, the proposals accepted and refused, the gray palette,
// frame rates from exposure, fixed rate and network bandwidth, rotation, the buffers asked for;
// a slot without a camera; two filters of one slot.
#include "CaptureFixture.h"

#include "pin/PageClsids.h"

#include <functional>

namespace captest {
namespace {

// The pin's one offered type, by enumeration; false when the enumerator yields another count.
bool OfferedType(IBaseFilter* camera, OwnedType* type, ULONG* count = nullptr)
{
    // Only the first type is handed to the caller; the others are counted and freed. With Gray8
    // selected two types are offered, so the result is false although `type` has been filled. When
    // EnumMediaTypes fails, `count` is left untouched.
    ComPtr<IEnumMediaTypes> types;
    if (FAILED(FindPin(camera, PINDIR_OUTPUT)->EnumMediaTypes(types.Put())))
        return false;
    ULONG n = 0;
    AM_MEDIA_TYPE* got = nullptr;
    while (types->Next(1, &got, nullptr) == S_OK) {
        // The post-increment makes the first pass see 0. When `type` is null, the first entry
        // takes the other branch too, so callers that want just the count leak no format block.
        if (n++ == 0 && type) {
            // The structure is copied shallowly, so the format block changes owner and only the
            // outer structure is freed here. Whatever `type` held before is overwritten without
            // being freed, so pass an empty one.
            type->Get() = *got;  // takes over the format block
            CoTaskMemFree(got);
        } else {
            if (got->pbFormat)
                CoTaskMemFree(got->pbFormat);
            CoTaskMemFree(got);
        }
    }
    if (count)
        *count = n;
    return n == 1;
}

// The offered type's frame interval in 100 ns units. The -1 for a failure matches no expected
// interval, so a camera that offers no type, or two as in Gray8, fails the comparison in the
// caller.
REFERENCE_TIME OfferedInterval(IBaseFilter* camera)
{
    OwnedType type;
    if (!OfferedType(camera, &type) || !type.Vih())
        return -1;
    return type.Vih()->AvgTimePerFrame;
}

// Adds nothing to CaptureTest; it only gives the media-type tests a suite name of their own.
class MediaTypeTest : public CaptureTest {};

TEST_F(MediaTypeTest, OffersExactlyTheSelectedEntryInRgb24)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    OwnedType type;
    ULONG count = 0;
    ASSERT_TRUE(OfferedType(camera, &type, &count)) << count << " types";
    const AM_MEDIA_TYPE& mt = type.Get();
    EXPECT_TRUE(IsEqualGUID(mt.majortype, MEDIATYPE_Video));
    EXPECT_TRUE(IsEqualGUID(mt.subtype, MEDIASUBTYPE_RGB24));
    EXPECT_TRUE(IsEqualGUID(mt.formattype, FORMAT_VideoInfo));
    EXPECT_TRUE(mt.bFixedSizeSamples);
    EXPECT_FALSE(mt.bTemporalCompression);
    // RGB24 needs no palette, so the format block is the bare header of 88 bytes.
    EXPECT_EQ(mt.cbFormat, sizeof(VIDEOINFOHEADER));
    // A row is 640 x 3 = 1920 bytes, already a multiple of 4, so there is no padding: 1920 x 480 =
    // 921600.
    EXPECT_EQ(mt.lSampleSize, 921600u);
    const VIDEOINFOHEADER* vih = type.Vih();
    ASSERT_NE(vih, nullptr);
    EXPECT_EQ(vih->AvgTimePerFrame, 333333);  // 10 ms exposure: 30 frames per second
    EXPECT_EQ(vih->dwBitRate, 0u);
    EXPECT_TRUE(IsRectEmpty(&vih->rcSource));
    EXPECT_TRUE(IsRectEmpty(&vih->rcTarget));
    const BITMAPINFOHEADER& bmi = vih->bmiHeader;
    EXPECT_EQ(bmi.biSize, 40u);
    EXPECT_EQ(bmi.biWidth, 640);
    EXPECT_EQ(bmi.biHeight, 480);
    EXPECT_EQ(bmi.biPlanes, 1);
    EXPECT_EQ(bmi.biBitCount, 24);
    EXPECT_EQ(bmi.biCompression, static_cast<DWORD>(BI_RGB));
    EXPECT_EQ(bmi.biSizeImage, 921600u);
    EXPECT_EQ(bmi.biClrUsed, 0u);
}

// The 641-pixel width is chosen because neither 641 nor 641 x 3 is a multiple of 4. Row padding,
// which a 640-pixel width would hide, therefore shows in both formats.
TEST_F(MediaTypeTest, GrayTypeCarriesAPaletteAndPaddedRows)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    ComPtr<IKVCAM_DSHOW> kv = Query<IKVCAM_DSHOW>(camera, IID_IKVCAM_DSHOW);
    ASSERT_EQ(kv->SetOutputFormat(Gray8), S_OK);
    ResolutionRecord odd = {};
    odd.index = 2;  // the 641x480 preset
    ASSERT_EQ(kv->SetResolution(&odd), S_OK);

    OwnedType type;
    ULONG count = 0;
    // The result is ignored on purpose: with two types offered the helper returns false, but it
    // still hands over the first one, which is examined below.
    OfferedType(camera, &type, &count);
    EXPECT_EQ(count, 2u);  // the palette type first, Y800 second
    EXPECT_TRUE(IsEqualGUID(type.Get().subtype, MEDIASUBTYPE_RGB8));
    // The 88 bytes of VIDEOINFOHEADER plus 256 palette entries of 4 bytes: 88 + 1024 = 1112.
    ASSERT_EQ(type.Get().cbFormat, 1112u);
    const BITMAPINFOHEADER& bmi = type.Vih()->bmiHeader;
    EXPECT_EQ(bmi.biBitCount, 8);
    EXPECT_EQ(bmi.biWidth, 641);
    // Rows are padded to a multiple of 4 bytes, so 641 becomes 644, and 644 x 480 = 309120.
    EXPECT_EQ(bmi.biSizeImage, 644u * 480u);
    EXPECT_EQ(type.Get().lSampleSize, 309120u);
    // The colour table follows directly after the header in the same format block.
    const RGBQUAD* palette =
        reinterpret_cast<const RGBQUAD*>(type.Get().pbFormat + sizeof(VIDEOINFOHEADER));
    for (int n = 0; n < 256; ++n) {
        ASSERT_EQ(palette[n].rgbBlue, n);
        ASSERT_EQ(palette[n].rgbGreen, n);
        ASSERT_EQ(palette[n].rgbRed, n);
        ASSERT_EQ(palette[n].rgbReserved, 0);
    }

    // Back in RGB24 the pin must offer a single type again: OfferedType returns true only for a
    // count of one.
    ASSERT_EQ(kv->SetOutputFormat(Rgb24), S_OK);
    OwnedType colour;
    ASSERT_TRUE(OfferedType(camera, &colour));
    EXPECT_EQ(colour.Vih()->bmiHeader.biSizeImage, 1924u * 480u);  // 641 x 3 padded to 1924
}

// What a proposal answers, by IPin::Connect to the test sink with that complete type.
struct Proposal {
    const char* name;
    // Runs on a freshly made type, so each case differs from the accepted 640x480 one only by this
    // edit.
    std::function<void(AM_MEDIA_TYPE*)> edit;  // changes a 640x480 RGB24 type
    HRESULT expected;
};

TEST_F(MediaTypeTest, AcceptsListedSizesInEitherFormatAndRefusesTheRest)
{
    // The S_OK rows matter as much as the refusals: they fix which fields the pin ignores. The
    // unlisted size is 800x480, a width no preset has with that height. The short format is 87
    // bytes, one less than VIDEOINFOHEADER's 88.
    const Proposal proposals[] = {
        {"listed size", [](AM_MEDIA_TYPE*) {}, S_OK},
        {"gray", [](AM_MEDIA_TYPE* mt) { mt->subtype = MEDIASUBTYPE_RGB8; }, S_OK},
        {"top-down", [](AM_MEDIA_TYPE* mt) { VihOf(mt)->bmiHeader.biHeight = -480; }, S_OK},
        {"odd-width preset",
         [](AM_MEDIA_TYPE* mt) { VihOf(mt)->bmiHeader.biWidth = 641; }, S_OK},
        {"bit count not examined",
         [](AM_MEDIA_TYPE* mt) { VihOf(mt)->bmiHeader.biBitCount = 16; }, S_OK},
        {"image size not examined",
         [](AM_MEDIA_TYPE* mt) { VihOf(mt)->bmiHeader.biSizeImage = 0; }, S_OK},
        {"unlisted size",
         [](AM_MEDIA_TYPE* mt) { VihOf(mt)->bmiHeader.biWidth = 800; }, VFW_E_INVALIDMEDIATYPE},
        {"audio", [](AM_MEDIA_TYPE* mt) { mt->majortype = MEDIATYPE_Audio; },
         VFW_E_INVALIDMEDIATYPE},
        {"variable-size samples", [](AM_MEDIA_TYPE* mt) { mt->bFixedSizeSamples = FALSE; },
         VFW_E_INVALIDMEDIATYPE},
        {"YUY2", [](AM_MEDIA_TYPE* mt) { mt->subtype = MEDIASUBTYPE_YUY2; },
         VFW_E_INVALIDMEDIATYPE},
        {"VIDEOINFOHEADER2", [](AM_MEDIA_TYPE* mt) { mt->formattype = FORMAT_VideoInfo2; },
         VFW_E_INVALIDMEDIATYPE},
        {"short format", [](AM_MEDIA_TYPE* mt) { mt->cbFormat = 87; }, VFW_E_INVALIDMEDIATYPE},
        {"zero width", [](AM_MEDIA_TYPE* mt) { VihOf(mt)->bmiHeader.biWidth = 0; },
         VFW_E_INVALIDMEDIATYPE},
        {"zero height", [](AM_MEDIA_TYPE* mt) { VihOf(mt)->bmiHeader.biHeight = 0; },
         VFW_E_INVALIDMEDIATYPE},
    };
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    ComPtr<IPin> out = FindPin(camera, PINDIR_OUTPUT);
    Sink sink;
    for (const Proposal& p : proposals) {
        OwnedType type;
        MakeVideoType(type.Ptr(), MEDIASUBTYPE_RGB24, 640, 480);
        p.edit(type.Ptr());
        // The pins are connected directly, without a filter graph, and the type is complete. The
        // refusal code checked below is therefore the one returned for this very type, not the
        // outcome of a search through other types.
        const HRESULT hr = out->Connect(sink->InputPin(), type.Ptr());
        EXPECT_EQ(hr, p.expected) << p.name;
        // QueryAccept must agree with Connect but has another vocabulary: a refused type is
        // S_FALSE, not an error code. For accepted types it is asked while the connection still
        // stands.
        EXPECT_EQ(out->QueryAccept(type.Ptr()), p.expected == S_OK ? S_OK : S_FALSE) << p.name;
        if (SUCCEEDED(hr)) {
            // Disconnect affects only the pin it is called on, and no graph is there to do the
            // other side. Both ends have to be released, or the next proposal would meet a pin
            // that is still connected.
            out->Disconnect();
            sink->InputPin()->Disconnect();
        }
    }
}

// The connection's type keeps the proposal's size and orientation and describes the image the
// pin streams in it: the subtype's bits and their image size, whatever the proposal said.
TEST_F(MediaTypeTest, TheAgreedTypeSetsTheOutputFormatAndKeepsTheProposalsSizeAndOrientation)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    ComPtr<IPin> out = FindPin(camera, PINDIR_OUTPUT);
    ComPtr<IKVCAM_DSHOW> kv = Query<IKVCAM_DSHOW>(camera, IID_IKVCAM_DSHOW);
    Sink sink;
    // Gray on a colour camera, proposed with 24 bits and a top-down 1280x960.
    OwnedType type;
    MakeVideoType(type.Ptr(), MEDIASUBTYPE_RGB8, 1280, -960);
    // The bit count and image size are made wrong on purpose. The checks after the connection show
    // that both are recomputed from the subtype, while width and the negative height are kept.
    type.Vih()->bmiHeader.biBitCount = 24;
    type.Vih()->bmiHeader.biSizeImage = 12345;
    // Cleared just before connecting, so that the CameraSetIspOutFormat count further down covers
    // this connection and not the opening of the filter.
    m_sim.KvSimClearCallLog(KVSIM_ALL_HANDLES);
    ASSERT_EQ(out->Connect(sink->InputPin(), type.Ptr()), S_OK);

    OwnedType connected;
    ASSERT_EQ(out->ConnectionMediaType(connected.Ptr()), S_OK);
    EXPECT_EQ(connected.Vih()->bmiHeader.biBitCount, 8);
    EXPECT_EQ(connected.Vih()->bmiHeader.biHeight, -960);
    // 1280 is a multiple of 4, so the gray rows need no padding: 1280 x 960 = 1228800 bytes, not
    // the proposed 12345.
    EXPECT_EQ(connected.Vih()->bmiHeader.biSizeImage, 1280u * 960u);
    EXPECT_EQ(connected.Get().lSampleSize, 1280u * 960u);
    OwnedType received;
    ASSERT_EQ(sink->InputPin()->ConnectionMediaType(received.Ptr()), S_OK);
    ASSERT_EQ(received.Get().cbFormat, connected.Get().cbFormat);
    // The sink must have been given the corrected type, not the original proposal; otherwise it
    // would read the samples with another layout than the pin reports.
    EXPECT_EQ(memcmp(received.Get().pbFormat, connected.Get().pbFormat, connected.Get().cbFormat), 0);
    int32_t format = -1;
    ASSERT_EQ(kv->GetOutputFormat(&format), S_OK);
    EXPECT_EQ(format, Gray8);
    // Agreeing on a gray type switches the camera's output format, and does so with a single SDK
    // call.
    EXPECT_EQ(m_sim.KvSimCountCalls(HandleOf(camera), "CameraSetIspOutFormat"), 1);
    ResolutionRecord current = {};
    ASSERT_EQ(kv->GetCurrentResolution(&current), S_OK);
    EXPECT_EQ(current.index, 0);  // the 1280x960 preset
    // A connected pin has a fixed frame size, so even setting the resolution already in use is
    // refused.
    EXPECT_EQ(kv->SetResolution(&current), VFW_E_ALREADY_CONNECTED);

    // The buffers hold a whole frame of the connection's layout, whatever the proposal said;
    // these top-down gray rows are flipped inside the sample, so it has room for the frame in
    // RGB24 (the SDK may be switched to it while it converts).
    ComPtr<IMemAllocator> allocator(sink->NotifiedAllocator());
    ASSERT_TRUE(allocator);
    ALLOCATOR_PROPERTIES props = {};
    ASSERT_EQ(allocator->GetProperties(&props), S_OK);
    EXPECT_EQ(props.cBuffers, 3);
    // 1280 x 960 x 3 = 3686400 bytes, three times the 1228800 of the gray image that the connected
    // type announces.
    EXPECT_EQ(props.cbBuffer, 1280 * 960 * 3);
    EXPECT_EQ(props.cbAlign, 16);
    EXPECT_EQ(props.cbPrefix, 32);
    out->Disconnect();
    sink->InputPin()->Disconnect();
}

TEST_F(MediaTypeTest, AllocatorKeepsARequestedBufferCount)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    Sink sink;
    ALLOCATOR_PROPERTIES wanted = {};
    // Five differs from the three buffers seen when the sink asks for nothing, so the result can
    // only come from this request. The buffer size is left at 0, and the pin must still raise it
    // to a whole frame.
    wanted.cBuffers = 5;
    wanted.cbAlign = 1;
    sink->SetAllocatorRequirements(wanted);
    ComPtr<IPin> out = FindPin(camera, PINDIR_OUTPUT);
    ASSERT_EQ(out->Connect(sink->InputPin(), nullptr), S_OK);
    ALLOCATOR_PROPERTIES props = {};
    ASSERT_EQ(sink->NotifiedAllocator()->GetProperties(&props), S_OK);
    EXPECT_EQ(props.cBuffers, 5);
    EXPECT_EQ(props.cbBuffer, 921600);
    out->Disconnect();
    sink->InputPin()->Disconnect();
}

// Frame intervals of the offered type, from the camera's configuration.
struct RateCase {
    const char* name;
    const char* ini;
    const char* portType;
    // In 100 ns units, so 333333 is 30 frames per second and 10000000 is one second.
    REFERENCE_TIME interval;
};

TEST_F(MediaTypeTest, FrameIntervalFollowsExposureAndNetworkBandwidth)
{
    // Over USB the exposure decides within limits: 50 ms gives 500000, 10 ms stays at 333333
    // instead of going down to 100000, and 2 s stops at 10000000 instead of 20000000. Over the
    // network the bandwidth can lower the rate further: the large entry gets 6 frames per second,
    // since 10000000 / 6 = 1666666, and no bandwidth gives one frame per second.
    const RateCase cases[] = {
        {"USB, 50 ms exposure",
         "[C]\nSN=SIM00001\nPresets=640x480\nExposureUs=50000\n", "USB2.0", 500000},
        {"USB, 10 ms exposure", "[C]\nSN=SIM00001\nPresets=640x480\nExposureUs=10000\n",
         "USB2.0", 333333},
        {"USB, 2 s exposure", "[C]\nSN=SIM00001\nPresets=640x480\nExposureUs=2000000\n",
         "USB2.0", 10000000},
        {"network, large entry",
         "[C]\nSN=SIM00001\nPortType=NET-1000M\nPresets=5472x3648\nNetBandwidth=1000\n",
         "NET-1000M", 1666666},
        {"network, no bandwidth",
         "[C]\nSN=SIM00001\nPortType=NET-1000M\nPresets=640x480\nNetBandwidth=0\n",
         "NET-1000M", 10000000},
        {"network, ample bandwidth",
         "[C]\nSN=SIM00001\nPortType=NET-1000M\nPresets=640x480\nNetBandwidth=1000\n",
         "NET-1000M", 333333},
    };
    for (const RateCase& c : cases) {
        UseIni(c.ini);
        // The old setup is destroyed in a step of its own. A single reset(new ...) would construct
        // the new setup while the old one still existed.
        m_setup.reset();
        m_setup.reset(new kvtest::CameraSetup());
        m_setup->BindSlot(kvtest::SlotClsidOf(0), "SIM00001", c.portType);
        IBaseFilter* camera = NewFilter();
        ASSERT_NE(camera, nullptr) << c.name;
        EXPECT_EQ(OfferedInterval(camera), c.interval) << c.name;
        // The filter has to go before the next case replaces the configuration, because a camera
        // stays open as long as some filter holds it.
        DropFilters();
    }
}

TEST_F(MediaTypeTest, FrameIntervalIsReadAnewAndAFixedRateWins)
{
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    ComPtr<IAMVideoProcAmp> amp = Query<IAMVideoProcAmp>(camera, IID_IAMVideoProcAmp);
    ASSERT_TRUE(amp);
    EXPECT_EQ(OfferedInterval(camera), 333333);
    // This filter takes the exposure time in microseconds through the Brightness property: 50000
    // is 50 ms, so the next type reports 500000.
    ASSERT_EQ(amp->Set(VideoProcAmp_Brightness, 50000, VideoProcAmp_Flags_Manual), S_OK);
    EXPECT_EQ(OfferedInterval(camera), 500000);
    // Here the WhiteBalance property carries a command: 0x04000000 with the frame rate in the low
    // part. 0x0A is 10, so the interval is 10000000 / 10 = 1000000, although the 50 ms exposure
    // alone would allow 20 frames per second.
    ASSERT_EQ(amp->Set(VideoProcAmp_WhiteBalance, 0x0400000A, VideoProcAmp_Flags_Manual), S_OK);
    EXPECT_EQ(OfferedInterval(camera), 1000000);  // 10 frames per second, exposure aside
    // A fixed rate of 0 frames per second is no command: the interval stays.
    ASSERT_EQ(amp->Set(VideoProcAmp_WhiteBalance, 0x04000000, VideoProcAmp_Flags_Manual), S_OK);
    EXPECT_EQ(OfferedInterval(camera), 1000000);
}

TEST_F(MediaTypeTest, RotationSwapsTheOfferedAndAcceptedSizes)
{
    UseIni("[C]\nSN=SIM00001\nPresets=1280x1024,640x480\nRotation=1\n");
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    OwnedType type;
    ASSERT_TRUE(OfferedType(camera, &type));
    EXPECT_EQ(type.Vih()->bmiHeader.biWidth, 1024);
    EXPECT_EQ(type.Vih()->bmiHeader.biHeight, 1280);
    ComPtr<IPin> out = FindPin(camera, PINDIR_OUTPUT);
    OwnedType proposal;
    MakeVideoType(proposal.Ptr(), MEDIASUBTYPE_RGB24, 1280, 1024);
    // With the sides swapped, the preset's own 1280x1024 is no longer a listed size; only
    // 1024x1280 is accepted.
    EXPECT_EQ(out->QueryAccept(proposal.Ptr()), S_FALSE);
    proposal.Free();
    MakeVideoType(proposal.Ptr(), MEDIASUBTYPE_RGB24, 1024, 1280);
    EXPECT_EQ(out->QueryAccept(proposal.Ptr()), S_OK);

    // A rotation change shows in the next type.
    ASSERT_EQ(m_sim.KvSimSetRotation(HandleOf(camera), 2), 0);
    // Rotation 1 swaps width and height and rotation 2 does not, so the preset's 1280x1024
    // returns. The same filter is asked again, which shows that sizes are worked out for each
    // enumeration and not kept from the first.
    OwnedType turned;
    ASSERT_TRUE(OfferedType(camera, &turned));
    EXPECT_EQ(turned.Vih()->bmiHeader.biWidth, 1280);
    EXPECT_EQ(turned.Vih()->bmiHeader.biHeight, 1024);
}

TEST_F(MediaTypeTest, RotatedCameraStreamsUprightFrames)
{
    UseIni("[C]\nSN=SIM00001\nPresets=640x480\nRotation=3\n");
    IBaseFilter* camera = NewFilter();
    ASSERT_NE(camera, nullptr);
    BuildGrabberGraph(camera, nullptr, true);
    // Run may answer S_FALSE while the graph is still changing state, so any success code is
    // accepted.
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    ASSERT_TRUE(m_log.WaitFor(8, 5000));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    // The frames are examined only after Stop, when no more of them are being added to the log.
    const FrameCheck check = CheckFrames(m_log.Frames(), 1);
    EXPECT_EQ(check.undecoded + check.notUpright + check.gaps, 0u) << check.first;
}

// --- the filter's interfaces -----------------------------------------------------------------

struct InterfaceCase {
    const char* name;
    IID iid;
    // Whether QueryInterface on the filter object must succeed; onPin says the same for its output
    // pin. Both are false for interfaces that neither object may claim.
    bool onFilter;
    bool onPin;
};

const InterfaceCase kInterfaces[] = {
    {"IBaseFilter", IID_IBaseFilter, true, false},
    {"IMediaFilter", IID_IMediaFilter, true, false},
    {"IPersist", IID_IPersist, true, false},
    {"IAMovieSetup", IID_IAMovieSetup, true, false},
    {"IKVCAM_DSHOW", IID_IKVCAM_DSHOW, true, true},
    {"ISpecifyPropertyPages", IID_ISpecifyPropertyPages, true, true},
    {"IAMFilterMiscFlags", IID_IAMFilterMiscFlags, true, false},
    {"IAMDroppedFrames", IID_IAMDroppedFrames, true, false},
    {"IAMVideoControl", IID_IAMVideoControl, true, false},
    {"IAMVideoProcAmp", IID_IAMVideoProcAmp, true, false},
    {"IAMCameraControl", IID_IAMCameraControl, true, false},
    {"IPin", IID_IPin, false, true},
    {"IQualityControl", IID_IQualityControl, false, true},
    {"IAMStreamConfig", IID_IAMStreamConfig, false, true},
    {"IKsPropertySet", IID_IKsPropertySet, false, true},
    {"IMemInputPin", IID_IMemInputPin, false, false},
    {"IAMCrossbar", IID_IAMCrossbar, false, false},
};

// Every interface answers as listed, hands out the object's one IUnknown, and counts on the
// filter.
void ExpectInterfaces(IBaseFilter* filter, const char* what)
{
    ComPtr<IPin> pin = FindPin(filter, PINDIR_OUTPUT);
    ASSERT_TRUE(pin) << what;
    // By COM's rules an object's IUnknown pointer is its identity. The pin has one of its own,
    // separate from the filter's, even though its references count on the filter.
    ComPtr<IUnknown> filterIdentity = Query<IUnknown>(filter, IID_IUnknown);
    ComPtr<IUnknown> pinIdentity = Query<IUnknown>(pin.Get(), IID_IUnknown);
    for (const InterfaceCase& c : kInterfaces) {
        for (int onPin = 0; onPin < 2; ++onPin) {
            IUnknown* object = onPin ? static_cast<IUnknown*>(pin.Get()) : filter;
            const bool expected = onPin ? c.onPin : c.onFilter;
            // A non-null start value shows that a refused query really clears the pointer, as COM
            // requires.
            void* p = reinterpret_cast<void*>(1);
            const HRESULT hr = object->QueryInterface(c.iid, &p);
            EXPECT_EQ(hr, expected ? S_OK : E_NOINTERFACE)
                << what << ": " << c.name << (onPin ? " on the pin" : " on the filter");
            if (FAILED(hr)) {
                EXPECT_EQ(p, nullptr);
                continue;
            }
            IUnknown* part = static_cast<IUnknown*>(p);
            const ULONG before = filter->AddRef();
            // AddRef returns the new count. Taking one reference on the filter and then one
            // through the queried interface must give consecutive numbers, for example 7 and 8; a
            // part with its own counter would not follow on.
            const ULONG during = part->AddRef();
            EXPECT_EQ(during, before + 1) << c.name << ": counts on the filter";
            part->Release();
            filter->Release();
            ComPtr<IUnknown> identity = Query<IUnknown>(part, IID_IUnknown);
            EXPECT_EQ(identity.Get(), onPin ? pinIdentity.Get() : filterIdentity.Get()) << c.name;
            // Gives back the reference from QueryInterface; the pair of AddRef calls above has
            // been undone already.
            part->Release();
        }
    }
}

class FilterTest : public CaptureTest {};

TEST_F(FilterTest, AnswersItsInterfacesWithAndWithoutACamera)
{
    ExpectInterfaces(NewFilter(0), "with a camera");
    m_expectedBoxes = 1;  // opening the unbound slot tells the user
    ExpectInterfaces(NewFilter(1), "without a camera");
    // All the queries on the empty slot together bring up just one message box.
    EXPECT_EQ(m_boxes->Count(), 1u);
}

TEST_F(FilterTest, IdentityNameAndFlags)
{
    IBaseFilter* camera = NewFilter(0);
    ASSERT_NE(camera, nullptr);
    CLSID clsid = {};
    ASSERT_EQ(camera->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualGUID(clsid, kvtest::SlotClsidOf(0)));

    ComPtr<IPin> pin;
    ASSERT_EQ(camera->FindPin(L"Out", pin.Put()), S_OK);
    PIN_INFO info = {};
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    EXPECT_STREQ(info.achName, L"Out");
    EXPECT_EQ(info.dir, PINDIR_OUTPUT);
    // QueryPinInfo hands out pFilter with a reference added, so it must be released, or the filter
    // would outlive the test.
    EXPECT_EQ(info.pFilter, camera);
    if (info.pFilter)
        info.pFilter->Release();
    LPWSTR id = nullptr;
    ASSERT_EQ(pin->QueryId(&id), S_OK);
    EXPECT_STREQ(id, L"Out");
    CoTaskMemFree(id);

    ComPtr<IAMFilterMiscFlags> misc = Query<IAMFilterMiscFlags>(camera, IID_IAMFilterMiscFlags);
    EXPECT_EQ(misc->GetMiscFlags(), static_cast<ULONG>(AM_FILTER_MISC_FLAGS_IS_SOURCE));
    ComPtr<IQualityControl> quality = Query<IQualityControl>(pin.Get(), IID_IQualityControl);
    Quality q = {};
    EXPECT_EQ(quality->Notify(camera, q), E_FAIL);
}

TEST_F(FilterTest, PageListsNameOnePagePerObject)
{
    IBaseFilter* camera = NewFilter(0);
    ASSERT_NE(camera, nullptr);
    // The pin is a raw pointer taken from a temporary. Its references count on the filter, so it
    // remains valid for as long as the filter is held.
    const struct {
        IUnknown* object;
        CLSID page;
    } lists[] = {{camera, kvcam::kClsidVideoFilterPage},
                 {FindPin(camera, PINDIR_OUTPUT).Get(), kvcam::kClsidCaptureFilterPage}};
    for (const auto& l : lists) {
        ComPtr<ISpecifyPropertyPages> pages =
            Query<ISpecifyPropertyPages>(l.object, IID_ISpecifyPropertyPages);
        ASSERT_TRUE(pages);
        EXPECT_EQ(pages->GetPages(nullptr), E_POINTER);
        CAUUID list = {};
        ASSERT_EQ(pages->GetPages(&list), S_OK);
        ASSERT_EQ(list.cElems, 1u);
        EXPECT_TRUE(IsEqualGUID(list.pElems[0], l.page));
        // GetPages allocates the array of page identifiers, and the caller has to free it.
        CoTaskMemFree(list.pElems);
    }
}

TEST_F(FilterTest, DroppedFramesAndVideoControlStubs)
{
    IBaseFilter* camera = NewFilter(0);
    ASSERT_NE(camera, nullptr);
    ComPtr<IAMDroppedFrames> dropped = Query<IAMDroppedFrames>(camera, IID_IAMDroppedFrames);
    // The -1 is reset before each query, so a 0 afterwards proves that the method wrote its result
    // and did not merely return S_OK.
    long n = -1;
    EXPECT_EQ(dropped->GetNumDropped(&n), S_OK);
    EXPECT_EQ(n, 0);
    n = -1;
    EXPECT_EQ(dropped->GetNumNotDropped(&n), S_OK);
    EXPECT_EQ(n, 0);
    long info[4] = {};
    long copied = 0;
    EXPECT_EQ(dropped->GetDroppedInfo(4, info, &copied), E_NOTIMPL);
    EXPECT_EQ(dropped->GetAverageFrameSize(&n), E_NOTIMPL);
    EXPECT_EQ(dropped->GetNumDropped(nullptr), E_POINTER);

    ComPtr<IAMVideoControl> control = Query<IAMVideoControl>(camera, IID_IAMVideoControl);
    long value = -1;
    EXPECT_EQ(control->GetCaps(nullptr, &value), S_OK);
    EXPECT_EQ(value, 0);
    value = -1;
    EXPECT_EQ(control->GetMode(nullptr, &value), S_OK);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(control->SetMode(nullptr, 1), E_NOTIMPL);
    LONGLONG rate = -1;
    EXPECT_EQ(control->GetCurrentActualFrameRate(nullptr, &rate), E_NOTIMPL);
    SIZE size = {640, 480};
    EXPECT_EQ(control->GetMaxAvailableFrameRate(nullptr, 0, size, &rate), E_NOTIMPL);
    long listSize = -1;
    // Both outputs start with values that differ from the expected ones: even though the method is
    // not implemented, it must clear them, so that a caller never frees or reads a stray pointer.
    LONGLONG* rates = reinterpret_cast<LONGLONG*>(1);
    EXPECT_EQ(control->GetFrameRateList(nullptr, 0, size, &listSize, &rates), E_NOTIMPL);
    EXPECT_EQ(listSize, 0);
    EXPECT_EQ(rates, nullptr);
}

TEST_F(FilterTest, GetStateAnswersCantCueWhilePaused)
{
    IBaseFilter* camera = NewFilter(0);
    ASSERT_NE(camera, nullptr);
    Sink sink;
    BuildSinkGraph(camera, sink.Get());
    // Preset to a state other than the one expected, so the check fails if GetState leaves it
    // unwritten.
    FILTER_STATE state = State_Running;
    EXPECT_EQ(camera->GetState(0, nullptr), E_POINTER);
    EXPECT_EQ(camera->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Pause()));
    // VFW_S_CANT_CUE is a success code that tells the graph not to wait for this filter to cue a
    // sample. It must come back even with an infinite timeout; a filter that waited here would
    // hang the test.
    EXPECT_EQ(camera->GetState(INFINITE, &state), VFW_S_CANT_CUE);
    EXPECT_EQ(state, State_Paused);
    // The graph passes the live source's answer on.
    OAFilterState graphState = 0;
    EXPECT_EQ(m_graph.control->GetState(100, &graphState), VFW_S_CANT_CUE);
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    EXPECT_EQ(camera->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Running);
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
    EXPECT_EQ(camera->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
}

TEST_F(FilterTest, SlotWithoutACameraExistsButCannotConnect)
{
    m_expectedBoxes = 1;
    IBaseFilter* camera = NewFilter(1);  // slot 1 is bound to no camera
    ASSERT_NE(camera, nullptr);
    ComPtr<IPin> out = FindPin(camera, PINDIR_OUTPUT);
    // A start value the enumerator would not produce: OfferedType writes the count only after the
    // enumeration worked, so 0 means an empty list and not a failed call.
    ULONG count = 99;
    OfferedType(camera, nullptr, &count);
    EXPECT_EQ(count, 0u);
    Sink sink;
    EXPECT_TRUE(FAILED(out->Connect(sink->InputPin(), nullptr)));
    OwnedType type;
    MakeVideoType(type.Ptr(), MEDIASUBTYPE_RGB24, 640, 480);
    // With a complete type the exact code is fixed as E_POINTER, the answer for a missing device.
    // QueryAccept has no such code and says S_FALSE.
    EXPECT_EQ(out->Connect(sink->InputPin(), type.Ptr()), E_POINTER);
    EXPECT_EQ(out->QueryAccept(type.Ptr()), S_FALSE);

    // The property interfaces answer E_POINTER and write nothing.
    ComPtr<IAMVideoProcAmp> amp = Query<IAMVideoProcAmp>(camera, IID_IAMVideoProcAmp);
    // Marker values, compared after both Get calls to show that neither output was touched.
    LONG value = 0x5A5A, flags = 0x5A5A;
    EXPECT_EQ(amp->Get(VideoProcAmp_Brightness, &value, &flags), E_POINTER);
    EXPECT_EQ(amp->Set(VideoProcAmp_Brightness, 100, VideoProcAmp_Flags_Manual), E_POINTER);
    ComPtr<IAMCameraControl> cc = Query<IAMCameraControl>(camera, IID_IAMCameraControl);
    EXPECT_EQ(cc->Get(CameraControl_Exposure, &value, &flags), E_POINTER);
    EXPECT_EQ(value, 0x5A5A);
    EXPECT_EQ(flags, 0x5A5A);

    // Frame counters and the filter's other interfaces still work.
    ComPtr<IAMDroppedFrames> dropped = Query<IAMDroppedFrames>(camera, IID_IAMDroppedFrames);
    long n = -1;
    EXPECT_EQ(dropped->GetNumNotDropped(&n), S_OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 0);
}

TEST_F(FilterTest, FiltersOfOneSlotShareOneCamera)
{
    IBaseFilter* first = NewFilter(0);
    IBaseFilter* second = NewFilter(0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 1);
    EXPECT_NE(HandleOf(first), 0);
    EXPECT_EQ(HandleOf(first), HandleOf(second));
    // Living filters keep the module loaded.
    EXPECT_EQ(KvModule::Get().CanUnloadNow(), S_FALSE);

    // A change through one shows in the other: one device.
    ComPtr<IKVCAM_DSHOW> a = Query<IKVCAM_DSHOW>(first, IID_IKVCAM_DSHOW);
    ComPtr<IKVCAM_DSHOW> b = Query<IKVCAM_DSHOW>(second, IID_IKVCAM_DSHOW);
    ASSERT_EQ(a->SetOutputFormat(Gray8), S_OK);
    int32_t format = -1;
    ASSERT_EQ(b->GetOutputFormat(&format), S_OK);
    EXPECT_EQ(format, Gray8);

    // These interfaces count on their filters, so they must go first; otherwise removing the
    // filters from the list would not destroy them and the camera would stay open.
    a.Reset();
    b.Reset();
    m_filters.erase(m_filters.begin());
    EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 1);  // the second still holds it
    m_filters.clear();
    EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 0);
    // The device is closed once for both filters, by the last one to go.
    EXPECT_EQ(m_sim.KvSimCountCalls(KVSIM_ALL_HANDLES, "CameraUnInit"), 1);
}

TEST_F(FilterTest, LastReleaseWhilePausedOutsideAGraphEndsTheStreamFirst)
{
    Sink sink;
    ComPtr<IBaseFilter> camera;
    // Created directly and not through NewFilter, so that m_filters holds no reference and the
    // final Release below can be the last one.
    ASSERT_EQ(KvModule::Get().CreateFilter(kvtest::SlotClsidOf(0), camera.Put()), S_OK);
    ComPtr<IPin> out = FindPin(camera.Get(), PINDIR_OUTPUT);
    ASSERT_EQ(out->Connect(sink->InputPin(), nullptr), S_OK);
    // The downstream filter is paused first, so that it is ready to receive when the camera starts
    // to deliver.
    ASSERT_EQ(sink->Filter()->Pause(), S_OK);
    ASSERT_EQ(camera->Pause(), S_OK);
    // Samples arrive although the camera is only paused, so its stream is running when the last
    // reference goes.
    ASSERT_TRUE(sink->WaitForSamples(3, 5000));
    // The sink lets go of its side: then only the application holds the paused filter.
    ASSERT_EQ(sink->Filter()->Stop(), S_OK);
    ASSERT_EQ(sink->InputPin()->Disconnect(), S_OK);
    // A pin reference counts on the filter as well; keeping it would make the Release below return
    // more than 0.
    out.Reset();
    // Detach hands over the raw pointer without releasing it, so the count returned by Release can
    // be checked. Zero means the filter was destroyed, without Stop ever having been called on it.
    EXPECT_EQ(camera.Detach()->Release(), 0u);
    EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 0);
    // The destruction itself must have stopped the camera, since nothing in this test stops the
    // filter.
    EXPECT_GE(m_sim.KvSimCountCalls(KVSIM_ALL_HANDLES, "CameraStop"), 1);
}

}  // namespace
}  // namespace captest
