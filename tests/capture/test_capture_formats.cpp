// What ordinary capture applications see of the formats: the capabilities in the default and
// the all-formats mode field by field, the slot's mode value as it is read, the types the pin
// offers, every capability chosen by index and streamed through Wine's sample grabber, and Y800
// gray at odd widths on a colour and a mono camera, read back as the camera's own gray.
#include "CaptureFixture.h"

#include <math.h>
#include <stdlib.h>

#include <vector>

namespace captest {
namespace {

// A colour camera with odd widths (starts at 640x480, preset 1) and a mono network camera with
// an odd width (starts at 643x512, preset 1).
constexpr const char kTwoCamerasIni[] =
    "[Colour]\n"
    "SN=SIM00001\n"
    "Presets=1280x960,640x480,641x480,320x240,642x480\n"
    "Current=1\n"
    "SensorWidth=2592\n"
    "SensorHeight=1944\n"
    "[Mono]\n"
    "SN=SIM00002\n"
    "Sensor=mono\n"
    "PortType=NET-1000M\n"
    "Presets=1280x1024,643x512\n"
    "Current=1\n";

constexpr int kColourSlot = 0;  // usb1
constexpr int kMonoSlot = 24;   // gige1
constexpr DWORD kFourccY800 = MAKEFOURCC('Y', '8', '0', '0');

enum class Fmt { Rgb24, Rgb8, Y800, Rgb32, Nv12 };

struct Size {
    LONG width;
    LONG height;
};

const Size kColourEntries[] = {{1280, 960}, {640, 480}, {641, 480}, {320, 240}, {642, 480},
                               {640, 480}};
const Size kMonoEntries[] = {{1280, 1024}, {643, 512}, {643, 512}};

struct FmtName {
    Fmt fmt;
    const GUID* subtype;
    const char* name;
};
const FmtName kFmtNames[] = {
    {Fmt::Rgb24, &MEDIASUBTYPE_RGB24, "RGB24"}, {Fmt::Rgb8, &MEDIASUBTYPE_RGB8, "RGB8"},
    {Fmt::Y800, &KVCAM_MEDIASUBTYPE_Y800, "Y800"}, {Fmt::Rgb32, &MEDIASUBTYPE_RGB32, "RGB32"},
    {Fmt::Nv12, &MEDIASUBTYPE_NV12, "NV12"},
};

const GUID& SubtypeOf(Fmt f)
{
    for (const FmtName& n : kFmtNames)
        if (n.fmt == f)
            return *n.subtype;
    return GUID_NULL;
}

const char* NameOf(const GUID& subtype)
{
    for (const FmtName& n : kFmtNames)
        if (IsEqualGUID(subtype, *n.subtype))
            return n.name;
    return "other";
}

// A Y800 type as a capture application writes one from a capability it was shown.
void MakeY800Type(AM_MEDIA_TYPE* mt, LONG width, LONG height)
{
    MakeVideoType(mt, MEDIASUBTYPE_RGB24, width, height);
    mt->subtype = KVCAM_MEDIASUBTYPE_Y800;
    BITMAPINFOHEADER& bmi = VihOf(mt)->bmiHeader;
    bmi.biBitCount = 8;
    bmi.biCompression = kFourccY800;
    bmi.biSizeImage = width * (height < 0 ? -height : height);
    mt->lSampleSize = bmi.biSizeImage;
}

class FormatsTest : public CaptureTest {
protected:
    void SetUp() override
    {
        CaptureTest::SetUp();
        m_setup->BindSlot(kvtest::SlotClsidOf(kMonoSlot), "SIM00002", "NET-1000M");
        UseIni(kTwoCamerasIni);
    }
    void TearDown() override
    {
        m_modeKeys.clear();
        CaptureTest::TearDown();
    }

    // Writes the slot's mode value (removed again at the end of the test).
    kvtest::ScopedRegKey& ModeKey(int slot)
    {
        m_modeKeys.emplace_back(new kvtest::ScopedRegKey(
            kvtest::CameraKeyPath(m_setup->Company(), kvtest::SlotClsidOf(slot))));
        return *m_modeKeys.back();
    }
    void SetMode(int slot, DWORD mode) { ModeKey(slot).SetDword(KVCAM_CAPABILITY_MODE_VALUE, mode); }

