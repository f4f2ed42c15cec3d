#pragma once
// See utypes.h: the Windows build's own declarations of the ICU calls in use.
#include "unicode/utypes.h"
