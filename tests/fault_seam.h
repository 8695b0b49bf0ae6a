// The tests' side of the seam under the platform's calls to the system.
#pragma once

#include <string>

// Every later call named `call` fails with `error` (0 to stop), as on a file system
// that lacks what the call does. A name no call under the seam has ends the process.
void failEveryCall(const char* call, int error);
// Whether a call under the seam has this name.
bool isSeamCall(const std::string& name);
