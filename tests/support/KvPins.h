// A filter's pins and the media types they hand out, as the tests read them.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <string.h>

#include "baseclasses/ComPtr.h"

namespace kvtest {

// The first pin of the given direction (null when the filter has none).
inline kvbase::ComPtr<IPin> FindPin(IBaseFilter* filter, PIN_DIRECTION direction)
{
    kvbase::ComPtr<IPin> found;
    kvbase::ComPtr<IEnumPins> pins;
    if (!filter || FAILED(filter->EnumPins(pins.Put())))
        return found;
    kvbase::ComPtr<IPin> pin;
    while (pins->Next(1, pin.Put(), nullptr) == S_OK) {
        PIN_DIRECTION d;
        if (SUCCEEDED(pin->QueryDirection(&d)) && d == direction)
            return pin;
    }
    return found;
}

// The VIDEOINFOHEADER of a media type (null without one).
inline const VIDEOINFOHEADER* Vih(const AM_MEDIA_TYPE& mt)
{
    if (!IsEqualGUID(mt.formattype, FORMAT_VideoInfo) || mt.cbFormat < sizeof(VIDEOINFOHEADER) ||
        !mt.pbFormat)
        return nullptr;
    return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
}

// Frees a media type handed out in task memory (GetFormat, GetStreamCaps, enumerators).
inline void DeleteMediaTypeLocal(AM_MEDIA_TYPE* mt)
{
    if (!mt)
        return;
    if (mt->pbFormat)
        CoTaskMemFree(mt->pbFormat);
    if (mt->pUnk)
        mt->pUnk->Release();
    CoTaskMemFree(mt);
}

// An AM_MEDIA_TYPE with its own format block, freed on destruction.
class OwnedType {
public:
    OwnedType() { memset(&m_mt, 0, sizeof m_mt); }
    ~OwnedType() { Free(); }
    OwnedType(const OwnedType&) = delete;
    OwnedType& operator=(const OwnedType&) = delete;

    AM_MEDIA_TYPE* Ptr() { return &m_mt; }
    AM_MEDIA_TYPE& Get() { return m_mt; }
    VIDEOINFOHEADER* Vih() { return const_cast<VIDEOINFOHEADER*>(kvtest::Vih(m_mt)); }
    void Free()
    {
        if (m_mt.pbFormat)
            CoTaskMemFree(m_mt.pbFormat);
        if (m_mt.pUnk)
            m_mt.pUnk->Release();
        memset(&m_mt, 0, sizeof m_mt);
    }

private:
    AM_MEDIA_TYPE m_mt;
};

}  // namespace kvtest
