// The measured things: a plain copy of a frame (the limit), the capture pipeline (the module's
// filter made by its class factory, streaming through Wine's filter graph into the bench sink),
// and the simulated SDK's frame calls alone.
#pragma once

#include "bench/BenchSink.h"
#include "bench/BenchWork.h"

#include "baseclasses/ComPtr.h"
#include "sim/KvSimControl.h"

#include <windows.h>
#include <strmif.h>
#include <control.h>

#include <string>
#include <vector>

namespace kvbench {

using kvbase::ComPtr;

struct PixelFormat {
    const char* name;
    GUID subtype;
    int bits;
    DWORD compression = BI_RGB;
};

extern const PixelFormat kRgb24;
extern const PixelFormat kGray8;
// The colour types the module converts from the camera's RGB24 frame.
extern const PixelFormat kRgb32;
extern const PixelFormat kNv12;

struct FrameSize {
    int width;
    int height;
};

// Bytes of one frame in the DIB layout of the connection (rows padded to 4 bytes).
size_t DibImageBytes(const FrameSize& size, const PixelFormat& format);
// Bytes the SDK writes for one frame (rows packed).
size_t PackedImageBytes(const FrameSize& size, const PixelFormat& format);

// The sensor and the preset sizes of the simulated cameras the benchmark configures.
extern const FrameSize kSensor;
extern const std::vector<FrameSize> kPresets;

// ---- the limit ------------------------------------------------------------------------------

// Figures are the best of several windows (highest rate, lowest CPU time per frame): other work
// on the machine only ever slows a window down.
struct CopyFigures {
    double fps = 0.0;           // frames per second, all threads together
    double cpuMsPerFrame = 0.0; // process CPU time per frame
    // SDK alone, the last window: CPU per frame of the calling thread (the SDK's calls) and
    // of the whole process, both to the nanosecond under Wine (BenchCpu.h).
    double threadCpuMs = 0.0;
    double preciseCpuMs = 0.0;
    std::vector<double> frameCpuMs;  // with frameClock: the calling thread's CPU of each frame
    Spread latencyUs;           // SDK alone: frame made -> copied into the buffer
    std::vector<double> latencySamples;
    Spread handoutUs;           // SDK alone: frame made -> the frame wait returned it
    Spread copyUs;              // SDK alone: the wait returned -> copied into the buffer
    double cameraCopyUs = 0.0;  // SDK alone: the simulator's own copy per frame, last window
};

// memcpy of one frame from heap memory into a sample buffer of the system allocator (the one
// buffer a sink that gives each sample straight back is handed again and again), on `threads`
// threads at once, each with its own pair; with touch, the buffer is read once more after the
// copy.
CopyFigures MeasureCopy(size_t bytes, bool touch, int threads, double window, int windows);

// ---- the module and the simulator ------------------------------------------------------------

// The simulator's clock of its own copies into the caller's buffer (KvSimGetCopyTotals), from
// the moment a SimCameras is bound: the camera's share of each frame, the same for the SDK alone
// and for the pipeline, so the rest of a frame's time is the loop's around it.
struct CameraCopies {
    uint64_t frames = 0;
    double seconds = 0.0;
};
CameraCopies CameraCopiesNow();
// Microseconds per frame of the copies between two readings; 0 without a frame.
double CopyUsPerFrame(const CameraCopies& from, const CameraCopies& to);

class KvModule {
public:
    bool Load(const std::string& path, std::string* error);
    HRESULT CreateFilter(const CLSID& clsid, IBaseFilter** filter) const;

private:
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    HMODULE m_module = nullptr;
    GetClassObjectFn m_getClassObject = nullptr;
};

// The simulated cameras: one INI with `cameras` cameras, serial numbers SerialOf(0..).
class SimCameras {
public:
    bool Bind(const std::string& dllPath, std::string* error);
    // Writes the INI for the next camera opens.
    bool Configure(int cameras, int maxFps, std::string* error);
    void Clear();
    ~SimCameras();
    static std::string SerialOf(int camera);
    KvSimApi& Api() { return m_api; }

private:
    KvSimApi m_api;
    std::string m_iniPath;
};

// ---- the pipeline ---------------------------------------------------------------------------

struct Chain {
    ComPtr<IBaseFilter> camera;
    CBenchSink* sink = nullptr;  // one reference held
};

// One graph with one camera filter -> sink chain per slot (slots 0 .. n-1).
class StreamGraph {
public:
    ~StreamGraph();
    // systemAllocator: each sink insists on the system allocator; else it takes the pin's.
    // sameSlot >= 0: every chain's filter is of that slot (streams of one camera).
    HRESULT Build(const KvModule& module, int slots, const FrameSize& size,
                  const PixelFormat& format, SinkWork work, std::string* error,
                  bool systemAllocator = false, int sameSlot = -1);
    void TearDown();

