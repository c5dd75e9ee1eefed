/*
 * Lends out media samples whose buffers each sit in a page region of their own, and counts the
 * ones written past their end. SetProperties must come before Commit, which builds the samples,
 * and Commit before GetBuffer, which takes one from the free list. The sample's last Release leads
 * to Return, which checks the canary, puts the sample back on the list and wakes waiting threads.
 * m_lock guards the lists and the committed state, while the counters are atomic so that they can
 * be read without it. A sample that is out holds a reference on the allocator, so the allocator
 * outlives it.
 */
#include "GuardedAllocator.h"
#include "KvPins.h"

#include <vfwmsgs.h>

#include <string.h>

#include <new>

namespace reltest {

namespace {

constexpr BYTE kCanaryByte = 0xA5;

size_t PageSize()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

// Rounds value up to a multiple of unit, which must not be zero: 10 with unit 16 gives 25 / 16 *
// 16 = 16, while 0 and exact multiples stay as they are.
size_t RoundUp(size_t value, size_t unit)
{
    return (value + unit - 1) / unit * unit;
}

// Deep copy that the caller owns, or null when memory runs out. The struct copy brings over the
// source's pointers, so the format block is replaced by one of its own and pUnk gets its own
// reference.
AM_MEDIA_TYPE* CopyType(const AM_MEDIA_TYPE* source)
{
    AM_MEDIA_TYPE* copy = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!copy)
        return nullptr;
    *copy = *source;
    copy->pbFormat = nullptr;
    if (source->cbFormat && source->pbFormat) {
        copy->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
        if (!copy->pbFormat) {
            CoTaskMemFree(copy);
            return nullptr;
        }
        memcpy(copy->pbFormat, source->pbFormat, source->cbFormat);
    } else {
        // Keeps size and pointer in agreement when the source has only one of the two.
        copy->cbFormat = 0;
    }
    // Taken last, so the failure path above has no reference to give back.
    if (copy->pUnk)
        copy->pUnk->AddRef();
    return copy;
}

}  // namespace

