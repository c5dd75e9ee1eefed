/*
 * Ends a DirectShow stream in a renderer with one input pin, which records the samples delivered
 * while it is not stopped and lets a test dictate its answers during connection and delivery. The
 * setters store the test's wishes under m_dataLock, and the pin reads them from there as the
 * upstream pin negotiates. Receive then turns a sample into a SampleRecord, appends it and signals
 * the event on which WaitForSamples sleeps. The pin's allocator has a lock of its own,
 * m_allocLock, which is taken before m_dataLock wherever both are held; the reverse order could
 * deadlock.
 */
#include "KvTestSink.h"

#include <dvdmedia.h>

#include <new>
#include <utility>

namespace kvtest {

// The sink's input pin: CBasePin for the connection, IMemInputPin for the samples.
class CKvTestSinkPin : public CBasePin, public IMemInputPin {
public:
    CKvTestSinkPin(CKvTestSink* pSink, HRESULT* phr)
        : CBasePin("Test sink pin", pSink, &pSink->m_filterLock, phr, L"In", PINDIR_INPUT),
          m_pSink(pSink)
    {
    }
    // A connection attempt can leave an allocator held without a later BreakConnect, so the
    // reference is also dropped here.
    ~CKvTestSinkPin() override { ReleaseAllocator(); }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        // The base pin does not expose the sample interface of this class; without this branch an
        // upstream pin could connect but find nowhere to deliver.
        if (IsEqualIID(riid, IID_IMemInputPin)) {
            return GetInterface(static_cast<IMemInputPin*>(this), ppv);
        }
        return CBasePin::NonDelegatingQueryInterface(riid, ppv);
    }

    // The rules are alternatives: one whose set fields all match is enough. GUID_NULL and a size
    // of 0 x 0 match anything, and an empty rule list accepts every type.
    HRESULT CheckMediaType(const CMediaType* pmt) override
    {
        if (!pmt) return E_POINTER;
        CAutoLock lock(&m_pSink->m_dataLock);
        if (m_pSink->m_rules.empty()) return S_OK;
        for (const AcceptRule& r : m_pSink->m_rules) {
            if (!IsEqualGUID(r.majortype, GUID_NULL) && !IsEqualGUID(r.majortype, pmt->majortype)) continue;
            if (!IsEqualGUID(r.subtype, GUID_NULL) && !IsEqualGUID(r.subtype, pmt->subtype)) continue;
            if (!IsEqualGUID(r.formattype, GUID_NULL) && !IsEqualGUID(r.formattype, pmt->formattype)) continue;
            // One nonzero dimension makes both count, so a rule gives width and height together or
            // neither. The format block is checked before it is read as a VIDEOINFOHEADER.
            if (r.width != 0 || r.height != 0) {
                if (!IsEqualGUID(pmt->formattype, FORMAT_VideoInfo) || !pmt->pbFormat ||
                    pmt->cbFormat < sizeof(VIDEOINFOHEADER))
                    continue;
                const BITMAPINFOHEADER& bmi =
                    reinterpret_cast<const VIDEOINFOHEADER*>(pmt->pbFormat)->bmiHeader;
                // A negative height marks a top-down image, so a 640 x 480 rule accepts a biHeight
                // of 480 as well as -480.
                const LONG rows = bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;
                if (bmi.biWidth != r.width || rows != r.height) continue;
            }
            return S_OK;
        }
        return VFW_E_TYPE_NOT_ACCEPTED;
    }

    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override
    {
        if (!pMediaType) return E_POINTER;
        if (iPosition < 0) return E_INVALIDARG;
        CAutoLock lock(&m_pSink->m_dataLock);
        // With two offered types, positions 0 and 1 are copied out and position 2 ends the
        // enumeration; with none offered, it ends at 0.
        if (static_cast<size_t>(iPosition) >= m_pSink->m_offered.size()) return VFW_S_NO_MORE_ITEMS;
        return pMediaType->Set(m_pSink->m_offered[static_cast<size_t>(iPosition)]);
    }

    HRESULT BreakConnect() override
    {
        // Dropping the allocator makes the next connection choose afresh, which is when a changed
        // SetAllocator takes effect.
        ReleaseAllocator();
        return S_OK;
    }

