// What the reliability tests share, on top of the capture tests' fixture (module loaded from its
// path, simulator configuration per test, Wine graphs): a seeded random source whose seed is
// printed, the check that the pin's capability table still answers sensibly, and small helpers
// for bounded waits and streaming into the test sink.
#pragma once

#include "CaptureFixture.h"
#include "KvProcessFigures.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace reltest {

using captest::ComPtr;
using captest::FindPin;
using captest::OwnedType;
using captest::Query;

constexpr uint32_t kDefaultSeed = 20240611u;

// The seed of the fuzzed cases: KV_REL_SEED when set, else a fixed one. Printed once per
// program so a failing run can be repeated.
inline uint32_t Seed()
{
    static const uint32_t seed = [] {
        char text[32] = {};
        uint32_t s = kDefaultSeed;
        if (GetEnvironmentVariableA("KV_REL_SEED", text, sizeof text) > 0)
            s = static_cast<uint32_t>(strtoul(text, nullptr, 0));
        printf("[reliability] seed %u (set KV_REL_SEED to repeat another)\n", s);
        fflush(stdout);
        return s;
    }();
    return seed;
}

// Deterministic for a given seed and stream name, so one test's cases do not depend on how many
// numbers another test drew.
class Random {
public:
    explicit Random(const char* stream)
    {
        uint32_t h = Seed();
        for (const char* p = stream; *p; ++p)
            h = h * 16777619u ^ static_cast<unsigned char>(*p);
        m_engine.seed(h);
    }
    uint32_t Next() { return static_cast<uint32_t>(m_engine()); }
    // 0 .. n-1
    uint32_t Below(uint32_t n) { return n ? Next() % n : 0; }
    bool Chance(uint32_t percent) { return Below(100) < percent; }
    template <class T, size_t N>
    const T& Pick(const T (&items)[N])
    {
        return items[Below(static_cast<uint32_t>(N))];
    }
    int32_t AnyInt() { return static_cast<int32_t>(Next()); }

private:
    std::mt19937 m_engine;
};

// Integers that break size arithmetic: zero, signs, the edges of 16 and 32 bits, values whose
// products with 3 or with each other wrap.
inline const int32_t (&EdgeInts())[22]
{
    static const int32_t values[22] = {0,      1,          -1,         2,          3,
                                       640,    480,        -480,       641,        65535,
                                       65536,  46341,      -46341,     0x7FFFFFFF, INT32_MIN,
                                       0x7FFFFFFE, 0x55555556, 0x2AAAAAAB, 16384,  16385,
                                       100000, -100000};
    return values;
}

// One capability as GetStreamCaps describes it.
struct Capability {
    LONG width = 0;
    LONG height = 0;
};

