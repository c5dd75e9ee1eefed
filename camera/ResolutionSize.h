// The size a camera delivers for a resolution record, before any rotation.
#pragma once

#include "filter/kvcam_dshow.h"

namespace kvcam {

struct RecordSize {
    int width;
    int height;
};

// The second zoom size when both its parts are set, else the first zoom size likewise, else
// the record's width and height.
inline RecordSize RecordOutputSize(const ResolutionRecord& r)
{
    if (r.zoomWidthB > 0 && r.zoomHeightB > 0)
        return {r.zoomWidthB, r.zoomHeightB};
    if (r.zoomWidthA > 0 && r.zoomHeightA > 0)
        return {r.zoomWidthA, r.zoomHeightA};
    return {r.width, r.height};
}

}  // namespace kvcam