    STDMETHODIMP EndOfStream() override
    {
        {
            CAutoLock lock(&m_pSink->m_dataLock);
            ++m_pSink->m_eosCount;
        }
        // Set after the count is raised, so a thread woken by the event already reads the new
        // count.
        m_pSink->m_eosEvent.Set();
        return S_OK;
    }
    STDMETHODIMP BeginFlush() override
    {
        CAutoLock lock(&m_pSink->m_dataLock);
        ++m_pSink->m_flushCount;
        return S_OK;
    }
    STDMETHODIMP EndFlush() override { return S_OK; }

    // IMemInputPin
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override
    {
        if (!ppAllocator) return E_POINTER;
        *ppAllocator = nullptr;
        CAutoLock lock(&m_allocLock);
        // An allocator already held is handed out again; otherwise the test's own is preferred,
        // and the system's memory allocator is the last resort.
        if (!m_pAllocator) {
            CAutoLock dataLock(&m_pSink->m_dataLock);
            if (m_pSink->m_offeredAllocator) {
                m_pAllocator = m_pSink->m_offeredAllocator;
                m_pAllocator->AddRef();
            }
        }
        if (!m_pAllocator) {
            HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IMemAllocator,
                                          reinterpret_cast<void**>(&m_pAllocator));
            if (FAILED(hr)) {
                m_pAllocator = nullptr;
                return hr;
            }
        }
        *ppAllocator = m_pAllocator;
        // A second reference, for the caller to release; the pin keeps the first.
        m_pAllocator->AddRef();
        return S_OK;
    }
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL /*bReadOnly*/) override
    {
        if (!pAllocator) return E_POINTER;
        CAutoLock lock(&m_allocLock);
        {
            // A sink that insists takes only the allocator it handed out itself.
            CAutoLock dataLock(&m_pSink->m_dataLock);
            // Offering an allocator implies insisting on it, whatever m_insistOnOwn says. Until
            // GetAllocator has been called nothing was handed out, so every proposal is refused.
            if ((m_pSink->m_insistOnOwn || m_pSink->m_offeredAllocator) &&
                (!m_pAllocator || pAllocator != m_pAllocator)) {
                ++m_pSink->m_refusedAllocators;
                return E_FAIL;
            }
        }
        // The proposal is often the allocator already held. Taking the new reference first keeps
        // its count from touching zero when the old one is released.
        pAllocator->AddRef();
        if (m_pAllocator) m_pAllocator->Release();
        m_pAllocator = pAllocator;
        return S_OK;
    }
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override
    {
        if (!pProps) return E_POINTER;
        CAutoLock lock(&m_pSink->m_dataLock);
        if (!m_pSink->m_hasRequirements) return E_NOTIMPL;
        *pProps = m_pSink->m_requirements;
        return S_OK;
    }
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nSamplesProcessed) override
    {
        if (!pSamples || !nSamplesProcessed) return E_POINTER;
        *nSamplesProcessed = 0;
        HRESULT hr = S_OK;
        // Any result but S_OK ends the batch, S_FALSE included, and that sample is not counted as
        // processed. With S_FALSE set by the test, a batch of three leaves one record, reports 0
        // processed and returns S_FALSE.
        for (long i = 0; i < nSamples; ++i) {
            hr = Receive(pSamples[i]);
            if (hr != S_OK) break;
            ++*nSamplesProcessed;
        }
        return hr;
    }
    STDMETHODIMP ReceiveCanBlock() override { return S_FALSE; }

    // Lends the pointer without a reference; it is good only while the pin holds that allocator.
    IMemAllocator* Allocator()
    {
        CAutoLock lock(&m_allocLock);
        return m_pAllocator;
    }

private:
    void ReleaseAllocator()
    {
        CAutoLock lock(&m_allocLock);
        if (m_pAllocator) {
            m_pAllocator->Release();
            m_pAllocator = nullptr;
        }
    }

    // Not counted: the sink owns the pin and deletes it in its destructor.
    CKvTestSink* m_pSink;
    CCritSec m_allocLock;
    IMemAllocator* m_pAllocator = nullptr;  // one reference held
};

