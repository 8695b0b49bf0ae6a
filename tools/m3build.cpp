/*
 * Assembles M3 files in memory for tests and tools. Helpers make BuildEntry blocks of tag, count,
 * version and bytes, filled with a pattern that varies by element, offset and seed. buildM3 lays
 * the blocks out, appends an index with one record per block, then patches header fields into the
 * file's first bytes. storeU32 and loadU32 apply storeLe32 and loadLe32 at a byte offset into a
 * vector, which must hold at + 4 bytes.
 */
#include "m3build.h"

#include "format.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

void storeU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    storeLe32(bytes.data() + at, value);
}

uint32_t loadU32(const std::vector<uint8_t>& bytes, size_t at) {
    return loadLe32(bytes.data() + at);
}

// For element 1, offset 2, seed 0: 37 + 14 + 1 = 52. The (at >> 8) term separates offsets 256
// apart: offset 0 gives 1, while offset 256 gives 1796 mod 256 = 4.
uint8_t patternByte(uint32_t element, uint32_t at, uint32_t seed) {
    return uint8_t(element * 37u + at * 7u + (at >> 8) * 3u + seed * 101u + 1u);
}

// Bytes 0 to 11 stay zero for buildM3 to fill. The rest take 0x40 + i, wrapping past 255: i = 200
// gives 0x108, stored as 0x08.
BuildEntry headerEntry(uint32_t size) {
    BuildEntry header{TAG_MD34, 1, 11, std::vector<uint8_t>(size, 0)};
    for (uint32_t i = 12; i < size; ++i) {
        header.bytes[i] = uint8_t(0x40 + i);
    }
    return header;
}

BuildEntry elementsEntry(uint32_t tag, uint32_t version, uint32_t count, uint32_t stride,
                         uint32_t seed) {
    // The size is computed in size_t so that count * stride cannot overflow 32 bits.
    BuildEntry entry{tag, count, version, std::vector<uint8_t>(size_t(count) * stride)};
    for (uint32_t e = 0; e < count; ++e) {
        for (uint32_t j = 0; j < stride; ++j) {
            entry.bytes[size_t(e) * stride + j] = patternByte(e, j, seed);
        }
    }
    return entry;
}

BuildEntry modelEntry(uint32_t version, uint32_t count, uint32_t flags, uint32_t vertexEntry) {
    // The stride is 856 for version 29, 844 for version 28 and 820 for any other version.
    const uint32_t stride = version == 29 ? 856 : version == 28 ? 844 : 820;
    BuildEntry model = elementsEntry(TAG_MODL, version, count, stride);
    // With no elements the bytes are empty, and there are no offsets 96 and 104 to write.
    if (count > 0) {
        storeU32(model.bytes, 96, flags);
        storeU32(model.bytes, 104, vertexEntry);
    }
    return model;
}

BuildEntry regionsEntry(const std::vector<BuildRegion>& regions) {
    BuildEntry entry = elementsEntry(TAG_REGN, 5, uint32_t(regions.size()), 48);
    for (size_t i = 0; i < regions.size(); ++i) {
        uint32_t multiplier;
        uint32_t offset;
        // memcpy keeps each float's exact bit pattern.
        std::memcpy(&multiplier, &regions[i].multiplier, 4);
        std::memcpy(&offset, &regions[i].offset, 4);
        // The other bytes of each 48-byte element keep the seed-0 pattern.
        storeU32(entry.bytes, i * 48 + 8, regions[i].first);
        storeU32(entry.bytes, i * 48 + 12, regions[i].count);
        storeU32(entry.bytes, i * 48 + 40, multiplier);
        storeU32(entry.bytes, i * 48 + 44, offset);
    }
    return entry;
}

BuildEntry charEntry(const std::string& text) {
    // The count includes the terminator: an empty text gives count 1 and one zero byte.
    BuildEntry entry{TAG_CHAR, uint32_t(text.size() + 1), 0,
                     std::vector<uint8_t>(text.begin(), text.end())};
    entry.bytes.push_back(0);
    return entry;
}

// align must not be 0, since it is used as a modulus.
std::vector<uint8_t> buildM3(const std::vector<BuildEntry>& entries, uint32_t align,
                             uint32_t trailing, uint8_t fill) {
    std::vector<uint8_t> file;
    std::vector<uint32_t> offsets;
    for (const BuildEntry& entry : entries) {
        // Offsets are taken before padding. With align 16 and blocks of 24 and 5 bytes, the
        // offsets are 0 and 32, and the index starts at 48.
        offsets.push_back(uint32_t(file.size()));
        file.insert(file.end(), entry.bytes.begin(), entry.bytes.end());
        while (file.size() % align != 0) {
            file.push_back(fill);
        }
    }
    const uint32_t indexOffset = uint32_t(file.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t at = file.size();
        file.resize(at + ENTRY_SIZE);
        storeU32(file, at, entries[i].tag);
        storeU32(file, at + 4, offsets[i]);
        storeU32(file, at + 8, entries[i].count);
        storeU32(file, at + 12, entries[i].version);
    }
    file.insert(file.end(), trailing, 0xEE);
    // The fields overwrite the first 12 bytes of whichever block comes first. This is skipped when
    // the file is shorter than HEADER_SIZE or there are no entries.
    if (file.size() >= HEADER_SIZE && !entries.empty()) {
        storeU32(file, 0, TAG_MD34);
        storeU32(file, 4, indexOffset);
        storeU32(file, 8, uint32_t(entries.size()));
    }
    return file;
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

bool writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // The stream is closed before its state is checked, so a failed final flush also returns
    // false.
    out.close();
    return bool(out);
}
