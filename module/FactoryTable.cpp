// The module's class catalogue: the 48 camera slot filters in SlotIndex order, then the two
// property pages. A filter's position in the table is its slot; the order must not change.
#include "baseclasses/streams.h"
#include "module/CameraFilterFactory.h"
#include "pin/PageClsids.h"
#include "camera/SlotCatalogue.h"
#include "pages/PageFactory.h"

namespace {

// The kit's create function carries no CLSID, so each slot has an entry function of its own.
template <kvcam::SlotIndex Slot>
CUnknown* CALLBACK CreateSlotFilter(LPUNKNOWN outer, HRESULT* phr)
{
    return CreateCameraFilter(outer, phr, kvcam::SlotClsid(Slot));
}

// What the filter mapper learns of every filter; the running pin is named and typed by itself.
const AMOVIESETUP_MEDIATYPE kPreviewTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24},
};

const AMOVIESETUP_PIN kPreviewPin[] = {{
    const_cast<LPWSTR>(L"Preview"),  // the mapper's record type has no const
    FALSE,                           // bRendered
    TRUE,                            // bOutput
    FALSE,                           // bZero
    FALSE,                           // bMany
    &CLSID_NULL,                     // clsConnectsToFilter
    nullptr,                         // strConnectsToPin
    1,                               // nMediaTypes
    kPreviewTypes,
}};

#define KV_SETUP(n) {&kvcam::SlotClsid(n), kvcam::SlotFriendlyName(n), MERIT_DO_NOT_USE, 1, kPreviewPin},
#define KV_SETUP8(n)                                                                            \
    KV_SETUP(n) KV_SETUP(n + 1) KV_SETUP(n + 2) KV_SETUP(n + 3) KV_SETUP(n + 4) KV_SETUP(n + 5) \
        KV_SETUP(n + 6) KV_SETUP(n + 7)

const AMOVIESETUP_FILTER kSetupFilters[kvcam::kSlotCount] = {
    KV_SETUP8(0) KV_SETUP8(8) KV_SETUP8(16) KV_SETUP8(24) KV_SETUP8(32) KV_SETUP8(40)};

#undef KV_SETUP8
#undef KV_SETUP

}  // namespace

#define KV_SLOT(n) \
    {kvcam::SlotFriendlyName(n), &kvcam::SlotClsid(n), CreateSlotFilter<n>, nullptr, &kSetupFilters[n]},
#define KV_SLOT8(n)                                                                          \
    KV_SLOT(n) KV_SLOT(n + 1) KV_SLOT(n + 2) KV_SLOT(n + 3) KV_SLOT(n + 4) KV_SLOT(n + 5) \
        KV_SLOT(n + 6) KV_SLOT(n + 7)

CFactoryTemplate g_Templates[] = {
    KV_SLOT8(0) KV_SLOT8(8) KV_SLOT8(16) KV_SLOT8(24) KV_SLOT8(32) KV_SLOT8(40)
    {L"Video Filter Page", &kvcam::kClsidVideoFilterPage, CreatePropCamera, nullptr, nullptr},
    {L"Capture Filter Page", &kvcam::kClsidCaptureFilterPage, CreatePropResolution, nullptr, nullptr},
};

#undef KV_SLOT8
#undef KV_SLOT

int g_cTemplates = static_cast<int>(sizeof(g_Templates) / sizeof(g_Templates[0]));

static_assert(sizeof(g_Templates) / sizeof(g_Templates[0]) == kvcam::kSlotCount + 2,
              "48 slot filters and two pages");
