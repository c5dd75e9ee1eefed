/*
 * Connects an output pin to a downstream IMemInputPin and moves samples to it through an allocator
 * both sides agree on. CheckConnect fetches the input pin interface, and CompleteConnect then uses
 * it to settle the allocator, so the order matters. Active commits that allocator before streaming
 * and Inactive decommits it. Samples travel through IMemInputPin, while end of stream, flushes and
 * segments go through the peer's IPin. BreakConnect undoes both steps and also serves as the
 * cleanup after a failed connection attempt.
 */
#include "baseclasses/BaseOutputPin.h"

#include <uuids.h>
#include <vfwmsgs.h>

CBaseOutputPin::CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock,
                               HRESULT* phr, LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT)
{
}

CBaseOutputPin::~CBaseOutputPin()
{
    // The base destructor releases only m_Connected, so the allocator and input pin must go here.
    // The qualified name states that no further derived override runs from a destructor.
    CBaseOutputPin::BreakConnect();
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc)
{
    if (!pPin || !ppAlloc) return E_POINTER;
    *ppAlloc = nullptr;

    // The downstream allocator first, then our own.
    if (SUCCEEDED(DecideDownstreamAllocator(pPin, ppAlloc))) return S_OK;
    // The reason the downstream allocator failed is dropped; the caller sees only the result of
    // this second attempt.
    return DecideOwnAllocator(pPin, ppAlloc);
}

HRESULT CBaseOutputPin::DecideDownstreamAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc)
{
    if (!pPin || !ppAlloc) return E_POINTER;
    *ppAlloc = nullptr;
    HRESULT hr = pPin->GetAllocator(ppAlloc);
    // Success with a null pointer counts as failure, so that ProposeAllocator is never reached
    // without an allocator.
    if (SUCCEEDED(hr) && !*ppAlloc) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = ProposeAllocator(pPin, *ppAlloc);
    // On failure the reference is given back and the output nulled. On success it passes to the
    // caller, which for CompleteConnect means m_pAllocator.
    if (FAILED(hr) && *ppAlloc) {
        (*ppAlloc)->Release();
        *ppAlloc = nullptr;
    }
    return hr;
}

HRESULT CBaseOutputPin::DecideOwnAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc)
{
    if (!pPin || !ppAlloc) return E_POINTER;
    *ppAlloc = nullptr;
    HRESULT hr = InitAllocator(ppAlloc);
    if (SUCCEEDED(hr) && !*ppAlloc) hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) hr = ProposeAllocator(pPin, *ppAlloc);
    if (FAILED(hr) && *ppAlloc) {
        (*ppAlloc)->Release();
        *ppAlloc = nullptr;
    }
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CBaseOutputPin::ProposeAllocator(IMemInputPin* pPin, IMemAllocator* pAlloc)
{
    if (!pPin || !pAlloc) return E_POINTER;
    ALLOCATOR_PROPERTIES prop = {};
    // The result is ignored because an input pin need not have requirements; prop then stays zero
    // and DecideBufferSize chooses freely.
    pPin->GetAllocatorRequirements(&prop);
    // Allocators reject an alignment of 0, while 1 means no constraint.
    if (prop.cbAlign == 0) prop.cbAlign = 1;
    HRESULT hr = DecideBufferSize(pAlloc, &prop);
    if (FAILED(hr)) return hr;
    // Comes after DecideBufferSize, so the input pin is told of an allocator whose size is
    // settled. FALSE says the samples are not read-only.
    return pPin->NotifyAllocator(pAlloc, FALSE);
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc)
{
    if (!ppAlloc) return E_POINTER;
    *ppAlloc = nullptr;
    return CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                            IID_IMemAllocator, reinterpret_cast<void**>(ppAlloc));
}

// Blocks until a sample is free unless dwFlags asks not to wait. It fails once the allocator is
// decommitted, which is how a streaming thread learns that it has to stop.
HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags)
{
    if (!ppSample) return E_POINTER;
    *ppSample = nullptr;
    if (!m_pAllocator) return E_NOINTERFACE;
    return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample)
{
    if (!m_pInputPin) return VFW_E_NOT_CONNECTED;
    return m_pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream()
{
    if (!m_Connected) return VFW_E_NOT_CONNECTED;
    return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush()
{
    if (!m_Connected) return VFW_E_NOT_CONNECTED;
    return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush()
{
    if (!m_Connected) return VFW_E_NOT_CONNECTED;
    return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                          double dRate)
{
    if (!m_Connected) return VFW_E_NOT_CONNECTED;
    return m_Connected->NewSegment(tStart, tStop, dRate);
}

// Relies on m_pInputPin from CheckConnect, and writes the agreed allocator straight into
// m_pAllocator.
HRESULT CBaseOutputPin::CompleteConnect(IPin* /*pReceivePin*/)
{
    return DecideAllocator(m_pInputPin, &m_pAllocator);
}

HRESULT CBaseOutputPin::CheckConnect(IPin* pPin)
{
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr)) return hr;
    // An interface kept from an earlier check is released first, or the QueryInterface below would
    // overwrite the pointer and leak its reference.
    if (m_pInputPin) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
    if (FAILED(hr)) {
        m_pInputPin = nullptr;
        return hr;
    }
    return m_pInputPin ? S_OK : E_NOINTERFACE;
}

// Each pointer is tested and then nulled, so repeated calls or a half-made connection do no harm.
HRESULT CBaseOutputPin::BreakConnect()
{
    if (m_pAllocator) {
        // The input pin may hold its own reference to the allocator, so Release alone would not
        // end its use.
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    if (m_pInputPin) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    return S_OK;
}

// Without the commit, GetBuffer has no samples to hand out. The failure code makes
// CBaseFilter::Pause roll back.
HRESULT CBaseOutputPin::Active()
{
    if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive()
{
    if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Decommit();
}

STDMETHODIMP CBaseOutputPin::ReceiveConnection(IPin* /*pConnector*/, const AM_MEDIA_TYPE* /*pmt*/)
{
    return VFW_E_INVALID_DIRECTION;
}

// Stream calls travel downstream and so reach input pins; this replaces the base pin's S_OK with
// an error.
STDMETHODIMP CBaseOutputPin::EndOfStream()
{
    return E_UNEXPECTED;
}

STDMETHODIMP CBaseOutputPin::BeginFlush()
{
    return E_UNEXPECTED;
}

STDMETHODIMP CBaseOutputPin::EndFlush()
{
    return E_UNEXPECTED;
}
