// The capture fixture lives in tests/support; this name stays for the tests that include it.
#pragma once

#include "KvCaptureFixture.h"