    ComPtr<IAMStreamConfig> ConfigOf(IBaseFilter* camera)
    {
        return Query<IAMStreamConfig>(FindPin(camera, PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
    }
    int CountOf(IBaseFilter* camera)
    {
        int count = -1, size = -1;
        EXPECT_EQ(ConfigOf(camera)->GetNumberOfCapabilities(&count, &size), S_OK);
        return count;
    }

    // The subtypes the pin's enumerator yields, in order.
    std::vector<std::string> Offered(IBaseFilter* camera)
    {
        std::vector<std::string> got;
        ComPtr<IEnumMediaTypes> types;
        if (FAILED(FindPin(camera, PINDIR_OUTPUT)->EnumMediaTypes(types.Put())))
            return got;
        AM_MEDIA_TYPE* mt = nullptr;
        while (types->Next(1, &mt, nullptr) == S_OK) {
            got.push_back(NameOf(mt->subtype));
            DeleteMediaTypeLocal(mt);
        }
        return got;
    }

    // camera -> grabber (any type) -> null renderer; the grabber's input type into *downstream.
    void BuildCopyingGraph(IBaseFilter* camera, const AM_MEDIA_TYPE* type, OwnedType* downstream)
    {
        ASSERT_EQ(m_graph.Create(), S_OK);
        ASSERT_EQ(m_graph.Add(camera, L"camera"), S_OK);
        ASSERT_EQ(m_graph.AddGrabber(GUID_NULL, nullptr, true), S_OK);
        m_graph.grabber->SetCallback(&m_copier, 0);
        ASSERT_EQ(m_graph.ConnectGrabber(camera, type, nullptr), S_OK);
        ComPtr<IPin> in = FindPin(m_graph.grabberFilter.Get(), PINDIR_INPUT);
        ASSERT_EQ(in->ConnectionMediaType(downstream->Ptr()), S_OK);
        m_log.SetType(downstream->Get());
    }

    // Runs the graph until count frames arrived, then stops it.
    void Stream(size_t count)
    {
        m_log.Clear();
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
        const bool arrived = m_log.WaitFor(count, 5000);
        m_graph.control->Stop();
        ASSERT_TRUE(arrived) << m_log.Count() << " frames";
    }

    std::vector<std::unique_ptr<kvtest::ScopedRegKey>> m_modeKeys;
    GrabberCallback m_copier{m_log, true};  // keeps the last sample's bytes
};

// The header fields a type of this format and size has, as the pin builds it.
void ExpectBuiltType(const AM_MEDIA_TYPE& mt, Fmt f, const Size& s)
{
    EXPECT_STREQ(NameOf(mt.subtype), NameOf(SubtypeOf(f)));
    EXPECT_TRUE(IsEqualGUID(mt.majortype, MEDIATYPE_Video));
    EXPECT_TRUE(IsEqualGUID(mt.formattype, FORMAT_VideoInfo));
    EXPECT_TRUE(mt.bFixedSizeSamples);
    EXPECT_FALSE(mt.bTemporalCompression);
    ASSERT_NE(Vih(mt), nullptr);
    const BITMAPINFOHEADER& bmi = Vih(mt)->bmiHeader;
    EXPECT_EQ(bmi.biSize, 40u);
    EXPECT_EQ(bmi.biWidth, s.width);
    EXPECT_EQ(bmi.biHeight, s.height);  // positive in every format
    EXPECT_EQ(bmi.biPlanes, 1);
    EXPECT_EQ(bmi.biClrUsed, 0u);
    DWORD image = 0;
    switch (f) {
    case Fmt::Rgb24:
        EXPECT_EQ(mt.cbFormat, sizeof(VIDEOINFOHEADER));
        EXPECT_EQ(bmi.biBitCount, 24);
        EXPECT_EQ(bmi.biCompression, static_cast<DWORD>(BI_RGB));
        image = ((s.width * 24 + 31) / 32) * 4 * s.height;
        break;
    case Fmt::Rgb8:
        EXPECT_EQ(mt.cbFormat, sizeof(VIDEOINFOHEADER) + 1024);
        EXPECT_EQ(bmi.biBitCount, 8);
        EXPECT_EQ(bmi.biCompression, static_cast<DWORD>(BI_RGB));
        image = ((s.width * 8 + 31) / 32) * 4 * s.height;
        break;
    case Fmt::Y800:
        EXPECT_EQ(mt.cbFormat, sizeof(VIDEOINFOHEADER));  // no palette
        EXPECT_EQ(bmi.biBitCount, 8);
        EXPECT_EQ(bmi.biCompression, kFourccY800);
        image = s.width * s.height;  // rows of exactly the width
        break;
    case Fmt::Rgb32:
        EXPECT_EQ(mt.cbFormat, sizeof(VIDEOINFOHEADER));
        EXPECT_EQ(bmi.biBitCount, 32);
        EXPECT_EQ(bmi.biCompression, static_cast<DWORD>(BI_RGB));
        image = s.width * 4 * s.height;
        break;
    case Fmt::Nv12:
        EXPECT_EQ(mt.cbFormat, sizeof(VIDEOINFOHEADER));
        EXPECT_EQ(bmi.biBitCount, 12);
        EXPECT_EQ(bmi.biCompression, static_cast<DWORD>(MAKEFOURCC('N', 'V', '1', '2')));
        EXPECT_EQ(s.width % 2 + s.height % 2, 0) << "NV12 at even sizes only";
        image = s.width * s.height * 3 / 2;  // the Y plane, then U, V pairs at half size
        break;
    }
    EXPECT_EQ(bmi.biSizeImage, image);
    EXPECT_EQ(mt.lSampleSize, image);
}

// --- capabilities ---------------------------------------------------------------------------

struct CapsCase {
    const char* name;
    int slot;
    int mode;  // -1: no value
    bool grayOutput;
    std::vector<std::pair<Size, Fmt>> expected;
};

std::vector<std::pair<Size, Fmt>> Entries(const Size* sizes, size_t n, Fmt f)
{
    std::vector<std::pair<Size, Fmt>> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({sizes[i], f});
    return out;
}

// Format by format: a colour camera's colour types before Y800, a mono camera's Y800 first;
// NV12 at the even sizes only.
std::vector<std::pair<Size, Fmt>> AllFormats(const Size* sizes, size_t n, bool monoCamera)
{
    const std::vector<Fmt> colourFirst = {Fmt::Rgb24, Fmt::Nv12, Fmt::Rgb32, Fmt::Y800};
    const std::vector<Fmt> grayFirst = {Fmt::Y800, Fmt::Rgb24, Fmt::Nv12, Fmt::Rgb32};
    std::vector<std::pair<Size, Fmt>> out;
    for (Fmt f : monoCamera ? grayFirst : colourFirst)
        for (size_t i = 0; i < n; ++i)
            if (f != Fmt::Nv12 || (sizes[i].width % 2 == 0 && sizes[i].height % 2 == 0))
                out.push_back({sizes[i], f});
    return out;
}

TEST_F(FormatsTest, CapabilitiesInEachModeFieldByField)
{
    const size_t nc = sizeof kColourEntries / sizeof kColourEntries[0];
    const size_t nm = sizeof kMonoEntries / sizeof kMonoEntries[0];
    const CapsCase cases[] = {
        {"default, colour", kColourSlot, -1, false, Entries(kColourEntries, nc, Fmt::Rgb24)},
        {"default written as 0", kColourSlot, 0, false, Entries(kColourEntries, nc, Fmt::Rgb24)},
        {"unknown mode 2", kColourSlot, 2, false, Entries(kColourEntries, nc, Fmt::Rgb24)},
        {"default, gray output", kColourSlot, -1, true, Entries(kColourEntries, nc, Fmt::Rgb8)},
        {"default, mono camera", kMonoSlot, -1, false, Entries(kMonoEntries, nm, Fmt::Rgb8)},
        {"all formats, colour", kColourSlot, 1, false, AllFormats(kColourEntries, nc, false)},
        {"all formats, gray output", kColourSlot, 1, true, AllFormats(kColourEntries, nc, false)},
        {"all formats, mono camera", kMonoSlot, 1, false, AllFormats(kMonoEntries, nm, true)},
    };
    for (const CapsCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_modeKeys.clear();
        if (c.mode >= 0)
            SetMode(c.slot, static_cast<DWORD>(c.mode));
        IBaseFilter* camera = NewFilter(c.slot);
        ASSERT_NE(camera, nullptr);
        if (c.grayOutput) {
            ASSERT_EQ(Query<IKVCAM_DSHOW>(camera, IID_IKVCAM_DSHOW)->SetOutputFormat(Gray8), S_OK);
        }
        ComPtr<IAMStreamConfig> config = ConfigOf(camera);
        int count = -1, size = -1;
        ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
        ASSERT_EQ(count, static_cast<int>(c.expected.size()));
        EXPECT_EQ(size, 128);
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            AM_MEDIA_TYPE* mt = nullptr;
            VIDEO_STREAM_CONFIG_CAPS caps;
            memset(&caps, 0x5A, sizeof caps);
            ASSERT_EQ(config->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)), S_OK);
            ASSERT_NE(mt, nullptr);
            const Size s = c.expected[i].first;
            ExpectBuiltType(*mt, c.expected[i].second, s);
            EXPECT_EQ(Vih(*mt)->AvgTimePerFrame, 333333);

            VIDEO_STREAM_CONFIG_CAPS want;
            memset(&want, 0, sizeof want);
            want.guid = FORMAT_VideoInfo;
            want.InputSize = want.MinCroppingSize = want.MaxCroppingSize = {s.width, s.height};
            want.MinOutputSize = want.MaxOutputSize = {s.width, s.height};
            want.MinFrameInterval = 333333;
            want.MaxFrameInterval = 10000000;
            want.MinBitsPerSecond = static_cast<LONG>(mt->lSampleSize * 8);
            want.MaxBitsPerSecond = static_cast<LONG>(mt->lSampleSize * 240);
            EXPECT_EQ(memcmp(&caps, &want, sizeof caps), 0);
            DeleteMediaTypeLocal(mt);
        }
        AM_MEDIA_TYPE* untouched = reinterpret_cast<AM_MEDIA_TYPE*>(1);
        EXPECT_EQ(config->GetStreamCaps(count, &untouched, nullptr), S_FALSE);
        EXPECT_EQ(untouched, reinterpret_cast<AM_MEDIA_TYPE*>(1));
        DropFilters();
    }
}

TEST_F(FormatsTest, ModeIsReadWhenAFilterIsMadeAndOnlyAsADword)
{
    kvtest::ScopedRegKey& key = ModeKey(kColourSlot);
    key.SetString(KVCAM_CAPABILITY_MODE_VALUE, "1");
    IBaseFilter* text = NewFilter(kColourSlot);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(CountOf(text), 6) << "a text value is no mode";

    key.SetDword(KVCAM_CAPABILITY_MODE_VALUE, 1);
    EXPECT_EQ(CountOf(text), 6) << "a filter keeps the mode it was made with";
    IBaseFilter* later = NewFilter(kColourSlot);
    ASSERT_NE(later, nullptr);
    // RGB24, RGB32 and Y800 at the six entries, NV12 at the five even ones.
    EXPECT_EQ(CountOf(later), 23);
    EXPECT_EQ(CountOf(NewFilter(kMonoSlot)), 3) << "the mode is the slot's own";

    key.DeleteValue(KVCAM_CAPABILITY_MODE_VALUE);
    EXPECT_EQ(CountOf(later), 23);
    EXPECT_EQ(CountOf(NewFilter(kColourSlot)), 6);
}

// --- offered types --------------------------------------------------------------------------

TEST_F(FormatsTest, OfferedTypesPutTheTypeInForceFirst)
{
    using List = std::vector<std::string>;
    {
        SCOPED_TRACE("default mode");
        IBaseFilter* colour = NewFilter(kColourSlot);
        ASSERT_NE(colour, nullptr);
        EXPECT_EQ(Offered(colour), (List{"RGB24"}));
        ComPtr<IKVCAM_DSHOW> kv = Query<IKVCAM_DSHOW>(colour, IID_IKVCAM_DSHOW);
        ASSERT_EQ(kv->SetOutputFormat(Gray8), S_OK);
        EXPECT_EQ(Offered(colour), (List{"RGB8", "Y800"}));
        EXPECT_EQ(Offered(NewFilter(kMonoSlot)), (List{"RGB8", "Y800"}));

        // A Y800 format set stays the gray form of GetFormat and the offered types.
        OwnedType y800;
        MakeY800Type(y800.Ptr(), 641, 480);
        ComPtr<IAMStreamConfig> config = ConfigOf(colour);
        ASSERT_EQ(config->SetFormat(y800.Ptr()), S_OK);
        EXPECT_EQ(Offered(colour), (List{"Y800", "RGB8"}));
        AM_MEDIA_TYPE* format = nullptr;
        ASSERT_EQ(config->GetFormat(&format), S_OK);
        ExpectBuiltType(*format, Fmt::Y800, {641, 480});
        DeleteMediaTypeLocal(format);
        ASSERT_EQ(kv->SetOutputFormat(Rgb24), S_OK);
        EXPECT_EQ(Offered(colour), (List{"RGB24"}));
        DropFilters();
    }
    {
        SCOPED_TRACE("all formats");
        SetMode(kColourSlot, 1);
        SetMode(kMonoSlot, 1);
        IBaseFilter* colour = NewFilter(kColourSlot);
        ASSERT_NE(colour, nullptr);
        EXPECT_EQ(Offered(colour), (List{"RGB24", "NV12", "RGB32", "Y800"}));
        IBaseFilter* mono = NewFilter(kMonoSlot);
        EXPECT_EQ(Offered(mono), (List{"Y800", "RGB24", "NV12", "RGB32"}));
        AM_MEDIA_TYPE* format = nullptr;
        ASSERT_EQ(ConfigOf(mono)->GetFormat(&format), S_OK);
        ExpectBuiltType(*format, Fmt::Y800, {643, 512});
        DeleteMediaTypeLocal(format);
    }
}

// --- streaming every capability -------------------------------------------------------------

TEST_F(FormatsTest, EveryCapabilityChosenByIndexStreamsInTheDownstreamType)
{
    struct Case {
        const char* name;
        int slot;
        int mode;
    };
    const Case cases[] = {
        {"default, colour", kColourSlot, 0},
        {"all formats, colour", kColourSlot, 1},
        {"all formats, mono", kMonoSlot, 1},
    };
    for (const Case& c : cases) {
        m_modeKeys.clear();
        SetMode(c.slot, static_cast<DWORD>(c.mode));
        IBaseFilter* camera = NewFilter(c.slot);
        ASSERT_NE(camera, nullptr);
        ComPtr<IAMStreamConfig> config = ConfigOf(camera);
        const int count = CountOf(camera);
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE(std::string(c.name) + ", capability " + std::to_string(i));
            AM_MEDIA_TYPE* cap = nullptr;
            ASSERT_EQ(config->GetStreamCaps(i, &cap, nullptr), S_OK);
            ASSERT_EQ(config->SetFormat(cap), S_OK);
            const BITMAPINFOHEADER capHeader = Vih(*cap)->bmiHeader;
            const GUID capSubtype = cap->subtype;
            DeleteMediaTypeLocal(cap);

            OwnedType downstream;
            BuildCopyingGraph(camera, nullptr, &downstream);
            EXPECT_STREQ(NameOf(downstream.Get().subtype), NameOf(capSubtype));
            const BITMAPINFOHEADER& bmi = downstream.Vih()->bmiHeader;
            EXPECT_EQ(bmi.biWidth, capHeader.biWidth);
            EXPECT_EQ(bmi.biHeight, capHeader.biHeight);
            EXPECT_EQ(bmi.biCompression, capHeader.biCompression);
            ASSERT_NO_FATAL_FAILURE(Stream(4));
            const std::vector<Frame> frames = m_log.Frames();
            const FrameCheck check = CheckFrames(frames);
            EXPECT_EQ(check.undecoded + check.notUpright + check.gaps, 0u) << check.first;
            EXPECT_EQ(frames.back().actualLength, static_cast<long>(bmi.biSizeImage));
            m_graph.TearDown();
        }
        DropFilters();
    }
}

