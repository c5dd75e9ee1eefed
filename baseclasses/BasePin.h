// CBasePin: IPin and IQualityControl, and the connection protocol of a pin.
#pragma once

#include "baseclasses/ComBase.h"
#include "baseclasses/CritSec.h"
#include "baseclasses/MediaType.h"
#include "baseclasses/RefTime.h"

#include <strmif.h>

class CBaseFilter;

// The pin has no reference count of its own: AddRef and Release go to its filter, so an IPin
// handed out keeps the filter alive. QueryInterface stays the pin's (IPin, IQualityControl,
// IUnknown).
//
// Locking: *m_pLock (the filter state lock) guards the connection protocol; Connect holds it
// while it talks to the other pin, which may call back into us on the same thread. m_Connected
// and m_mt change only under it, and also under m_typeLock, a leaf lock held for the change or
// a copy only. ConnectedTo and ConnectionMediaType take m_typeLock alone: a downstream filter
// asks for them from inside Receive on the streaming thread, while a stop holds the state lock
// and waits for that thread. Order: state lock, then m_typeLock.
class CBasePin : public CUnknown, public IPin, public IQualityControl {
public:
    CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
             LPCWSTR pName, PIN_DIRECTION dir);
    ~CBasePin() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;   // the filter's count
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;  // the filter's count

    // IPin. Connect: with a complete type only that one; otherwise our types, then the
    // receiver's, each filtered by the partial type if one is given.
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
    STDMETHODIMP QueryId(LPWSTR* Id) override;  // the pin name, task memory
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;  // S_OK or S_FALSE
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;  // E_NOTIMPL
    STDMETHODIMP EndOfStream() override;  // S_OK here; input pins override
    STDMETHODIMP BeginFlush() override;   // S_OK here; input pins override
    STDMETHODIMP EndFlush() override;     // S_OK here; input pins override
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // IQualityControl
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;  // E_NOTIMPL here
    STDMETHODIMP SetSink(IQualityControl* piqc) override;         // kept without a reference

    // Overridable steps of the protocol.
    virtual LONG GetMediaTypeVersion();  // enumerators compare it
    void IncrementTypeVersion();
    virtual HRESULT Active() { return S_OK; }    // filter leaves Stopped
    virtual HRESULT Inactive() { return S_OK; }  // filter enters Stopped
    virtual HRESULT Run(REFERENCE_TIME tStart) { return S_OK; }
    // S_OK accepts the type; anything else refuses it.
    virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
    virtual HRESULT SetMediaType(const CMediaType* pmt);  // stores it in m_mt
    virtual HRESULT CheckConnect(IPin* pPin);             // the other pin's direction differs
    virtual HRESULT BreakConnect() { return S_OK; }
    virtual HRESULT CompleteConnect(IPin* pReceivePin) { return S_OK; }
    // The types this pin offers, by position from 0; anything but S_OK ends the list.
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);

    BOOL IsConnected() const { return m_Connected != nullptr; }
    IPin* GetConnected() const { return m_Connected; }  // no reference added
    CMediaType& CurrentMediaType() { return m_mt; }
    LPWSTR Name() const { return m_pName; }
    BOOL IsStopped();  // the filter's state
    PIN_DIRECTION Direction() const { return m_dir; }
    CBaseFilter* Filter() const { return m_pFilter; }

protected:
    // Steps of Connect, each with the lock held.
    HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
    HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmtPartial, IEnumMediaTypes* pEnum);
    HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
    HRESULT DisconnectInternal();
    // m_Connected becomes pPin (a reference is added; the old one is released after the lock).
    void SetConnected(IPin* pPin);

    WCHAR* m_pName = nullptr;        // owned copy
    IPin* m_Connected = nullptr;     // one reference held while connected
    PIN_DIRECTION m_dir;
    CCritSec* m_pLock;
    CBaseFilter* m_pFilter;          // the owner; no reference held
    IQualityControl* m_pQSink = nullptr;
    volatile LONG m_TypeVersion = 1;
    CMediaType m_mt;                 // the connection type
    CCritSec m_typeLock;             // leaf: m_Connected and m_mt for readers (see Locking)
    BOOL m_bTryMyTypesFirst = TRUE;
    CRefTime m_tStart;               // the last NewSegment
    CRefTime m_tStop;
    double m_dRate = 1.0;
};
