/*
 * Runs DirectShow graphs of camera filters and measuring sinks in timed windows and works out
 * rate, CPU per frame, latency and memory. Two yardsticks need no graph: MeasureCopy times plain
 * memory copies, and MeasureSdkAlone makes the SDK's calls in a loop. The module is loaded and the
 * simulator bound and configured first; then a StreamGraph is built and handed to MeasureStream,
 * which can run it repeatedly. A window's figures are differences of counters read at both its
 * ends. The best window mostly stands for a run, and Merge joins runs in the same spirit.
 */
#include "bench/BenchPipeline.h"

#include <psapi.h>

#include "KvCameraSetup.h"
#include "sdk/CameraSdk.h"
#include "sim/KvSimFrame.h"

#include <dvdmedia.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <thread>

namespace kvbench {

const PixelFormat kRgb24 = {"RGB24", MEDIASUBTYPE_RGB24, 24};
const PixelFormat kGray8 = {"Gray8", MEDIASUBTYPE_RGB8, 8};
const PixelFormat kRgb32 = {"RGB32", MEDIASUBTYPE_RGB32, 32};
// 12 bits per pixel on average: 8 for brightness and 4 for the colour plane of half the size.
// Formats other than RGB carry their FOURCC as the compression.
const PixelFormat kNv12 = {"NV12", MEDIASUBTYPE_NV12, 12, MAKEFOURCC('N', 'V', '1', '2')};

const FrameSize kSensor = {5472, 3648};
// 1921x1080 has rows that are not whole 4-byte units in either format: the pin re-lays them.
const std::vector<FrameSize> kPresets = {
    {640, 480}, {1920, 1080}, {2592, 1944}, {5472, 3648}, {1921, 1080}};

size_t DibImageBytes(const FrameSize& size, const PixelFormat& format)
{
    // Rows are rounded up to whole 4-byte units: 1921 pixels in RGB24 are 46104 bits, (46104 + 31)
    // / 32 = 1441 units, so 5764 bytes instead of 5763.
    const size_t stride = ((static_cast<size_t>(size.width) * format.bits + 31) / 32) * 4;
    return stride * static_cast<size_t>(size.height);
}

size_t PackedImageBytes(const FrameSize& size, const PixelFormat& format)
{
    // Rows without padding: 1921x1080 in RGB24 takes 1921 * 1080 * 3 = 6224040 bytes. The product
    // is made in size_t, as the first factor is cast.
    return static_cast<size_t>(size.width) * size.height * (format.bits / 8);
}

namespace {

// A type as an application proposes it for the connection.
class VideoType {
public:
    VideoType(const FrameSize& size, const PixelFormat& format)
    {
        memset(&m_mt, 0, sizeof m_mt);
        const bool gray = format.bits == 8;
        // An 8-bit type needs its 256 colours right behind the header, as the pixels are indexes
        // into them.
        const ULONG length = sizeof(VIDEOINFOHEADER) + (gray ? 256 * sizeof(RGBQUAD) : 0);
        // The parentheses clear the block, so header fields not set below, such as the source and
        // target rectangles, are 0.
        m_format.reset(new BYTE[length]());
        m_mt.majortype = MEDIATYPE_Video;
        m_mt.subtype = format.subtype;
        m_mt.formattype = FORMAT_VideoInfo;
        m_mt.bFixedSizeSamples = TRUE;
        m_mt.cbFormat = length;
        // The type points into memory this object owns, so the pointer from Get() is good only as
        // long as the object lives, and nobody may free the format block through it.
        m_mt.pbFormat = m_format.get();
        VIDEOINFOHEADER* vih = reinterpret_cast<VIDEOINFOHEADER*>(m_format.get());
        // In units of 100 ns: 333333 for 30 frames per second.
        vih->AvgTimePerFrame = 10000000 / 30;
        BITMAPINFOHEADER& bmi = vih->bmiHeader;
        bmi.biSize = sizeof bmi;
        bmi.biWidth = size.width;
        // For RGB a positive height means that the bottom row comes first.
        bmi.biHeight = size.height;
        bmi.biPlanes = 1;
        bmi.biBitCount = static_cast<WORD>(format.bits);
        bmi.biCompression = format.compression;
        bmi.biSizeImage = static_cast<DWORD>(DibImageBytes(size, format));
        m_mt.lSampleSize = bmi.biSizeImage;
        if (gray) {
            RGBQUAD* palette = reinterpret_cast<RGBQUAD*>(m_format.get() + sizeof(VIDEOINFOHEADER));
            for (int i = 0; i < 256; ++i)
                palette[i].rgbBlue = palette[i].rgbGreen = palette[i].rgbRed = static_cast<BYTE>(i);
        }
    }
    const AM_MEDIA_TYPE* Get() const { return &m_mt; }

private:
    AM_MEDIA_TYPE m_mt;
    std::unique_ptr<BYTE[]> m_format;
};

// An empty pointer stands for no filter, a failed enumeration or no pin of that direction; Build
// turns it into an error.
ComPtr<IPin> FirstPin(IBaseFilter* filter, PIN_DIRECTION direction)
{
    ComPtr<IEnumPins> pins;
    if (!filter || FAILED(filter->EnumPins(pins.Put())))
        return ComPtr<IPin>();
    ComPtr<IPin> pin;
    while (pins->Next(1, pin.Put(), nullptr) == S_OK) {
        PIN_DIRECTION d;
        if (SUCCEEDED(pin->QueryDirection(&d)) && d == direction)
            return pin;
    }
    return ComPtr<IPin>();
}

std::string HrText(const char* what, HRESULT hr)
{
    char text[128];
    snprintf(text, sizeof text, "%s failed: 0x%08lX", what, static_cast<unsigned long>(hr));
    return text;
}

// A thread handle that can read the thread's CPU times.
class ThreadHandle {
public:
    // The query right is for reading the times, the other one for naming the thread, by which the
    // Linux clock finds it. Id 0 or a refused OpenThread leaves a null handle, whose time
    // PreciseThreadCpuSeconds gives as 0.
    explicit ThreadHandle(DWORD id)
        : m_handle(id ? OpenThread(THREAD_QUERY_INFORMATION | THREAD_SET_LIMITED_INFORMATION, FALSE, id) : nullptr)
    {
    }
    ~ThreadHandle()
    {
        if (m_handle)
            CloseHandle(m_handle);
    }
    // A copy would close the same handle a second time.
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle;
};

// A sample buffer of the system memory allocator, with the pin's alignment and prefix: the
// memory the pipeline's frames are copied into. A sink that gives each sample back before the
// next one is filled gets the same buffer every time (Wine's allocator hands out the sample
// released last), so one buffer is what the pipeline writes.
class SampleBuffer {
public:
    // A constructor has no result to return: after any failure Data() stays null, and callers must
    // test it.
    explicit SampleBuffer(size_t bytes)
    {
        if (FAILED(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IMemAllocator, m_allocator.PutVoid())))
            return;
        // In the order of the structure: 3 buffers, their size, 16-byte alignment and a prefix of
        // 32 bytes.
        ALLOCATOR_PROPERTIES wanted = {3, static_cast<long>(bytes), 16, 32};
        ALLOCATOR_PROPERTIES actual = {};
        BYTE* data = nullptr;
        // The order matters: the properties can't be changed once the allocator is committed, and
        // it hands out no buffer before that. It may also grant less than was asked for, hence the
        // test of the actual size.
        if (FAILED(m_allocator->SetProperties(&wanted, &actual)) ||
            actual.cbBuffer < static_cast<long>(bytes) || FAILED(m_allocator->Commit()) ||
            FAILED(m_allocator->GetBuffer(m_sample.Put(), nullptr, nullptr, 0)) ||
            FAILED(m_sample->GetPointer(&data)) || !data)
            return;
        for (size_t i = 0; i < bytes; i += 4096)  // no page faults in the measurement
            data[i] = 0;
        m_data = data;
    }
    ~SampleBuffer()
    {
        // The sample goes back first: the allocator can free its memory only when no buffer is out
        // any more.
        m_sample.Reset();
        if (m_allocator)
            m_allocator->Decommit();
    }
    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;