// --- RGB32 and NV12 -------------------------------------------------------------------------

// BT.601, limited range, from the definition.
double Luma601(const BYTE* bgr)
{
    return 16.0 + 219.0 * (0.299 * bgr[2] + 0.587 * bgr[1] + 0.114 * bgr[0]) / 255.0;
}
double BlueDiff601(const double* bgr)
{
    return 128.0 + 224.0 * (-0.168736 * bgr[2] - 0.331264 * bgr[1] + 0.5 * bgr[0]) / 255.0;
}
double RedDiff601(const double* bgr)
{
    return 128.0 + 224.0 * (0.5 * bgr[2] - 0.418688 * bgr[1] - 0.081312 * bgr[0]) / 255.0;
}

// The capability of this subtype and size, as a capture application picks it; null if none.
AM_MEDIA_TYPE* FindCapability(IAMStreamConfig* config, const GUID& subtype, LONG w, LONG h)
{
    int count = 0, size = 0;
    if (FAILED(config->GetNumberOfCapabilities(&count, &size)))
        return nullptr;
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* cap = nullptr;
        if (config->GetStreamCaps(i, &cap, nullptr) != S_OK || !cap)
            continue;
        const BITMAPINFOHEADER& bmi = Vih(*cap)->bmiHeader;
        if (IsEqualGUID(cap->subtype, subtype) && bmi.biWidth == w && bmi.biHeight == h)
            return cap;
        DeleteMediaTypeLocal(cap);
    }
    return nullptr;
}

