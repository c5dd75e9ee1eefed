// The simulated cameras' configuration: built-in defaults and the INI file that replaces them.
#include "sim/SimInternal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace kvsim {

namespace {

// Builds the list of simulated cameras from INI text or from two built-in ones. LoadConfiguration
// picks a path, reads the file and hands the text to ParseConfiguration, which feeds each key to
// SetKey and, once all lines are read, runs FinishSection on each section for the checks that span
// several keys. Failures travel back as text through an error pointer, and the caller's camera
// list is replaced only on success. The configured path and the last error are shared between
// threads and are touched only under g_configLock. MakePresetRecord and FactorySettings derive
// SDK-side values from a finished CameraConfig.
SrwLock g_configLock;
std::string g_configPath;   // set by KvSimSetConfigPath; empty: not set
std::string g_configError;  // of the last read

// Also bounds a numeric Current to 0..31. The message in SetKey spells out 32, so change both
// together.
const int kMaxPresets = 32;
const int kMaxSide = 16384;

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.substr(b, e - b);
}

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return s;
}

bool ParseInt(const std::string& text, long long lo, long long hi, long long* out)
{
    // Without this test an empty text would pass as 0: strtoll converts nothing and leaves end on
    // the terminator, which looks like a full parse.
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool ParseDouble(const std::string& text, double lo, double hi, double* out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    // The negated comparisons also reject nan, for which every ordered comparison is false. An
    // overflowing text such as 1e999 becomes infinity and fails the upper bound.
    if (!end || *end != '\0' || !(v >= lo) || !(v <= hi))
        return false;
    *out = v;
    return true;
}

// "WxH" (x or X).
bool ParseSize(const std::string& text, int* w, int* h)
{
    // Splits at the first x, so "1280 x 960" gives 1280 and 960 after trimming, while "1x2x3"
    // fails because "2x3" is not a whole number. The outputs are written only when both sides
    // parse.
    size_t x = text.find_first_of("xX");
    if (x == std::string::npos)
        return false;
    long long a = 0, b = 0;
    if (!ParseInt(Trim(text.substr(0, x)), 1, kMaxSide, &a) ||
        !ParseInt(Trim(text.substr(x + 1)), 1, kMaxSide, &b))
        return false;
    *w = (int)a;
    *h = (int)b;
    return true;
}

// A camera section as it is read, before the checks that need all its keys.
struct Section {
    CameraConfig config;
    int line = 0;
    bool hasSn = false;
    // Kept as text because Presets may come after Current in the file; FinishSection interprets
    // it.
    std::string current;  // as written
    // Same index order as kRangeNames. Tells a value written in the file, which must lie in its
    // range, from a default, which is fitted to it.
    bool rangeValueSet[5] = {false, false, false, false, false};
};

Range* RangeOf(CameraConfig& c, int i)
{
    // The order must match kRangeNames and rangeValueSet, and gain must stay at index 0, which
    // FinishSection treats differently. The pointer leads into c and lives no longer than c does.
    Range* all[5] = {&c.gain, &c.contrast, &c.saturation, &c.sharpness, &c.gamma};
    return all[i];
}

const char* const kRangeNames[5] = {"gain", "contrast", "saturation", "sharpness", "gamma"};

// Applies one key to the section, ignoring the case of the key; a repeated key overwrites the
// earlier value. On failure the section may be half changed, for example with its presets cleared,
// and ParseConfiguration then gives up the whole text.
bool SetKey(Section& s, const std::string& key, const std::string& value, std::string* why)
{
    CameraConfig& c = s.config;
    long long n = 0;
    double d = 0;
    std::string k = Lower(key);
    if (k == "sn" || k == "friendlyname" || k == "porttype") {
        // The limit counts bytes, so a name with multibyte characters reaches it sooner.
        if (value.size() > 31) {
            *why = key + " is longer than 31 characters";
            return false;
        }
        if (k == "sn") {
            if (value.empty()) {
                *why = "SN is empty";
                return false;
            }
            c.serialNumber = value;
            s.hasSn = true;
        } else if (k == "friendlyname") {
            c.friendlyName = value;
        } else {
            c.portType = value;
        }
        return true;
    }
    if (k == "sensor") {
        std::string v = Lower(value);
        if (v == "color" || v == "colour")
            c.mono = false;
        else if (v == "mono")
            c.mono = true;
        else {
            *why = "Sensor must be color or mono";
            return false;
        }
        return true;
    }
    if (k == "presets") {
        // A second Presets line replaces the first instead of adding to it. An empty value leaves
        // no presets, which FinishSection accepts if Current gives a size.
        c.presets.clear();
        std::string rest = value;
        while (!Trim(rest).empty()) {
            size_t comma = rest.find(',');
            // Without a comma, find returns npos and substr takes all that is left. A leading or
            // doubled comma yields an empty item, which ParseSize refuses.
            std::string item = Trim(rest.substr(0, comma));
            int w = 0, h = 0;
            if (!ParseSize(item, &w, &h)) {
                *why = "bad preset size '" + item + "' (expected WxH)";
                return false;
            }
            // Tested before the push, so the 32nd preset is accepted and the 33rd fails.
            if ((int)c.presets.size() == kMaxPresets) {
                *why = "more than 32 presets";
                return false;
            }
            c.presets.push_back(std::make_pair(w, h));
            if (comma == std::string::npos)
                break;
            rest = rest.substr(comma + 1);
            // A trailing comma has to be caught here, since the loop condition would otherwise
            // just end the loop and accept "640x480,".
            if (Trim(rest).empty()) {
                *why = "empty preset after ','";
                return false;
            }
        }
        return true;
    }
    if (k == "current") {
        if (value.empty()) {
            *why = "Current is empty";
            return false;
        }
        s.current = value;
        return true;
    }
    if (k == "sensorwidth" || k == "sensorheight") {
        // Zero is refused because FinishSection reads a zero side as not given.
        if (!ParseInt(value, 1, kMaxSide, &n)) {
            *why = key + " must be 1.." + std::to_string(kMaxSide);
            return false;
        }
        (k == "sensorwidth" ? c.sensorWidth : c.sensorHeight) = (int)n;
        return true;
    }
    if (k == "exposureus") {
        if (!ParseDouble(value, 1.0, 1e9, &d)) {
            *why = "ExposureUs must be a positive number of microseconds";
            return false;
        }
        c.exposureUs = d;
        return true;
    }
    if (k == "maxfps") {
        if (!ParseDouble(value, 0.0, 100000.0, &d)) {
            *why = "MaxFps must be 0 (no limit) or a positive rate";
            return false;
        }
        c.maxFps = d;
        return true;
    }
    if (k == "rotation") {
        if (!ParseInt(value, 0, 3, &n)) {
            *why = "Rotation must be 0..3";
            return false;
        }
        c.rotation = (int)n;
        return true;
    }
    // Each range has three keys, for example gain, gainmin and gainmax. They may come in any
    // order, so only the number format is checked here and the comparison of value, minimum and
    // maximum waits for FinishSection.
    for (int i = 0; i < 5; ++i) {
        std::string base = kRangeNames[i];
        Range* r = RangeOf(c, i);
        int* target = nullptr;
        if (k == base + "min")
            target = &r->min;
        else if (k == base + "max")
            target = &r->max;
        else if (k == base) {
            target = &r->value;
            s.rangeValueSet[i] = true;
        }
        if (target) {
            if (!ParseInt(value, INT32_MIN, INT32_MAX, &n)) {
                *why = key + " must be an integer";
                return false;
            }
            *target = (int)n;
            return true;
        }
    }
    if (k == "aetarget") {
        if (!ParseInt(value, 0, 255, &n)) {
            *why = "AeTarget must be 0..255";
            return false;
        }
        c.aeTarget = (int)n;
        return true;
    }
    if (k == "exposuremaxlines") {
        // The upper bound is 4294967295, which fits the long long n and then the uint32_t without
        // loss.
        if (!ParseInt(value, 1, UINT32_MAX, &n)) {
            *why = "ExposureMaxLines must be a positive integer";
            return false;
        }
        c.exposureMaxLines = (uint32_t)n;
        return true;
    }
    if (k == "exposurelinetimeus") {
        if (!ParseDouble(value, 1e-6, 1e7, &d)) {
            *why = "ExposureLineTimeUs must be a positive number";
            return false;
        }
        c.exposureLineTimeUs = d;
        return true;
    }
    if (k == "netbandwidth") {
        if (!ParseInt(value, INT32_MIN, INT32_MAX, &n)) {
            *why = "NetBandwidth must be an integer";
            return false;
        }
        c.netBandwidth = (int)n;
        return true;
    }
    if (k == "framespeed") {
        if (!ParseInt(value, 0, 3, &n)) {
            *why = "FrameSpeed must be 0..3";
            return false;
        }
        c.frameSpeed = (int)n;
        return true;
    }
    if (k == "reportpresetcount") {
        if (!ParseInt(value, INT32_MIN, INT32_MAX, &n)) {
            *why = "ReportPresetCount must be a 32-bit integer";
            return false;
        }
        // A separate flag is needed because any 32-bit count, zero and negatives included, is a
        // legal value to report, so none is left to mean "not set".
        c.reportPresetCount = true;
        c.reportedPresetCount = (int32_t)n;
        return true;
    }
    if (k == "failinitwithhandle") {
        if (!ParseInt(value, INT32_MIN, -1, &n)) {
            *why = "FailInitWithHandle must be a negative status";
            return false;
        }
        c.failInitStatus = (int)n;
        return true;
    }
    if (k == "reportpresets") {
        if (Lower(value) != "null") {
            *why = "ReportPresets must be null";
            return false;
        }
        c.reportNullPresets = true;
        return true;
    }
    if (k == "reportexposureus") {
        // Any double the SDK might hand back: nan, inf, -inf, negative, huge.
        char* end = nullptr;
        // ParseDouble cannot be used here, as its range test turns nan away. The empty check
        // matters for the same reason as in ParseInt.
        const double v = strtod(value.c_str(), &end);
        if (value.empty() || !end || *end != '\0') {
            *why = "ReportExposureUs must be a number, nan, inf or -inf";
            return false;
        }
        c.reportExposure = true;
        c.reportedExposureUs = v;
        return true;
    }
    *why = "unknown key '" + key + "'";
    return false;
}

// Checks that need the whole section; fills sensor size, current resolution and values.
bool FinishSection(Section& s, std::string* why)
{
    CameraConfig& c = s.config;
    if (!s.hasSn) {
        *why = "no SN";
        return false;
    }
    // The section name is never empty here, as ParseConfiguration refuses such headers. It is cut
    // to the same 31 bytes that SetKey allows for a written name.
    if (c.friendlyName.empty())
        c.friendlyName = c.section.size() > 31 ? c.section.substr(0, 31) : c.section;
    int curW = 0, curH = 0;
    // -1 stands for a size that is not a preset. With presets and no Current key, the first preset
    // is used.
    c.currentPreset = c.presets.empty() ? -1 : 0;
    if (!s.current.empty()) {
        long long n = 0;
        // A plain number is a zero-based preset index: with two presets, 1 is the last one
        // accepted. A number above 31 fails here, has no x for ParseSize either, and ends in the
        // general message.
        if (ParseInt(s.current, 0, kMaxPresets - 1, &n)) {
            if (n >= (long long)c.presets.size()) {
                *why = "Current names preset " + s.current + ", which does not exist";
                return false;
            }
            c.currentPreset = (int)n;
        } else if (ParseSize(s.current, &curW, &curH)) {
            c.currentPreset = -1;
            // A size equal to a preset selects the first such preset; otherwise currentPreset
            // stays -1 and the size stands on its own.
            for (size_t i = 0; i < c.presets.size(); ++i)
                if (c.presets[i].first == curW && c.presets[i].second == curH) {
                    c.currentPreset = (int)i;
                    break;
                }
            c.currentWidth = curW;
            c.currentHeight = curH;
        } else {
            *why = "Current must be a preset number or WxH";
            return false;
        }
    }
    if ((c.sensorWidth == 0) != (c.sensorHeight == 0)) {
        *why = "SensorWidth and SensorHeight go together";
        return false;
    }
    if (c.sensorWidth == 0) {
        // Width and height are maximised separately, so presets 1280x1024 and 1600x900 give a
        // 1600x1024 sensor that matches neither.
        for (const auto& p : c.presets) {
            c.sensorWidth = std::max(c.sensorWidth, p.first);
            c.sensorHeight = std::max(c.sensorHeight, p.second);
        }
        // Without presets the sensor takes the size of Current=WxH. curW is still 0 if Current was
        // not given as a size, and the next check reports that.
        if (c.sensorWidth == 0) {
            c.sensorWidth = curW;
            c.sensorHeight = curH;
        }
    }
    if (c.sensorWidth == 0) {
        *why = "no sensor size: give Presets, SensorWidth/SensorHeight or Current=WxH";
        return false;
    }
    for (const auto& p : c.presets)
        if (p.first > c.sensorWidth || p.second > c.sensorHeight) {
            *why = "preset " + std::to_string(p.first) + "x" + std::to_string(p.second) +
                   " is larger than the sensor";
            return false;
        }
    if (c.currentPreset < 0) {
        if (curW == 0) {
            *why = "Current=WxH is needed when there are no presets";
            return false;
        }
        if (curW > c.sensorWidth || curH > c.sensorHeight) {
            *why = "Current is larger than the sensor";
            return false;
        }
    }
    for (int i = 0; i < 5; ++i) {
        Range* r = RangeOf(c, i);
        if (r->min > r->max) {
            *why = std::string(kRangeNames[i]) + " range: minimum above maximum";
            return false;
        }
        if (s.rangeValueSet[i] && (r->value < r->min || r->value > r->max)) {
            *why = std::string(kRangeNames[i]) + " value outside its range";
            return false;
        }
        // An unwritten gain starts at its minimum; the other values keep their default, moved into
        // the range if the file narrowed it. The check above guarantees min <= max for ClampInt.
        if (!s.rangeValueSet[i])
            r->value = i == 0 ? r->min : ClampInt(r->value, r->min, r->max);
    }
    return true;
}

bool ReadFile(const std::string& path, std::string* text)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buffer[4096];
    size_t n;
    text->clear();
    // fread returns 0 both at the end of the file and on an error, so ferror has to tell them
    // apart before the file is closed. After an error the text may hold part of the file.
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text->append(buffer, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

std::string ModuleDirectory()
{
    HMODULE self = nullptr;
    // Looks up the module that contains this very function, so the result is the folder of this
    // DLL and not that of the program using it. The reference count is left alone, so nothing has
    // to be freed.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ModuleDirectory), &self);
    char path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
    // A path too long for the buffer is cut and reported as n == MAX_PATH, so it counts as a
    // failure. The empty result makes the caller's file name relative to the working directory.
    if (n == 0 || n >= MAX_PATH)
        return std::string();
    std::string p(path, n);
    size_t slash = p.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

}  // namespace

int ClampInt(int v, int lo, int hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// These cameras do not go through FinishSection, so they have to meet its rules as written:
// distinct serial numbers, presets no larger than the sensor and a valid currentPreset. Index 2 of
// the first camera is 1280x960.
std::vector<CameraConfig> DefaultCameras()
{
    std::vector<CameraConfig> cams(2);
    CameraConfig& a = cams[0];
    a.section = "Color";
    a.serialNumber = "SIM00001";
    a.friendlyName = "SimCam Color";
    a.portType = "USB2.0";
    a.mono = false;
    a.presets = {{2592, 1944}, {1920, 1080}, {1280, 960}, {640, 480}};
    a.currentPreset = 2;
    a.sensorWidth = 2592;
    a.sensorHeight = 1944;
    CameraConfig& b = cams[1];
    b.section = "Mono";
    b.serialNumber = "SIM00002";
    b.friendlyName = "SimCam Mono";
    b.portType = "NET-1000M";
    b.mono = true;
    b.presets = {{1280, 1024}, {640, 512}};
    b.currentPreset = 0;
    b.sensorWidth = 1280;
    b.sensorHeight = 1024;
    return cams;
}

// Text without any section succeeds and gives an empty list. On failure *cameras is untouched and
// *error names the line or the section.
bool ParseConfiguration(const std::string& text, std::vector<CameraConfig>* cameras,
                        std::string* error)
{
    std::vector<Section> sections;
    size_t pos = 0;
    int lineNo = 0;
    // Skips a UTF-8 byte order mark, which would otherwise hide the '[' of a header on the first
    // line.
    if (text.size() >= 3 && (unsigned char)text[0] == 0xEF && (unsigned char)text[1] == 0xBB &&
        (unsigned char)text[2] == 0xBF)
        pos = 3;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = Trim(text.substr(pos, end == std::string::npos ? std::string::npos
                                                                          : end - pos));
        pos = end == std::string::npos ? text.size() : end + 1;
        ++lineNo;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        std::string where = "line " + std::to_string(lineNo) + ": ";
        // The number parsers work on C strings and would stop at a zero byte, taking "12" followed
        // by a zero and junk as 12.
        if (line.find('\0') != std::string::npos) {
            *error = where + "contains a zero byte";
            return false;
        }
        if (line[0] == '[') {
            // A lone "[" fails the first test, so size() - 2 is not evaluated for a one-character
            // line, where it would wrap around.
            if (line.back() != ']' || Trim(line.substr(1, line.size() - 2)).empty()) {
                *error = where + "bad section header '" + line + "'";
                return false;
            }
            Section s;
            s.line = lineNo;
            s.config.section = Trim(line.substr(1, line.size() - 2));
            s.config.portType = "USB2.0";
            sections.push_back(s);
            continue;
        }
        // Only the first '=' splits, so a value may contain more of them. A ';' after the value
        // does not start a comment but stays part of the value.
        size_t eq = line.find('=');
        if (eq == std::string::npos || Trim(line.substr(0, eq)).empty()) {
            *error = where + "expected [Section] or Key=Value, found '" + line + "'";
            return false;
        }
        if (sections.empty()) {
            *error = where + "key outside a [camera] section";
            return false;
        }
        std::string why;
        if (!SetKey(sections.back(), Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), &why)) {
            *error = where + why;
            return false;
        }
    }
    std::vector<CameraConfig> result;
    for (Section& s : sections) {
        std::string why;
        if (!FinishSection(s, &why)) {
            *error = "section [" + s.config.section + "] (line " + std::to_string(s.line) +
                     "): " + why;
            return false;
        }
        // Serial numbers are compared exactly, case included. Section names may repeat.
        for (const CameraConfig& other : result)
            if (other.serialNumber == s.config.serialNumber) {
                *error = "section [" + s.config.section + "]: SN " + s.config.serialNumber +
                         " is used twice";
                return false;
            }
        result.push_back(s.config);
    }
    *cameras = result;
    return true;
}

void SetConfigPath(const char* path)
{
    ScopedLock hold(g_configLock);
    g_configPath = path ? path : "";
}

std::string LastConfigError()
{
    ScopedLock hold(g_configLock);
    return g_configError;
}

void SetLastConfigError(const std::string& text)
{
    ScopedLock hold(g_configLock);
    g_configError = text;
}

// A path from SetConfigPath wins over KVSIM_CONFIG, which wins over the INI file next to the
// module. Only that last file may be unreadable, and then the built-in cameras are used; a file
// that is read but does not parse is an error in all three cases.
bool LoadConfiguration(std::vector<CameraConfig>* cameras, std::string* error)
{
    std::string path;
    {
        // The path is copied so that the lock is not held while the file is read;
        // SetLastConfigError takes the same lock further down.
        ScopedLock hold(g_configLock);
        path = g_configPath;
    }
    bool named = !path.empty();
    if (!named) {
        char env[MAX_PATH + 1] = {};
        DWORD n = GetEnvironmentVariableA("KVSIM_CONFIG", env, sizeof env);
        // For a value too long for the buffer the call returns the size needed, so such a value is
        // treated as if the variable were not set.
        if (n > 0 && n < sizeof env) {
            path = env;
            named = true;
        }
    }
    if (!named)
        path = ModuleDirectory() + "DOZIDARO_X64.ini";
    std::string text;
    bool ok = true;
    if (!ReadFile(path, &text)) {
        if (named) {
            *error = "cannot read configuration file " + path;
            ok = false;
        } else {
            *cameras = DefaultCameras();
        }
    } else if (!ParseConfiguration(text, cameras, error)) {
        *error = path + ": " + *error;
        ok = false;
    }
    SetLastConfigError(ok ? std::string() : *error);
    return ok;
}

// The index must be valid, as it is not checked here. The record starts zeroed, so the zoom fields
// stay 0.
ResolutionRecord MakePresetRecord(const CameraConfig& config, int index)
{
    ResolutionRecord r = {};
    int w = config.presets[index].first, h = config.presets[index].second;
    r.index = index;
    snprintf(r.description, sizeof r.description, "%dX%d", w, h);
    // Centres the preset on the sensor and clears the lowest bit to keep the offset even: a 1280
    // wide preset on a 1286 wide sensor gives 6 / 2 = 3, then 2. FinishSection makes sure that the
    // difference is not negative.
    r.fieldHOffset = ((config.sensorWidth - w) / 2) & ~1;
    r.fieldVOffset = ((config.sensorHeight - h) / 2) & ~1;
    r.fieldWidth = w;
    r.fieldHeight = h;
    r.width = w;
    r.height = h;
    return r;
}

Settings FactorySettings(const CameraConfig& c)
{
    Settings s;
    s.exposureUs = c.exposureUs;
    s.aeTarget = c.aeTarget;
    s.gain = c.gain.value;
    s.contrast = c.contrast.value;
    s.saturation = c.saturation.value;
    s.sharpness = c.sharpness.value;
    s.gamma = c.gamma.value;
    s.frameSpeed = c.frameSpeed;
    return s;
}

}  // namespace kvsim