    BYTE* Data() const { return m_data; }

private:
    ComPtr<IMemAllocator> m_allocator;
    ComPtr<IMediaSample> m_sample;
    BYTE* m_data = nullptr;
};

}  // namespace

// ---- the limit ------------------------------------------------------------------------------

// Keeps the best of several measured windows.
class BestOf {
public:
    // Rate and CPU are kept apart, so the two best values may come from different windows. 0 means
    // no figure yet, and a CPU time of 0, too short for the clock to see, is not taken as the
    // best.
    void Add(double fps, double cpuMsPerFrame)
    {
        if (fps > m_best.fps)
            m_best.fps = fps;
        if (cpuMsPerFrame > 0 &&
            (m_best.cpuMsPerFrame == 0 || cpuMsPerFrame < m_best.cpuMsPerFrame))
            m_best.cpuMsPerFrame = cpuMsPerFrame;
    }
    const CopyFigures& Best() const { return m_best; }

private:
    CopyFigures m_best;
};

// Each thread copies between buffers of its own while the calling thread only reads the counters.
// The rate is the sum of all threads, and the CPU is the process's over all copies: 300 copies in
// 0.3 s with 0.6 s of CPU are 1000 per second at 2 ms each.
CopyFigures MeasureCopy(size_t bytes, bool touch, int threads, double window, int windows)
{
    // The source is heap memory, as the camera's frame is; the target a sample buffer.
    struct Worker {
        std::vector<BYTE> source;
        std::unique_ptr<SampleBuffer> target;
        std::atomic<uint64_t> copies{0};
        uint64_t checksum = 0;
    };
    // Held by pointer, as the atomic member makes a Worker impossible to move when the vector
    // grows.
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back(new Worker);
        Worker& w = *workers.back();
        // Writing the source gives it real pages before the clock starts.
        w.source.assign(bytes, 0x5A);
        w.target.reset(new SampleBuffer(bytes));
        // No thread runs yet, so there is nothing to join on this way out.
        if (!w.target->Data())
            return CopyFigures();
    }

    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> running;
    for (auto& worker : workers) {
        Worker* w = worker.get();
        running.emplace_back([&ready, &stop, w, bytes, touch] {
            // One round before the clock starts: the buffers are warm, as in a stream.
            BYTE* target = w->target->Data();
            memcpy(target, w->source.data(), bytes);
            ready.fetch_add(1);
            uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                memcpy(target, w->source.data(), bytes);
                // Kept in the worker, so that the reads have a result and are not optimised away.
                if (touch)
                    w->checksum += TouchBytes(target, bytes);
                // Relaxed order is enough: only the number itself is read, and no other data is
                // passed along with it.
                w->copies.store(++n, std::memory_order_relaxed);
            }
        });
    }
    // Without this wait the first window would include the start and the first copy of slower
    // threads.
    while (ready.load() < threads)
        Sleep(1);
    auto copies = [&] {
        uint64_t n = 0;
        for (auto& w : workers)
            n += w->copies.load(std::memory_order_relaxed);
        return n;
    };
    BestOf best;
    for (int i = 0; i < windows; ++i) {
        const uint64_t n0 = copies();
        const double cpu0 = ProcessCpuSeconds();
        const int64_t t0 = QpcNow();
        Sleep(static_cast<DWORD>(window * 1000));
        const uint64_t n1 = copies();
        const double cpu1 = ProcessCpuSeconds();
        const int64_t t1 = QpcNow();
        // A window shorter than one copy has nothing to divide by and is left out.
        if (n1 > n0)
            best.Add(static_cast<double>(n1 - n0) / QpcToSeconds(t1 - t0),
                     (cpu1 - cpu0) * 1000.0 / static_cast<double>(n1 - n0));
    }
    stop.store(true);
    // The threads hold references to `stop` and pointers to the workers, so they must end before
    // this function returns.
    for (std::thread& t : running)
        t.join();
    return best.Best();
}

