/*
 * Supplies a source whose stream can be predicted frame by frame, so that tests can tell lost,
 * repeated or mistimed samples. The pin answers type questions from two lists the tests set, sizes
 * the allocator's buffers from the connected type, and then fills one sample per call on the
 * worker thread. The methods that set or read the test settings take m_configLock, because tests
 * may change them while the worker runs. The frame counter stays outside that lock: the worker
 * resets it on starting and raises it after each completed sample.
 */
#include "TestPushSource.h"

#include <cstring>
#include <new>

namespace kvtest {

namespace {

// {6F2C1D40-0A4B-4C55-9E11-2B7A54C3D901}: only for GetClassID in these tests.
constexpr CLSID kPushSourceClsid = {
    0x6F2C1D40, 0x0A4B, 0x4C55, {0x9E, 0x11, 0x2B, 0x7A, 0x54, 0xC3, 0xD9, 0x01}};

// Returns 0 for a type without a complete VIDEOINFOHEADER; the length is tested before the cast
// because the format type alone does not prove the block is long enough. Both callers turn 0 into
// a failure.
LONG ImageSize(const CMediaType& mt)
{
    if (!IsEqualGUID(mt.formattype, FORMAT_VideoInfo) || mt.cbFormat < sizeof(VIDEOINFOHEADER)) return 0;
    const VIDEOINFOHEADER* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    return static_cast<LONG>(vih->bmiHeader.biSizeImage);
}

}  // namespace

CMediaType MakeVideoType(LONG width, LONG height, WORD bitCount)
{
    CMediaType mt(&MEDIATYPE_Video);
    mt.SetSubtype(bitCount == 8 ? &MEDIASUBTYPE_RGB8
                                : bitCount == 32 ? &MEDIASUBTYPE_RGB32 : &MEDIASUBTYPE_RGB24);
    mt.SetFormatType(&FORMAT_VideoInfo);
    VIDEOINFOHEADER* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    std::memset(vih, 0, sizeof(*vih));
    vih->AvgTimePerFrame = kFrameTime;
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = height;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = bitCount;
    vih->bmiHeader.biCompression = BI_RGB;
    // Rows are padded to whole 32-bit words. 320 pixels at 24 bits give (7680 + 31) / 32 = 240
    // words, or 960 bytes, and 230400 bytes for 240 rows; 5 pixels give 4 words, 16 bytes instead
    // of 15.
    vih->bmiHeader.biSizeImage = static_cast<DWORD>(((width * bitCount + 31) / 32) * 4 * height);
    mt.SetSampleSize(vih->bmiHeader.biSizeImage);
    mt.SetTemporalCompression(FALSE);
    return mt;
}

CTestPushSource* CTestPushSource::Create()
{
    CTestPushSource* p = new (std::nothrow) CTestPushSource();
    if (!p) return nullptr;
    // The constructor cannot return a result, so a null pin is its sign of failure.
    if (!p->m_pPin) {
        delete p;
        return nullptr;
    }
    // A new object starts with a count of zero; this is the caller's reference.
    p->AddRef();
    return p;
}

CTestPushSource::CTestPushSource() : CSource("Test push source", nullptr, kPushSourceClsid)
{
    HRESULT hr = S_OK;
    m_pPin = new (std::nothrow) CTestPushPin(&hr, this, L"Out");
    if (m_pPin && FAILED(hr)) {
        delete m_pPin;
        m_pPin = nullptr;
    }
}

CTestPushSource::~CTestPushSource()
{
    // The destructor body runs before that of CSource, so the pins go while the base part of the
    // filter still exists.
    delete m_pExtra;
    delete m_pPin;
}

IPin* CTestPushSource::OutputPin()
{
    return static_cast<IPin*>(m_pPin);
}

HRESULT CTestPushSource::AddExtraPin()
{
    if (m_pExtra) return S_FALSE;
    HRESULT hr = S_OK;
    m_pExtra = new (std::nothrow) CTestPushPin(&hr, this, L"Extra");
    if (!m_pExtra) return E_OUTOFMEMORY;
    return hr;
}

void CTestPushSource::RemoveExtraPin()
{
    delete m_pExtra;
    m_pExtra = nullptr;
}

CTestPushPin::CTestPushPin(HRESULT* phr, CTestPushSource* pFilter, LPCWSTR pName)
    : CSourceStream("Test push pin", phr, pFilter, pName)
{
    m_types.push_back(MakeVideoType(320, 240, 24));
}

void CTestPushPin::SetTypes(const std::vector<CMediaType>& types)
{
    {
        CAutoLock lock(&m_configLock);
        m_types = types;
    }
    // Raised only once the new list is in place, and after the lock is released, since this calls
    // into the base class.
    IncrementTypeVersion();
}

void CTestPushPin::SetExtraAccepted(const std::vector<CMediaType>& types)
{
    CAutoLock lock(&m_configLock);
    m_extraAccepted = types;
}

void CTestPushPin::FailFrom(LONG frame, HRESULT hr)
{
    CAutoLock lock(&m_configLock);
    // A negative frame switches the failure off again, as FillBuffer tests for m_failFrom >= 0.
    m_failFrom = frame;
    m_failResult = hr;
}

void CTestPushPin::SetThreadCreateResult(HRESULT hr)
{
    CAutoLock lock(&m_configLock);
    m_threadCreateResult = hr;
}

HRESULT CTestPushPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType) return E_POINTER;
    if (iPosition < 0) return E_INVALIDARG;
    CAutoLock lock(&m_configLock);
    if (static_cast<size_t>(iPosition) >= m_types.size()) return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(m_types[static_cast<size_t>(iPosition)]);
}