    IMediaControl* Control() const { return m_control.Get(); }
    IGraphBuilder* Graph() const { return m_graph.Get(); }
    std::vector<Chain>& Chains() { return m_chains; }
    // Samples received by all sinks so far.
    uint64_t TotalFrames() const;
    // True once every sink has at least `frames` more samples than in `base`.
    bool WaitAllAbove(const std::vector<uint64_t>& base, uint64_t frames, DWORD timeoutMs) const;
    std::vector<uint64_t> FrameCounts() const;

private:
    ComPtr<IGraphBuilder> m_graph;
    ComPtr<IMediaControl> m_control;
    std::vector<Chain> m_chains;
};

struct StreamFigures {
    bool ok = false;
    double seconds = 0.0;           // all windows together
    uint64_t frames = 0;            // all windows, all chains
    double fpsPerChain = 0.0;       // best window, mean over chains
    double cpuMsPerFrame = 0.0;     // process CPU time / frames, best window
    double threadCpuMsPerFrame = 0.0;  // the pins' worker threads' CPU time / frames, best window
    double preciseCpuMsPerFrame = 0.0; // process CPU / frames to the nanosecond, best window
    // With the sinks' frame clock on: the delivering thread's CPU between successive samples
    // (a whole turn of its loop: the frame wait, the SDK, the module, the sink), all windows.
    std::vector<double> frameCpuMs;
    // Each pin's worker thread's CPU time per sample of its own, in the window of least CPU.
    std::vector<double> chainThreadCpuMs;
    double sinkUsPerFrame = 0.0;    // time inside the sink per sample, best window
    double cameraCopyUs = 0.0;      // the simulator's copy per frame (CameraCopiesNow), best window
    uint64_t lost = 0;              // all windows
    uint64_t undecoded = 0;
    Spread latencyUs;               // all windows, all chains
    std::vector<double> latencySamples;  // what latencyUs summarises
    int chains = 0;
    int pinAllocators = 0;          // chains whose connection took the pin's own allocator
    double workingSetMb = 0.0;      // the process's memory at the end of the last window
    double privateMb = 0.0;
};

// The process's working set and private bytes, in MB.
void ProcessMemoryMb(double* workingSet, double* privateBytes);

// Folds the figures of one more measurement of the same thing into `into`: best rate and
// lowest CPU time, all frames, losses and latencies.
void Merge(StreamFigures* into, const StreamFigures& more);
void Merge(CopyFigures* into, const CopyFigures& more);

// Runs the graph, lets it settle for warmupSeconds (and at least 3 frames per chain), measures
// `windows` windows of windowSeconds and stops it.
StreamFigures MeasureStream(StreamGraph& graph, double warmupSeconds, double windowSeconds,
                            int windows, std::string* error);

// Microseconds of one call into the Wine server (or the kernel on Windows): a wait on a
// signalled semaphore and its release, the two calls the system allocator makes per sample.
double MeasureKernelCallUs();

// ---- the SDK alone ----------------------------------------------------------------------------

// The pin's calls for one frame (trigger mode, wait, format, process, overlay, release) in a
// loop on one thread, into a sample buffer, with no graph: the cost of the SDK side alone,
// and the latency up to the frame being in the buffer. The camera is the configured one of
// that number (the first by default).
// With frameClock, the thread's CPU is also read after each frame, at the place in the loop
// where the sink reads the pin's thread.
CopyFigures MeasureSdkAlone(SimCameras& sim, const FrameSize& size, const PixelFormat& format,
                            double window, int windows, std::string* error, int camera = 0,
                            bool frameClock = false);

}  // namespace kvbench