// ---- the module and the simulator ------------------------------------------------------------

bool KvModule::Load(const std::string& path, std::string* error)
{
    m_module = LoadLibraryA(path.c_str());
    if (!m_module) {
        *error = "cannot load " + path;
        return false;
    }
    m_getClassObject = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(m_module, "DllGetClassObject")));
    if (!m_getClassObject) {
        *error = path + " has no DllGetClassObject";
        return false;
    }
    return true;
}

// Does what CoCreateInstance does, but with the loaded file: the filter need not be registered,
// and it is surely the given module that is measured. The caller owns the filter it gets. Before a
// successful Load the result is E_UNEXPECTED.
HRESULT KvModule::CreateFilter(const CLSID& clsid, IBaseFilter** filter) const
{
    if (!m_getClassObject)
        return E_UNEXPECTED;
    ComPtr<IClassFactory> factory;
    HRESULT hr = m_getClassObject(clsid, IID_IClassFactory, factory.PutVoid());
    if (FAILED(hr))
        return hr;
    return factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter));
}

namespace {
// One pointer for the whole program, set by SimCameras::Bind; as long as it is null,
// CameraCopiesNow makes no call.
PFN_KvSimGetCopyTotals g_copyTotals = nullptr;
}  // namespace

CameraCopies CameraCopiesNow()
{
    CameraCopies c;
    if (g_copyTotals)
        g_copyTotals(&c.frames, &c.seconds);
    return c;
}

double CopyUsPerFrame(const CameraCopies& from, const CameraCopies& to)
{
    // Without new frames the result is 0 instead of a division by zero. 30 more frames and 0.06 s
    // more make 2000 us per frame.
    return to.frames > from.frames
               ? (to.seconds - from.seconds) * 1e6 / static_cast<double>(to.frames - from.frames)
               : 0.0;
}

bool SimCameras::Bind(const std::string& dllPath, std::string* error)
{
    if (!m_api.Bind(dllPath.c_str())) {
        *error = "cannot bind the simulator's test control in " + dllPath;
        return false;
    }
    m_api.KvSimReset();
    g_copyTotals = m_api.KvSimGetCopyTotals;
    return true;
}

std::string SimCameras::SerialOf(int camera)
{
    char serial[16];
    // Camera 0 becomes "KVB00001". Configure writes this serial and MeasureSdkAlone opens the
    // camera by it, so both must take it from here.
    snprintf(serial, sizeof serial, "KVB%05d", camera + 1);
    return serial;
}

