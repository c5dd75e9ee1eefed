// Bad input from the system: registry values of every type and of lengths around every buffer
// the module reads them into, and an SDK whose every operation fails. Each gives its defined
// outcome: the camera opens, or the filter lives on without it (with the one message the case
// calls for); nothing crashes, hangs, writes past a sample or leaves a camera open.
#include "GuardedAllocator.h"
#include "RelFixture.h"

#include "sdk/CameraSdk.h"

namespace reltest {
namespace {

constexpr const char kTwoCamerasIni[] =
    "[Fast]\n"
    "SN=SIM00001\n"
    "FriendlyName=Fast Colour\n"
    "Presets=64x48,160x120,640x480\n"
    "Current=0\n"
    "SensorWidth=2592\n"
    "SensorHeight=1944\n"
    "MaxFps=0\n"
    "[Spare]\n"
    "SN=SIM00009\n"
    "Presets=64x48,160x120\n"
    "MaxFps=0\n";

const DWORD kTypes[] = {REG_NONE,  REG_SZ,       REG_EXPAND_SZ, REG_BINARY, REG_DWORD,
                        REG_DWORD_BIG_ENDIAN, REG_LINK, REG_MULTI_SZ, REG_QWORD};
// Around the 32-byte value buffers, the 64-byte company buffer and the 260-byte settings one.
const DWORD kLengths[] = {0, 1, 4, 8, 31, 32, 33, 63, 64, 65, 259, 260, 261, 1024};

// text, then zero bytes, cut or padded to length bytes.
std::string Padded(const std::string& text, DWORD length)
{
    std::string data(length, '\0');
    memcpy(&data[0], text.data(), text.size() < length ? text.size() : length);
    return data;
}

class SystemInputTest : public RelTest {
protected:
    void SetUp() override
    {
        RelTest::SetUp();
        UseIni(kTwoCamerasIni);
        char dir[MAX_PATH] = {};
        GetCurrentDirectoryA(MAX_PATH, dir);
        m_savedDirectory = dir;
        // Where the loader looks when "SdkPath" cannot be read.
        SetCurrentDirectoryA(kvtest::BinDir().c_str());
    }
    void TearDown() override
    {
        SetCurrentDirectoryA(m_savedDirectory.c_str());
        RelTest::TearDown();
    }

    // Creates and releases a filter of slot 0; true when it had a camera.
    bool OpensCamera(size_t* boxes)
    {
        const size_t before = m_boxes->Count();
        bool opened = false;
        {
            ComPtr<IBaseFilter> filter;
            EXPECT_EQ(captest::KvModule::Get().CreateFilter(kvtest::SlotClsidOf(0), filter.Put()), S_OK);
            ComPtr<IKVCAM_DSHOW> kv = Query<IKVCAM_DSHOW>(filter.Get(), IID_IKVCAM_DSHOW);
            int32_t h = 0;
            opened = kv && kv->GetCameraHandle(&h) == S_OK;
            if (opened)
                EXPECT_TRUE(TableIsSane(StreamConfigOf(filter.Get()).Get()));
            else
                EXPECT_EQ(kv->GetCameraHandle(&h), E_POINTER);
        }
        *boxes = m_boxes->Count() - before;
        m_expectedBoxes = m_boxes->Count();
        EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 0);
        return opened;
    }

