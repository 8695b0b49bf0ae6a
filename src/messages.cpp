/*
 * Turns the converter's faults and failures into the text a user reads. An index fault becomes the
 * fixed NOT_M3 line, followed where there is one by a sentence giving the offending offsets, sizes
 * and counts. An error code becomes the program's own words from errors.h where it is one of its
 * codes, else the system's words. A failure that left something behind (a file not put in place, a
 * temporary, an unflushed folder) is told as that; any other is told by the action that failed and
 * the path.
 */
#include "messages.h"

namespace {

// Reads the bytes from the most significant down, the order makeTag packs them, so TAG_MODL prints
// as "MODL"; a byte outside printable ASCII (0x20 to 0x7E) shows as '?', so a damaged tag cannot
// put control bytes into a message.
std::string printableTag(uint32_t tag) {
    std::string name;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((tag >> shift) & 0xFF);
        name += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

// For entry 3 with tag MODL this gives "Index entry 3 (MODL)".
std::string entryName(const FaultInfo& f) {
    return "Index entry " + std::to_string(f.entry) + " (" + printableTag(f.item.tag) + ")";
}

} // namespace

const char* const NOT_M3 = "This is not a valid M3 file.";

std::string describeFault(const FaultInfo& f) {
    switch (f.fault) {
    // These give no reason, so rejection shows the NOT_M3 line alone.
    case Fault::None:
    case Fault::WrongMagic:
        return "";
    case Fault::TruncatedHeader:
        return "The header is cut short: the file is " + std::to_string(f.fileSize) +
               " bytes long, the header needs " + std::to_string(HEADER_SIZE) + ".";
    case Fault::NoBlocks:
        return "The index has no entries, so the file holds no blocks.";
    case Fault::IndexPastEnd:
        return "The index at offset " + std::to_string(f.indexOffset) + " ends at byte " +
               std::to_string(f.indexEnd) + ", past the end of the file at byte " +
               std::to_string(f.fileSize) + ".";
    case Fault::FirstNotAtZero:
        return entryName(f) + " starts at offset " + std::to_string(f.item.offset) +
               "; the first block must start at offset 0.";
    case Fault::FirstShorterThanHeader:
        return entryName(f) + " is " + std::to_string(f.blockSize) +
               " bytes long, shorter than the " + std::to_string(HEADER_SIZE) + "-byte header.";
    case Fault::OffsetBeforePrevious:
        return entryName(f) + " starts at offset " + std::to_string(f.item.offset) +
               ", before the previous entry at offset " + std::to_string(f.previousOffset) + ".";
    case Fault::LastBeyondIndex:
        return entryName(f) + " starts at offset " + std::to_string(f.item.offset) +
               ", beyond the index at offset " + std::to_string(f.indexOffset) + ".";
    case Fault::ElementsPastBlock:
        return entryName(f) + ", version " + std::to_string(f.item.version) + ", holds " +
               std::to_string(f.item.count) + " elements of " + std::to_string(f.stride) +
               " bytes, " + std::to_string(f.neededSize) + " bytes in all, but its block is only " +
               std::to_string(f.blockSize) + " bytes long.";
    case Fault::FirstBlockEmpty:
        return entryName(f) + ", version " + std::to_string(f.item.version) +
               ", has no elements, so the first block would be written empty.";
    case Fault::OutputTooLarge:
        return "The converted file would be " + std::to_string(f.outputSize) +
               " bytes up to its index, too large for 32-bit offsets.";
    }
    // Reached only for a value outside the enumerators, which then gets no reason.
    return "";
}

// The program's codes are negative and programErrorText gives nullptr for any other, so errno
// values and Windows codes go to the system's words.
std::string errorText(int error) {
    const char* const own = programErrorText(error);
    return own ? own : systemErrorText(error);
}

std::string describe(const Failure& f) {
    const std::string path = "\"" + f.path + "\"";
    const std::string reason = errorText(f.error);
    switch (f.left) {
    case Left::EarlierLog:
        return "The model was converted, but " + path + " could not be put in place: " + reason;
    case Left::Temporary:
        return "A temporary file for " + path + " could not be removed (" + reason +
               "): it is left as \"" + f.leftName + "\" in that file's folder.";
    case Left::UnflushedFolder:
        return path + " is in place, but its folder could not be written to disk (" + reason +
               "): a power cut now may undo it.";
    case Left::Nothing:
        // A failure that left nothing behind falls through to the message built from the action.
        break;
    }
    // Every action other than Open, Read and Create reads as "write".
    const char* const verb = f.action == Action::Open     ? "open"
                             : f.action == Action::Read   ? "read"
                             : f.action == Action::Create ? "create"
                                                          : "write";
    return std::string("Cannot ") + verb + " " + path + ": " + reason;
}

std::string rejection(const FaultInfo& fault) {
    const std::string reason = describeFault(fault);
    // The reason, when there is one, goes on its own line under NOT_M3.
    return reason.empty() ? NOT_M3 : std::string(NOT_M3) + "\n" + reason;
}

std::string usageText() {
    return "Drag an m3 file to this tool.\nor do Tarvelin <filename> -c.";
}

std::string notConverted(const std::string& path) {
    return "\"" + path + "\" was not converted: Tarvelin converts one file at a time.";
}
