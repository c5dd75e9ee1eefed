// The DirectShow base-class layer of the module: everything a filter, pin or page needs.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <strmif.h>
#include <control.h>
#include <amvideo.h>
#include <uuids.h>
#include <vfwmsgs.h>
#include <evcode.h>

#include "baseclasses/AMEvent.h"
#include "baseclasses/AMThread.h"
#include "baseclasses/BaseFilter.h"
#include "baseclasses/BaseOutputPin.h"
#include "baseclasses/BasePin.h"
#include "baseclasses/ClassFactory.h"
#include "baseclasses/ComBase.h"
#include "baseclasses/ComPtr.h"
#include "baseclasses/CritSec.h"
#include "baseclasses/EnumMediaTypes.h"
#include "baseclasses/EnumPins.h"
#include "baseclasses/MediaType.h"
#include "baseclasses/RefTime.h"
#include "baseclasses/SetupTypes.h"
#include "baseclasses/Source.h"
#include "baseclasses/SourceStream.h"