// What a row of the picture (from the top) showed in a colour type, against the same row of
// the camera's RGB24 frame: how many pixels differ beyond the rounding, how many are colour.
struct RowCompare {
    int wrong = 0;
    int colour = 0;
    int alphaWrong = 0;
    std::string first;
};

RowCompare CompareRow(Fmt f, const std::vector<BYTE>& sample, const std::vector<BYTE>& rgb24,
                      LONG w, LONG h, LONG y)
{
    RowCompare c;
    const size_t stride24 = static_cast<size_t>(((w * 24 + 31) / 32) * 4);
    // y and, for NV12's chroma, the row below it (y is even).
    const BYTE* ref[2] = {&rgb24[(h - 1 - y) * stride24], &rgb24[(h - 2 - y) * stride24]};
    auto fault = [&](LONG x, const char* what) {
        if (c.wrong++ == 0)
            c.first = std::string(what) + " at x " + std::to_string(x);
    };
    for (LONG x = 0; x < w; ++x) {
        const BYTE* p = ref[0] + 3 * x;
        if (f == Fmt::Rgb32) {
            const BYTE* q = &sample[(static_cast<size_t>(h - 1 - y) * w + x) * 4];  // bottom-up
            if (q[0] != p[0] || q[1] != p[1] || q[2] != p[2])
                fault(x, "BGR");
            c.alphaWrong += q[3] != 0xFF;
            c.colour += q[0] != q[1] || q[1] != q[2];
        } else {
            const BYTE* yRow = &sample[static_cast<size_t>(y) * w];  // top-down
            if (fabs(yRow[x] - Luma601(p)) > 2.0)
                fault(x, "Y");
            if (x % 2)
                continue;
            double mean[3] = {};
            for (int r = 0; r < 2; ++r)
                for (int dx = 0; dx < 2; ++dx)
                    for (int ch = 0; ch < 3; ++ch)
                        mean[ch] += ref[r][3 * (x + dx) + ch] / 4.0;
            const BYTE* uv = &sample[static_cast<size_t>(w) * h + static_cast<size_t>(y / 2) * w + x];
            if (fabs(uv[0] - BlueDiff601(mean)) > 2.0 || fabs(uv[1] - RedDiff601(mean)) > 2.0)
                fault(x, "UV");
            c.colour += abs(uv[0] - 128) > 16 || abs(uv[1] - 128) > 16;
        }
    }
    return c;
}

