#include "module/CameraFilterFactory.h"

#include "filter/CKvDshowInterface.h"

#include <new>

CUnknown* CreateCameraFilter(LPUNKNOWN outer, HRESULT* phr, CLSID clsid)
{
    // The constructor reports through a result pointer; give it one even when the caller did not.
    HRESULT scratch = S_OK;
    HRESULT* result = phr ? phr : &scratch;
    CKvDshowInterface* filter = nullptr;
    try {
        filter = new CKvDshowInterface(outer, result, clsid);
    } catch (const std::bad_alloc&) {
        // From the allocation or from a container inside the construction: no exception may
        // reach the class factory.
        filter = nullptr;
    }
    if (!filter) {
        *result = E_OUTOFMEMORY;
        return nullptr;
    }
    return filter;
}