bool SimCameras::Configure(int cameras, int maxFps, std::string* error)
{
    // Becomes "640x480,1920x1080,2592x1944,5472x3648,1921x1080". MeasureSdkAlone looks its size up
    // among the camera's presets, so a size missing from the list can't be measured there.
    std::string presets;
    for (const FrameSize& p : kPresets)
        presets += (presets.empty() ? "" : ",") + std::to_string(p.width) + "x" +
                   std::to_string(p.height);
    std::string ini;
    for (int i = 0; i < cameras; ++i) {
        ini += "[Bench" + std::to_string(i + 1) + "]\n";
        ini += "SN=" + SerialOf(i) + "\n";
        ini += "Sensor=color\n";
        ini += "SensorWidth=" + std::to_string(kSensor.width) + "\n";
        ini += "SensorHeight=" + std::to_string(kSensor.height) + "\n";
        ini += "Presets=" + presets + "\n";
        ini += "Current=0\n";
        // Short exposure: at 30 fps the frame rate, not the exposure, sets the period.
        ini += "ExposureUs=1000\n";
        ini += "MaxFps=" + std::to_string(maxFps) + "\n";
    }
    // The file is made once; a later call writes over it and hands over the same path.
    // GetTempFileNameA creates the file as well, and Clear deletes it.
    if (m_iniPath.empty()) {
        char dir[MAX_PATH] = {};
        char file[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, dir);
        if (!GetTempFileNameA(dir, "kvb", 0, file)) {
            *error = "no temporary file for the simulator's configuration";
            return false;
        }
        m_iniPath = file;
    }
    FILE* f = fopen(m_iniPath.c_str(), "wb");
    if (!f) {
        *error = "cannot write " + m_iniPath;
        return false;
    }
    fwrite(ini.data(), 1, ini.size(), f);
    // Closing writes out what is still buffered; only then may the simulator be pointed at the
    // file.
    fclose(f);
    if (m_api.KvSimSetConfigPath(m_iniPath.c_str()) != 0) {
        *error = "the simulator refused " + m_iniPath;
        return false;
    }
    return true;
}

// Takes the path away from the simulator before the file is deleted. The first test covers an
// object that was never bound, the second one a repeated call, such as the destructor's after a
// Clear by hand.
void SimCameras::Clear()
{
    if (m_api.KvSimSetConfigPath)
        m_api.KvSimSetConfigPath(nullptr);
    if (!m_iniPath.empty())
        DeleteFileA(m_iniPath.c_str());
    m_iniPath.clear();
}

SimCameras::~SimCameras()
{
    Clear();
}

// ---- the pipeline ---------------------------------------------------------------------------

StreamGraph::~StreamGraph()
{
    TearDown();
}

HRESULT StreamGraph::Build(const KvModule& module, int slots, const FrameSize& size,
                           const PixelFormat& format, SinkWork work, std::string* error,
                           bool systemAllocator, int sameSlot)
{
    // An earlier graph goes first, so one object can be built again and again. After an error the
    // half-built graph stays until the next TearDown, which copes with missing pieces.
    TearDown();
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGraphBuilder, m_graph.PutVoid());
    if (FAILED(hr)) {
        *error = HrText("creating the filter graph", hr);
        return hr;
    }
    hr = m_graph->QueryInterface(IID_IMediaControl, m_control.PutVoid());
    if (FAILED(hr)) {
        *error = HrText("IMediaControl", hr);
        return hr;
    }
    const VideoType type(size, format);
    for (int slot = 0; slot < slots; ++slot) {
        Chain chain;
        // Chain n normally uses the module's slot n; a sameSlot of 0 or more gives all chains the
        // class of that one slot.
        hr = module.CreateFilter(kvtest::SlotClsidOf(sameSlot >= 0 ? sameSlot : slot),
                                 chain.camera.Put());
        if (FAILED(hr)) {
            *error = HrText("creating the camera filter", hr);
            return hr;
        }
        chain.sink = CBenchSink::Create(work, systemAllocator);
        if (!chain.sink) {
            *error = "out of memory for the sink";
            return E_OUTOFMEMORY;
        }
        // Kept before the filters join the graph, so that TearDown also releases this chain's sink
        // when one of the next steps fails.
        m_chains.push_back(chain);
        wchar_t name[32];
        swprintf(name, 32, L"camera %d", slot + 1);
        hr = m_graph->AddFilter(chain.camera.Get(), name);
        if (SUCCEEDED(hr)) {
            swprintf(name, 32, L"sink %d", slot + 1);
            hr = m_graph->AddFilter(chain.sink->Filter(), name);
        }
        if (FAILED(hr)) {
            *error = HrText("adding the filters", hr);
            return hr;
        }
        ComPtr<IPin> out = FirstPin(chain.camera.Get(), PINDIR_OUTPUT);
        // A direct connection with a full type: the graph puts no converter in between, so the
        // camera's pin must deliver this very format or the call fails.
        hr = out ? m_graph->ConnectDirect(out.Get(), chain.sink->InputPin(), type.Get())
                 : E_NOINTERFACE;
        if (FAILED(hr)) {
            char text[96];
            snprintf(text, sizeof text, "connecting %dx%d %s", size.width, size.height,
                     format.name);
            *error = HrText(text, hr);
            return hr;
        }
    }
    return S_OK;
}

void StreamGraph::TearDown()
{
    // Streaming stops before the filters are taken out of the graph, and the graph itself goes
    // last. Each pointer is tested, as a failed Build can leave any of them empty.
    if (m_control)
        m_control->Stop();
    if (m_graph) {
        for (Chain& c : m_chains) {
            if (c.camera)
                m_graph->RemoveFilter(c.camera.Get());
            if (c.sink)
                m_graph->RemoveFilter(c.sink->Filter());
        }
    }
    for (Chain& c : m_chains) {
        c.camera.Reset();
        // The sink is held by a plain pointer, so its reference is given back by hand.
        if (c.sink)
            c.sink->Release();
        c.sink = nullptr;
    }
    m_chains.clear();
    m_control.Reset();
    m_graph.Reset();
}