// Each colour type streams the camera's own picture in its own layout (RGB32 bottom-up with an
// opaque unused byte, NV12 top-down planes): row by row against the same camera's RGB24 frame,
// colour from the colour camera, gray from the mono one.
TEST_F(FormatsTest, ColourTypesCarryTheCamerasPictureInTheirOwnLayout)
{
    struct Case {
        int slot;
        Fmt fmt;
        Size size;
        bool colour;
    };
    const Case cases[] = {
        {kColourSlot, Fmt::Rgb32, {640, 480}, true},  {kColourSlot, Fmt::Rgb32, {1280, 960}, true},
        {kColourSlot, Fmt::Rgb32, {641, 480}, true},  {kColourSlot, Fmt::Nv12, {640, 480}, true},
        {kColourSlot, Fmt::Nv12, {1280, 960}, true},  {kColourSlot, Fmt::Nv12, {642, 480}, true},
        {kMonoSlot, Fmt::Nv12, {1280, 1024}, false},  {kMonoSlot, Fmt::Rgb32, {643, 512}, false},
    };
    SetMode(kColourSlot, 1);
    SetMode(kMonoSlot, 1);
    for (const Case& c : cases) {
        const LONG w = c.size.width, h = c.size.height;
        SCOPED_TRACE(std::string(NameOf(SubtypeOf(c.fmt))) + " " + std::to_string(w) + "x" +
                     std::to_string(h) + (c.colour ? ", colour camera" : ", mono camera"));
        IBaseFilter* camera = NewFilter(c.slot);
        ASSERT_NE(camera, nullptr);
        // The camera's RGB24 frame of the size.
        OwnedType rgb24;
        MakeVideoType(rgb24.Ptr(), MEDIASUBTYPE_RGB24, w, h);
        OwnedType refType;
        BuildCopyingGraph(camera, rgb24.Ptr(), &refType);
        ASSERT_NO_FATAL_FAILURE(Stream(2));
        const std::vector<BYTE> reference = m_copier.Last();
        m_graph.TearDown();

        AM_MEDIA_TYPE* cap = FindCapability(ConfigOf(camera).Get(), SubtypeOf(c.fmt), w, h);
        ASSERT_NE(cap, nullptr);
        ASSERT_EQ(ConfigOf(camera)->SetFormat(cap), S_OK);
        DeleteMediaTypeLocal(cap);
        OwnedType downstream;
        BuildCopyingGraph(camera, nullptr, &downstream);
        // The sample is read by the type downstream agreed to.
        ASSERT_STREQ(NameOf(downstream.Get().subtype), NameOf(SubtypeOf(c.fmt)));
        ExpectBuiltType(downstream.Get(), c.fmt, c.size);
        ASSERT_NO_FATAL_FAILURE(Stream(2));
        const std::vector<BYTE> sample = m_copier.Last();
        m_graph.TearDown();
        ASSERT_EQ(sample.size(), static_cast<size_t>(downstream.Vih()->bmiHeader.biSizeImage));
        ASSERT_EQ(reference.size(), static_cast<size_t>(((w * 24 + 31) / 32) * 4 * h));
        // The scene below the data band and the moving square holds still from frame to frame.
        for (LONG y : {h / 2 & ~1L, h * 11 / 20 & ~1L, h - 2}) {
            SCOPED_TRACE("row " + std::to_string(y));
            const RowCompare row = CompareRow(c.fmt, sample, reference, w, h, y);
            EXPECT_EQ(row.wrong, 0) << row.first;
            EXPECT_EQ(row.alphaWrong, 0);
            if (c.colour && y != h - 2)
                EXPECT_GT(row.colour, w / 8) << "colour pixels on the bars' rows";
            else if (!c.colour)
                EXPECT_EQ(row.colour, 0) << "a mono camera is gray";
        }
        DropFilters();
    }
    // NV12 at an odd size is neither listed nor taken.
    IBaseFilter* camera = NewFilter(kColourSlot);
    ASSERT_NE(camera, nullptr);
    AM_MEDIA_TYPE* rgb32 = FindCapability(ConfigOf(camera).Get(), MEDIASUBTYPE_RGB32, 641, 480);
    ASSERT_NE(rgb32, nullptr);
    EXPECT_EQ(FindCapability(ConfigOf(camera).Get(), MEDIASUBTYPE_NV12, 641, 480), nullptr);
    rgb32->subtype = MEDIASUBTYPE_NV12;
    VihOf(rgb32)->bmiHeader.biBitCount = 12;
    VihOf(rgb32)->bmiHeader.biCompression = MAKEFOURCC('N', 'V', '1', '2');
    EXPECT_EQ(ConfigOf(camera)->SetFormat(rgb32), E_INVALIDARG);
    DeleteMediaTypeLocal(rgb32);
}

