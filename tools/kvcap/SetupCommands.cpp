// slots, setup, bind, unbind: the registry settings the module reads and never writes.
#include "tools/kvcap/CameraCheck.h"
#include "tools/kvcap/Kvcap.h"
#include "tools/kvcap/Publish.h"
#include "tools/kvcap/Registry.h"
#include "tools/kvcap/Slots.h"

#include <stdio.h>

namespace kvcap {

namespace {

// The texts the module recognises, compared case-sensitively by the module.
const char* const kLanguages[] = {"English", "Chinese", "TradChinese"};

// The Key writes in CmdSetup and CmdBind pass their status through here, so the first one that
// fails ends the command with a Failure. The Win32 status is turned into an HRESULT because that
// is the form HrText is given.
void CheckWrite(LONG rc, const std::string& what)
{
    if (rc != ERROR_SUCCESS)
        throw Failure("cannot write " + what + ": " + HrText(HRESULT_FROM_WIN32(rc)));
}

// Makes the path absolute before it is stored, so the SdkPath value does not depend on the folder
// kvcap was started in.
std::string FullPath(const std::string& path)
{
    char full[MAX_PATH * 2] = {};
    DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    // On success the result is the length without the terminator. When the buffer is too small it
    // is the size needed, which is at least sizeof full, so this one test catches both failure and
    // a path that did not fit.
    if (n == 0 || n >= sizeof full)
        throw Failure("cannot resolve the path " + path);
    // Every trailing separator goes, but at least one character stays, so back() never sees an
    // empty string. "C:\SDK\" becomes "C:\SDK", and "C:\" becomes "C:", which is a whole path
    // again once the caller adds "\" and the file name.
    std::string dir = full;
    // The module appends "\DOZIDARO_X64.dll" as it stands; a trailing separator would double.
    while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/'))
        dir.pop_back();
    return dir;
}

// False for a directory, a missing file and a path whose attributes cannot be read alike, so
// callers can only report that the file is not there.
bool IsFile(const std::string& path)
{
    DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Opens the camera just bound, as an application would, and says what came of it.
void CheckBoundCamera(const Slot& slot, const std::string& sn)
{
    // Puts out what bind has printed so far before the camera is opened.
    fflush(stdout);
    CameraState state = CheckCamera(slot);
    if (state.kind == CameraState::Opened) {
        printf("%s: camera \"%s\" found and opened\n", slot.Label().c_str(), state.name.c_str());
    } else if (state.kind == CameraState::NotChecked) {
        // A check that could not be made is only a note and leaves bind's exit code alone. The
        // states other than Opened and NotChecked reach the throw below.
        printf("note: the camera was not checked: %s\n", state.reason.c_str());
    } else {
        throw Failure(slot.Label() + " is bound to " + sn + ", but its camera cannot be opened: " +
                      state.reason + " (bind it again with the right --sn, or with --no-check "
                      "for a camera not connected yet)");
    }
}

void PrintFormats(const Slot& slot, bool allFormats)
{
    printf("%s capabilities: %s\n", slot.Label().c_str(),
           allFormats ? "all formats (every size in RGB24, then every size as Y800 gray)"
                      : "default (every size in the current output format)");
}

// The mode of every slot that has a camera key.
void SetFormatsOfBoundSlots(const std::string& company, bool allFormats)
{
    int slots = 0;
    for (kvcam::SlotIndex i = 0; i < kvcam::kSlotCount; ++i) {
        const Slot slot = SlotAt(i);
        // The test is for the key and not for a complete binding, because the mode is a value in
        // that key. A slot with some binding values missing therefore gets the mode too.
        if (!ReadBinding(company, slot.clsid).keyExists)
            continue;
        WriteAllFormats(company, slot.clsid, allFormats);
        PrintFormats(slot, allFormats);
        ++slots;
    }
    if (slots == 0)
        printf("note: no slot is bound; --formats applies to bound slots (kvcap bind SLOT --sn SN)\n");
}

}  // namespace

// Reads the setup and the published slots once, then joins them with each slot's binding to make
// one row. The notes after the table explain why a bound slot may still not work; none of them
// changes the exit code.
int CmdSlots(const Options& opt)
{
    opt.ExpectPositional(0, "");
    SdkSetup setup = ReadSdkSetup();
    std::map<int, std::string> published = PublishedSlots();
    printf("%-7s %-27s %-39s %-9s %-11s %s\n", "slot", "filter", "CLSID", "published", "formats",
           "camera");
    for (kvcam::SlotIndex i = 0; i < kvcam::kSlotCount; ++i) {
        Slot slot = SlotAt(i);
        Binding b = ReadBinding(setup.company, slot.clsid);
        std::string camera = "-";
        // A complete binding shows its camera, a key with unusable values names the first of them,
        // and a slot without a key keeps the "-".
        if (b.complete)
            camera = b.text[FieldSerialNumber] + " " + Quoted(b.FriendlyName());
        else if (b.keyExists)
            camera = "incomplete binding: " + b.firstMissing + " missing or longer than 31 bytes";
        auto p = published.find(i);
        // Without a camera key there is nowhere for a mode to be stored, so the column shows "-"
        // and not the default mode.
        const char* formats = b.keyExists ? FormatsModeName(ReadAllFormats(setup.company, slot.clsid)) : "-";
        printf("%-7s %-27s %-39s %-9s %-11s %s\n", slot.shortName.c_str(), slot.name.c_str(),
               GuidText(slot.clsid).c_str(), p != published.end() ? "yes" : "no", formats,
               camera.c_str());
    }
    // Slot 0 stands for the whole module here, since DllRegisterServer registers the 48 filters
    // together.
    if (!IsModuleRegistered(SlotAt(0)))
        printf("note: the module is not registered, so no application can create these filters "
               "(kvcap register)\n");
    // Each test needs the one before it to have passed: the setup must be readable before the
    // library path means anything, and the file must exist before loading it is tried. So at most
    // one of these notes appears, for the first obstacle.
    if (!setup.companyReadable) {
        printf("note: the SDK is not set up yet (kvcap setup --sdk-path DIR)\n");
    } else if (!IsFile(setup.libraryPath)) {
        printf("note: the camera SDK %s does not exist, so no camera opens (kvcap setup "
               "--sdk-path DIR)\n", setup.libraryPath.c_str());
    } else {
        const std::string problem = SdkLoadProblem(setup);
        if (!problem.empty())
            printf("note: %s\n", problem.c_str());
    }
    return ExitOk;
}

// Works in four steps: check the options, write what was given, read the settings back, print
// them. With no options it writes nothing and only shows the current state.
int CmdSetup(const Options& opt)
{
    opt.ExpectPositional(0, "");
    const bool formatsGiven = opt.Has("formats");
    // The mode is parsed here although it is applied at the very end, so a misspelt mode stops the
    // command before the registry is touched.
    const bool allFormats = formatsGiven && ParseFormatsMode("setup", opt.Get("formats"));
    const SdkSetup before = ReadSdkSetup();

    // Everything given is checked before anything is written; what is not given stays.
    std::string dir;
    // An empty dir means "not given" from here on, and language below works the same way.
    if (opt.Has("sdk-path")) {
        dir = FullPath(opt.Get("sdk-path"));
        if (dir.size() > kMaxSdkPathBytes)
            throw Failure("the SDK directory is too long for the module (at most " +
                          std::to_string(kMaxSdkPathBytes) + " bytes): " + dir);
        if (!IsFile(dir + "\\" + kSdkFileName))
            throw Failure(std::string("no ") + kSdkFileName + " in " + dir);
    }
    // The settings live under the company's key: without a usable one, the default's.
    const bool companyGiven = opt.Has("company");
    // The order is --company, then the name already set, then the default. The checks below run on
    // whichever was chosen, so a name read from the registry has to pass them as well.
    std::string company = opt.Get("company", before.companyReadable && !before.company.empty()
                                                 ? before.company
                                                 : std::string(kDefaultCompany));
    if (company.empty() || company.size() > kMaxCompanyBytes)
        throw UsageError("setup", "--company must be 1 to " + std::to_string(kMaxCompanyBytes) +
                                      " bytes");
    // The name becomes one level of a key path. "A\B" would put the settings under Software\A\B, a
    // level deeper than a company's key.
    if (company.find('\\') != std::string::npos)
        throw UsageError("setup", "--company cannot contain a backslash");
    std::string language;
    if (opt.Has("language")) {
        // The case of the option does not matter, but the module's comparison is case-sensitive,
        // so the spelling from the table is what gets stored: "tradchinese" is written as
        // "TradChinese".
        const std::string wanted = Lower(opt.Get("language"));
        for (const char* l : kLanguages)
            if (wanted == Lower(l))
                language = l;
        if (language.empty())
            throw UsageError("setup", "--language must be English, Chinese or TradChinese");
    }

    if (companyGiven || !dir.empty() || !language.empty()) {
        // With only --sdk-path on a machine where no company can be read, the default name is
        // written as well. Otherwise the settings below would land under a company that the module
        // is never told about.
        if (companyGiven || !before.companyReadable) {
            Key companyKey;
            CheckWrite(companyKey.Create(HKEY_LOCAL_MACHINE, kCompanyKey),
                       std::string("HKLM\\") + kCompanyKey);
            CheckWrite(companyKey.WriteText(kCompanyValue, company), "the company name");
        }
        if (!dir.empty() || !language.empty()) {
            // Uses the name chosen above and not the one found at the start, so --company and
            // --sdk-path in one call put the directory under the new company.
            const std::string settingsPath = "Software\\" + company + "\\Settings_X64";
            Key settings;
            CheckWrite(settings.Create(HKEY_LOCAL_MACHINE, settingsPath), "HKLM\\" + settingsPath);
            if (!dir.empty())
                CheckWrite(settings.WriteText("SdkPath", dir), "SdkPath");
            if (!language.empty())
                CheckWrite(settings.WriteText("Language", language), "Language");
        }
    }

    // What is set now, as the module will read it.
    const SdkSetup now = ReadSdkSetup();
    const std::string companyText = now.companyReadable ? now.company : "- (not set)";
    const std::string sdkText =
        now.sdkPathSet ? now.sdkPath : "- (not set: the module looks in the current folder)";
    const std::string languageText =
        now.language.empty() ? "- (not set: English)" : now.language;
    printf("Company   %-40s HKLM\\%s\n", companyText.c_str(), kCompanyKey);
    printf("SdkPath   %-40s HKLM\\%s\n", sdkText.c_str(), now.settingsKey.c_str());
    printf("Language  %-40s HKLM\\%s\n", languageText.c_str(), now.settingsKey.c_str());
    // Bindings belong to a company's key and are not moved when the name changes. The note appears
    // only if the former company has a Cameras key, that is, if there is something to bind again.
    if (companyGiven && before.companyReadable && before.company != now.company &&
        KeyExists(HKEY_LOCAL_MACHINE, "Software\\" + before.company + "\\Cameras"))
        printf("note: the bindings under HKLM\\Software\\%s\\Cameras stay there; bind the slots "
               "again for %s\n",
               before.company.c_str(), now.company.c_str());
    if (!now.companyReadable || !now.sdkPathSet) {
        printf("note: the SDK is not set up yet (kvcap setup --sdk-path DIR)\n");
    } else if (!IsFile(now.libraryPath)) {
        printf("note: %s does not exist (kvcap setup --sdk-path DIR)\n", now.libraryPath.c_str());
    } else {
        const std::string problem = SdkLoadProblem(now);
        if (!problem.empty())
            printf("note: %s\n", problem.c_str());
    }
    // Comes last and uses the company as read back, so a call that also changes the company sets
    // the mode of the slots bound under the new one.
    if (formatsGiven)
        SetFormatsOfBoundSlots(now.company, allFormats);
    return ExitOk;
}

// Fills in defaults, lets options replace them and checks them all before the first write. Then it
// writes the key, sets the mode, renews a published entry and finally tries the camera.
int CmdBind(const Options& opt)
{
    opt.ExpectPositional(1, "SLOT");
    Slot slot = ParseSlot(opt.Positional()[0]);
    if (!opt.Has("sn") || opt.Get("sn").empty())
        throw UsageError("bind", "--sn SN is required");

    std::string values[FieldCount];
    std::string sn = opt.Get("sn");
    std::string defaultName = std::string(kDefaultCompany) + " " + sn;
    values[FieldSerialNumber] = sn;
    values[FieldPortType] = slot.gige ? "NET-1000M" : "USB2.0";
    values[FieldInterface] = slot.gige ? "GigE" : "USB2.0";
    values[FieldProductSeries] = kDefaultCompany;
    // The prefixed name is used only if it fits. SIM00001 gives "Korvanta SIM00001", 17 bytes; a
    // serial number of 25 bytes would give 34, over the limit of 31, so the serial number alone
    // becomes the name.
    values[FieldFriendlyName] = defaultName.size() <= kMaxBindingTextBytes ? defaultName : sn;
    values[FieldLinkName] = sn;
    values[FieldSensor] = "";
    values[FieldDriverVersion] = "";
    // The instance is the one numeric value. It is kept apart from the texts, and both loops over
    // the fields treat FieldInstance separately.
    DWORD instance = static_cast<DWORD>(
        ParseNumber("bind", "--instance", opt.Get("instance", "0"), 0, 255));
    const bool formatsGiven = opt.Has("formats");
    const bool allFormats = formatsGiven && ParseFormatsMode("bind", opt.Get("formats"));
    for (int f = 0; f < FieldCount; ++f) {
        if (f == FieldInstance)
            continue;
        const BindingValueInfo& info = kBindingValues[f];
        // Tests whether the option was given, not whether it has text, so an empty argument
        // replaces a default too. The length check after it covers defaults and given values
        // alike.
        if (opt.Has(info.option))
            values[f] = opt.Get(info.option);
        if (values[f].size() > kMaxBindingTextBytes)
            throw UsageError("bind", std::string("--") + info.option + " is " +
                                         std::to_string(values[f].size()) +
                                         " bytes; the module reads at most " +
                                         std::to_string(kMaxBindingTextBytes));
    }

    SdkSetup setup = ReadSdkSetup();
    for (kvcam::SlotIndex i = 0; i < kvcam::kSlotCount; ++i) {
        Binding other = ReadBinding(setup.company, kvcam::SlotClsid(i));
        // Sharing a camera between slots is allowed and only noted. The slot being bound is left
        // out, so binding it again to the same camera raises no note.
        if (i != slot.index && other.complete && other.text[FieldSerialNumber] == sn)
            printf("note: %s is bound to %s as well; one process can open it once\n", sn.c_str(),
                   SlotAt(i).Label().c_str());
    }

    std::string path = CameraKeyPath(setup.company, slot.clsid);
    Key key;
    CheckWrite(key.Create(HKEY_LOCAL_MACHINE, path), "HKLM\\" + path);
    for (int f = 0; f < FieldCount; ++f) {
        const char* name = kBindingValues[f].valueName;
        // Empty texts such as the default sensor are written too, because a binding counts as
        // incomplete when a value is missing. A failed write stops the loop and leaves the earlier
        // values in place.
        LONG rc = f == FieldInstance ? key.WriteDword(name, instance) : key.WriteText(name, values[f]);
        CheckWrite(rc, name);
    }
    key.Close();

    // The messages and the published entry use the name as read back from the registry, the same
    // source that CmdSlots and ParseSlot use.
    Binding written = ReadBinding(setup.company, slot.clsid);
    printf("%s bound to %s \"%s\" (HKLM\\%s)\n", slot.Label().c_str(), sn.c_str(),
           written.FriendlyName().c_str(), path.c_str());
    if (formatsGiven) {
        WriteAllFormats(setup.company, slot.clsid, allFormats);
        PrintFormats(slot, allFormats);
    }
    // A published entry carries the camera's name: keep it current.
    if (PublishedSlots().count(slot.index)) {
        Check(PublishSlot(slot, written.FriendlyName()), "cannot publish " + slot.Label());
        printf("%s published as video input device \"%s\"\n", slot.Label().c_str(),
               written.FriendlyName().c_str());
    }
    if (!setup.companyReadable)
        printf("note: the SDK is not set up yet (kvcap setup --sdk-path DIR)\n");
    // Must stay the last step: a camera that does not open makes the command fail, yet the
    // binding, mode and published entry are already in place and stay.
    if (!opt.Has("no-check"))
        CheckBoundCamera(slot, sn);
    return ExitOk;
}

int CmdUnbind(const Options& opt)
{
    opt.ExpectPositional(1, "SLOT");
    Slot slot = ParseSlot(opt.Positional()[0]);
    SdkSetup setup = ReadSdkSetup();
    // An entry for a slot without a camera would list a device that cannot open.
    if (PublishedSlots().count(slot.index)) {
        Check(UnpublishSlot(slot), "cannot unpublish " + slot.Label());
        printf("%s is no longer a video input device\n", slot.Label().c_str());
    }
    std::string path = CameraKeyPath(setup.company, slot.clsid);
    // Unbinding a slot that has no key counts as success. A leftover device entry has already been
    // removed by then.
    if (!KeyExists(HKEY_LOCAL_MACHINE, path)) {
        printf("%s was not bound\n", slot.Label().c_str());
        return ExitOk;
    }
    LONG rc = DeleteTree(HKEY_LOCAL_MACHINE, path);
    if (rc != ERROR_SUCCESS)
        throw Failure("cannot remove HKLM\\" + path + ": " + HrText(HRESULT_FROM_WIN32(rc)));
    printf("%s unbound\n", slot.Label().c_str());
    return ExitOk;
}

}  // namespace kvcap