std::vector<uint64_t> StreamGraph::FrameCounts() const
{
    std::vector<uint64_t> counts;
    for (const Chain& c : m_chains)
        counts.push_back(c.sink->Frames());
    return counts;
}

uint64_t StreamGraph::TotalFrames() const
{
    uint64_t n = 0;
    for (const Chain& c : m_chains)
        n += c.sink->Frames();
    return n;
}

// `base` must come from FrameCounts of this graph with the same chains, as it is indexed by chain.
// Counting from it tells new frames from those of an earlier run.
bool StreamGraph::WaitAllAbove(const std::vector<uint64_t>& base, uint64_t frames,
                               DWORD timeoutMs) const
{
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    for (;;) {
        bool all = true;
        for (size_t i = 0; i < m_chains.size(); ++i)
            all = all && m_chains[i].sink->Frames() >= base[i] + frames;
        if (all)
            return true;
        // Looked at after the counts, so even a timeout of 0 tests the frames once.
        if (GetTickCount64() >= end)
            return false;
        Sleep(1);
    }
}

void ProcessMemoryMb(double* workingSet, double* privateBytes)
{
    // The extended structure begins with the fields of the plain one, and cb tells the call which
    // of them it gets. Figures are in units of 1000000 bytes, and both are 0 if the call fails.
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    *workingSet = *privateBytes = 0.0;
    if (K32GetProcessMemoryInfo(GetCurrentProcess(),
                                reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof counters)) {
        *workingSet = static_cast<double>(counters.WorkingSetSize) / 1e6;
        // Wine leaves PrivateUsage 0; the committed memory is in PagefileUsage.
        const SIZE_T committed =
            counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage;
        *privateBytes = static_cast<double>(committed) / 1e6;
    }
}

// Runs the graph, lets it settle, measures the windows and stops it; once Run has succeeded, each
// way out stops the graph again. f.ok is set only at the end, so a false one means *error holds
// the reason.
StreamFigures MeasureStream(StreamGraph& graph, double warmupSeconds, double windowSeconds,
                            int windows, std::string* error)
{
    StreamFigures f;
    auto& chains = graph.Chains();
    const std::vector<uint64_t> base = graph.FrameCounts();
    const int64_t started = QpcNow();
    HRESULT hr = graph.Control()->Run();
    if (FAILED(hr)) {
        *error = HrText("Run", hr);
        return f;
    }
    // All chains must deliver three frames first, so that no window contains a camera's start. The
    // ids of the delivery threads are also asked for only after this.
    if (!graph.WaitAllAbove(base, 3, 20000)) {
        graph.Control()->Stop();
        *error = "no frames within 20 s of Run";
        return f;
    }
    const double settled = QpcToSeconds(QpcNow() - started);
    // The time spent waiting counts as warm-up: if the frames took 0.4 s of a warm-up of 1 s, 0.6
    // s are left.
    if (settled < warmupSeconds)
        Sleep(static_cast<DWORD>((warmupSeconds - settled) * 1000));

    std::vector<std::unique_ptr<ThreadHandle>> workers;
    for (Chain& c : chains)
        workers.emplace_back(new ThreadHandle(c.sink->DeliveryThreadId()));
    auto workerCpu = [&] {
        double s = 0;
        for (auto& w : workers)
            s += ThreadCpuSeconds(w->Get());
        return s;
    };
    workerCpu();  // finds the threads' clocks outside the windows

    std::vector<double> latencies;
    for (int i = 0; i < windows; ++i) {
        // The process's threads are read one by one, which takes a few milliseconds: outside
        // the window of frames and seconds.
        const double precise0 = PreciseProcessCpuSeconds();
        for (Chain& c : chains)
            c.sink->BeginWindow();
        // From here: the sinks count the frames.
        const CameraCopies copies0 = CameraCopiesNow();
        // Time and process CPU are read next to each other at both ends, so that they cover nearly
        // the same stretch.
        const int64_t t0 = QpcNow();
        const double cpu0 = ProcessCpuSeconds();
        const double thread0 = workerCpu();
        std::vector<double> each0;
        for (auto& w : workers)
            each0.push_back(ThreadCpuSeconds(w->Get()));
        Sleep(static_cast<DWORD>(windowSeconds * 1000));
        uint64_t frames = 0;
        int64_t sinkTicks = 0;
        for (Chain& c : chains) {
            SinkWindow w = c.sink->EndWindow();
            frames += w.frames;
            sinkTicks += w.sinkTicks;
            f.lost += w.lost;
            f.undecoded += w.undecoded;
            latencies.insert(latencies.end(), w.latencyUs.begin(), w.latencyUs.end());
            // The differences stay within one sink, so one thread's clock is never taken from
            // another's. Readings of 0.010, 0.012 and 0.015 s give 2 and 3 ms: one figure fewer
            // than there are samples.
            for (size_t k = 1; k < w.threadCpuAtSample.size(); ++k)
                f.frameCpuMs.push_back((w.threadCpuAtSample[k] - w.threadCpuAtSample[k - 1]) *
                                       1000.0);
        }
        const int64_t t1 = QpcNow();
        const CameraCopies copies1 = CameraCopiesNow();
        const double cpu1 = ProcessCpuSeconds();
        const double thread1 = workerCpu();
        const double precise1 = PreciseProcessCpuSeconds();
        const double seconds = QpcToSeconds(t1 - t0);
        f.seconds += seconds;
        f.frames += frames;
        // The empty window's seconds are in the total already, but there is nothing to divide by.
        if (frames == 0)
            continue;
        // The mean of the chains: 120 frames in 2 s from 2 chains are 30 per second.
        const double fps =
            static_cast<double>(frames) / seconds / static_cast<double>(chains.size());
        const double cpu = (cpu1 - cpu0) * 1000.0 / static_cast<double>(frames);
        const double thread = (thread1 - thread0) * 1000.0 / static_cast<double>(frames);
        // The sink's and the camera's copy time come from the window with the best rate, and each
        // CPU figure below has its own best window. They need not belong to the same moment.
        if (fps > f.fpsPerChain) {
            f.fpsPerChain = fps;
            f.sinkUsPerFrame = QpcToMicroseconds(sinkTicks) / static_cast<double>(frames);
            f.cameraCopyUs = CopyUsPerFrame(copies0, copies1);
        }
        if (f.cpuMsPerFrame == 0 || cpu < f.cpuMsPerFrame) {
            f.cpuMsPerFrame = cpu;
            f.chainThreadCpuMs.clear();
            // Takes the frames as spread evenly over the chains: with 2 chains and 60 frames, 0.06
            // s of one thread are 60 * 2 / 60 = 2 ms for each of its frames.
            for (size_t k = 0; k < workers.size(); ++k)
                f.chainThreadCpuMs.push_back((ThreadCpuSeconds(workers[k]->Get()) - each0[k]) *
                                             1000.0 * static_cast<double>(chains.size()) /
                                             static_cast<double>(frames));
        }
        if (f.threadCpuMsPerFrame == 0 || thread < f.threadCpuMsPerFrame)
            f.threadCpuMsPerFrame = thread;
        const double precise = (precise1 - precise0) * 1000.0 / static_cast<double>(frames);
        if (f.preciseCpuMsPerFrame == 0 || precise < f.preciseCpuMsPerFrame)
            f.preciseCpuMsPerFrame = precise;
    }
    // Read before Stop, while the stream's buffers are still in place.
    ProcessMemoryMb(&f.workingSetMb, &f.privateMb);
    graph.Control()->Stop();
    f.chains = static_cast<int>(chains.size());
    for (Chain& c : chains)
        f.pinAllocators += c.sink->PinAllocator() ? 1 : 0;
    if (f.frames == 0) {
        *error = "no frames in the measured windows";
        return f;
    }
    f.latencyUs = Summarise(latencies);
    // Moved only after the summary has read them. The single values are kept because Merge can't
    // work out a joint median or p99 from two summaries.
    f.latencySamples = std::move(latencies);
    f.ok = true;
    return f;
}

