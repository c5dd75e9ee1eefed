// The program's factory template table: two test filters with registration records, and the
// test page. Neither filter can be created; registration does not need them to be.
#include "PageTestSupport.h"

namespace {

// Supplies the data that AMovieDllRegisterServer2 works from: media types hang from pins, pins
// from filter records, and filter records from g_Templates. The records are linked by pointer, so
// every table needs static lifetime. The counts beside the pointers are written by hand and must
// match the arrays, such as the 2 before kRgb8AndYuy2.
const AMOVIESETUP_MEDIATYPE kRgb24[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24}};
const AMOVIESETUP_MEDIATYPE kRgb8AndYuy2[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB8},
                                              {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}};
const AMOVIESETUP_MEDIATYPE kAnyVideo[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_NULL}};

const AMOVIESETUP_PIN kPinsA[] = {
    {const_cast<LPWSTR>(L"Out A"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kRgb24},
};
const AMOVIESETUP_PIN kPinsB[] = {
    {const_cast<LPWSTR>(L"In"), TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kAnyVideo},
    {const_cast<LPWSTR>(L"Out"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 2, kRgb8AndYuy2},
};

const AMOVIESETUP_FILTER kSetupA = {&pagebase::kClsidTestFilterA, L"KvTest Filter A",
                                    MERIT_DO_NOT_USE, 1, kPinsA};
const AMOVIESETUP_FILTER kSetupB = {&pagebase::kClsidTestFilterB, L"KvTest Filter B",
                                    MERIT_UNLIKELY, 2, kPinsB};

}  // namespace

// A null last field means no mapper entry: the page has a create function and no setup record, the
// filters the reverse.
CFactoryTemplate g_Templates[] = {
    {L"KvTest Filter A", &pagebase::kClsidTestFilterA, nullptr, nullptr, &kSetupA},
    {L"KvTest Page", &pagebase::kClsidTestPage, pagebase::CreateTestPage, nullptr, nullptr},
    {L"KvTest Filter B", &pagebase::kClsidTestFilterB, nullptr, nullptr, &kSetupB},
};
// Computed from the array, so a new row is counted without a change here.
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
