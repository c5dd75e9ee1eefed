// CEnumMediaTypes: IEnumMediaTypes over the positions of a pin's GetMediaType.
#pragma once

#include "baseclasses/ComBase.h"

#include <strmif.h>

class CBasePin;

// Holds a reference on the pin (that is, on its filter). When the pin's media-type version
// changes, Next, Skip and Clone answer VFW_E_ENUM_OUT_OF_SYNC until Reset. The types handed
// out are task memory, freed by the caller with DeleteMediaType.
class CEnumMediaTypes : public CUnknown, public IEnumMediaTypes {
public:
    CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes);
    ~CEnumMediaTypes() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cMediaTypes) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override;

private:
    BOOL AreWeOutOfSync();

    CBasePin* m_pPin;
    int m_Position = 0;
    LONG m_Version;
};
