// CSampleAllocator: an output pin's own IMemAllocator, offered to the downstream pin before its
// own. Its samples come and go without a kernel call while buffers are free: a slim reader/
// writer lock and a condition variable guard the free list, and the condition variable is only
// woken when a GetBuffer waits. Buffers are made at Commit and kept until Decommit (or, with
// samples still held downstream then, until the last of them comes back).
//
//   IMemAllocator* alloc = nullptr;
//   CSampleAllocator::Create(&alloc);   // one reference held by the caller
//
// Locking: m_lock is a leaf lock, held for list and flag changes only, never around a call
// out of the allocator. A sample held downstream keeps one reference on the allocator, so the
// allocator and its buffers outlive a disconnect until every sample is back.
#pragma once

#include "baseclasses/ComBase.h"

#include <strmif.h>

#include <memory>
#include <vector>

class CPooledSample;

class CSampleAllocator : public CUnknown, public IMemAllocator {
public:
    // A new allocator in *ppAlloc with one reference; E_POINTER, E_OUTOFMEMORY.
    static HRESULT Create(IMemAllocator** ppAlloc);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Properties: a positive count and size, a prefix of 0 or more, an alignment that is a
    // power of two (VFW_E_BADALIGN otherwise). Granted as asked. Refused while committed
    // (VFW_E_ALREADY_COMMITTED) or while samples are out (VFW_E_BUFFERS_OUTSTANDING).
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                               ALLOCATOR_PROPERTIES* pActual) override;
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    // VFW_E_SIZENOTSET before SetProperties; E_OUTOFMEMORY leaves it decommitted.
    STDMETHODIMP Commit() override;
    // Wakes every GetBuffer that waits; they answer VFW_E_NOT_COMMITTED.
    STDMETHODIMP Decommit() override;
    // Waits for a free buffer unless AM_GBF_NOWAIT (VFW_E_TIMEOUT then); the times are
    // hints and not set on the sample. The most recently returned buffer goes out first, so
    // a sink that hands each sample straight back keeps getting the buffer in the cache.
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                           REFERENCE_TIME* pEndTime, DWORD dwFlags) override;
    // Samples come back by their last Release; nothing is taken back here (E_NOTIMPL, or
    // E_POINTER for null).
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

private:
    friend class CPooledSample;
    CSampleAllocator();
    ~CSampleAllocator() override;

    // A sample's last reference went: back on the free list; its allocator reference is
    // dropped last, after which neither the sample nor the allocator may be touched.
    void Return(CPooledSample* sample);
    // Takes the buffers out of the allocator when it is decommitted and none is out (m_lock
    // held); the caller frees them after letting go of the lock.
    std::vector<std::unique_ptr<CPooledSample>> TakeIdleBuffersLocked();

    SRWLOCK m_lock;
    CONDITION_VARIABLE m_returned;
    ALLOCATOR_PROPERTIES m_props = {};
    bool m_propsSet = false;
    bool m_committed = false;
    std::vector<std::unique_ptr<CPooledSample>> m_samples;  // every buffer made
    std::vector<CPooledSample*> m_free;                     // used as a stack
    long m_out = 0;      // samples handed out and not yet back
    long m_waiters = 0;  // GetBuffer calls waiting for a sample
};
