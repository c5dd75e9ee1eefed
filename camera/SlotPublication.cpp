#include "camera/SlotPublication.h"

#include "sdk/RegKey.h"

#include <objbase.h>
#include <uuids.h>

#include <stdio.h>

namespace kvcam {

namespace {

// The GUID in registry form, "{XXXXXXXX-...}".
void GuidKeyText(const GUID& guid, char (&text)[40])
{
    snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
             guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
             guid.Data4[6], guid.Data4[7]);
}

}  // namespace

bool IsSlotPublished(const CLSID& clsid)
{
    // The filter mapper keeps a category's entries under the classes' CLSID\{category}\Instance,
    // one key per filter named after its CLSID.
    char category[40] = {};
    char slot[40] = {};
    GuidKeyText(CLSID_VideoInputDeviceCategory, category);
    GuidKeyText(clsid, slot);
    char path[160] = {};
    const int length = snprintf(path, sizeof path, "Software\\Classes\\CLSID\\%s\\Instance\\%s",
                                category, slot);
    if (length < 0 || length >= static_cast<int>(sizeof path))
        return false;
    RegKey key;
    return key.OpenForRead(path);
}

}  // namespace kvcam
