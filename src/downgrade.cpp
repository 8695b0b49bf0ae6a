#include "downgrade.h"

#include <algorithm>
#include <cmath>
#include <cstring>

const Rewrite M29 = {856, 820, 26, {{0, 420}, {444, 564}, {576, 856}}, 3, 0, true};
const Rewrite M28 = {844, 820, 26, {{0, 420}, {432, 552}, {564, 844}}, 3, 0, true};
const Rewrite M26 = {820, 820, 26, {{0, 820}}, 1, 0, true};
const Rewrite R9 = {760, 756, 8, {{0, 396}, {400, 760}}, 2, 0, false};
const Rewrite R26 = {464, 468, 25, {{0, 464}}, 1, 4, false};
const Rewrite R24 = {1496, 1492, 23, {{0, 400}, {404, 1496}}, 2, 0, false};
const Rewrite R4 = {40, 36, 3, {{0, 36}}, 1, 0, false};
const Rewrite R5 = {48, 36, 3, {{0, 36}}, 1, 0, false};
const Rewrite MAT20 = {352, 280, 18, {{0, 52}, {64, 232}, {280, 340}}, 3, 0, false};
const Rewrite MAT19 = {340, 280, 18, {{0, 220}, {268, 328}}, 2, 0, false};
const Rewrite CAM5 = {264, 180, 3, {{0, 40}, {44, 164}, {204, 224}}, 3, 0, false};

namespace {

constexpr uint32_t MARK_OFFSET = 96;
constexpr uint8_t MARK_VALUE = 0x7D;

Decision take(const Decision& d, const Rewrite& rewrite) {
    return {&rewrite, d.tag, rewrite.newVersion};
}

Decision stageD(const Decision& d) {
    if (d.version == 2) {
        return {nullptr, d.tag, 1};
    }
    return d;
}

Decision stageC(const Decision& d) {
    if (d.version == 24) {
        return take(d, R24);
    }
    if (d.version == 4) {
        return take(d, R4);
    }
    return stageD(d);
}

Decision stageB(const Decision& d) {
    return d.version == 26 ? take(d, R26) : stageC(d);
}

Decision stageA(const Decision& d) {
    return d.version == 9 ? take(d, R9) : stageB(d);
}

void emitElement(Sink& out, const Rewrite& rewrite, const uint8_t* from) {
    uint8_t* const element = sinkReserve(out, rewrite.outputStride);
    uint8_t* to = element;
    for (uint32_t r = 0; r < rewrite.rangeCount; ++r) {
        const ByteRange range = rewrite.ranges[r];
        std::memcpy(to, from + range.begin, range.end - range.begin);
        to += range.end - range.begin;
    }
    std::memset(to, 0, rewrite.zeroTail);
    // Every MODL rewrite keeps element bytes 0 to 99 in place, so byte 96 of the output
    // element is the low byte of the field at input offset 96.
    if (rewrite.marks96) {
        element[MARK_OFFSET] = MARK_VALUE;
    }
}

} // namespace

// Rewrites the elements a window of the input at a time.
void emitElements(Sink& out, Source& in, const Rewrite& rewrite, uint64_t offset, uint32_t count) {
    const uint32_t perWindow = uint32_t(SOURCE_WINDOW / rewrite.inputStride);
    for (uint32_t done = 0; done < count && in.error == 0;) {
        const uint32_t batch = std::min(perWindow, count - done);
        const uint8_t* from = sourceTake(in, offset + uint64_t(done) * rewrite.inputStride,
                                         size_t(batch) * rewrite.inputStride);
        for (uint32_t i = 0; i < batch; ++i, from += rewrite.inputStride) {
            emitElement(out, rewrite, from);
        }
        done += batch;
    }
}

