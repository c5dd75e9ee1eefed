// publish, unpublish, register, unregister: the module's own registration stays the module's;
// kvcap adds (and removes) only the entries that make capture applications list a camera.
#include "tools/kvcap/Publish.h"

#include "filter/kvcam_dshow.h"
#include "tools/kvcap/CameraCheck.h"
#include "tools/kvcap/Kvcap.h"
#include "tools/kvcap/Registry.h"

#include <dshow.h>
#include <wrl/client.h>

#include <stdio.h>

using Microsoft::WRL::ComPtr;

namespace kvcap {

namespace {

// The media types the published entry lists: what the capture pin delivers.
const REGPINTYPES kPinTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_NV12},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB8},
    {&MEDIATYPE_Video, &KVCAM_MEDIASUBTYPE_Y800},
};

ComPtr<IFilterMapper2> CreateMapper()
{
    ComPtr<IFilterMapper2> mapper;
    Check(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                           IID_PPV_ARGS(&mapper)),
          "cannot create the DirectShow filter mapper");
    return mapper;
}

// Returns an empty string when the value is missing, is not a string or is a null string, so the
// caller cannot tell these cases apart and treats them alike.
std::string ReadBagText(IPropertyBag* bag, const wchar_t* name)
{
    VARIANT v;
    VariantInit(&v);
    std::string text;
    if (SUCCEEDED(bag->Read(name, &v, nullptr)) && v.vt == VT_BSTR && v.bstrVal)
        text = Narrow(v.bstrVal);
    // VariantClear frees the string that Read allocated. It has to follow the Narrow call, which
    // still reads that memory, and it is harmless on a variant that stayed empty.
    VariantClear(&v);
    return text;
}

// Checks the file before any registration work begins, so both commands that use it stop on a
// wrong path with nothing changed.
std::string ModulePath(const Options& opt)
{
    std::string path = opt.Get("module", ProgramDir() + "\\kvcam_dshow.ax");
    char full[MAX_PATH * 2] = {};
    // On success the result is the length without the terminator; when the buffer is too small it
    // is the size needed. A value below 520 therefore means that full holds the whole path, and
    // otherwise the path stays as given. The path is made absolute because
    // LOAD_WITH_ALTERED_SEARCH_PATH in CallModuleEntry is defined only for absolute paths.
    DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    if (n > 0 && n < sizeof full)
        path = full;
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw Failure("the module " + path + " does not exist");
    return path;
}

// Calls DllRegisterServer or DllUnregisterServer of the module at path.
HRESULT CallModuleEntry(const std::string& path, const char* entry)
{
    // The flag makes Windows look for the module's dependent DLLs in the module's own directory
    // rather than in that of kvcap.
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        throw Failure("cannot load the module " + path + ": " +
                      HrText(HRESULT_FROM_WIN32(GetLastError())));
    using EntryFn = HRESULT(STDAPICALLTYPE*)();
    EntryFn fn = reinterpret_cast<EntryFn>(reinterpret_cast<void*>(GetProcAddress(module, entry)));
    if (!fn) {
        FreeLibrary(module);
        throw Failure(path + " has no " + entry);
    }
    // The entry's own result goes back to the caller, while a module that cannot be loaded or
    // lacks the entry throws. The module must stay loaded until the call has returned.
    HRESULT hr = fn();
    FreeLibrary(module);
    return hr;
}

}  // namespace

bool IsModuleRegistered(const Slot& slot)
{
    // Tests only that the key is there; the path stored in it is not compared with any module
    // file.
    return KeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + GuidText(slot.clsid) + "\\InprocServer32");
}

