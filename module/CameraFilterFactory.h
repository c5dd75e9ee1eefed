// Creation of a capture filter for one slot, shared by the 48 entries of the factory table.
#pragma once

#include "baseclasses/streams.h"

// Makes a CKvDshowInterface for the slot with the given CLSID. Null with E_OUTOFMEMORY when it
// cannot be allocated; otherwise the filter, with the result code its construction left
// (a slot without a camera is no failure). phr may be null.
CUnknown* CreateCameraFilter(LPUNKNOWN outer, HRESULT* phr, CLSID clsid);