// Adds a further run to a result. A failed run changes nothing, and the first good one is taken
// over whole. After that, times and counts add up, rates and CPU keep the best value, and memory
// keeps the highest.
void Merge(StreamFigures* into, const StreamFigures& more)
{
    if (!more.ok)
        return;
    if (!into->ok) {
        *into = more;
        return;
    }
    into->seconds += more.seconds;
    into->frames += more.frames;
    // The sink's and the camera's time move along with the rate, so the three still describe one
    // window.
    if (more.fpsPerChain > into->fpsPerChain) {
        into->fpsPerChain = more.fpsPerChain;
        into->sinkUsPerFrame = more.sinkUsPerFrame;
        into->cameraCopyUs = more.cameraCopyUs;
    }
    if (more.cpuMsPerFrame > 0 && more.cpuMsPerFrame < into->cpuMsPerFrame) {
        into->cpuMsPerFrame = more.cpuMsPerFrame;
        into->chainThreadCpuMs = more.chainThreadCpuMs;
    }
    if (more.threadCpuMsPerFrame > 0 && more.threadCpuMsPerFrame < into->threadCpuMsPerFrame)
        into->threadCpuMsPerFrame = more.threadCpuMsPerFrame;
    if (more.preciseCpuMsPerFrame > 0 && more.preciseCpuMsPerFrame < into->preciseCpuMsPerFrame)
        into->preciseCpuMsPerFrame = more.preciseCpuMsPerFrame;
    into->lost += more.lost;
    into->undecoded += more.undecoded;
    // The lowest number stays, so a single run with fewer such chains remains visible.
    if (more.pinAllocators < into->pinAllocators)
        into->pinAllocators = more.pinAllocators;
    if (more.workingSetMb > into->workingSetMb)
        into->workingSetMb = more.workingSetMb;
    if (more.privateMb > into->privateMb)
        into->privateMb = more.privateMb;
    into->latencySamples.insert(into->latencySamples.end(), more.latencySamples.begin(),
                                more.latencySamples.end());
    into->latencyUs = Summarise(into->latencySamples);
}

