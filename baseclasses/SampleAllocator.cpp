/*
 * Hands out a fixed set of samples made at Commit and takes them back through Return. The order is
 * SetProperties, Commit, GetBuffer; a sample travels from the free list to the caller and back,
 * with m_out counting those away. Decommit stops the handing out at once, but the buffers are
 * freed only when the last one is home, by whichever of Decommit and Return sees that state. One
 * lock guards the lists, flags and counters.
 */
#include "baseclasses/SampleAllocator.h"

#include "baseclasses/PooledSample.h"

#include <vfwmsgs.h>

#include <new>
#include <utility>

namespace {

// Holds m_lock exclusively for its scope.
class SrwExclusive {
public:
    explicit SrwExclusive(SRWLOCK* lock) : m_lock(lock) { AcquireSRWLockExclusive(m_lock); }
    ~SrwExclusive() { ReleaseSRWLockExclusive(m_lock); }
    SrwExclusive(const SrwExclusive&) = delete;
    SrwExclusive& operator=(const SrwExclusive&) = delete;

private:
    SRWLOCK* const m_lock;
};

bool IsPowerOfTwo(long value)
{
    // Clearing the lowest set bit leaves 0 only for a power of two: 16 & 15 is 0, while 24 & 23 is
    // 16 and is refused. 1 passes, 0 and negatives do not.
    return value > 0 && (value & (value - 1)) == 0;
}

}  // namespace

HRESULT CSampleAllocator::Create(IMemAllocator** ppAlloc)
{
    if (!ppAlloc)
        return E_POINTER;
    *ppAlloc = nullptr;
    CSampleAllocator* allocator = new (std::nothrow) CSampleAllocator();
    if (!allocator)
        return E_OUTOFMEMORY;
    *ppAlloc = static_cast<IMemAllocator*>(allocator);
    allocator->NonDelegatingAddRef();
    return S_OK;
}

CSampleAllocator::CSampleAllocator() : CUnknown(TEXT("Sample allocator"), nullptr)
{
    InitializeSRWLock(&m_lock);
    InitializeConditionVariable(&m_returned);
}

CSampleAllocator::~CSampleAllocator() = default;  // every sample is back: each out holds a reference

STDMETHODIMP CSampleAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IMemAllocator))
        return GetInterface(static_cast<IMemAllocator*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSampleAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                                             ALLOCATOR_PROPERTIES* pActual)
{
    if (!pRequest || !pActual)
        return E_POINTER;
    if (!IsPowerOfTwo(pRequest->cbAlign))
        return VFW_E_BADALIGN;
    if (pRequest->cBuffers <= 0 || pRequest->cbBuffer <= 0 || pRequest->cbPrefix < 0)
        return E_INVALIDARG;
    SrwExclusive lock(&m_lock);
    if (m_committed)
        return VFW_E_ALREADY_COMMITTED;
    // After a decommit, samples may still be out, and the next Commit reuses those buffers, so
    // their size must still match m_props.
    if (m_out > 0)
        return VFW_E_BUFFERS_OUTSTANDING;
    m_props = *pRequest;
    m_propsSet = true;
    *pActual = m_props;
    return S_OK;
}

STDMETHODIMP CSampleAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps)
{
    if (!pProps)
        return E_POINTER;
    // Before the first SetProperties this answers all zeros.
    SrwExclusive lock(&m_lock);
    *pProps = m_props;
    return S_OK;
}

