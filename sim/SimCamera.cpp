// The simulated cameras: open and close, the frame clock, and the pictures.
#include "sim/SimInternal.h"
#include "sim/KvSimFrame.h"

#include <string.h>

#include <algorithm>
#include <cmath>

namespace kvsim {

namespace {

const int kMaxSide = 16384;
const long long kMaxPixels = 64LL * 1024 * 1024;
const size_t kMaxTriggered = 16;  // frames a camera buffers in trigger modes
const size_t kSceneCache = 4;

// Guards g_cameras and g_nextHandle; taken before the shared table's lock, never after it.
SrwLock g_tableLock;
std::map<int, CameraPtr> g_cameras;
int g_nextHandle = 0;

SrwLock g_paramLock;  // guards g_parameterSets
std::map<std::string, std::map<int, Settings>> g_parameterSets;

std::string FieldText(const char* field, size_t size)
{
    size_t n = 0;
    while (n < size && field[n])
        ++n;
    return std::string(field, n);
}

ResolutionRecord InitialResolution(const CameraConfig& c, const std::vector<ResolutionRecord>& presets)
{
    if (c.currentPreset >= 0)
        return presets[c.currentPreset];
    ResolutionRecord r = {};
    r.index = 255;
    snprintf(r.description, sizeof r.description, "%dX%d", c.currentWidth, c.currentHeight);
    r.fieldHOffset = ((c.sensorWidth - c.currentWidth) / 2) & ~1;
    r.fieldVOffset = ((c.sensorHeight - c.currentHeight) / 2) & ~1;
    r.fieldWidth = r.width = c.currentWidth;
    r.fieldHeight = r.height = c.currentHeight;
    return r;
}

// Field size of a record: its field, else its size, else its output size.
void RecordField(const ResolutionRecord& r, int* w, int* h)
{
    if (r.fieldWidth > 0 && r.fieldHeight > 0) {
        *w = r.fieldWidth;
        *h = r.fieldHeight;
    } else if (r.width > 0 && r.height > 0) {
        *w = r.width;
        *h = r.height;
    } else {
        RecordOutputSize(r, w, h);
    }
}

inline BYTE Luma(const BYTE* bgr)
{
    return (BYTE)((29 * bgr[0] + 150 * bgr[1] + 77 * bgr[2]) >> 8);
}

// Sets one block of the picture (top-row coordinates) in a bottom-up destination.
void FillBlockBottomUp(BYTE* dest, int width, int height, int bpp, int bx, int by, int b,
                       const BYTE* bgr)
{
    size_t rowBytes = (size_t)width * bpp;
    for (int y = by * b; y < (by + 1) * b && y < height; ++y) {
        BYTE* p = dest + (size_t)(height - 1 - y) * rowBytes + (size_t)bx * b * bpp;
        int n = std::min(b, width - bx * b);
        if (bpp == 1 || (bgr[0] == bgr[1] && bgr[1] == bgr[2])) {
            memset(p, bpp == 1 ? Luma(bgr) : bgr[0], (size_t)n * bpp);
        } else {
            for (int i = 0; i < n; ++i, p += 3) {
                p[0] = bgr[0];
                p[1] = bgr[1];
                p[2] = bgr[2];
            }
        }
    }
}

}  // namespace

Camera::~Camera()
{
    for (RawFrame* f : outstanding)
        delete f;
}

int64_t Now()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

int64_t Frequency()
{
    static const int64_t f = [] {
        LARGE_INTEGER q;
        QueryPerformanceFrequency(&q);
        return q.QuadPart;
    }();
    return f;
}

namespace {
std::atomic<uint64_t> g_copies{0};
std::atomic<int64_t> g_copyTicks{0};
}  // namespace

void NoteCopy(int64_t ticks)
{
    g_copyTicks.fetch_add(ticks, std::memory_order_relaxed);
    g_copies.fetch_add(1, std::memory_order_relaxed);
}

void CopyTotals(uint64_t* frames, int64_t* ticks)
{
    *frames = g_copies.load(std::memory_order_relaxed);
    *ticks = g_copyTicks.load(std::memory_order_relaxed);
}

double MinExposure(const Camera& camera)
{
    return camera.config.exposureLineTimeUs;
}

double MaxExposure(const Camera& camera)
{
    return camera.config.exposureLineTimeUs * (double)camera.config.exposureMaxLines;
}

int64_t PeriodTicks(const Camera& camera)
{
    if (camera.config.maxFps <= 0.0)
        return 0;
    double fps = camera.config.maxFps * (camera.settings.frameSpeed == 0 ? 0.5 : 1.0);
    double periodUs = std::max(1e6 / fps, camera.settings.exposureUs);
    int64_t ticks = (int64_t)llround(periodUs * (double)Frequency() / 1e6);
    return ticks < 1 ? 1 : ticks;
}

void AdvanceClock(Camera& camera, int64_t now)
{
    if (!camera.playing || camera.settings.triggerMode != 0)
        return;
    int64_t period = PeriodTicks(camera);
    if (period == 0 || now <= camera.clockOrigin)
        return;
    uint32_t made = camera.clockOriginSequence + (uint32_t)((now - camera.clockOrigin) / period);
    if ((int32_t)(made - camera.framesMade) > 0)
        camera.framesMade = made;
}

void ReanchorClock(Camera& camera, int64_t now)
{
    int64_t period = PeriodTicks(camera);
    if (camera.playing && camera.settings.triggerMode == 0 && period > 0 && now > camera.clockOrigin) {
        // Keep the phase: the new period counts from the last frame made, so changes in quick
        // succession do not hold the frames back.
        int64_t k = (now - camera.clockOrigin) / period;
        camera.clockOrigin += k * period;
        camera.clockOriginSequence += (uint32_t)k;
        if ((int32_t)(camera.clockOriginSequence - camera.framesMade) > 0)
            camera.framesMade = camera.clockOriginSequence;
    } else {
        camera.clockOrigin = now;
        camera.clockOriginSequence = camera.framesMade;
    }
    WakeAllConditionVariable(&camera.frameEvent);
}

void StartStream(Camera& camera)
{
    if (camera.playing)
        return;
    camera.playing = true;
    camera.clockOrigin = Now();
    camera.clockOriginSequence = camera.framesMade;
    camera.lastTaken = camera.framesMade;
    camera.triggered.clear();
    camera.lastTriggeredReady = 0;
    WakeAllConditionVariable(&camera.frameEvent);
}

void StopStream(Camera& camera)
{
    AdvanceClock(camera, Now());
    camera.playing = false;
    ++camera.stopCount;
    camera.triggered.clear();
    WakeAllConditionVariable(&camera.frameEvent);
}

void MakeTriggeredFrame(Camera& camera)
{
    if (camera.triggered.size() == kMaxTriggered)
        camera.triggered.erase(camera.triggered.begin());
    const int64_t now = Now();
    int64_t ready = now;
    if (camera.lastTriggeredReady != 0)
        ready = std::max(now, camera.lastTriggeredReady + PeriodTicks(camera));
    camera.lastTriggeredReady = ready;
    Camera::Triggered t = {++camera.framesMade, ready};
    camera.triggered.push_back(t);
    WakeAllConditionVariable(&camera.frameEvent);
}

FrameGeometry CurrentGeometry(const Camera& camera)
{
    FrameGeometry g = {};
    g.sensorWidth = camera.config.sensorWidth;
    g.sensorHeight = camera.config.sensorHeight;
    g.fieldX = camera.resolution.fieldHOffset;
    g.fieldY = camera.resolution.fieldVOffset;
    RecordField(camera.resolution, &g.fieldWidth, &g.fieldHeight);
    RecordOutputSize(camera.resolution, &g.outWidth, &g.outHeight);
    g.rotation = camera.rotation & 3;
    g.mirrorH = camera.settings.mirror[0];
    g.mirrorV = camera.settings.mirror[1];
    if (camera.overrideCount != 0) {
        // A test frame of another size: the whole sensor, scaled to it.
        g.fieldX = g.fieldY = 0;
        g.fieldWidth = g.sensorWidth;
        g.fieldHeight = g.sensorHeight;
        bool swap = (g.rotation & 1) != 0;
        g.outWidth = swap ? camera.overrideHeight : camera.overrideWidth;
        g.outHeight = swap ? camera.overrideWidth : camera.overrideHeight;
    }
    return g;
}

void RecordOutputSize(const ResolutionRecord& r, int* width, int* height)
{
    if (r.zoomWidthB > 0 && r.zoomHeightB > 0) {
        *width = r.zoomWidthB;
        *height = r.zoomHeightB;
    } else if (r.zoomWidthA > 0 && r.zoomHeightA > 0) {
        *width = r.zoomWidthA;
        *height = r.zoomHeightA;
    } else if (r.index == 255 && (r.width <= 0 || r.height <= 0)) {
        *width = r.fieldWidth;
        *height = r.fieldHeight;
    } else {
        *width = r.width;
        *height = r.height;
    }
}

int ValidateResolution(const Camera& camera, const ResolutionRecord& r)
{
    int fw = 0, fh = 0, ow = 0, oh = 0;
    RecordField(r, &fw, &fh);
    RecordOutputSize(r, &ow, &oh);
    if (fw <= 0 || fh <= 0 || ow <= 0 || oh <= 0)
        return KvSimStatusOutOfRange;
    if (r.fieldHOffset < 0 || r.fieldVOffset < 0)
        return KvSimStatusOutOfRange;
    if ((long long)r.fieldHOffset + fw > camera.config.sensorWidth ||
        (long long)r.fieldVOffset + fh > camera.config.sensorHeight)
        return KvSimStatusOutOfRange;
    if (ow > kMaxSide || oh > kMaxSide || (long long)ow * oh > kMaxPixels)
        return KvSimStatusOutOfRange;
    return SdkStatusOk;
}

namespace {

const int64_t kFinalYieldUs = 30;  // the frame wait yields this long before the frame is due

// RtlSleepConditionVariableSRW: the condition variable's wait with its time-out in 100 ns
// units (the Win32 form takes whole milliseconds); null where the system lacks it.
using FineSleepFn = LONG(WINAPI*)(PCONDITION_VARIABLE, PSRWLOCK, const LARGE_INTEGER*, ULONG);

FineSleepFn FineSleep()
{
    static const FineSleepFn fine = reinterpret_cast<FineSleepFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlSleepConditionVariableSRW")));
    return fine;
}

// Sleeps on the camera's frame event (its lock held) for `ticks` of the performance counter at
// most; true when the time ran out, false when woken.
bool SleepFor(Camera& camera, int64_t ticks)
{
    const int64_t freq = Frequency();
    if (FineSleepFn fine = FineSleep()) {
        // In whole seconds and the rest: a time-out of days in ticks times 10^7 would wrap.
        const int64_t hundredNs = ticks / freq * 10000000 + ticks % freq * 10000000 / freq;
        LARGE_INTEGER timeout;
        timeout.QuadPart = -std::max<int64_t>(1, hundredNs);  // relative
        return fine(&camera.frameEvent, camera.lock.Get(), &timeout, 0) == 0x102;  // STATUS_TIMEOUT
    }
    const DWORD ms = (DWORD)std::min<int64_t>((ticks * 1000 + freq - 1) / freq, 0x7FFFFFFE);
    return !SleepConditionVariableSRW(&camera.frameEvent, camera.lock.Get(), ms, 0) &&
           GetLastError() == ERROR_TIMEOUT;
}

}  // namespace

int TakeFrame(Camera& camera, UINT timeoutMs, UINT priority, RawFrame** frame)
{
    const int64_t freq = Frequency();
    const int64_t start = Now();
    const bool infinite = timeoutMs == INFINITE;
    const int64_t deadline = start + (int64_t)timeoutMs * freq / 1000;
    const unsigned stops = camera.stopCount;
    for (;;) {
        if (camera.closed)
            return KvSimStatusBadHandle;
        if (camera.lost)
            return KvSimStatusDeviceLost;  // KvSimUnplug ends the wait at once
        if (camera.stopCount != stops)
            return KvSimStatusTimeout;  // CameraStop ends the wait at once
        int64_t now = Now();
        int64_t wake = infinite ? INT64_MAX : deadline;  // when to look again
        bool have = false;
        uint32_t sequence = 0;
        int64_t stamp = 0;
        if (camera.playing && now < camera.stallUntil) {
            wake = std::min(wake, camera.stallUntil);
        } else if (camera.playing && camera.settings.triggerMode != 0) {
            // The frames queue in the order they become ready.
            size_t ready = 0;
            while (ready < camera.triggered.size() && camera.triggered[ready].stamp <= now)
                ++ready;
            if (ready > 0) {
                Camera::Triggered t;
                if (priority == 0) {  // oldest first
                    t = camera.triggered.front();
                    camera.triggered.erase(camera.triggered.begin());
                } else {  // newest ready, dropping the older ones
                    t = camera.triggered[ready - 1];
                    camera.triggered.erase(camera.triggered.begin(),
                                           camera.triggered.begin() + static_cast<long>(ready));
                }
                have = true;
                sequence = t.sequence;
                stamp = t.stamp;
            } else if (!camera.triggered.empty()) {
                wake = std::min(wake, camera.triggered.front().stamp);
            }
        } else if (camera.playing) {
            int64_t period = PeriodTicks(camera);
            if (period == 0) {  // on demand
                have = true;
                sequence = ++camera.framesMade;
                stamp = now;
            } else {
                AdvanceClock(camera, now);
                if ((int32_t)(camera.framesMade - camera.lastTaken) > 0) {
                    have = true;
                    sequence = camera.framesMade;
                    stamp = camera.clockOrigin +
                            (int64_t)(uint32_t)(sequence - camera.clockOriginSequence) * period;
                } else {
                    int64_t next = camera.clockOrigin +
                                   (int64_t)(uint32_t)(camera.framesMade + 1 -
                                                       camera.clockOriginSequence) * period;
                    wake = std::min(wake, next);
                }
            }
        }
        if (have) {
            camera.lastTaken = sequence;
            RawFrame* f = new RawFrame();
            f->magic = kRawMagic;
            f->handle = camera.handle;
            f->sequence = sequence;
            f->stamp = stamp;
            f->geometry = CurrentGeometry(camera);
            f->gray = camera.config.mono || camera.settings.monochrome != 0;
            f->tone = CurrentTone(camera);
            if (camera.overrideCount > 0)
                --camera.overrideCount;
            camera.outstanding.insert(f);
            *frame = f;
            return SdkStatusOk;
        }
        if (!infinite && now >= deadline)
            return KvSimStatusTimeout;
        if (wake == INT64_MAX) {
            SleepConditionVariableSRW(&camera.frameEvent, camera.lock.Get(), INFINITE, 0);
            continue;
        }
        const int64_t left = wake - now;
        // A timed wait comes back late (0.1 to 0.3 ms under Wine): it aims that much early,
        // as the last waits came back, and yields the last few tens of microseconds, so a
        // clocked frame is handed out at its time without spinning through a millisecond.
        if (left <= camera.wakeLead + freq * kFinalYieldUs / 1000000) {
            ReleaseSRWLockExclusive(camera.lock.Get());
            SwitchToThread();
            AcquireSRWLockExclusive(camera.lock.Get());
            continue;
        }
        const int64_t aim = wake - camera.wakeLead;
        if (SleepFor(camera, aim - now)) {
            const int64_t late = Now() - aim;
            camera.wakeLead += (late - camera.wakeLead) / 8;
            camera.wakeLead = std::min(std::max<int64_t>(camera.wakeLead, 0), freq / 1000);
        }
    }
}

// ---- pictures ----------------------------------------------------------------------------

namespace {

// value / factory in thousandths; a factory value of 0 counts as 1.
int Relative(double value, double factory)
{
    if (!(factory > 0.0))
        factory = 1.0;
    double r = 1000.0 * value / factory;
    return (int)std::min(1e9, std::max(0.0, r + 0.5));
}

BYTE Clamp255(double v)
{
    return (BYTE)(v <= 0.0 ? 0 : v >= 255.0 ? 255 : (int)(v + 0.5));
}

// The settings on one scene colour: brightness, then contrast about the middle gray, then
// saturation against the colour's own luma, then gamma.
void ApplyTone(const SceneTone& t, BYTE* c)
{
    double v[3] = {(double)c[0], (double)c[1], (double)c[2]};
    for (double& x : v) {
        x = x * t.brightness / 1000.0;
        x = 128.0 + (x - 128.0) * t.contrast / 1000.0;
        x = x < 0.0 ? 0.0 : x > 255.0 ? 255.0 : x;
    }
    const double luma = (29 * v[0] + 150 * v[1] + 77 * v[2]) / 256.0;
    for (double& x : v)
        x = luma + (x - luma) * t.saturation / 1000.0;
    for (int i = 0; i < 3; ++i) {
        double x = v[i] < 0.0 ? 0.0 : v[i] > 255.0 ? 255.0 : v[i];
        if (t.gamma != 1000)
            x = 255.0 * std::pow(x / 255.0, t.gamma / 1000.0);
        c[i] = Clamp255(x);
    }
}

}  // namespace

SceneTone CurrentTone(const Camera& camera)
{
    const Settings& s = camera.settings;
    const CameraConfig& c = camera.config;
    SceneTone t;
    if (s.aeState)
        t.brightness = Relative(s.aeTarget, c.aeTarget);
    else
    {
        // The factory exposure as the camera takes it: within what its lines allow.
        const double factory = std::min(std::max(c.exposureUs, MinExposure(camera)), MaxExposure(camera));
        t.brightness = Relative(s.exposureUs * std::max(1, s.gain), factory * std::max(1, c.gain.value));
    }
    t.contrast = Relative(s.contrast, c.contrast.value);
    t.saturation = Relative(s.saturation, c.saturation.value);
    t.gamma = Relative(s.gamma, c.gamma.value);
    return t;
}

std::shared_ptr<const RenderedScene> RenderScene(const FrameGeometry& g, bool gray, int bpp,
                                                 const SceneTone& tone)
{
    auto scene = std::make_shared<RenderedScene>();
    scene->geometry = g;
    scene->tone = tone;
    const bool toned = !tone.IsFactory();
    scene->gray = gray || bpp == 1;
    scene->bytesPerPixel = bpp;
    const int W = g.DeliveredWidth(), H = g.DeliveredHeight();
    scene->width = W;
    scene->height = H;
    if (W <= 0 || H <= 0)
        return scene;
    scene->pixels.resize((size_t)W * H * bpp);

    // Sensor column of each output column and sensor row of each output row (before rotation).
    std::vector<int> sx(g.outWidth), sy(g.outHeight);
    for (int x = 0; x < g.outWidth; ++x) {
        int xm = g.mirrorH ? g.outWidth - 1 - x : x;
        sx[x] = g.fieldX + (int)((long long)xm * g.fieldWidth / g.outWidth);
    }
    for (int y = 0; y < g.outHeight; ++y) {
        int ym = g.mirrorV ? g.outHeight - 1 - y : y;
        sy[y] = g.fieldY + (int)((long long)ym * g.fieldHeight / g.outHeight);
    }
    static const BYTE kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                     {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    const int barsEnd = g.sensorHeight * 2 / 3;
    const bool toGray = scene->gray;
    auto pixelAt = [&](int x, int y, BYTE* out) {
        int cx = sx[x], cy = sy[y];
        BYTE c[3];
        if (cy < barsEnd) {
            const BYTE* bar = kBars[std::min(7, (int)((long long)cx * 8 / g.sensorWidth))];
            c[0] = bar[0];
            c[1] = bar[1];
            c[2] = bar[2];
        } else {
            BYTE v = (BYTE)(g.sensorWidth > 1 ? (long long)cx * 255 / (g.sensorWidth - 1) : 0);
            c[0] = c[1] = c[2] = v;
        }
        if (toned)
            ApplyTone(tone, c);
        if (bpp == 1) {
            out[0] = Luma(c);
        } else if (toGray) {
            out[0] = out[1] = out[2] = Luma(c);
        } else {
            out[0] = c[0];
            out[1] = c[1];
            out[2] = c[2];
        }
    };
    const size_t rowBytes = (size_t)W * bpp;
    for (int dy = 0; dy < H; ++dy) {
        BYTE* p = scene->pixels.data() + (size_t)(H - 1 - dy) * rowBytes;  // stored bottom-up
        for (int dx = 0; dx < W; ++dx, p += bpp) {
            int x, y;
            switch (g.rotation & 3) {
            case 1: x = dy; y = g.outHeight - 1 - dx; break;
            case 2: x = g.outWidth - 1 - dx; y = g.outHeight - 1 - dy; break;
            case 3: x = g.outWidth - 1 - dy; y = dx; break;
            default: x = dx; y = dy; break;
            }
            pixelAt(x, y, p);
        }
    }

    // The black band and the corner mark, the same in every frame.
    int b = KvSimBlockSize(W, H);
    if (b > 0) {
        const int band = KvSimBandBlocks * b;  // the top rows: the last ones stored
        memset(scene->pixels.data() + (size_t)(H - band) * rowBytes, 0, rowBytes * (size_t)band);
        static const BYTE kWhite[3] = {255, 255, 255};
        for (int r = 0; r < KvSimMarkBlocks; ++r)
            for (int c = 0; c < KvSimMarkBlocks; ++c)
                if (kKvSimMark[r][c])
                    FillBlockBottomUp(scene->pixels.data(), W, H, bpp, c, r, b, kWhite);
    }
    return scene;
}

void ComposeFrame(const RenderedScene& scene, uint32_t sequence, int64_t stamp, BYTE* dest)
{
    const int W = scene.width, H = scene.height, bpp = scene.bytesPerPixel;
    if (W <= 0 || H <= 0)
        return;
    // The scene is kept in the destination's row order: one copy, then the small parts.
    memcpy(dest, scene.pixels.data(), scene.pixels.size());
    int b = KvSimBlockSize(W, H);
    if (b == 0)
        return;
    uint32_t lo = (uint32_t)(uint64_t)stamp, hi = (uint32_t)((uint64_t)stamp >> 32);
    uint32_t words[KvSimDataWords] = {sequence, lo, hi, KvSimCheckWord(sequence, lo, hi)};
    static const BYTE kWhite[3] = {255, 255, 255}, kBlack[3] = {0, 0, 0};
    static const BYTE kGreen[3] = {0, 255, 0};
    for (int w = 0; w < KvSimDataWords; ++w)
        for (int i = 0; i < KvSimDataBits; ++i) {
            bool bit = ((words[w] >> (KvSimDataBits - 1 - i)) & 1u) != 0;
            FillBlockBottomUp(dest, W, H, bpp, i, KvSimDataFirstRow + w, b, bit ? kWhite : kBlack);
        }
    // The gray version of the picture has the square in gray as well.
    const BYTE greenLuma = Luma(kGreen);
    const BYTE grayGreen[3] = {greenLuma, greenLuma, greenLuma};
    const BYTE* square = scene.gray ? grayGreen : kGreen;
    int mover = KvSimMoverBlock(sequence, W, b);
    for (int r = 0; r < KvSimMoverBlocks; ++r)
        for (int c = 0; c < KvSimMoverBlocks; ++c)
            FillBlockBottomUp(dest, W, H, bpp, mover + c, KvSimMoverFirstRow + r, b, square);
}

// ---- the camera table --------------------------------------------------------------------

CameraPtr FindCamera(int handle)
{
    ScopedLock hold(g_tableLock);
    auto it = g_cameras.find(handle);
    return it == g_cameras.end() ? CameraPtr() : it->second;
}

int FindLiveCamera(int handle, CameraPtr* camera)
{
    *camera = FindCamera(handle);
    if (!*camera)
        return KvSimStatusBadHandle;
    return (*camera)->lost ? (int)KvSimStatusDeviceLost : (int)SdkStatusOk;
}

int OpenCameraCount()
{
    ScopedLock hold(g_tableLock);
    return (int)g_cameras.size();
}

void ResetOpenCameraControls()
{
    std::vector<CameraPtr> all;
    {
        ScopedLock hold(g_tableLock);
        for (const auto& c : g_cameras)
            all.push_back(c.second);
    }
    for (const CameraPtr& camera : all) {
        ScopedLock hold(camera->lock);
        camera->overrideCount = 0;
        camera->overrideWidth = camera->overrideHeight = 0;
        camera->stallUntil = 0;
        WakeAllConditionVariable(&camera->frameEvent);
    }
}

int OpenCamera(const CameraDevInfo& info, int* handle)
{
    std::vector<CameraConfig> configs;
    std::string error;
    if (!LoadConfiguration(&configs, &error))
        return KvSimStatusConfigError;
    std::string sn = FieldText(info.serialNumber, sizeof info.serialNumber);
    const CameraConfig* config = nullptr;
    for (const CameraConfig& c : configs)
        if (c.serialNumber == sn) {
            config = &c;
            break;
        }
    if (!config)
        return KvSimStatusNoDevice;

    auto camera = std::make_shared<Camera>();
    camera->config = *config;
    for (int i = 0; i < (int)config->presets.size(); ++i)
        camera->presets.push_back(MakePresetRecord(*config, i));
    camera->settings = FactorySettings(*config);
    camera->settings.exposureUs =
        std::min(std::max(camera->settings.exposureUs, MinExposure(*camera)), MaxExposure(*camera));
    camera->resolution = InitialResolution(*config, camera->presets);
    camera->ispFormat = config->mono ? IspFormatMono8 : IspFormatBgr24;
    camera->rotation = config->rotation;
    camera->timeBase = Now();

    {
        ScopedLock hold(g_tableLock);
        if (SharedIsAway(sn, &camera->unplugsAtOpen))
            return KvSimStatusNoDevice;  // away: as if it were not configured
        for (const auto& open : g_cameras)
            if (open.second->config.serialNumber == sn && !open.second->lost)
                return KvSimStatusBusy;  // one owner per camera, as with real devices
        camera->handle = ++g_nextHandle;
        g_cameras[camera->handle] = camera;
        *handle = camera->handle;
    }
    StartUnplugWatcher();  // an unplug in another process loses this handle too
    return SdkStatusOk;
}

int CloseCamera(int handle)
{
    CameraPtr camera;
    {
        ScopedLock hold(g_tableLock);
        auto it = g_cameras.find(handle);
        if (it == g_cameras.end())
            return KvSimStatusBadHandle;
        camera = it->second;
        g_cameras.erase(it);
    }
    {
        ScopedLock hold(camera->lock);
        camera->closed = true;
        camera->playing = false;
        WakeAllConditionVariable(&camera->frameEvent);
    }
    DestroyCameraWindows(handle);
    // A lost handle is freed all the same, so a caller that cleans up leaks nothing.
    return camera->lost ? (int)KvSimStatusDeviceLost : (int)SdkStatusOk;
}

namespace {

// Whether the configuration in force has a camera with this serial number. Reads the file, so
// it runs without the table lock.
bool Configured(const std::string& serialNumber)
{
    std::vector<CameraConfig> configs;
    std::string error;
    if (!LoadConfiguration(&configs, &error))
        return false;
    for (const CameraConfig& c : configs)
        if (c.serialNumber == serialNumber)
            return true;
    return false;
}

}  // namespace

namespace {

// Marks lost the open handles of cameras unplugged since they opened (table lock held); they are
// woken by WakeLost, outside it.
std::vector<CameraPtr> LoseHandlesLocked(const std::map<std::string, uint32_t>& unplugs)
{
    std::vector<CameraPtr> lost;
    for (const auto& open : g_cameras) {
        Camera& camera = *open.second;
        auto it = unplugs.find(camera.config.serialNumber);
        if (it != unplugs.end() && !camera.lost &&
            static_cast<int32_t>(it->second - camera.unplugsAtOpen) > 0) {
            camera.lost = true;
            lost.push_back(open.second);
        }
    }
    return lost;
}

// Waits in progress look at the flag under the camera lock: taking it before the wake means
// none can miss it.
void WakeLost(const std::vector<CameraPtr>& lost)
{
    for (const CameraPtr& camera : lost) {
        ScopedLock hold(camera->lock);
        WakeAllConditionVariable(&camera->frameEvent);
    }
}

}  // namespace

int UnplugCamera(const std::string& serialNumber)
{
    const bool configured = Configured(serialNumber);
    std::vector<CameraPtr> lost;
    {
        // Under the table lock, so no CameraInit slips in between the mark and the handles.
        ScopedLock hold(g_tableLock);
        uint32_t unplugs = 0;
        bool known = configured || SharedIsAway(serialNumber, &unplugs);
        for (const auto& open : g_cameras)
            known = known || open.second->config.serialNumber == serialNumber;
        if (!known)
            return KvSimStatusNoDevice;
        const int status = SharedSetAway(serialNumber, true);
        if (status != SdkStatusOk)
            return status;
        std::map<std::string, uint32_t> now;
        SharedIsAway(serialNumber, &now[serialNumber]);
        lost = LoseHandlesLocked(now);
    }
    WakeLost(lost);
    TellOtherProcesses();
    return SdkStatusOk;
}

void ApplySharedUnplugs()
{
    // The shared table's lock is taken before the table lock here, but not held with it.
    const std::map<std::string, uint32_t> unplugs = SharedUnplugCounts();
    std::vector<CameraPtr> lost;
    {
        ScopedLock hold(g_tableLock);
        lost = LoseHandlesLocked(unplugs);
    }
    WakeLost(lost);
}

int ReplugCamera(const std::string& serialNumber)
{
    const bool configured = Configured(serialNumber);
    ScopedLock hold(g_tableLock);
    bool known = configured || SharedIsAway(serialNumber, nullptr);
    for (const auto& open : g_cameras)
        known = known || open.second->config.serialNumber == serialNumber;
    if (!known)
        return KvSimStatusNoDevice;
    return SharedSetAway(serialNumber, false);
}

void ReplugAllCameras()
{
    SharedReplugAll();
}

bool IsUnplugged(const std::string& serialNumber)
{
    return SharedIsAway(serialNumber, nullptr);
}

void SaveParameterSet(const std::string& serialNumber, int team, const Settings& settings)
{
    ScopedLock hold(g_paramLock);
    g_parameterSets[serialNumber][team] = settings;
}

bool LoadParameterSet(const std::string& serialNumber, int team, Settings* settings)
{
    ScopedLock hold(g_paramLock);
    auto cam = g_parameterSets.find(serialNumber);
    if (cam == g_parameterSets.end())
        return false;
    auto set = cam->second.find(team);
    if (set == cam->second.end())
        return false;
    *settings = set->second;
    return true;
}

void ClearParameterSets()
{
    ScopedLock hold(g_paramLock);
    g_parameterSets.clear();
}

}  // namespace kvsim