    std::string m_savedDirectory;
};

// The nine identification values: any type (the type plays no part), up to 32 bytes read; one
// byte more and the slot has no camera, with "No device was found!". The serial number must
// also be whole to find the camera, and when it is not, nothing is shown.
TEST_F(SystemInputTest, SlotValuesOfEveryTypeAndLength)
{
    const char* const values[] = {"PortType", "Interface", "ProductSeries", "SN", "FriendlyName",
                                  "Instance", "LinkName", "Sensor", "DriverVersion"};
    const std::string serial = "SIM00001";
    Random rnd("slot values");
    int cases = 0;
    for (const char* name : values) {
        for (DWORD type : kTypes) {
            // Every length for the serial number; a seeded sixth of them for the rest, always
            // with the edges of the buffer.
            for (DWORD length : kLengths) {
                const bool edge = length == 31 || length == 32 || length == 33;
                if (strcmp(name, "SN") != 0 && !edge && !rnd.Chance(15))
                    continue;
                SCOPED_TRACE(std::string(name) + " type " + std::to_string(type) + " length " +
                             std::to_string(length));
                m_setup.reset();
                m_setup.reset(new kvtest::CameraSetup());
                kvtest::ScopedRegKey& key = m_setup->BindSlot(kvtest::SlotClsidOf(0), serial);
                // Text types carry their terminator, as written by any registry editor.
                const bool text = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
                std::string data;
                if (strcmp(name, "SN") == 0) {
                    data = Padded(serial, length);
                } else if (type == REG_BINARY) {
                    data.resize(length);
                    for (char& c : data)
                        c = static_cast<char>(rnd.Next());
                } else {
                    data = std::string(length, 'x');
                }
                if (text && length > 0)
                    data[length - 1] = '\0';
                ASSERT_TRUE(key.SetRaw(name, type, data.data(), length));
                const bool fits = length <= 32;
                const size_t serialBytes = serial.size() + (text ? 1 : 0);
                const bool serialWhole = strcmp(name, "SN") != 0 || length >= serialBytes;
                size_t boxes = 0;
                EXPECT_EQ(OpensCamera(&boxes), fits && serialWhole);
                EXPECT_EQ(boxes, fits ? 0u : 1u);
                ++cases;
            }
        }
    }
    printf("[reliability] slot registry values: %d cases\n", cases);
}

// "Language" and "SdkPath" are read into 260 bytes. A Language of "Chinese" and zeros picks
// language 1 whenever it fits; anything longer is unreadable and gives English. An SdkPath cut
// short names no library (the loader's message); one too long for the buffer is unreadable,
// which is the loader's message too, never the host's current directory (where the library
// is found here).
TEST_F(SystemInputTest, SettingsValuesOfEveryTypeAndLength)
{
    const std::string bin = kvtest::BinDir();
    std::vector<DWORD> lengths(std::begin(kLengths), std::end(kLengths));
    lengths.push_back(static_cast<DWORD>(bin.size()));
    lengths.push_back(static_cast<DWORD>(bin.size()) - 1);
    int cases = 0;
    for (DWORD type : kTypes) {
        for (DWORD length : lengths) {
            SCOPED_TRACE("type " + std::to_string(type) + " length " + std::to_string(length));
            // Language
            m_setup.reset();
            m_setup.reset(new kvtest::CameraSetup());
            m_setup->BindSlot(kvtest::SlotClsidOf(0), "SIM00001");
            const bool text = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
            std::string language = Padded("Chinese", length);
            if (text && length > 0)
                language[length - 1] = '\0';
            ASSERT_TRUE(m_setup->Settings().SetRaw("Language", type, language.data(), length));
            size_t boxes = 0;
            EXPECT_TRUE(OpensCamera(&boxes));
            EXPECT_EQ(boxes, 0u);
            const DWORD chinese = text ? 8 : 7;  // the zeroed buffer ends a text without one
            EXPECT_EQ(m_sim.KvSimGetLanguage(), length >= chinese && length <= 260 ? 1 : 0)
                << "Language";
            ++cases;

            // SdkPath
            m_setup.reset();
            m_setup.reset(new kvtest::CameraSetup());
            m_setup->BindSlot(kvtest::SlotClsidOf(0), "SIM00001");
            std::string path = Padded(bin, length);
            if (text && length > 0)
                path[length - 1] = '\0';
            ASSERT_TRUE(m_setup->Settings().SetRaw("SdkPath", type, path.data(), length));
            const bool unreadable = length > 260;
            const bool whole = length >= bin.size() + (text ? 1 : 0);
            EXPECT_EQ(OpensCamera(&boxes), !unreadable && whole) << "SdkPath";
            EXPECT_EQ(boxes, !unreadable && whole ? 0u : 1u) << "SdkPath";
            ++cases;
        }
    }
    printf("[reliability] settings registry values: %d cases\n", cases);
}

// What a failing operation leads to, where it is more than "ignored, the stream goes on".
enum class Outcome {
    Streams,         // the status is not examined: the camera opens and frames flow
    NoCamera,        // the filter exists without a camera
    RunFails,        // the graph does not start
    StreamAborts,    // EC_ERRORABORT, no frames
    LastEntryEmpty,  // the open-time table entry has no size; a preset still streams
    StaysOpen,       // the SDK keeps the camera open after the module let it go
};

struct FaultCase {
    const char* operation;
    Outcome outcome;
};

// Every operation the SDK exposes, with what its failure leads to.
std::vector<FaultCase> FaultCases()
{
    std::vector<FaultCase> cases;
#define KV_REL_FAULT_CASE(name, params) cases.push_back({#name, Outcome::Streams});
    KVSDK_OPERATIONS(KV_REL_FAULT_CASE)
#undef KV_REL_FAULT_CASE
    const FaultCase special[] = {
        {"CameraInit", Outcome::NoCamera},
        {"CameraPlay", Outcome::RunFails},
        {"CameraGetImageBufferPriority", Outcome::StreamAborts},
        {"CameraImageProcess", Outcome::StreamAborts},
        {"CameraImageOverlay", Outcome::StreamAborts},
        {"CameraGetImageResolution", Outcome::LastEntryEmpty},
        {"CameraUnInit", Outcome::StaysOpen},
    };
    for (const FaultCase& s : special)
        for (FaultCase& c : cases)
            if (strcmp(c.operation, s.operation) == 0)
                c.outcome = s.outcome;
    return cases;
}

const char* OutcomeName(Outcome o)
{
    switch (o) {
    case Outcome::Streams: return "streams";
    case Outcome::NoCamera: return "no camera";
    case Outcome::RunFails: return "run fails";
    case Outcome::StreamAborts: return "stream aborts";
    case Outcome::LastEntryEmpty: return "last entry empty";
    default: return "stays open";
    }
}

TEST_F(SystemInputTest, EveryFailingSdkOperationHasItsOutcome)
{
    const std::vector<FaultCase> cases = FaultCases();
    ASSERT_EQ(cases.size(), static_cast<size_t>(KvSdkOperationCount));
    using PFN_UnInit = int(__stdcall*)(int);
    PFN_UnInit uninit = reinterpret_cast<PFN_UnInit>(
        reinterpret_cast<void*>(GetProcAddress(m_sim.module, "CameraUnInit")));
    ASSERT_NE(uninit, nullptr);
    int run = 0;
    char only[64] = {};
    GetEnvironmentVariableA("KV_REL_ONLY", only, sizeof only);
    for (const FaultCase& c : cases) {
        if (only[0] && strcmp(only, c.operation) != 0)
            continue;
        SCOPED_TRACE(std::string(c.operation) + ": " + OutcomeName(c.outcome));
        if (getenv("KV_REL_VERBOSE")) {
            printf("[reliability] failing %s\n", c.operation);
            fflush(stdout);
        }
        // A camera the SDK will not let go is the spare one, closed by hand afterwards.
        const bool spare = c.outcome == Outcome::StaysOpen;
        m_setup.reset();
        m_setup.reset(new kvtest::CameraSetup());
        m_setup->BindSlot(kvtest::SlotClsidOf(0), spare ? "SIM00009" : "SIM00001");
        ASSERT_EQ(m_sim.KvSimInjectFault(c.operation, 0, KvSimStatusFailed, KVSIM_ALWAYS), 0);

        GuardedAllocator* guard = GuardedAllocator::Create();
        captest::Sink sink;
        sink->SetAllocator(guard);
        int h = 0;
        {
        IBaseFilter* camera = NewFilter();
        ASSERT_NE(camera, nullptr);
        h = HandleOf(camera);
        ComPtr<IAMStreamConfig> config = StreamConfigOf(camera);
        ComPtr<IAMVideoProcAmp> amp = Query<IAMVideoProcAmp>(camera, IID_IAMVideoProcAmp);
        ComPtr<IAMCameraControl> cc = Query<IAMCameraControl>(camera, IID_IAMCameraControl);
        ComPtr<IKVCAM_DSHOW> kv = Query<IKVCAM_DSHOW>(camera, IID_IKVCAM_DSHOW);
        ASSERT_TRUE(config && amp && cc && kv);
        if (c.outcome == Outcome::NoCamera) {
            EXPECT_EQ(h, 0);
            int count = 0, size = 0;
            EXPECT_EQ(config->GetNumberOfCapabilities(&count, &size), E_POINTER);
        } else {
            ASSERT_NE(h, 0);
            EXPECT_TRUE(TableIsSane(config.Get(), nullptr, c.outcome == Outcome::LastEntryEmpty));
            // Every property and a command of each kind, through the failing SDK.
            for (LONG p = VideoProcAmp_Brightness; p <= VideoProcAmp_Gain; ++p) {
                LONG a = 0, b = 0, s = 0, d = 0, f = 0;
                EXPECT_EQ(amp->GetRange(p, &a, &b, &s, &d, &f), S_OK);
                EXPECT_EQ(amp->Get(p, &a, &f), S_OK) << "property " << p;
                if (p != VideoProcAmp_WhiteBalance)
                    amp->Set(p, d, VideoProcAmp_Flags_Manual);
            }
            for (LONG command : {3, 4, 8, 10, 30, 50, 61, 70, 81, 80, 82, 100, 110, 114, 120,
                                 0x01000010, 0x02000010, 0x03000010})
                EXPECT_EQ(amp->Set(VideoProcAmp_WhiteBalance, command, 0), S_OK);
            LONG e = 0, f = 0;
            EXPECT_EQ(cc->Get(CameraControl_Exposure, &e, &f), S_OK);
            char name[32];
            EXPECT_EQ(kv->GetFriendlyName(name), S_OK);
            ResolutionRecord r = {};
            EXPECT_EQ(kv->GetCurrentResolution(&r), S_OK);
            // A preset of another size than the camera's own, as an application picks it.
            OwnedType preset;
            captest::MakeVideoType(preset.Ptr(), MEDIASUBTYPE_RGB24, 160, 120);
            EXPECT_EQ(config->SetFormat(preset.Ptr()), S_OK);
            EXPECT_TRUE(TableIsSane(config.Get(), nullptr, true));

            BuildSinkGraph(camera, sink.Get());
            const HRESULT runHr = m_graph.control->Run();
            if (c.outcome == Outcome::RunFails) {
                EXPECT_TRUE(FAILED(runHr)) << Hex(runHr);
                FILTER_STATE state = State_Running;
                EXPECT_EQ(camera->GetState(0, &state), S_OK);
                EXPECT_EQ(state, State_Stopped);
                // Wine's graph, whose Run failed, thinks itself stopped and leaves the sink
                // paused; a paused filter cannot be disconnected when the graph goes.
                sink->Filter()->Stop();
            } else {
                EXPECT_TRUE(SUCCEEDED(runHr)) << Hex(runHr);
                if (c.outcome == Outcome::StreamAborts) {
                    LONG_PTR code = 0;
                    EXPECT_TRUE(WaitAbort(3000, &code));
                    EXPECT_EQ(static_cast<HRESULT>(code), E_FAIL);
                    EXPECT_EQ(sink->Count(), 0u);
                } else {
                    EXPECT_TRUE(sink->WaitForSamples(3, 3000)) << "no frames";
                    EXPECT_FALSE(WaitAbort(0));
                }
            }
            const ULONGLONG t0 = GetTickCount64();
            EXPECT_EQ(m_graph.control->Stop(), S_OK);

            EXPECT_LT(GetTickCount64() - t0, 2500u) << "slow stop";
        }
        }
        DropFilters();
        EXPECT_EQ(guard->CheckAll(), 0) << "a sample was overrun";
        sink->SetAllocator(nullptr);
        guard->Release();
        ASSERT_EQ(m_sim.KvSimInjectFault(c.operation, 0, 0, 0), 0);
        if (spare) {
            EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 1);
            EXPECT_EQ(uninit(h), 0);
        }
        EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 0) << "a camera was left open";
        EXPECT_EQ(m_boxes->Count(), 0u);
        ++run;
    }
    printf("[reliability] SDK fault sweep: %d operations failing on every call\n", run);
}