// Joins the rate, the CPU per frame and the latencies; the other fields of `into` stay as they
// were. A rate of 0 marks a failed measurement, which is passed over.
void Merge(CopyFigures* into, const CopyFigures& more)
{
    if (more.fps <= 0)
        return;
    into->fps = std::max(into->fps, more.fps);
    if (more.cpuMsPerFrame > 0 &&
        (into->cpuMsPerFrame == 0 || more.cpuMsPerFrame < into->cpuMsPerFrame))
        into->cpuMsPerFrame = more.cpuMsPerFrame;
    into->latencySamples.insert(into->latencySamples.end(), more.latencySamples.begin(),
                                more.latencySamples.end());
    into->latencyUs = Summarise(into->latencySamples);
}

double MeasureKernelCallUs()
{
    // With a count of 1 and a maximum of 1, the wait takes the semaphore at once and the release
    // gives it back, so neither call blocks.
    HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    if (!semaphore)
        return 0.0;
    double best = 0.0;
    for (int round = 0; round < 5; ++round) {
        const int calls = 2000;
        const int64_t t0 = QpcNow();
        for (int i = 0; i < calls; ++i) {
            WaitForSingleObject(semaphore, INFINITE);
            ReleaseSemaphore(semaphore, 1, nullptr);
        }
        // Two calls per turn, so 20 ms for 2000 turns are 5 us each. The best round is kept, as
        // other load only makes the calls slower.
        const double us = QpcToMicroseconds(QpcNow() - t0) / (2.0 * calls);
        if (best == 0.0 || us < best)
            best = us;
    }
    CloseHandle(semaphore);
    return best;
}

// ---- the SDK alone ----------------------------------------------------------------------------

namespace {

// KVSDK_OPERATIONS is a list that is expanded twice, first to one pointer per SDK function and
// then to the lookup of the same name. A function added to the list is thus declared and bound
// together, and Bind fails if a single one is missing.
struct SdkCalls {
#define KVBENCH_SDK_MEMBER(name, params) PFN_##name name = nullptr;
    KVSDK_OPERATIONS(KVBENCH_SDK_MEMBER)
#undef KVBENCH_SDK_MEMBER

    bool Bind(HMODULE module)
    {
        bool all = module != nullptr;
#define KVBENCH_SDK_BIND(name, params)                                                         \
    name = reinterpret_cast<PFN_##name>(reinterpret_cast<void*>(GetProcAddress(module, #name))); \
    all = all && name != nullptr;
        KVSDK_OPERATIONS(KVBENCH_SDK_BIND)
#undef KVBENCH_SDK_BIND
        return all;
    }
};

}  // namespace

