// The run sequence: from the command line to the converted file, the log, the strings
// report and the pause.
#pragma once

#include "convert.h"

// The whole program; returns the exit status.
int runTool(int argc, const char* const* argv);
