/*
 * Converts an input by loading and checking its block set, and only when that loads does it write
 * the output and the log and flush both. convertBytes runs the same path over an in-memory source
 * and sinks, copying the log out as text. outputNameFor derives the output's name.
 */
#include "convert.h"

#include "platform.h"

#include <cstring>

LoadStatus convertSource(Source& in, Sink& output, Sink& log, std::string& report,
                         FaultInfo& fault) {
    BlockSet set;
    const LoadStatus status = loadBlockSet(in, set, fault);
    if (status == LoadStatus::Loaded) {
        writeBlockSet(set, in, output, &log, report);
        sinkFlush(output);
        sinkFlush(log);
    }
    return status;
}

Conversion convertBytes(const uint8_t* data, size_t size) {
    // Stands in for a null pointer, so that source.memory is never null.
    static const uint8_t nothing = 0;
    Conversion result;
    Source source;
    source.memory = data ? data : &nothing;
    source.size = size;
    std::vector<uint8_t> logBytes;
    Sink output;
    Sink log;
    output.memory = &result.output;
    log.memory = &logBytes;
    result.status = convertSource(source, output, log, result.report, result.fault);
    result.log.assign(logBytes.begin(), logBytes.end());
    return result;
}

std::string outputNameFor(const std::string& input) {
    // The last '.' that is not part of a "." or ".." folder.
    size_t dot = std::string::npos;
    // Searches dots right to left, skipping "." and ".." parts. For example, "./model" yields
    // "./model_Sc2", while "a.b/m.m3" yields "a.b/m_Sc2.m3".
    for (size_t end = input.size(); end > 0 && dot == std::string::npos;) {
        const size_t at = input.rfind('.', end - 1);
        if (at == std::string::npos) {
            break;
        }
        size_t begin = at;
        while (begin > 0 && !std::strchr(PATH_SEPARATORS, input[begin - 1])) {
            --begin;
        }
        size_t stop = at;
        while (stop < input.size() && !std::strchr(PATH_SEPARATORS, input[stop])) {
            ++stop;
        }
        const std::string part = input.substr(begin, stop - begin);
        if (part != "." && part != "..") {
            dot = at;
        }
        // The next search starts before this whole part, so a part's other dots are not tried
        // again.
        end = begin;
    }
    if (dot == std::string::npos) {
        return input + "_Sc2";
    }
    return input.substr(0, dot) + "_Sc2" + input.substr(dot);
}
