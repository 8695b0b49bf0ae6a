// The page's front end, beside main.cpp: converts the file the page's worker holds, the
// output and the log handed to the worker in pieces, and gives the worker the lines the
// program would print: the strings report, or why the file was refused.
#include "convert.h"
#include "messages.h"
#include "report.h"

#include <emscripten.h>

#include <string>

namespace {

// The worker's numbers for the dropped file, the output and the log.
constexpr int INPUT = 0;
constexpr int OUTPUT = 1;
constexpr int LOG = 2;

enum Result { CONVERTED = 0, REFUSED = 1 };

// clang-format off
EM_JS(void, handText, (const char* text, double size), {
    Module["takeText"](HEAPU8.slice(text, text + size));
});
// clang-format on

// "unit_Logfile.txt" for "unit.m3": beside the model and its output in a folder of
// downloads, whose "Logfile.txt" each model would replace.
std::string logNameFor(const std::string& input) {
    return input.substr(0, input.rfind('.')) + "_" + LOG_NAME;
}

int finish(Result result, const std::string& lines) {
    handText(lines.data(), double(lines.size()));
    return result;
}

} // namespace

// Converts the input named `name`, of `size` bytes.
extern "C" EMSCRIPTEN_KEEPALIVE int convertInput(const char* name, double size) {
    Source source;
    source.fd = INPUT;
    source.size = uint64_t(size);
    Sink output;
    output.fd = OUTPUT;
    Sink log;
    log.fd = LOG;
    std::string report;
    FaultInfo fault;
    const LoadStatus status = convertSource(source, output, log, report, fault);
    if (status == LoadStatus::Rejected) {
        return finish(REFUSED, rejection(fault));
    }
    if (source.error != 0) {
        return finish(REFUSED, describe({Action::Read, name, source.error, Left::Nothing, ""}));
    }
    if (output.error != 0 || log.error != 0) {
        const std::string written = output.error != 0 ? outputNameFor(name) : logNameFor(name);
        const int error = output.error != 0 ? output.error : log.error;
        return finish(REFUSED, describe({Action::Write, written, error, Left::Nothing, ""}));
    }
    return finish(CONVERTED, report);
}

// The names of the output and of the log for an input named `name`, in this order.
extern "C" EMSCRIPTEN_KEEPALIVE void nameFiles(const char* name) {
    const std::string output = outputNameFor(name);
    const std::string log = logNameFor(name);
    handText(output.data(), double(output.size()));
    handText(log.data(), double(log.size()));
}
