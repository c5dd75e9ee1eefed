// The slot catalogue lives with the camera slot table (camera/SlotCatalogue.h).
#pragma once

#include "camera/SlotCatalogue.h"