STDMETHODIMP CKvTestSinkPin::Receive(IMediaSample* pSample)
{
    if (!pSample) return E_POINTER;
    // Deliveries to a stopped sink are counted but leave no record and do not reach the callback.
    if (m_pSink->IsStopped()) {
        CAutoLock lock(&m_pSink->m_dataLock);
        ++m_pSink->m_refusedStopped;
        return VFW_E_WRONG_STATE;
    }

    SampleRecord rec;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    rec.arrivalQpc = now.QuadPart;
    rec.timeResult = pSample->GetTime(&rec.start, &rec.stop);
    // S_OK gives both times and VFW_S_NO_STOP_TIME only the start. A time the sample lacks is
    // recorded as 0, so the flags are what tells a missing time from a real zero.
    rec.hasStart = rec.timeResult == S_OK || rec.timeResult == VFW_S_NO_STOP_TIME;
    rec.hasStop = rec.timeResult == S_OK;
    if (!rec.hasStart) rec.start = 0;
    if (!rec.hasStop) rec.stop = 0;
    rec.syncPoint = pSample->IsSyncPoint() == S_OK;
    rec.discontinuity = pSample->IsDiscontinuity() == S_OK;
    rec.actualLength = pSample->GetActualDataLength();
    AM_MEDIA_TYPE* own = nullptr;
    // S_OK means the sample brings a type of its own; the copy handed out belongs to this method
    // and is freed below.
    if (pSample->GetMediaType(&own) == S_OK && own) {
        rec.hasMediaType = true;
        // As a renderer does: the type the sample carries is the connection's from now on.
        CMediaType carried(*own);
        CBasePin::SetMediaType(&carried);
        if (own->pbFormat && own->cbFormat >= sizeof(VIDEOINFOHEADER))
            rec.mediaTypeImageSize = static_cast<long>(
                reinterpret_cast<const VIDEOINFOHEADER*>(own->pbFormat)->bmiHeader.biSizeImage);
        DeleteMediaType(own);
    }
    rec.size = pSample->GetSize();

    std::function<void(IMediaSample*, const SampleRecord&)> callback;
    HRESULT result;
    {
        CAutoLock lock(&m_pSink->m_dataLock);
        // Callback and result are copied out so that the callback runs without the lock. As the
        // result is read first, a SetReceiveResult made inside the callback applies from the next
        // sample on.
        callback = m_pSink->m_callback;
        result = m_pSink->m_receiveResult;
        // The bytes must be copied now, since the upstream filter may refill the buffer once
        // Receive has returned and the sample is released.
        if (m_pSink->m_keepBytes && rec.actualLength > 0) {
            BYTE* p = nullptr;
            if (SUCCEEDED(pSample->GetPointer(&p)) && p) rec.bytes.assign(p, p + rec.actualLength);
        }
    }
    // The callback sees the sample before the waiters do.
    if (callback) callback(pSample, rec);
    {
        // Appended only after the callback, so in a single stream a callback handling the third
        // sample still gets 2 from Count.
        CAutoLock lock(&m_pSink->m_dataLock);
        m_pSink->m_samples.push_back(std::move(rec));
    }
    m_pSink->m_sampleEvent.Set();
    return result;
}

CKvTestSink* CKvTestSink::Create()
{
    CKvTestSink* pSink = new (std::nothrow) CKvTestSink();
    if (!pSink) return nullptr;
    if (!pSink->m_pPin) {
        delete pSink;
        return nullptr;
    }
    // The object starts with a count of zero; this reference is the caller's, who gives it up with
    // Release.
    pSink->AddRef();
    return pSink;
}

CKvTestSink::CKvTestSink() : CBaseFilter("Test sink", nullptr, &m_filterLock, GUID_NULL)
{
    HRESULT hr = S_OK;
    m_pPin = new (std::nothrow) CKvTestSinkPin(this, &hr);
}

CKvTestSink::~CKvTestSink()
{
    // The pin gives back its own allocator reference as it goes; the sink's reference to the
    // offered allocator is separate and released next.
    delete m_pPin;
    if (m_offeredAllocator) m_offeredAllocator->Release();
}

