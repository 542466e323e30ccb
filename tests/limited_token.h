// The limited half of an elevated administrator's token, which UAC gives his programs that are
// not elevated: tests and benchmarks start packaged programs with it to show a run without
// elevation. Wine gives every program the full half and keeps the other one linked to it.
#pragma once

#include <windows.h>

// A primary token for CreateProcessAsUser, to be closed by the caller; null when this process
// has no linked token.
HANDLE LimitedToken();