STDMETHODIMP CSampleAllocator::Commit()
{
    SrwExclusive lock(&m_lock);
    if (!m_propsSet)
        return VFW_E_SIZENOTSET;
    // Commits are not counted: a single Decommit undoes however many came before.
    if (m_committed)
        return S_OK;
    // Buffers still out from before a decommit are kept, and used again.
    if (m_samples.empty()) {
        const size_t count = static_cast<size_t>(m_props.cBuffers);
        std::vector<std::unique_ptr<CPooledSample>> made;
        try {
            made.reserve(count);
            m_free.reserve(count);  // Return never allocates
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        // On failure the samples made so far go with the local vector; m_samples stays empty and
        // the allocator decommitted.
        for (size_t i = 0; i < count; ++i) {
            std::unique_ptr<CPooledSample> sample(
                CPooledSample::Create(this, m_props.cbBuffer, m_props.cbAlign, m_props.cbPrefix));
            if (!sample)
                return E_OUTOFMEMORY;
            made.push_back(std::move(sample));
        }
        m_free.clear();
        for (auto& sample : made)
            m_free.push_back(sample.get());
        m_samples = std::move(made);
    }
    m_committed = true;
    return S_OK;
}

std::vector<std::unique_ptr<CPooledSample>> CSampleAllocator::TakeIdleBuffersLocked()
{
    std::vector<std::unique_ptr<CPooledSample>> idle;
    // With none out, m_free holds all of m_samples, so both lists can be emptied together. If two
    // samples are out at Decommit, that call and the first Return get nothing, and the second
    // Return gets the whole set.
    if (!m_committed && m_out == 0) {
        idle = std::move(m_samples);
        // A moved-from vector has no guaranteed content, and Commit relies on empty() to decide
        // whether to make buffers.
        m_samples.clear();
        m_free.clear();
    }
    return idle;
}

STDMETHODIMP CSampleAllocator::Decommit()
{
    std::vector<std::unique_ptr<CPooledSample>> idle;
    {
        SrwExclusive lock(&m_lock);
        if (!m_committed)
            return S_OK;
        m_committed = false;
        if (m_waiters > 0)
            WakeAllConditionVariable(&m_returned);
        idle = TakeIdleBuffersLocked();
    }
    return S_OK;  // idle buffers are freed here, outside the lock
}

STDMETHODIMP CSampleAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* /*pStartTime*/,
                                         REFERENCE_TIME* /*pEndTime*/, DWORD dwFlags)
{
    if (!ppBuffer)
        return E_POINTER;
    *ppBuffer = nullptr;
    CPooledSample* sample = nullptr;
    {
        SrwExclusive lock(&m_lock);
        for (;;) {
            // Tested again after each wake and before the free list, so a waiter woken by Decommit
            // leaves even if a buffer is free.
            if (!m_committed)
                return VFW_E_NOT_COMMITTED;
            if (!m_free.empty())
                break;
            if (dwFlags & AM_GBF_NOWAIT)
                return VFW_E_TIMEOUT;
            ++m_waiters;
            // The sleep lets go of m_lock and takes it again before returning, so Return and
            // Decommit can get in and m_waiters changes only under the lock.
            SleepConditionVariableSRW(&m_returned, &m_lock, INFINITE, 0);
            --m_waiters;
        }
        sample = m_free.back();
        m_free.pop_back();
        ++m_out;
    }
    // Off the free list, the sample belongs to this call alone, so no lock is needed.
    sample->Reset();
    NonDelegatingAddRef();  // dropped when the sample comes back
    *ppBuffer = sample;
    return S_OK;
}

STDMETHODIMP CSampleAllocator::ReleaseBuffer(IMediaSample* pBuffer)
{
    return pBuffer ? E_NOTIMPL : E_POINTER;
}

void CSampleAllocator::Return(CPooledSample* sample)
{
    std::vector<std::unique_ptr<CPooledSample>> idle;
    {
        SrwExclusive lock(&m_lock);
        m_free.push_back(sample);
        --m_out;
        // One buffer came back, so one waiter is enough.
        if (m_waiters > 0)
            WakeConditionVariable(&m_returned);
        idle = TakeIdleBuffersLocked();
    }
    idle.clear();
    // This may destroy the allocator, so the lock scope has ended and the idle buffers, perhaps
    // including this sample, are already gone.
    NonDelegatingRelease();
}