std::map<int, std::string> PublishedSlots()
{
    std::map<int, std::string> published;
    ComPtr<ICreateDevEnum> devices;
    Check(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                           IID_PPV_ARGS(&devices)),
          "cannot create the system device enumerator");
    ComPtr<IEnumMoniker> monikers;
    // An empty category gives S_FALSE and no enumerator. That is a success code, so it needs the
    // separate test below, which returns an empty map.
    HRESULT hr = devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0);
    Check(hr, "cannot list the video input devices");
    if (hr != S_OK || !monikers)
        return published;
    ComPtr<IMoniker> moniker;
    // ReleaseAndGetAddressOf drops the previous moniker before Next stores a new one; without it
    // each round would leak a reference.
    while (monikers->Next(1, moniker.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
        ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_PPV_ARGS(&bag))))
            continue;
        CLSID clsid;
        std::string clsidText = ReadBagText(bag.Get(), L"CLSID");
        // Entries without a readable class are skipped rather than reported, since the category
        // also holds devices of other vendors that need not carry one.
        if (clsidText.empty() || FAILED(CLSIDFromString(Widen(clsidText).c_str(), &clsid)))
            continue;
        kvcam::SlotIndex slot = kvcam::FindSlot(clsid);
        // Only classes that belong to a slot are kept. An entry without a name still counts as
        // published, with an empty name, and a second entry of the same class replaces the first
        // in the map.
        if (slot != kvcam::kNoSlot)
            published[slot] = ReadBagText(bag.Get(), L"FriendlyName");
    }
    return published;
}

HRESULT PublishSlot(const Slot& slot, const std::string& friendlyName)
{
    ComPtr<IFilterMapper2> mapper = CreateMapper();
    REGFILTERPINS pin = {};
    pin.strName = const_cast<LPWSTR>(L"Out");
    pin.bOutput = TRUE;
    pin.clsConnectsToFilter = &CLSID_NULL;
    pin.nMediaTypes = sizeof kPinTypes / sizeof kPinTypes[0];
    pin.lpMediaType = kPinTypes;
    REGFILTER2 filter = {};
    // Version 1 tells the mapper that the pins are REGFILTERPINS structures; version 2 would make
    // it read the same pointer as REGFILTERPINS2.
    filter.dwVersion = 1;
    // With this merit the filter graph manager does not try the filter when it connects pins by
    // itself; applications reach it through the device category.
    filter.dwMerit = MERIT_DO_NOT_USE;
    filter.cPins = 1;
    filter.rgPins = &pin;
    // Replace an earlier entry, so a new name does not leave the old one listed.
    mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, nullptr, slot.clsid);
    // With no instance name given, the mapper uses the text of the class ID. The unregister calls
    // leave it out too, so they address this same entry and a slot has at most one. The result of
    // the call above is ignored because having no earlier entry is normal.
    return mapper->RegisterFilter(slot.clsid, Widen(friendlyName).c_str(), nullptr,
                                  &CLSID_VideoInputDeviceCategory, nullptr, &filter);
}

HRESULT UnpublishSlot(const Slot& slot)
{
    ComPtr<IFilterMapper2> mapper = CreateMapper();
    HRESULT hr = mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, nullptr, slot.clsid);
    // A missing entry would be a failure code. Turned into S_FALSE it counts as success, yet
    // CmdUnpublish can still word its message differently.
    return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? S_FALSE : hr;
}

