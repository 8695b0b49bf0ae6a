// A conversion from a source into an output sink and a log sink, which every front end
// runs, and the output's name.
#pragma once

#include "container.h"

#include <cstdint>
#include <string>
#include <vector>

// Reads and checks the input's header and index and, where they pass, writes the
// output and the log, both flushed, and composes the strings report. Loaded: the
// output is written unless the source or a sink has failed (their errors say so).
LoadStatus convertSource(Source& in, Sink& output, Sink& log, std::string& report,
                         FaultInfo& fault);

// The result of converting an input held in memory: the output file's bytes, the
// log's text and the strings report, or why the input was refused. The same reader and
// writer as for files, over a source and sinks in memory.
struct Conversion {
    LoadStatus status = LoadStatus::Rejected;
    FaultInfo fault;
    std::vector<uint8_t> output;
    std::string log;
    std::string report;
};

Conversion convertBytes(const uint8_t* data, size_t size);

// The input path with "_Sc2" inserted before its last '.', or appended when it has none.
std::string outputNameFor(const std::string& input);
