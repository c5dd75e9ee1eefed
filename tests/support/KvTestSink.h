// A renderer-like test filter on the base-class layer: one input pin "In" that accepts a
// configurable set of media types and records every sample it receives.
//
//   kvtest::CKvTestSink* sink = kvtest::CKvTestSink::Create();   // one reference held
//   graph->AddFilter(sink->Filter(), L"sink");  ... connect to sink->InputPin() ...
//   sink->WaitForSamples(10, 5000);  auto records = sink->Samples();
//   sink->Release();
//
// Every method is safe to call from any thread while the graph streams. Receive runs on the
// upstream streaming thread; the callback runs there too, before Receive returns.
#pragma once

#include "baseclasses/streams.h"

#include <functional>
#include <vector>

namespace kvtest {

// What Receive saw of one sample.
struct SampleRecord {
    HRESULT timeResult = E_FAIL;   // GetTime's answer: S_OK, VFW_S_NO_STOP_TIME or
                                   // VFW_E_SAMPLE_TIME_NOT_SET
    bool hasStart = false;         // start time set
    bool hasStop = false;          // stop time set
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    bool syncPoint = false;
    bool discontinuity = false;
    long actualLength = 0;         // GetActualDataLength
    long size = 0;                 // GetSize
    LONGLONG arrivalQpc = 0;       // QueryPerformanceCounter on arrival
    std::vector<BYTE> bytes;       // the first actualLength bytes, when KeepBytes(true)
    bool hasMediaType = false;     // the sample carried a type (a dynamic format change)
    long mediaTypeImageSize = 0;   // biSizeImage of that type's VIDEOINFOHEADER
};

// Accepts a media type when each GUID that is not GUID_NULL matches, and a size that is not 0
// is the VIDEOINFOHEADER's (width and rows).
struct AcceptRule {
    GUID majortype = GUID_NULL;
    GUID subtype = GUID_NULL;
    GUID formattype = GUID_NULL;
    LONG width = 0;
    LONG height = 0;
};

class CKvTestSinkPin;

class CKvTestSink : public CBaseFilter {
public:
    // A new sink with one reference held by the caller; null when out of memory.
    static CKvTestSink* Create();

    IBaseFilter* Filter() { return static_cast<IBaseFilter*>(this); }
    IPin* InputPin();  // no reference added

    // Configuration; best done before connecting.
    void SetAcceptRules(const std::vector<AcceptRule>& rules);  // empty (default): accept all
    void SetOfferedTypes(const std::vector<CMediaType>& types); // what EnumMediaTypes lists
    // Reported by GetAllocatorRequirements; without it that answers E_NOTIMPL.
    void SetAllocatorRequirements(const ALLOCATOR_PROPERTIES& props);
    // The allocator GetAllocator hands out (a reference is kept); null: Wine's memory allocator.
    // While one is set, NotifyAllocator refuses any other (the sink insists on it).
    void SetAllocator(IMemAllocator* allocator);
    // NotifyAllocator refuses every allocator but the one GetAllocator handed out.
    void InsistOnOwnAllocator(bool insist);
    long RefusedAllocators();  // NotifyAllocator calls refused so far
    // What Receive answers for each recorded sample: S_OK (default), S_FALSE or a failure.
    void SetReceiveResult(HRESULT hr);
    void KeepBytes(bool keep);
    // Runs inside Receive, after the sample is recorded; it may AddRef the sample to hold it.
    void SetCallback(std::function<void(IMediaSample*, const SampleRecord&)> callback);

    // Results.
    size_t Count();                      // samples recorded
    std::vector<SampleRecord> Samples();
    int EndOfStreamCount();
    int FlushCount();                    // BeginFlush calls
    size_t RefusedWhileStopped();        // samples that arrived while the sink was stopped
    CMediaType ConnectedType();          // GUID_NULL type when not connected
    IMemAllocator* NotifiedAllocator();  // from NotifyAllocator, no reference added
    void Clear();                        // forgets samples, end-of-stream and flush counts

    // Auto-reset event set after each recorded sample; manual-reset event set at end of
    // stream (cleared by Clear).
    HANDLE SampleEvent() const { return m_sampleEvent; }
    HANDLE EndOfStreamEvent() const { return m_eosEvent; }
    // True once at least count samples are recorded, false after timeoutMs.
    bool WaitForSamples(size_t count, DWORD timeoutMs);

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

private:
    friend class CKvTestSinkPin;
    CKvTestSink();
    ~CKvTestSink() override;

    CCritSec m_filterLock;  // filter state lock
    CCritSec m_dataLock;    // everything below
    CKvTestSinkPin* m_pPin = nullptr;
    std::vector<AcceptRule> m_rules;
    std::vector<CMediaType> m_offered;
    bool m_hasRequirements = false;
    ALLOCATOR_PROPERTIES m_requirements = {};
    IMemAllocator* m_offeredAllocator = nullptr;  // one reference held
    bool m_insistOnOwn = false;
    long m_refusedAllocators = 0;
    HRESULT m_receiveResult = S_OK;
    bool m_keepBytes = false;
    std::function<void(IMediaSample*, const SampleRecord&)> m_callback;
    std::vector<SampleRecord> m_samples;
    int m_eosCount = 0;
    int m_flushCount = 0;
    size_t m_refusedStopped = 0;
    CAMEvent m_sampleEvent{FALSE};
    CAMEvent m_eosEvent{TRUE};
};

}  // namespace kvtest