Decision decideBlock(uint32_t tag, uint32_t version, bool regionsKept) {
    const Decision d = {nullptr, tag, version};
    switch (tag) {
    case TAG_MODL:
        if (version == 29) {
            return take(d, M29);
        }
        if (version == 28) {
            return take(d, M28);
        }
        return version == 26 ? take(d, M26) : stageA(d);
    case TAG_RIB_:
        return stageA(d);
    case TAG_LAYR:
        return stageB(d);
    case TAG_PAR_:
        return stageC(d);
    case TAG_REGN:
        if (version == 5) {
            return regionsKept ? d : take(d, R5);
        }
        return version == 4 ? take(d, R4) : stageD(d);
    case TAG_FOR_:
        return stageD(d);
    case TAG_MAT_:
        return version == 20 ? take(d, MAT20) : version == 19 ? take(d, MAT19) : d;
    case TAG_CAM_:
        return version == 5 ? take(d, CAM5) : d;
    case TAG_PHAC:
    case TAG_PHCC:
    case TAG_PHCL:
    case TAG_U64_:
        return {nullptr, TAG_U16_, 0};
    default:
        return d;
    }
}

uint64_t emittedSize(const Decision& decision, uint32_t count, uint32_t span) {
    return decision.rewrite ? uint64_t(count) * decision.rewrite->outputStride : span;
}

void emitBlock(Sink& out, Source& in, IndexEntry& entry, const Block& block, bool regionsKept) {
    const Decision decision = decideBlock(entry.tag, entry.version, regionsKept);
    entry.tag = decision.tag;
    entry.version = decision.version;
    if (!decision.rewrite) {
        sinkCopy(out, in, block.offset, block.size);
        return;
    }
    emitElements(out, in, *decision.rewrite, block.offset, entry.count);
}

