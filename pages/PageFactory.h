#pragma once
// Creation functions for the two property pages, used by the module's factory table.
#include <windows.h>

class CUnknown;

CUnknown* CALLBACK CreatePropCamera(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CALLBACK CreatePropResolution(LPUNKNOWN pUnk, HRESULT* phr);