int CmdPublish(const Options& opt)
{
    opt.ExpectPositional(1, "SLOT");
    Slot slot = ParseSlot(opt.Positional()[0]);
    SdkSetup setup = ReadSdkSetup();
    // The binding and the registration are tested before anything is written, because an entry for
    // an unbound slot or an unregistered class would list a device that cannot be created or
    // opened.
    Binding binding = ReadBinding(setup.company, slot.clsid);
    if (!binding.complete)
        throw Failure(slot.Label() + " is not bound to a camera (kvcap bind " + slot.shortName +
                      " --sn SN)");
    if (!IsModuleRegistered(slot))
        throw Failure("the module is not registered (kvcap register)");
    // Ordinary capture applications pick formats only from the capabilities: list them all,
    // unless the default is asked for.
    const bool allFormats = !opt.Has("formats") || ParseFormatsMode("publish", opt.Get("formats"));
    // This is the name the module itself gives the camera, which may be built from the link name
    // and the instance.
    std::string name = binding.FriendlyName();
    // Applications list devices by name: two of one name cannot be told apart.
    for (const auto& p : PublishedSlots())
        if (p.first != slot.index && Lower(p.second) == Lower(name))
            printf("note: %s is published as \"%s\" as well; applications that list video input "
                   "devices cannot tell the two apart (kvcap bind %s --friendly-name NAME)\n",
                   SlotAt(p.first).Label().c_str(), p.second.c_str(), slot.shortName.c_str());
    // Applications that list devices create every listed filter: a device that cannot open is
    // listed only when asked for.
    if (!opt.Has("no-check")) {
        // NotChecked passes as well, so a check that did not take place does not block publishing.
        // Any other state but Opened stops here, before the entry and the mode are written.
        CameraState state = CheckCamera(slot);
        if (state.kind != CameraState::Opened && state.kind != CameraState::NotChecked)
            throw Failure(slot.Label() + " is not published: its camera cannot be opened: " +
                          state.reason + " (--no-check publishes it anyway)");
    }
    Check(PublishSlot(slot, name), "cannot publish " + slot.Label());
    // Written on every publish, so publishing again without --formats sets the mode to all formats
    // even if it was default before.
    WriteAllFormats(setup.company, slot.clsid, allFormats);
    printf("%s published as video input device \"%s\", capabilities: %s\n", slot.Label().c_str(),
           name.c_str(), FormatsModeName(allFormats));
    return ExitOk;
}

int CmdUnpublish(const Options& opt)
{
    opt.ExpectPositional(1, "SLOT");
    Slot slot = ParseSlot(opt.Positional()[0]);
    // Only the category entry goes; the binding in the camera key stays, so the slot can be
    // published again without binding it anew.
    HRESULT hr = UnpublishSlot(slot);
    Check(hr, "cannot unpublish " + slot.Label());
    printf("%s %s\n", slot.Label().c_str(),
           hr == S_FALSE ? "was not published" : "is no longer a video input device");
    return ExitOk;
}

int CmdRegister(const Options& opt)
{
    opt.ExpectPositional(0, "");
    std::string path = ModulePath(opt);
    Check(CallModuleEntry(path, "DllRegisterServer"), "registering " + path + " failed");
    printf("registered %s\n", path.c_str());
    // Unregistering took the video input device entries away; registering does not bring them.
    const std::string company = ReadSdkSetup().company;
    const std::map<int, std::string> published = PublishedSlots();
    std::string unpublished;
    for (kvcam::SlotIndex i = 0; i < kvcam::kSlotCount; ++i) {
        const Slot slot = SlotAt(i);
        // A key is enough here, even if some of its values are missing. With slots 0 and 2 bound
        // and only 0 published, the note names slot 2 alone.
        if (ReadBinding(company, slot.clsid).keyExists && published.find(i) == published.end())
            unpublished += (unpublished.empty() ? "" : ", ") + slot.shortName;
    }
    if (!unpublished.empty())
        printf("note: bound but not published as video input devices: %s (kvcap unregister "
               "removes them; kvcap publish SLOT enters them again)\n",
               unpublished.c_str());
    return ExitOk;
}

int CmdUnregister(const Options& opt)
{
    opt.ExpectPositional(0, "");
    std::string path = ModulePath(opt);
    // Entries of published slots would name classes that no longer exist.
    for (const auto& p : PublishedSlots()) {
        Slot slot = SlotAt(p.first);
        // PublishedSlots has returned a finished map, so removing entries here does not disturb an
        // enumeration. A failure ends the command while the module's classes are still registered,
        // so the remaining entries keep pointing to existing classes.
        Check(UnpublishSlot(slot), "cannot unpublish " + slot.Label());
        printf("%s is no longer a video input device\n", slot.Label().c_str());
    }
    Check(CallModuleEntry(path, "DllUnregisterServer"), "unregistering " + path + " failed");
    printf("unregistered %s\n", path.c_str());
    return ExitOk;
}

}  // namespace kvcap