// One buffer: [prefix][buffer][canary, 2 x buffer or more][no-access page].
class GuardedSample final : public IMediaSample {
public:
    static GuardedSample* Create(GuardedAllocator* owner, const ALLOCATOR_PROPERTIES& props)
    {
        GuardedSample* s = new (std::nothrow) GuardedSample(owner);
        if (!s)
            return nullptr;
        const size_t page = PageSize();
        // Keeps the divisor in RoundUp above zero.
        const size_t align = props.cbAlign > 0 ? static_cast<size_t>(props.cbAlign) : 1;
        // The region starts on an allocation boundary, so rounding the prefix up aligns the buffer
        // itself: prefix 10 with alignment 16 puts the buffer at offset 16.
        const size_t head = RoundUp(static_cast<size_t>(props.cbPrefix), align);
        s->m_size = props.cbBuffer;
        const size_t canaryMin = 2 * static_cast<size_t>(props.cbBuffer) + 64;
        // The canary takes up all the space to the guard page, leaving no unchecked gap. With no
        // prefix, a 100-byte buffer and 4096-byte pages, 100 + 264 rounds up to 4096, so the
        // canary is 3996 bytes and the region 8192.
        const size_t guardOffset = RoundUp(head + props.cbBuffer + canaryMin, page);
        s->m_regionSize = guardOffset + page;
        s->m_region = static_cast<BYTE*>(
            VirtualAlloc(nullptr, s->m_regionSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!s->m_region) {
            // m_region is still null here, and the destructor skips VirtualFree for that.
            delete s;
            return nullptr;
        }
        DWORD old = 0;
        VirtualProtect(s->m_region + guardOffset, page, PAGE_NOACCESS, &old);
        s->m_buffer = s->m_region + head;
        s->m_canary = s->m_buffer + props.cbBuffer;
        s->m_canarySize = guardOffset - (head + props.cbBuffer);
        memset(s->m_canary, kCanaryByte, s->m_canarySize);
        return s;
    }
    ~GuardedSample()
    {
        kvtest::DeleteMediaTypeLocal(m_type);
        if (m_region)
            VirtualFree(m_region, 0, MEM_RELEASE);
    }

    // True when the canary was written; it is repaired for the next use.
    bool CheckAndRepair()
    {
        // Stops at the first changed byte, so one use of the buffer counts as one overrun however
        // many bytes it hit. Refilling the zone keeps the next check from reporting the same
        // damage again.
        for (size_t i = 0; i < m_canarySize; ++i) {
            if (m_canary[i] != kCanaryByte) {
                memset(m_canary, kCanaryByte, m_canarySize);
                return true;
            }
        }
        return false;
    }

    // Fresh for the next GetBuffer.
    void Reset()
    {
        // This one reference is the caller's from GetBuffer; samples on the free list have none.
        m_refs.store(1);
        m_hasStart = m_hasStop = false;
        m_sync = m_preroll = m_discontinuity = false;
        m_hasMediaTime = false;
        m_actual = m_size;
        kvtest::DeleteMediaTypeLocal(m_type);
        m_type = nullptr;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        // IMediaSample2 is refused, so callers have to use the plain IMediaSample methods.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaSample)) {
            *ppv = static_cast<IMediaSample*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The count is kept in a local because after Return the sample may already be in another
        // thread's hands, or deleted together with its allocator. Return takes m_lock, so the last
        // Release must not happen while that lock is held.
        const ULONG left = --m_refs;
        if (left == 0)
            m_owner->Return(this);
        return left;
    }

    STDMETHODIMP GetPointer(BYTE** ppBuffer) override
    {
        if (!ppBuffer)
            return E_POINTER;
        *ppBuffer = m_buffer;
        return S_OK;
    }
    STDMETHODIMP_(long) GetSize() override { return m_size; }
    STDMETHODIMP GetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override
    {
        if (!pStart || !pEnd)
            return E_POINTER;
        if (!m_hasStart)
            return VFW_E_SAMPLE_TIME_NOT_SET;
        *pStart = m_start;
        // With only a start time the end is reported as one unit later, so a start of 1000 gives
        // 1000 to 1001 along with the special success code.
        if (!m_hasStop) {
            *pEnd = m_start + 1;
            return VFW_S_NO_STOP_TIME;
        }
        *pEnd = m_stop;
        return S_OK;
    }
    STDMETHODIMP SetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override
    {
        m_hasStart = pStart != nullptr;
        // A stop time counts only together with a start; a null start clears both.
        m_hasStop = pStart && pEnd;
        if (pStart)
            m_start = *pStart;
        if (pEnd)
            m_stop = *pEnd;
        return S_OK;
    }
    STDMETHODIMP IsSyncPoint() override { return m_sync ? S_OK : S_FALSE; }
    STDMETHODIMP SetSyncPoint(BOOL b) override
    {
        m_sync = b != FALSE;
        return S_OK;
    }
    STDMETHODIMP IsPreroll() override { return m_preroll ? S_OK : S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL b) override
    {
        m_preroll = b != FALSE;
        return S_OK;
    }
    STDMETHODIMP_(long) GetActualDataLength() override { return m_actual; }
    STDMETHODIMP SetActualDataLength(long length) override
    {
        // The limit is the requested buffer size, so the canary is never counted as usable data.
        if (length < 0 || length > m_size)
            return VFW_E_BUFFER_OVERFLOW;
        m_actual = length;
        return S_OK;
    }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppType) override
    {
        if (!ppType)
            return E_POINTER;
        *ppType = nullptr;
        if (!m_type)
            return S_FALSE;
        *ppType = CopyType(m_type);
        // The caller gets a copy to free, and m_type itself is never handed out.
        return *ppType ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pType) override
    {
        kvtest::DeleteMediaTypeLocal(m_type);
        m_type = nullptr;
        if (!pType)
            return S_OK;
        // The old type is already gone, so a failed copy leaves the sample with no type.
        m_type = CopyType(pType);
        return m_type ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP IsDiscontinuity() override { return m_discontinuity ? S_OK : S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL b) override
    {
        m_discontinuity = b != FALSE;
        return S_OK;
    }
    STDMETHODIMP GetMediaTime(LONGLONG* pStart, LONGLONG* pEnd) override
    {
        if (!pStart || !pEnd)
            return E_POINTER;
        if (!m_hasMediaTime)
            return VFW_E_MEDIA_TIME_NOT_SET;
        *pStart = m_mediaStart;
        *pEnd = m_mediaStop;
        return S_OK;
    }
    STDMETHODIMP SetMediaTime(LONGLONG* pStart, LONGLONG* pEnd) override
    {
        // Both ends are needed; a null for either one clears the media time.
        m_hasMediaTime = pStart && pEnd;
        if (m_hasMediaTime) {
            m_mediaStart = *pStart;
            m_mediaStop = *pEnd;
        }
        return S_OK;
    }

private:
    explicit GuardedSample(GuardedAllocator* owner) : m_owner(owner) {}

    // Not counted here; GetBuffer takes the reference for the time the sample is out.
    GuardedAllocator* m_owner;
    std::atomic<ULONG> m_refs{0};
    BYTE* m_region = nullptr;
    size_t m_regionSize = 0;
    BYTE* m_buffer = nullptr;
    long m_size = 0;
    BYTE* m_canary = nullptr;
    size_t m_canarySize = 0;
    long m_actual = 0;
    bool m_hasStart = false;
    bool m_hasStop = false;
    REFERENCE_TIME m_start = 0;
    REFERENCE_TIME m_stop = 0;
    bool m_sync = false;
    bool m_preroll = false;
    bool m_discontinuity = false;
    bool m_hasMediaTime = false;
    LONGLONG m_mediaStart = 0;
    LONGLONG m_mediaStop = 0;
    AM_MEDIA_TYPE* m_type = nullptr;
};

GuardedAllocator* GuardedAllocator::Create()
{
    return new (std::nothrow) GuardedAllocator();
}

GuardedAllocator::~GuardedAllocator()
{
    // Reached from the last Release, when no sample can be out, since each of those holds a
    // reference.
    std::lock_guard<std::mutex> lock(m_lock);
    FreeSamplesLocked();
}

STDMETHODIMP GuardedAllocator::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMemAllocator)) {
        *ppv = static_cast<IMemAllocator*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) GuardedAllocator::AddRef()
{
    return ++m_refs;
}