namespace {

// A REGN 5 element: its first vertex and vertex count, and its texture scale.
constexpr uint32_t REGION_FIRST = 8;
constexpr uint32_t REGION_COUNT = 12;
constexpr uint32_t REGION_MULTIPLIER = 40;
constexpr uint32_t REGION_OFFSET = 44;
constexpr float DEFAULT_MULTIPLIER = 16;
// In the model's first element: the vertex flags, and the index of the vertex block's
// entry in the model's reference to it.
constexpr uint32_t MODEL_FLAGS = 96;
constexpr uint32_t MODEL_VERTEX_ENTRY = 104;

// The fields a vertex may hold, in the order they lie in it, each present where its flag
// is set. Each of the two bone flags brings two weights and two lookups of a byte each;
// the weights come first, but only the sum counts here. The texture coordinate pairs
// (int16 each) lie together.
struct VertexField {
    uint32_t flag;
    uint32_t size;
};
constexpr VertexField VERTEX_FIELDS[] = {
    {0x1, 12},       {0x20, 4},      {0x40, 4},      {0x80, 12},      {0x800000, 4},
    {0x100, 4},      {0x200, 4},     {0x400, 4},     {0x800, 4},      {0x1000, 4},
    {0x2000, 8},     {0x4000, 8},    {0x8000, 8},    {0x10000, 8},    {0x20000, 4},
    {0x40000, 4},    {0x80000, 4},   {0x100000, 4},  {0x40000000, 4}, {0x200000, 12},
    {0x400000, 12},  {0x1000000, 4}, {0x2000000, 4}, {0x4000000, 12}, {0x8000000, 12},
    {0x10000000, 4}, {0x20000000, 4}};
constexpr uint32_t TEXTURE_FLAGS = 0x20000 | 0x40000 | 0x80000 | 0x100000 | 0x40000000;
constexpr uint32_t UNKNOWN_FLAGS = 0x2 | 0x80000000;

float loadFloat(const uint8_t* p) {
    const uint32_t bits = loadLe32(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Whether the region's coordinates mean something else at version 3's fixed scale.
bool needsScale(const RegionScale& region) {
    return region.multiplier != DEFAULT_MULTIPLIER || region.offset != 0;
}

// What the file's REGN 5 blocks hold: whether any region needs its scale carried, and
// what deciding whether it can be needs. Only the regions that hold vertices are kept,
// and no more than MAX_REGIONS of them, so that memory stays small whatever the blocks'
// size; a model with more keeps its regions.
struct Regions {
    std::vector<RegionScale> holding;
    bool scaled = false;
    bool finite = true;
    bool tooMany = false;
    uint64_t end = 0; // the furthest any region reaches
};
constexpr size_t MAX_REGIONS = 65536;

void addRegion(Regions& regions, const RegionScale& region) {
    regions.scaled = regions.scaled || needsScale(region);
    regions.finite =
        regions.finite && std::isfinite(region.multiplier) && std::isfinite(region.offset);
    regions.end = std::max(regions.end, region.end);
    if (region.first == region.end) {
        return;
    }
    regions.tooMany = regions.tooMany || regions.holding.size() == MAX_REGIONS;
    if (!regions.tooMany) {
        regions.holding.push_back(region);
    }
}

void readRegions(Source& in, const IndexEntry& entry, Regions& regions) {
    const uint32_t perWindow = uint32_t(SOURCE_WINDOW / R5.inputStride);
    for (uint32_t done = 0; done < entry.count && in.error == 0;) {
        const uint32_t batch = std::min(perWindow, entry.count - done);
        const uint8_t* from = sourceTake(in, entry.offset + uint64_t(done) * R5.inputStride,
                                         size_t(batch) * R5.inputStride);
        for (uint32_t i = 0; i < batch; ++i, from += R5.inputStride) {
            RegionScale region;
            region.first = loadLe32(from + REGION_FIRST);
            region.end = region.first + loadLe32(from + REGION_COUNT);
            region.multiplier = loadFloat(from + REGION_MULTIPLIER);
            region.offset = loadFloat(from + REGION_OFFSET);
            addRegion(regions, region);
        }
        done += batch;
    }
}

// Finds the vertex block from the file's only model, a MODL 28 or 29, and its vertices'
// layout. The first block holds the header, never vertices to rewrite.
bool findVertices(Source& in, const BlockSet& set, RegionPlan& plan) {
    const IndexEntry* model = nullptr;
    for (const IndexEntry& e : set.entries) {
        if (e.tag == TAG_MODL) {
            if (model) {
                return false;
            }
            model = &e;
        }
    }
    // A MODL 26's flags byte is the one every conversion marks 0x7D: in a model converted
    // once already, with its regions kept, the layout can no longer be told.
    if (!model || model->count == 0 || (model->version != 28 && model->version != 29)) {
        return false;
    }
    const uint8_t* element = sourceTake(in, model->offset + MODEL_FLAGS, 12);
    const uint32_t flags = loadLe32(element);
    plan.vertexEntry = loadLe32(element + MODEL_VERTEX_ENTRY - MODEL_FLAGS);
    bool pastTexture = false;
    for (const VertexField& field : VERTEX_FIELDS) {
        pastTexture = pastTexture || (field.flag & TEXTURE_FLAGS) != 0;
        if (flags & field.flag) {
            plan.stride += field.size;
            plan.channelsAt += pastTexture ? 0 : field.size;
            plan.channels += (field.flag & TEXTURE_FLAGS) != 0;
        }
    }
    return in.error == 0 && (flags & UNKNOWN_FLAGS) == 0 && plan.stride > 0 &&
           plan.vertexEntry > 0 && plan.vertexEntry < set.entries.size() &&
           set.entries[plan.vertexEntry].tag == TAG_U8__;
}

// Checks that every region is finite and lies within the vertex block, with no vertex in
// two, and keeps in the plan those that need their scale carried, in vertex order.
bool placeRegions(Regions& regions, const BlockSet& set, RegionPlan& plan) {
    const uint64_t bytes =
        std::min<uint64_t>(set.entries[plan.vertexEntry].count, set.sizes[plan.vertexEntry]);
    if (!regions.finite || regions.tooMany || regions.end * plan.stride > bytes) {
        return false;
    }
    std::vector<RegionScale>& holding = regions.holding;
    std::sort(holding.begin(), holding.end(),
              [](const RegionScale& a, const RegionScale& b) { return a.first < b.first; });
    uint64_t previousEnd = 0;
    for (const RegionScale& region : holding) {
        if (region.first < previousEnd) {
            return false;
        }
        previousEnd = region.end;
        if (needsScale(region)) {
            plan.regions.push_back(region);
        }
    }
    return true;
}

int16_t loadLe16(const uint8_t* p) {
    return int16_t(uint16_t(p[0] | p[1] << 8));
}

// A stored coordinate s means s * m / 32768 + o; version 3 reads s / 2048. The products
// are exact in double, the sum rounds once, and halves round away from zero.
double rescaled(int16_t s, const RegionScale& region) {
    return std::round(double(s) * double(region.multiplier) / 16 + double(region.offset) * 2048);
}

bool fitsInt16(double value) {
    return value >= -32768 && value <= 32767;
}

// Whether every rescaled coordinate of the region's vertices is an int16 still.
bool regionFits(Source& in, uint64_t blockOffset, const RegionScale& region,
                const RegionPlan& plan) {
    // The scale is linear: where both ends of the int16 range fit, every value does.
    if (fitsInt16(rescaled(-32768, region)) && fitsInt16(rescaled(32767, region))) {
        return true;
    }
    const uint64_t perWindow = SOURCE_WINDOW / plan.stride;
    bool fits = true;
    for (uint64_t v = region.first; v < region.end && fits && in.error == 0;) {
        const uint64_t batch = std::min(perWindow, region.end - v);
        const uint8_t* vertex =
            sourceTake(in, blockOffset + v * plan.stride, size_t(batch * plan.stride));
        for (uint64_t k = 0; k < batch; ++k, vertex += plan.stride) {
            for (uint32_t c = 0; c < plan.channels * 4; c += 2) {
                fits = fits && fitsInt16(rescaled(loadLe16(vertex + plan.channelsAt + c), region));
            }
        }
        v += batch;
    }
    return fits;
}

// Writes `count` vertices from `from` with their texture coordinates rescaled.
void emitRescaled(Sink& out, const uint8_t* from, uint64_t count, const RegionScale& region,
                  const RegionPlan& plan) {
    uint8_t* to = sinkReserve(out, size_t(count * plan.stride));
    std::memcpy(to, from, size_t(count * plan.stride));
    for (uint64_t k = 0; k < count; ++k, to += plan.stride) {
        for (uint32_t c = 0; c < plan.channels * 4; c += 2) {
            uint8_t* at = to + plan.channelsAt + c;
            const auto value = uint16_t(int16_t(rescaled(loadLe16(at), region)));
            at[0] = uint8_t(value);
            at[1] = uint8_t(value >> 8);
        }
    }
}

} // namespace

bool planRegions(Source& in, BlockSet& set) {
    Regions regions;
    bool otherVersions = false;
    for (const IndexEntry& e : set.entries) {
        if (e.tag == TAG_REGN && e.version == 5) {
            readRegions(in, e, regions);
        }
        otherVersions = otherVersions || (e.tag == TAG_REGN && e.version != 5);
    }
    RegionPlan& plan = set.regionPlan;
    plan = RegionPlan{};
    if (!regions.scaled || in.error != 0) {
        return in.error == 0;
    }
    bool carried =
        !otherVersions && findVertices(in, set, plan) && placeRegions(regions, set, plan);
    for (size_t r = 0; carried && r < plan.regions.size(); ++r) {
        carried = regionFits(in, set.entries[plan.vertexEntry].offset, plan.regions[r], plan);
    }
    if (!carried) {
        plan = RegionPlan{};
        plan.kept = true;
    }
    return in.error == 0;
}

void emitVertices(Sink& out, Source& in, const Block& block, const RegionPlan& plan) {
    const uint64_t perWindow = SOURCE_WINDOW / plan.stride;
    uint64_t done = 0;
    for (const RegionScale& region : plan.regions) {
        sinkCopy(out, in, block.offset + done, region.first * plan.stride - done);
        for (uint64_t v = region.first; v < region.end && in.error == 0;) {
            const uint64_t batch = std::min(perWindow, region.end - v);
            const uint8_t* from =
                sourceTake(in, block.offset + v * plan.stride, size_t(batch * plan.stride));
            emitRescaled(out, from, batch, region, plan);
            v += batch;
        }
        done = region.end * plan.stride;
    }
    sinkCopy(out, in, block.offset + done, block.size - done);
}