inline std::string Hex(HRESULT hr)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// The table still answers sensibly: a count of 1..21 and 128 bytes per capability, every entry
// a VIDEOINFOHEADER type of a size that can be a frame, with the sample size its rows need and
// caps that agree with it; S_FALSE past the end; GetFormat one of the entries. With tolerateEmpty,
// an entry the camera never filled in (zero size) may answer VFW_E_INVALIDMEDIATYPE instead.
inline ::testing::AssertionResult TableIsSane(IAMStreamConfig* config,
                                             std::vector<Capability>* caps = nullptr,
                                             bool tolerateEmpty = false)
{
    if (!config)
        return ::testing::AssertionFailure() << "no IAMStreamConfig";
    int count = -1, size = -1;
    HRESULT hr = config->GetNumberOfCapabilities(&count, &size);
    if (hr != S_OK || count < 1 || count > 21 || size != static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)))
        return ::testing::AssertionFailure()
               << "GetNumberOfCapabilities " << Hex(hr) << " count " << count << " size " << size;
    std::vector<Capability> found;
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* mt = nullptr;
        VIDEO_STREAM_CONFIG_CAPS scc;
        memset(&scc, 0xCD, sizeof scc);
        hr = config->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&scc));
        if (hr == VFW_E_INVALIDMEDIATYPE && tolerateEmpty) {
            if (mt)
                return ::testing::AssertionFailure() << "entry " << i << " failed but wrote a type";
            found.push_back(Capability());
            continue;
        }
        if (hr != S_OK || !mt)
            return ::testing::AssertionFailure() << "GetStreamCaps(" << i << ") " << Hex(hr);
        OwnedType owned;
        owned.Get() = *mt;
        CoTaskMemFree(mt);
        const VIDEOINFOHEADER* vih = owned.Vih();
        if (!vih)
            return ::testing::AssertionFailure() << "entry " << i << " has no VIDEOINFOHEADER";
        const BITMAPINFOHEADER& bmi = vih->bmiHeader;
        const int64_t stride = ((static_cast<int64_t>(bmi.biWidth) * bmi.biBitCount + 31) / 32) * 4;
        const int64_t image = stride * bmi.biHeight;
        if (bmi.biWidth <= 0 || bmi.biHeight <= 0 || (bmi.biBitCount != 8 && bmi.biBitCount != 24) ||
            image > INT32_MAX || static_cast<int64_t>(bmi.biSizeImage) != image ||
            static_cast<int64_t>(owned.Get().lSampleSize) != image)
            return ::testing::AssertionFailure()
                   << "entry " << i << ": " << bmi.biWidth << "x" << bmi.biHeight << "x"
                   << bmi.biBitCount << " image " << bmi.biSizeImage << " sample "
                   << owned.Get().lSampleSize;
        if (scc.InputSize.cx != bmi.biWidth || scc.InputSize.cy != bmi.biHeight ||
            scc.MinOutputSize.cx != bmi.biWidth || scc.MaxOutputSize.cy != bmi.biHeight ||
            scc.MinBitsPerSecond <= 0 || scc.MaxBitsPerSecond < scc.MinBitsPerSecond)
            return ::testing::AssertionFailure() << "caps of entry " << i << " disagree with its type";
        found.push_back({bmi.biWidth, bmi.biHeight});
    }
    AM_MEDIA_TYPE* mt = reinterpret_cast<AM_MEDIA_TYPE*>(1);
    hr = config->GetStreamCaps(count, &mt, nullptr);
    if (hr != S_FALSE || mt != reinterpret_cast<AM_MEDIA_TYPE*>(1))
        return ::testing::AssertionFailure() << "GetStreamCaps past the end " << Hex(hr);
    mt = nullptr;
    hr = config->GetFormat(&mt);
    if (hr == VFW_E_INVALIDMEDIATYPE && tolerateEmpty) {
        if (caps)
            *caps = found;
        return ::testing::AssertionSuccess();
    }
    if (hr != S_OK || !mt)
        return ::testing::AssertionFailure() << "GetFormat " << Hex(hr);
    OwnedType current;
    current.Get() = *mt;
    CoTaskMemFree(mt);
    const VIDEOINFOHEADER* vih = current.Vih();
    if (!vih)
        return ::testing::AssertionFailure() << "GetFormat without a VIDEOINFOHEADER";
    // A connected pin's format is its connection's, top-down ones included.
    const LONG rows = vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
    bool listed = false;
    for (const Capability& c : found)
        listed = listed || (c.width == vih->bmiHeader.biWidth && c.height == rows);
    if (!listed)
        return ::testing::AssertionFailure() << "GetFormat " << vih->bmiHeader.biWidth << "x"
                                             << vih->bmiHeader.biHeight << " is no capability";
    if (caps)
        *caps = found;
    return ::testing::AssertionSuccess();
}

inline ComPtr<IAMStreamConfig> StreamConfigOf(IBaseFilter* filter)
{
    return Query<IAMStreamConfig>(FindPin(filter, PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
}

using kvtest::MeasureProcess;
using kvtest::ProcessFigures;

// The capture fixture with the reliability helpers.
class RelTest : public captest::CaptureTest {
protected:
    void SetUp() override
    {
        Seed();
        captest::CaptureTest::SetUp();
    }

    // Waits up to timeoutMs for EC_ERRORABORT; the events before it are dropped.
    bool WaitAbort(DWORD timeoutMs, LONG_PTR* hr = nullptr)
    {
        return m_graph.WaitEvent(EC_ERRORABORT, timeoutMs, hr);
    }
};

}  // namespace reltest