STDMETHODIMP_(ULONG) GuardedAllocator::Release()
{
    const ULONG left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

STDMETHODIMP GuardedAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                                             ALLOCATOR_PROPERTIES* pActual)
{
    if (!pRequest || !pActual)
        return E_POINTER;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_committed)
        return VFW_E_ALREADY_COMMITTED;
    if (m_out != 0)
        return VFW_E_BUFFERS_OUTSTANDING;
    // Accepts powers of two only: 16 & 15 is 0 and passes, 12 & 11 is 8 and is refused.
    if (pRequest->cbAlign <= 0 || (pRequest->cbAlign & (pRequest->cbAlign - 1)) != 0)
        return VFW_E_BADALIGN;
    if (pRequest->cBuffers <= 0 || pRequest->cbBuffer <= 0 || pRequest->cbPrefix < 0)
        return E_INVALIDARG;
    // Existing samples have the old sizes; emptying the list makes the next Commit build new ones.
    FreeSamplesLocked();
    m_props = *pRequest;
    m_propsSet = true;
    *pActual = m_props;
    return S_OK;
}

STDMETHODIMP GuardedAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps)
{
    if (!pProps)
        return E_POINTER;
    std::lock_guard<std::mutex> lock(m_lock);
    *pProps = m_props;
    return S_OK;
}

STDMETHODIMP GuardedAllocator::Commit()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_propsSet)
        return VFW_E_SIZENOTSET;
    // Samples survive Decommit, so a later Commit with unchanged properties reuses them.
    if (m_samples.empty()) {
        for (long i = 0; i < m_props.cBuffers; ++i) {
            GuardedSample* s = GuardedSample::Create(this, m_props);
            if (!s) {
                // Drops the samples already made, so a later Commit starts again from an empty
                // list.
                FreeSamplesLocked();
                return E_OUTOFMEMORY;
            }
            m_samples.push_back(s);
            m_free.push_back(s);
        }
    }
    m_committed = true;
    return S_OK;
}

STDMETHODIMP GuardedAllocator::Decommit()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_committed = false;
    // Wakes threads blocked in GetBuffer, which then see m_committed cleared and return
    // VFW_E_NOT_COMMITTED. Samples that are out stay valid.
    m_returned.notify_all();
    return S_OK;
}

STDMETHODIMP GuardedAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME*,
                                         REFERENCE_TIME*, DWORD dwFlags)
{
    if (!ppBuffer)
        return E_POINTER;
    *ppBuffer = nullptr;
    std::unique_lock<std::mutex> lock(m_lock);
    // Both conditions are tested again after each wake, because another thread may have taken the
    // sample or Decommit may have run.
    for (;;) {
        if (!m_committed)
            return VFW_E_NOT_COMMITTED;
        if (!m_free.empty())
            break;
        if (dwFlags & AM_GBF_NOWAIT)
            return VFW_E_TIMEOUT;
        m_returned.wait(lock);
    }
    // The sample returned last goes out first.
    GuardedSample* s = m_free.back();
    m_free.pop_back();
    ++m_out;
    s->Reset();
    AddRef();  // an outstanding sample keeps its allocator
    ++m_handedOut;
    *ppBuffer = s;
    return S_OK;
}

STDMETHODIMP GuardedAllocator::ReleaseBuffer(IMediaSample* pBuffer)
{
    return pBuffer ? S_OK : E_POINTER;  // samples come back through their Release
}

void GuardedAllocator::Return(GuardedSample* sample)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The check comes before the sample joins the free list, so an overrun is counted before
        // the buffer can be lent again.
        if (sample->CheckAndRepair())
            ++m_overruns;
        m_free.push_back(sample);
        --m_out;
        m_returned.notify_all();
    }
    // Gives back the reference from GetBuffer. It has to follow the inner block, because it may
    // delete the allocator, whose destructor takes m_lock.
    Release();
}

long GuardedAllocator::CheckAll()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Samples that are out are left alone, since their holder may still be writing; Return checks
    // them later.
    for (GuardedSample* s : m_free) {
        if (s->CheckAndRepair())
            ++m_overruns;
    }
    return m_overruns.load();
}

void GuardedAllocator::FreeSamplesLocked()
{
    // m_samples owns the objects and m_free only points to some of them, so deletion goes through
    // m_samples alone. The last check also catches writes made after a sample came back.
    for (GuardedSample* s : m_samples) {
        if (s->CheckAndRepair())
            ++m_overruns;
        delete s;
    }
    m_samples.clear();
    m_free.clear();
}

}  // namespace reltest
