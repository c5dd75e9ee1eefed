// A slot's capture filter as a capture application sees it: created by its CLSID, reached through
// the DirectShow interfaces and IKVCAM_DSHOW.
#pragma once

#include "filter/kvcam_dshow.h"
#include "tools/kvcap/Registry.h"
#include "tools/kvcap/Slots.h"

#include <dshow.h>
#include <wrl/client.h>

#include <string>
#include <vector>

namespace kvcap {

using Microsoft::WRL::ComPtr;

// An AM_MEDIA_TYPE from task memory (GetFormat, GetStreamCaps), freed with its format block.
class MediaTypePtr {
public:
    MediaTypePtr() = default;
    ~MediaTypePtr() { Reset(); }
    MediaTypePtr(const MediaTypePtr&) = delete;
    MediaTypePtr& operator=(const MediaTypePtr&) = delete;
    AM_MEDIA_TYPE** Out()
    {
        Reset();
        return &m_mt;
    }
    AM_MEDIA_TYPE* Get() const { return m_mt; }
    AM_MEDIA_TYPE* Detach()
    {
        AM_MEDIA_TYPE* mt = m_mt;
        m_mt = nullptr;
        return mt;
    }
    AM_MEDIA_TYPE* operator->() const { return m_mt; }
    void Reset();

private:
    AM_MEDIA_TYPE* m_mt = nullptr;
};

// Frees the format block and the object of a media type held by value.
void FreeMediaTypeContents(AM_MEDIA_TYPE& mt);

// What a video media type says, for the tool's purposes.
struct VideoFormat {
    bool valid = false;  // a FORMAT_VideoInfo type with its header
    int width = 0;
    int height = 0;      // as in the header; negative for a top-down image
    int bits = 0;
    GUID subtype = GUID_NULL;
    REFERENCE_TIME frameInterval = 0;
    size_t Stride() const { return static_cast<size_t>(((width * bits + 31) / 32) * 4); }
    size_t ImageBytes() const { return Stride() * static_cast<size_t>(height < 0 ? -height : height); }
    std::string Describe() const;  // "1280x960 RGB24"
};
VideoFormat DescribeType(const AM_MEDIA_TYPE* mt);
// "rgb24" / "gray8" and their subtypes.
const char* FormatName(const GUID& subtype);

struct Camera {
    Slot slot;
    Binding binding;
    std::string name;  // the camera's friendly name, from IKVCAM_DSHOW
    int handle = 0;
    ComPtr<IBaseFilter> filter;
    ComPtr<IKVCAM_DSHOW> custom;
    ComPtr<IPin> capturePin;           // the output pin of category PIN_CATEGORY_CAPTURE
    ComPtr<IAMStreamConfig> streamConfig;
};

// What the module needs before it can open the slot's camera (registration, SDK, binding): the
// failure line for the first piece missing, or empty with the setup and binding filled in.
std::string MissingSetup(const Slot& slot, SdkSetup* setup, Binding* binding);

// Checks what the module needs (registration, SDK, binding) so that a missing piece is one line
// of kvcap rather than a message box of the module, then creates the slot's filter and makes
// sure its camera is open. Throws Failure.
Camera OpenCamera(const Slot& slot);

// A settable camera property: --set NAME=VALUE and the lines of kvcap info.
struct PropertyInfo {
    const char* name;         // --set name; null for properties info shows but --set does not take
    const char* label;        // what info prints
    long procAmpProperty;     // VideoProcAmpProperty
    const char* meaning;
};
extern const PropertyInfo kProcAmpProperties[10];
// One --set NAME=VALUE (exposure, gain, contrast, saturation, sharpness, gamma, color, trigger,
// fps), checked as far as the command line allows; Parse throws a usage error.
struct Setting {
    std::string name;
    std::string text;        // the value as given
    long procAmpProperty = 0;
    long value = 0;          // what IAMVideoProcAmp::Set receives
    bool checkRange = false; // a plain property: the camera's GetRange applies
};
Setting ParseSetting(const std::string& assignment);
// The values the camera takes for a property: IAMVideoProcAmp's range, for exposure bounded by
// the camera control's longest exposure. The one range that info shows and --set checks.
bool PropertyRange(Camera& camera, long procAmpProperty, long* lo, long* hi, long* step, long* def);
// Applies it through the filter's IAMVideoProcAmp; throws Failure when the camera refuses it
// or when the value lies outside what the camera reports (the range in the message). Returns
// "NAME=VALUE" as the camera took it, read back where the camera answers.
std::string ApplySetting(Camera& camera, const Setting& setting);
// What a trigger mode (0..2) has the camera wait for, for summaries and failures.
const char* TriggerModeText(long mode);
// The names --set takes, for help texts: "exposure, gain, ...".
std::string SettingNames();

}  // namespace kvcap