// A sink that chooses as OBS's capture library does: the capability of the wanted size with the
// best format rating (I420, NV12, YV12, Y800 0; YUY2, UYVY 5; MJPEG 10; RGB 15), the first
// listed among equals; RGB24 read as its XRGB, which it then asks of its sink pin as RGB32.
TEST_F(FormatsTest, ObsRuleGetsColourFromTheColourCameraAndGrayFromTheMonoOne)
{
    auto rating = [](const GUID& subtype) {
        if (IsEqualGUID(subtype, MEDIASUBTYPE_NV12) || IsEqualGUID(subtype, KVCAM_MEDIASUBTYPE_Y800) ||
            IsEqualGUID(subtype, MEDIASUBTYPE_IYUV) || IsEqualGUID(subtype, MEDIASUBTYPE_YV12))
            return 0;
        if (IsEqualGUID(subtype, MEDIASUBTYPE_YUY2) || IsEqualGUID(subtype, MEDIASUBTYPE_UYVY))
            return 5;
        if (IsEqualGUID(subtype, MEDIASUBTYPE_MJPG))
            return 10;
        return 15;
    };
    struct Case {
        int slot;
        Size size;
        Fmt chosen;
        bool colour;
    };
    const Case cases[] = {
        {kColourSlot, {640, 480}, Fmt::Nv12, true},
        {kColourSlot, {1280, 960}, Fmt::Nv12, true},
        // No NV12 at an odd width: Y800 rates best there, and the picture is gray (RGB32
        // chosen by hand gives colour at every size).
        {kColourSlot, {641, 480}, Fmt::Y800, false},
        {kMonoSlot, {1280, 1024}, Fmt::Y800, false},
    };
    SetMode(kColourSlot, 1);
    SetMode(kMonoSlot, 1);
    for (const Case& c : cases) {
        const LONG w = c.size.width, h = c.size.height;
        SCOPED_TRACE(std::to_string(c.slot) + ": " + std::to_string(w) + "x" + std::to_string(h));
        IBaseFilter* camera = NewFilter(c.slot);
        ASSERT_NE(camera, nullptr);
        ComPtr<IAMStreamConfig> config = ConfigOf(camera);
        int count = 0, size = 0;
        ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
        AM_MEDIA_TYPE* best = nullptr;
        for (int i = 0; i < count; ++i) {
            AM_MEDIA_TYPE* cap = nullptr;
            ASSERT_EQ(config->GetStreamCaps(i, &cap, nullptr), S_OK);
            const BITMAPINFOHEADER& bmi = Vih(*cap)->bmiHeader;
            if (bmi.biWidth != w || bmi.biHeight != h || (best && rating(cap->subtype) >= rating(best->subtype))) {
                DeleteMediaTypeLocal(cap);
                continue;
            }
            if (best)
                DeleteMediaTypeLocal(best);
            best = cap;
        }
        ASSERT_NE(best, nullptr);
        if (IsEqualGUID(best->subtype, MEDIASUBTYPE_RGB24)) {
            best->subtype = MEDIASUBTYPE_RGB32;
            VihOf(best)->bmiHeader.biBitCount = 32;
            VihOf(best)->bmiHeader.biSizeImage = w * 4 * h;
            best->lSampleSize = w * 4 * h;
        }
        EXPECT_STREQ(NameOf(best->subtype), NameOf(SubtypeOf(c.chosen)));
        OwnedType downstream;
        BuildCopyingGraph(camera, best, &downstream);
        DeleteMediaTypeLocal(best);
        EXPECT_STREQ(NameOf(downstream.Get().subtype), NameOf(SubtypeOf(c.chosen)));
        ASSERT_NO_FATAL_FAILURE(Stream(2));
        const std::vector<BYTE> sample = m_copier.Last();
        m_graph.TearDown();
        // Colour or gray, as the sink reads its own type.
        const std::string got = NameOf(downstream.Get().subtype);
        const Fmt gotFmt = got == "RGB32" ? Fmt::Rgb32 : got == "NV12" ? Fmt::Nv12 : Fmt::Y800;
        ASSERT_EQ(sample.size(), static_cast<size_t>(downstream.Vih()->bmiHeader.biSizeImage));
        const LONG y = h * 11 / 20 & ~1L;
        int colourPixels = 0;
        for (LONG x = 0; x < w; ++x) {
            if (gotFmt == Fmt::Rgb32) {
                const BYTE* q = &sample[(static_cast<size_t>(h - 1 - y) * w + x) * 4];
                colourPixels += q[0] != q[1] || q[1] != q[2];
            } else if (gotFmt == Fmt::Nv12 && x % 2 == 0) {
                const BYTE* uv = &sample[static_cast<size_t>(w) * h + static_cast<size_t>(y / 2) * w + x];
                colourPixels += abs(uv[0] - 128) > 16 || abs(uv[1] - 128) > 16;
            }
        }
        if (c.colour)
            EXPECT_GT(colourPixels, w / 8);
        else
            EXPECT_EQ(sample.size(), static_cast<size_t>(w * h)) << "Y800: one gray byte a pixel";
        DropFilters();
    }
}

