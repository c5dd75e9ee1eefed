// A push source on the base-class layer for the layer's own tests: one CSourceStream pin "Out"
// that offers a configurable list of video types (by default 320x240 RGB24) and fills each
// sample with a 32-bit frame counter, the times (n * FrameTime, (n + 1) * FrameTime) and a
// sync point. The counter restarts at 0 each time the pin is activated.
#pragma once

#include "baseclasses/streams.h"

#include <vector>

namespace kvtest {

constexpr REFERENCE_TIME kFrameTime = 333333;

// A VIDEOINFOHEADER type of the given size and bit depth (24: RGB24, 8: RGB8, 32: RGB32).
CMediaType MakeVideoType(LONG width, LONG height, WORD bitCount);

class CTestPushPin;

class CTestPushSource : public CSource {
public:
    static CTestPushSource* Create();  // one reference held by the caller

    IBaseFilter* Filter() { return static_cast<IBaseFilter*>(this); }
    CTestPushPin* Pin() { return m_pPin; }
    IPin* OutputPin();

    // A second pin, for the pin-enumerator version checks.
    HRESULT AddExtraPin();
    void RemoveExtraPin();

    using CBaseFilter::StreamTime;

private:
    CTestPushSource();
    ~CTestPushSource() override;

    CTestPushPin* m_pPin = nullptr;
    CTestPushPin* m_pExtra = nullptr;
};

class CTestPushPin : public CSourceStream {
public:
    CTestPushPin(HRESULT* phr, CTestPushSource* pFilter, LPCWSTR pName);

    // The types GetMediaType lists; changing them changes the media-type version.
    void SetTypes(const std::vector<CMediaType>& types);
    // Also accepted by CheckMediaType, without being listed.
    void SetExtraAccepted(const std::vector<CMediaType>& types);
    // From the frame with this counter on, FillBuffer answers hr (S_FALSE or a failure).
    void FailFrom(LONG frame, HRESULT hr);
    void SetThreadCreateResult(HRESULT hr);

    LONG ThreadCreates() const { return m_threadCreates; }
    LONG ThreadDestroys() const { return m_threadDestroys; }
    LONG FramesFilled() const { return m_frame; }

    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CheckMediaType(const CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;

protected:
    HRESULT FillBuffer(IMediaSample* pSample) override;
    HRESULT OnThreadCreate() override;
    HRESULT OnThreadDestroy() override;

private:
    CCritSec m_configLock;  // the configuration below; never held around a call out
    std::vector<CMediaType> m_types;
    std::vector<CMediaType> m_extraAccepted;
    LONG m_failFrom = -1;
    HRESULT m_failResult = S_OK;
    HRESULT m_threadCreateResult = S_OK;

    volatile LONG m_threadCreates = 0;
    volatile LONG m_threadDestroys = 0;
    volatile LONG m_frame = 0;  // written by the worker only
};

}  // namespace kvtest