HRESULT CTestPushPin::CheckMediaType(const CMediaType* pMediaType)
{
    if (!pMediaType) return E_POINTER;
    CAutoLock lock(&m_configLock);
    for (const CMediaType& mt : m_types) {
        if (mt == *pMediaType) return S_OK;
    }
    for (const CMediaType& mt : m_extraAccepted) {
        if (mt == *pMediaType) return S_OK;
    }
    return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CTestPushPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest)
{
    if (!pAlloc || !pRequest) return E_POINTER;
    LONG size = ImageSize(m_mt);
    if (size <= 0) return E_FAIL;
    // A buffer count or alignment already requested is kept; only zeros are replaced. The buffer
    // size is always set to one whole image.
    if (pRequest->cBuffers == 0) pRequest->cBuffers = 3;
    pRequest->cbBuffer = size;
    if (pRequest->cbAlign == 0) pRequest->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
    if (FAILED(hr)) return hr;
    // The allocator may grant something other than the request, and a smaller buffer could not
    // hold a frame.
    return actual.cbBuffer < size ? E_FAIL : S_OK;
}

HRESULT CTestPushPin::OnThreadCreate()
{
    InterlockedIncrement(&m_threadCreates);
    m_frame = 0;
    CAutoLock lock(&m_configLock);
    return m_threadCreateResult;
}

HRESULT CTestPushPin::OnThreadDestroy()
{
    InterlockedIncrement(&m_threadDestroys);
    return S_OK;
}

HRESULT CTestPushPin::FillBuffer(IMediaSample* pSample)
{
    // Read once, so the failure test, the contents and the times all use the same number.
    LONG frame = m_frame;
    {
        CAutoLock lock(&m_configLock);
        if (m_failFrom >= 0 && frame >= m_failFrom) return m_failResult;
    }
    BYTE* p = nullptr;
    HRESULT hr = pSample->GetPointer(&p);
    if (FAILED(hr)) return hr;
    LONG size = ImageSize(m_mt);
    if (pSample->GetSize() < size || size < 4) return E_FAIL;
    std::memset(p, static_cast<int>(frame & 0xFF), static_cast<size_t>(size));
    // The full counter replaces the first four bytes of the pattern, which is why sizes below 4
    // are refused. Frame 258 is filled with the byte 2 and begins with the 32-bit value 258.
    std::memcpy(p, &frame, sizeof(frame));
    pSample->SetActualDataLength(size);
    // Each frame begins where the one before stops: frame 2 runs from 666666 to 999999.
    REFERENCE_TIME start = frame * kFrameTime;
    REFERENCE_TIME stop = start + kFrameTime;
    pSample->SetTime(&start, &stop);
    pSample->SetSyncPoint(TRUE);
    // Reached only by a completed sample. After FailFrom(10, hr) the frames 0 to 9 are filled and
    // the counter stays at 10.
    InterlockedIncrement(&m_frame);
    return S_OK;
}

}  // namespace kvtest