// An SDK that answers wrongly while the camera works: a negative preset count, a null preset
// array, an exposure that is no number or out of every range, and an open that fails after
// handing out a handle. Each has its outcome, and nothing is read past an array or through null.
struct WrongAnswer {
    const char* line;          // added to the camera's section
    bool camera;               // the filter has the camera
    int capabilities;          // with a camera
    LONG brightness;           // IAMVideoProcAmp Brightness after the open
    LONG exposure;             // IAMCameraControl Exposure after the open
    REFERENCE_TIME frameTime;  // GetFormat's AvgTimePerFrame
};

TEST_F(SystemInputTest, AnSdkThatAnswersWronglyGetsItsDefinedOutcome)
{
    constexpr REFERENCE_TIME k30 = 10000000 / 30;
    constexpr REFERENCE_TIME k1 = 10000000;
    const WrongAnswer cases[] = {
        {"ReportPresetCount=-5", true, 1, 20000, 200, k30},
        {"ReportPresetCount=-2147483648", true, 1, 20000, 200, k30},
        {"ReportPresets=null", true, 1, 20000, 200, k30},
        {"ReportPresetCount=0", true, 1, 20000, 200, k30},
        {"ReportPresetCount=2", true, 3, 20000, 200, k30},
        {"ReportExposureUs=nan", true, 4, 0, 0, k30},
        {"ReportExposureUs=inf", true, 4, 0, 0, k1},
        {"ReportExposureUs=-inf", true, 4, 0, 0, k30},
        {"ReportExposureUs=1e300", true, 4, 0, 0, k1},
        {"ReportExposureUs=3e9", true, 4, 0, 30000000, k1},
        {"FailInitWithHandle=-6", false, 0, 0, 0, 0},
    };
    for (const WrongAnswer& c : cases) {
        SCOPED_TRACE(c.line);
        UseIni((std::string("[Wrong]\nSN=SIM00001\nPresets=64x48,160x120,640x480\nCurrent=0\n"
                            "ExposureUs=20000\nMaxFps=0\n") +
                c.line + "\n")
                   .c_str());
        m_setup.reset();
        m_setup.reset(new kvtest::CameraSetup());
        m_setup->BindSlot(kvtest::SlotClsidOf(0), "SIM00001");
        m_sim.KvSimClearCallLog(KVSIM_ALL_HANDLES);
        {
            IBaseFilter* camera = NewFilter();
            ASSERT_NE(camera, nullptr);
            const int h = HandleOf(camera);
            ComPtr<IAMStreamConfig> config = StreamConfigOf(camera);
            ASSERT_TRUE(config);
            if (!c.camera) {
                EXPECT_EQ(h, 0);
                EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 0) << "the handle the SDK left is open";
                EXPECT_EQ(m_sim.KvSimCountCalls(KVSIM_ALL_HANDLES, "CameraUnInit"), 1);
                DropFilters();
                continue;
            }
            ASSERT_NE(h, 0);
            int count = 0, size = 0;
            ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
            EXPECT_EQ(count, c.capabilities);
            EXPECT_TRUE(TableIsSane(config.Get()));
            LONG value = 0, flags = 0;
            ComPtr<IAMVideoProcAmp> amp = Query<IAMVideoProcAmp>(camera, IID_IAMVideoProcAmp);
            ASSERT_EQ(amp->Get(VideoProcAmp_Brightness, &value, &flags), S_OK);
            EXPECT_EQ(value, c.brightness) << "brightness";
            ComPtr<IAMCameraControl> cc = Query<IAMCameraControl>(camera, IID_IAMCameraControl);
            ASSERT_EQ(cc->Get(CameraControl_Exposure, &value, &flags), S_OK);
            EXPECT_EQ(value, c.exposure) << "exposure";
            AM_MEDIA_TYPE* mt = nullptr;
            ASSERT_EQ(config->GetFormat(&mt), S_OK);
            OwnedType format;
            format.Get() = *mt;
            CoTaskMemFree(mt);
            ASSERT_NE(format.Vih(), nullptr);
            EXPECT_EQ(format.Vih()->AvgTimePerFrame, c.frameTime);
            // And it streams what it lists.
            captest::Sink sink;
            BuildSinkGraph(camera, sink.Get());
            ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
            EXPECT_TRUE(sink->WaitForSamples(3, 3000));
            m_graph.control->Stop();
            const captest::FrameCheck check = captest::CheckFrames(m_log.Frames());
            EXPECT_EQ(check.undecoded, 0u) << check.first;
            m_log.Clear();
        }
        DropFilters();
    }
}

}  // namespace
}  // namespace reltest