// --- Y800 -----------------------------------------------------------------------------------

TEST_F(FormatsTest, Y800AtOddWidthsIsTheCamerasGrayInPackedTopDownRows)
{
    struct Case {
        int slot;
        Size size;
    };
    const Case cases[] = {
        {kColourSlot, {641, 480}}, {kColourSlot, {642, 480}},  {kColourSlot, {640, 480}},
        {kColourSlot, {1280, 960}}, {kMonoSlot, {643, 512}}, {kMonoSlot, {1280, 1024}},
    };
    for (const Case& c : cases) {
        const LONG w = c.size.width, h = c.size.height;
        SCOPED_TRACE(std::to_string(c.slot) + ": " + std::to_string(w) + "x" + std::to_string(h));
        IBaseFilter* camera = NewFilter(c.slot);
        ASSERT_NE(camera, nullptr);

        // The camera's gray, in the palette type's DIB rows (bottom-up, padded).
        OwnedType rgb8;
        MakeVideoType(rgb8.Ptr(), MEDIASUBTYPE_RGB8, w, h);
        OwnedType grayType;
        BuildCopyingGraph(camera, rgb8.Ptr(), &grayType);
        ASSERT_NO_FATAL_FAILURE(Stream(2));
        const std::vector<BYTE> dib = m_copier.Last();
        m_graph.TearDown();

        // Y800 set as an application sets it, then connected with the pin's own type.
        OwnedType y800;
        MakeY800Type(y800.Ptr(), w, h);
        y800.Vih()->bmiHeader.biSizeImage = 0;  // not needed to agree
        ASSERT_EQ(ConfigOf(camera)->SetFormat(y800.Ptr()), S_OK);
        OwnedType downstream;
        BuildCopyingGraph(camera, nullptr, &downstream);
        ExpectBuiltType(downstream.Get(), Fmt::Y800, c.size);
        ASSERT_NO_FATAL_FAILURE(Stream(4));
        const std::vector<Frame> frames = m_log.Frames();
        const FrameCheck check = CheckFrames(frames);
        EXPECT_EQ(check.undecoded + check.notUpright + check.gaps, 0u) << check.first;
        EXPECT_EQ(frames.back().actualLength, w * h);
        const std::vector<BYTE> packed = m_copier.Last();
        m_graph.TearDown();

        // Below the band and the moving square the scene does not change from frame to frame:
        // each Y800 row is the gray DIB row of the same picture row, byte for byte.
        ASSERT_EQ(packed.size(), static_cast<size_t>(w * h));
        const LONG stride = ((w * 8 + 31) / 32) * 4;
        ASSERT_EQ(dib.size(), static_cast<size_t>(stride * h));
        const int firstSceneRow = (KvSimMoverFirstRow + KvSimMoverBlocks) * KvSimBlockSize(w, h);
        int differing = 0;
        for (LONG y = firstSceneRow; y < h; ++y)
            differing += memcmp(&packed[y * w], &dib[(h - 1 - y) * stride], w) != 0;
        EXPECT_EQ(differing, 0) << "rows of " << h - firstSceneRow;
        DropFilters();
    }
}

