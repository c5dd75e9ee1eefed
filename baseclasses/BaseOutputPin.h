// CBaseOutputPin: an output pin that delivers samples to an IMemInputPin through an allocator.
#pragma once

#include "baseclasses/BasePin.h"

// m_pAllocator and m_pInputPin are set while connected (the lock is held then) and used by the
// streaming thread without a lock: they change only while the filter is stopped.
class CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                   LPCWSTR pName);
    ~CBaseOutputPin() override;

    // The downstream pin's allocator first (its requirements, DecideBufferSize,
    // NotifyAllocator), else our own from InitAllocator.
    virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc);
    // The downstream pin's allocator, proposed to it (ProposeAllocator).
    HRESULT DecideDownstreamAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc);
    // Our own allocator from InitAllocator, proposed to pPin (ProposeAllocator).
    HRESULT DecideOwnAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc);
    // pPin's requirements, DecideBufferSize, then NotifyAllocator: the allocator pPin gets.
    HRESULT ProposeAllocator(IMemInputPin* pPin, IMemAllocator* pAlloc);
    virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) = 0;
    virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);  // a new CLSID_MemoryAllocator

    virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                      REFERENCE_TIME* pEndTime, DWORD dwFlags);
    virtual HRESULT Deliver(IMediaSample* pSample);  // the downstream Receive's answer
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    HRESULT CompleteConnect(IPin* pReceivePin) override;  // DecideAllocator
    HRESULT CheckConnect(IPin* pPin) override;            // needs IMemInputPin
    HRESULT BreakConnect() override;                      // drops allocator and input pin
    HRESULT Active() override;    // commits the allocator
    HRESULT Inactive() override;  // decommits it, which releases a thread blocked in GetBuffer

    // An output pin is never the receiving side, and takes no data calls.
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EndOfStream() override;  // E_UNEXPECTED
    STDMETHODIMP BeginFlush() override;   // E_UNEXPECTED
    STDMETHODIMP EndFlush() override;     // E_UNEXPECTED

protected:
    IMemAllocator* m_pAllocator = nullptr;  // one reference held
    IMemInputPin* m_pInputPin = nullptr;    // one reference held
};
