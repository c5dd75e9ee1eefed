// A downstream allocator whose sample buffers show every write past their end: each buffer is
// followed by a canary zone twice its size (checked whenever the sample comes back and at the
// end) and then by an inaccessible page, so a larger overrun faults at once instead of
// corrupting the heap quietly. Handed to the capture pin through CKvTestSink::SetAllocator.
#pragma once

#include <windows.h>
#include <strmif.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace reltest {

class GuardedSample;

class GuardedAllocator final : public IMemAllocator {
public:
    // A new allocator with one reference held by the caller.
    static GuardedAllocator* Create();

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IMemAllocator
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    STDMETHODIMP Commit() override;
    STDMETHODIMP Decommit() override;
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                           REFERENCE_TIME* pEndTime, DWORD dwFlags) override;
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

    // Buffers found written past their end so far (each overrun counted once, then repaired).
    long Overruns() const { return m_overruns.load(); }
    // Checks the samples that are not out now; returns Overruns().
    long CheckAll();
    long BuffersHandedOut() const { return m_handedOut.load(); }

private:
    friend class GuardedSample;
    GuardedAllocator() = default;
    ~GuardedAllocator();
    void Return(GuardedSample* sample);  // a sample's last reference went
    void FreeSamplesLocked();            // with m_lock held, no sample out

    std::atomic<ULONG> m_refs{1};
    std::mutex m_lock;
    std::condition_variable m_returned;
    ALLOCATOR_PROPERTIES m_props = {};
    bool m_propsSet = false;
    bool m_committed = false;
    std::vector<GuardedSample*> m_samples;  // all of them
    std::vector<GuardedSample*> m_free;
    size_t m_out = 0;
    std::atomic<long> m_overruns{0};
    std::atomic<long> m_handedOut{0};
};

}  // namespace reltest