TEST_F(FormatsTest, Y800IsAcceptedWheneverProposedInEitherMode)
{
    for (int mode = 0; mode <= 1; ++mode) {
        SCOPED_TRACE(mode);
        m_modeKeys.clear();
        SetMode(kColourSlot, static_cast<DWORD>(mode));
        IBaseFilter* camera = NewFilter(kColourSlot);
        ASSERT_NE(camera, nullptr);
        ComPtr<IPin> out = FindPin(camera, PINDIR_OUTPUT);
        OwnedType y800;
        MakeY800Type(y800.Ptr(), 642, -480);  // a negative height: the rows are top-down still
        // The subtype decides: the connection names its rows as Y800 in 8 bits whatever the
        // header said.
        y800.Vih()->bmiHeader.biCompression = BI_RGB;
        y800.Vih()->bmiHeader.biBitCount = 24;
        EXPECT_EQ(out->QueryAccept(y800.Ptr()), S_OK);
        OwnedType unlisted;
        MakeY800Type(unlisted.Ptr(), 800, 600);
        EXPECT_EQ(out->QueryAccept(unlisted.Ptr()), S_FALSE);

        Sink sink;
        ASSERT_EQ(out->Connect(sink->InputPin(), y800.Ptr()), S_OK);
        OwnedType connected;
        ASSERT_EQ(out->ConnectionMediaType(connected.Ptr()), S_OK);
        EXPECT_STREQ(NameOf(connected.Get().subtype), "Y800");
        EXPECT_EQ(connected.Vih()->bmiHeader.biCompression, kFourccY800);
        EXPECT_EQ(connected.Vih()->bmiHeader.biBitCount, 8);
        int32_t format = -1;
        ASSERT_EQ(Query<IKVCAM_DSHOW>(camera, IID_IKVCAM_DSHOW)->GetOutputFormat(&format), S_OK);
        EXPECT_EQ(format, Gray8);
        ComPtr<IMemAllocator> allocator(sink->NotifiedAllocator());
        ASSERT_TRUE(allocator);
        ALLOCATOR_PROPERTIES props = {};
        ASSERT_EQ(allocator->GetProperties(&props), S_OK);
        EXPECT_GE(props.cbBuffer, 642 * 480);
        out->Disconnect();
        sink->InputPin()->Disconnect();
        DropFilters();
    }
}

}  // namespace
}  // namespace captest