// Opens one camera and takes its frames on the calling thread, without filters or a graph.
// Whatever fails, the result is an empty CopyFigures with a rate of 0, and *error says why. Each
// way out after CameraInit has to close the camera again.
CopyFigures MeasureSdkAlone(SimCameras& sim, const FrameSize& size, const PixelFormat& format,
                            double window, int windows, std::string* error, int camera,
                            bool frameClock)
{
    SdkCalls sdk;
    if (!sdk.Bind(sim.Api().module)) {
        *error = "the simulator lacks SDK operations";
        return CopyFigures();
    }
    CameraDevInfo info = {};
    const std::string serial = SimCameras::SerialOf(camera);
    // Copies no terminator; the cleared structure supplies it.
    memcpy(info.serialNumber, serial.c_str(), serial.size());
    int h = 0;
    int status = sdk.CameraInit(&info, 0, 0, &h);
    if (status != 0) {
        *error = "CameraInit " + serial + " = " + std::to_string(status);
        return CopyFigures();
    }
    CameraCapability caps = {};
    sdk.CameraGetCapability(h, &caps);
    ResolutionRecord wanted = {};
    bool found = false;
    // The camera's own record is copied whole, not just width and height, because the call that
    // sets the resolution takes such a record.
    for (int i = 0; i < caps.resolutionPresetCount && !found; ++i) {
        const ResolutionRecord& r = caps.resolutionPresets[i];
        if (r.width == size.width && r.height == size.height) {
            wanted = r;
            found = true;
        }
    }
    if (!found) {
        sdk.CameraUnInit(h);
        *error = "no preset of that size";
        return CopyFigures();
    }
    sdk.CameraSetImageResolution(h, &wanted);
    // BGR24 is the byte order that MEDIASUBTYPE_RGB24 stands for.
    sdk.CameraSetIspOutFormat(h, format.bits == 8 ? IspFormatMono8 : IspFormatBgr24);
    sdk.CameraRstTimeStamp(h);
    sdk.CameraPlay(h);

    // The SDK's rows are taken as packed: 1921 pixels in RGB24 are 5763 bytes here, not the 5764
    // of a padded bitmap.
    const int stride = size.width * (format.bits / 8);
    // Room for the frame in RGB24 whatever the format, as the pin's samples have.
    const SampleBuffer target(PackedImageBytes(size, kRgb24));
    if (!target.Data()) {
        sdk.CameraStop(h);
        sdk.CameraUnInit(h);
        *error = "no sample buffers";
        return CopyFigures();
    }
    std::vector<double> latencies, handouts, copies, cpuAtFrame;
    // What the pin does for one frame; the stamp is read back as a sink would.
    auto grab = [&](BYTE* target) {
        FrameHead head;
        memset(&head, 0, sizeof head);
        BYTE* raw = nullptr;
        int mode = 0;
        sdk.CameraGetTriggerMode(h, &mode);
        int s = sdk.CameraGetImageBufferPriority(h, &head, &raw, 1000, 1);
        // Splits the time of a frame in two: up to here the wait for it, from here its processing
        // and copy.
        const int64_t handed = QpcNow();
        if (s != 0)
            return s;
        UINT out = IspFormatBgr24;
        sdk.CameraGetIspOutFormat(h, &out);
        s = sdk.CameraImageProcess(h, raw, target, &head);
        if (s == 0)
            s = sdk.CameraImageOverlay(h, target, &head);
        // Given back even if the processing failed, because the buffer was taken. `done` is read
        // after it, so the release is part of the copy time.
        sdk.CameraReleaseImageBuffer(h, raw);
        const int64_t done = QpcNow();
        // Read at the same place in every turn, so the difference of two readings is one full
        // turn, the wait included.
        if (frameClock)
            cpuAtFrame.push_back(ThreadCpuSeconds(GetCurrentThread()));
        KvSimFrameInfo frame = {};
        if (s == 0 && KvSimDecodeFrame(target, size.width, size.height, format.bits, stride, true,
                                       &frame))
        {
            // The stamp is on the same clock as QpcNow. Handed out after 300 us and copied in 900
            // us makes a latency of 1200 us. A frame whose stamp can't be read gives no figures
            // here but still counts in the rate.
            latencies.push_back(QpcToMicroseconds(done - frame.timestamp));
            handouts.push_back(QpcToMicroseconds(handed - frame.timestamp));
            copies.push_back(QpcToMicroseconds(done - handed));
        }
        return s;
    };
    status = grab(target.Data());  // the first call renders the scene
    ThreadCpuSeconds(GetCurrentThread());  // finds the thread's clock outside the windows
    // The first frame's figures are dropped; a leftover CPU reading would put the set-up into the
    // first difference.
    latencies.clear();
    handouts.clear();
    copies.clear();
    cpuAtFrame.clear();
    BestOf best;
    uint64_t n = 0;
    double threadMs = 0.0, preciseMs = 0.0, cameraCopyUs = 0.0;
    for (int i = 0; i < windows && status == 0; ++i) {
        const uint64_t n0 = n;
        const double cpu0 = ProcessCpuSeconds();
        const double precise0 = PreciseProcessCpuSeconds();
        const double thread0 = ThreadCpuSeconds(GetCurrentThread());
        const CameraCopies copies0 = CameraCopiesNow();
        const int64_t t0 = QpcNow();
        // The window in ticks of the counter: 0.5 s at 10 MHz are 5000000.
        const int64_t end = t0 + static_cast<int64_t>(window * static_cast<double>(QpcFrequency()));
        while (status == 0 && QpcNow() < end) {
            // A failed call ends both loops, and the figures are then discarded below.
            status = grab(target.Data());
            ++n;
        }
        // The last frame is finished even when the time is up, so the window is longer than asked
        // for; the rate uses the real end.
        const int64_t t1 = QpcNow();
        cameraCopyUs = CopyUsPerFrame(copies0, CameraCopiesNow());
        const double cpu1 = ProcessCpuSeconds();
        // Overwritten in each window, as are the precise CPU and the camera's copy time: these
        // three describe the last window, while rate and process CPU come from the best.
        threadMs = (ThreadCpuSeconds(GetCurrentThread()) - thread0) * 1000.0 /
                   static_cast<double>(n - n0);
        preciseMs = (PreciseProcessCpuSeconds() - precise0) * 1000.0 / static_cast<double>(n - n0);
        best.Add(static_cast<double>(n - n0) / QpcToSeconds(t1 - t0),
                 (cpu1 - cpu0) * 1000.0 / static_cast<double>(n - n0));
    }
    // Before the status is looked at, so the camera is closed after a failed loop as well.
    sdk.CameraStop(h);
    sdk.CameraUnInit(h);
    if (status != 0) {
        *error = "frame call = " + std::to_string(status);
        return CopyFigures();
    }
    CopyFigures f = best.Best();
    f.threadCpuMs = threadMs;
    f.preciseCpuMs = preciseMs;
    f.cameraCopyUs = cameraCopyUs;
    // Starting at 1 makes no figures from an empty list, which is what there is without
    // frameClock.
    for (size_t k = 1; k < cpuAtFrame.size(); ++k)
        f.frameCpuMs.push_back((cpuAtFrame[k] - cpuAtFrame[k - 1]) * 1000.0);
    f.latencyUs = Summarise(latencies);
    f.latencySamples = std::move(latencies);
    f.handoutUs = Summarise(handouts);
    f.copyUs = Summarise(copies);
    return f;
}

}  // namespace kvbench
