/*
 * Allocates a property page on the heap for the factory table, turning exhausted memory into a
 * null return.
 */
#include "pages/PageFactory.h"

#include "pages/CPropCamera.h"
#include "pages/CPropResolution.h"

#include <new>

CUnknown* CALLBACK CreatePropCamera(LPUNKNOWN pUnk, HRESULT* phr)
{
    CUnknown* page = new (std::nothrow) CPropCamera(pUnk);
    // The page constructor never sees phr, so success leaves the caller's value untouched.
    if (!page && phr)
        *phr = E_OUTOFMEMORY;
    return page;
}

CUnknown* CALLBACK CreatePropResolution(LPUNKNOWN pUnk, HRESULT* phr)
{
    CUnknown* page = new (std::nothrow) CPropResolution(pUnk);
    if (!page && phr)
        *phr = E_OUTOFMEMORY;
    return page;
}