// Lends the pin without adding a reference.
IPin* CKvTestSink::InputPin()
{
    return static_cast<IPin*>(m_pPin);
}

CBasePin* CKvTestSink::GetPin(int n)
{
    return n == 0 ? m_pPin : nullptr;
}

void CKvTestSink::SetAcceptRules(const std::vector<AcceptRule>& rules)
{
    CAutoLock lock(&m_dataLock);
    m_rules = rules;
}

void CKvTestSink::SetOfferedTypes(const std::vector<CMediaType>& types)
{
    CAutoLock lock(&m_dataLock);
    m_offered = types;
}

void CKvTestSink::SetAllocatorRequirements(const ALLOCATOR_PROPERTIES& props)
{
    CAutoLock lock(&m_dataLock);
    m_hasRequirements = true;
    m_requirements = props;
}

void CKvTestSink::SetAllocator(IMemAllocator* allocator)
{
    CAutoLock lock(&m_dataLock);
    // The new reference comes first, so setting the same allocator twice is harmless. Null
    // withdraws the offer, but a pin already holding an allocator keeps it until it disconnects or
    // is notified of another.
    if (allocator) allocator->AddRef();
    if (m_offeredAllocator) m_offeredAllocator->Release();
    m_offeredAllocator = allocator;
}

void CKvTestSink::InsistOnOwnAllocator(bool insist)
{
    CAutoLock lock(&m_dataLock);
    m_insistOnOwn = insist;
}

long CKvTestSink::RefusedAllocators()
{
    CAutoLock lock(&m_dataLock);
    return m_refusedAllocators;
}

void CKvTestSink::SetReceiveResult(HRESULT hr)
{
    CAutoLock lock(&m_dataLock);
    m_receiveResult = hr;
}

void CKvTestSink::KeepBytes(bool keep)
{
    CAutoLock lock(&m_dataLock);
    m_keepBytes = keep;
}

void CKvTestSink::SetCallback(std::function<void(IMediaSample*, const SampleRecord&)> callback)
{
    CAutoLock lock(&m_dataLock);
    m_callback = std::move(callback);
}

size_t CKvTestSink::Count()
{
    CAutoLock lock(&m_dataLock);
    return m_samples.size();
}

// Returns a copy, kept bytes included, so the caller can read it while further samples arrive.
std::vector<SampleRecord> CKvTestSink::Samples()
{
    CAutoLock lock(&m_dataLock);
    return m_samples;
}

int CKvTestSink::EndOfStreamCount()
{
    CAutoLock lock(&m_dataLock);
    return m_eosCount;
}

int CKvTestSink::FlushCount()
{
    CAutoLock lock(&m_dataLock);
    return m_flushCount;
}

size_t CKvTestSink::RefusedWhileStopped()
{
    CAutoLock lock(&m_dataLock);
    return m_refusedStopped;
}

CMediaType CKvTestSink::ConnectedType()
{
    CAutoLock lock(&m_filterLock);
    if (!m_pPin->IsConnected()) return CMediaType();
    return m_pPin->CurrentMediaType();
}

IMemAllocator* CKvTestSink::NotifiedAllocator()
{
    return m_pPin->Allocator();
}

// Forgets what was received but keeps the test's settings and the count of refused allocators.
void CKvTestSink::Clear()
{
    CAutoLock lock(&m_dataLock);
    m_samples.clear();
    m_eosCount = 0;
    m_flushCount = 0;
    m_refusedStopped = 0;
    m_eosEvent.Reset();
}

// The count is the total since the last Clear, not the number still to come: with 5 recorded,
// waiting for two more means asking for 7.
bool CKvTestSink::WaitForSamples(size_t count, DWORD timeoutMs)
{
    DWORD startTick = GetTickCount();
    for (;;) {
        if (Count() >= count) return true;
        // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 gives 32
        // ms.
        DWORD elapsed = GetTickCount() - startTick;
        if (elapsed >= timeoutMs) return Count() >= count;
        // A wake-up may stand for several samples or for one already counted, so the loop checks
        // the count again. Waiting only for the remaining time keeps frequent samples from
        // stretching the timeout.
        WaitForSingleObject(m_sampleEvent, timeoutMs - elapsed);
    }
}

}  // namespace kvtest
