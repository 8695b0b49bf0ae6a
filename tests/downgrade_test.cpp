/*
 * Checks the rules that rewrite or copy each block by tag and version, and the carrying of REGN 5
 * texture scale into vertex data. Expectations are written apart from the rule code, as byte
 * ranges dropped, zeros appended and a byte-96 mark, and expectedElements turns one into the bytes
 * a rewritten block should hold, while ruleTable pairs each tag and version with its Expectation
 * and output version. Each case builds a file with buildM3, runs convert and compares the block
 * span, index entry and log. RegionFile and regionFile build the model, vertex and region entries
 * the region cases vary, and a seeded generator checks that a second conversion changes nothing.
 */
#include "downgrade.h"
#include "report.h"
#include "support.h"

#include <iterator>
#include <limits>
#include <random>

namespace {

// How a rewrite changes one element, said the other way round from the rule table:
// by the byte ranges it drops and the zero bytes it appends.
struct Expectation {
    const char* name; // "copy" for blocks copied unchanged
    // Input element size in bytes; for a copy it only sizes the elements the cases build.
    uint32_t stride;
    // Half-open ranges [begin, end) within one input element; their bytes are left out of the
    // output.
    std::vector<ByteRange> dropped;
    // Zero bytes written after each element.
    uint32_t appendedZeros;
    // The input byte at offset 96 is written as 0x7D; every dropped range lies past 96, so that
    // byte keeps its place in the output.
    bool marks96;
    uint32_t newVersion; // for a copy, version 2 becomes 1 and any other stays
};

const Expectation COPY = {"copy", 100, {}, 0, false, 0};
// Output element size is stride less dropped bytes plus zeros: M29 856 − 24 − 12 and M28 844 − 12
// − 12 both give 820, the size M26 keeps; R26 gives 464 + 4 = 468, R24 1496 − 4 = 1492, R9 760 − 4
// = 756, and R4 and R5 both give 36.
const Expectation EXPECT_M29 = {"M29", 856, {{420, 444}, {564, 576}}, 0, true, 26};
const Expectation EXPECT_M28 = {"M28", 844, {{420, 432}, {552, 564}}, 0, true, 26};
const Expectation EXPECT_M26 = {"M26", 820, {}, 0, true, 26};
const Expectation EXPECT_R9 = {"R9", 760, {{396, 400}}, 0, false, 8};
const Expectation EXPECT_R26 = {"R26", 464, {}, 4, false, 25};
const Expectation EXPECT_R24 = {"R24", 1496, {{400, 404}}, 0, false, 23};
const Expectation EXPECT_R4 = {"R4", 40, {{36, 40}}, 0, false, 3};
const Expectation EXPECT_R5 = {"R5", 48, {{36, 48}}, 0, false, 3};
// MAT20 352 − 12 − 48 − 12 and MAT19 340 − 48 − 12 both give 280; CAM5 264 − 4 − 40 − 40 gives
// 180.
const Expectation EXPECT_MAT20 = {"MAT20", 352, {{52, 64}, {232, 280}, {340, 352}}, 0, false, 18};
const Expectation EXPECT_MAT19 = {"MAT19", 340, {{220, 268}, {328, 340}}, 0, false, 18};
const Expectation EXPECT_CAM5 = {"CAM5", 264, {{40, 44}, {164, 204}, {224, 264}}, 0, false, 3};

std::vector<uint8_t> expectedElements(const Expectation& x, const std::vector<uint8_t>& input,
                                      uint32_t count) {
    // Walks each input element byte by byte at e × stride + j, keeps every byte outside all
    // dropped ranges and then appends the zeros; input must hold count × stride bytes. For
    // example, R4 keeps bytes 0 to 35 of each 40-byte element.
    std::vector<uint8_t> out;
    for (uint32_t e = 0; e < count; ++e) {
        for (uint32_t j = 0; j < x.stride; ++j) {
            bool dropped = false;
            for (const ByteRange& r : x.dropped) {
                dropped = dropped || (j >= r.begin && j < r.end);
            }
            if (!dropped) {
                const uint8_t byte = input[size_t(e) * x.stride + j];
                out.push_back(x.marks96 && j == 96 ? uint8_t(0x7D) : byte);
            }
        }
        out.insert(out.end(), x.appendedZeros, 0);
    }
    return out;
}

// One cell of the table: a tag and input version, the Expectation that applies, and the version
// its index entry must show afterwards.
struct Cell {
    uint32_t tag;
    uint32_t version;
    const Expectation* rule;
    uint32_t newVersion;
};

// The whole rule table: six tags by eight versions, then the materials, the cameras and
// REGN 5 (its regions at the default texture scale).
std::vector<Cell> ruleTable() {
    // Column order of each row's rules array below: rules[3] of a row is its rule for version 24.
    const uint32_t versions[] = {29, 28, 26, 24, 9, 4, 2, 7};
    const Expectation* const C = &COPY;
    const struct {
        uint32_t tag;
        const Expectation* rules[8];
    } rows[] = {
        {TAG_MODL,
         {&EXPECT_M29, &EXPECT_M28, &EXPECT_M26, &EXPECT_R24, &EXPECT_R9, &EXPECT_R4, C, C}},
        {TAG_RIB_, {C, C, &EXPECT_R26, &EXPECT_R24, &EXPECT_R9, &EXPECT_R4, C, C}},
        {TAG_LAYR, {C, C, &EXPECT_R26, &EXPECT_R24, C, &EXPECT_R4, C, C}},
        {TAG_PAR_, {C, C, C, &EXPECT_R24, C, &EXPECT_R4, C, C}},
        {TAG_REGN, {C, C, C, C, C, &EXPECT_R4, C, C}},
        {TAG_FOR_, {C, C, C, C, C, C, C, C}},
    };
    std::vector<Cell> cells;
    for (const auto& row : rows) {
        for (int v = 0; v < 8; ++v) {
            const Expectation* rule = row.rules[v];
            const uint32_t copied = versions[v] == 2 ? 1 : versions[v];
            // A rewrite takes its version from its Expectation, so MODL 29, 28 and 26 all end at
            // 26.
            cells.push_back(
                {row.tag, versions[v], rule, rule == &COPY ? copied : rule->newVersion});
        }
    }
    // Cells outside the grid: MAT_ 20 and 19 go to 18, while MAT_ 18 and 2 are copied; CAM_ 5 goes
    // to 3, while 3 and 4 are copied; and REGN 5 goes to 3.
    const Cell newer[] = {{TAG_MAT_, 20, &EXPECT_MAT20, 18}, {TAG_MAT_, 19, &EXPECT_MAT19, 18},
                          {TAG_MAT_, 18, &COPY, 18},         {TAG_MAT_, 2, &COPY, 2},
                          {TAG_CAM_, 5, &EXPECT_CAM5, 3},    {TAG_CAM_, 3, &COPY, 3},
                          {TAG_CAM_, 4, &COPY, 4},           {TAG_REGN, 5, &EXPECT_R5, 3}};
    cells.insert(cells.end(), std::begin(newer), std::end(newer));
    return cells;
}

std::string tagText(uint32_t tag) {
    // Spells the tag high byte first, as the log prints it.
    return std::string{char(tag >> 24), char(tag >> 16), char(tag >> 8), char(tag)};
}

TEST(Rules, EveryTagAndVersionOfTheTable) {
    for (const Cell& cell : ruleTable()) {
        const std::string where = tagText(cell.tag) + " v" + std::to_string(cell.version);
        const uint32_t count = 3;
        // Seven input alignment bytes follow the elements; a rewrite must not carry them.
        BuildEntry block = elementsEntry(cell.tag, cell.version, count, cell.rule->stride, 9);
        // REGN 5 elements come from regionsEntry as three one-vertex regions at multiplier 16, one
        // of them at offset -0.0, each 48 bytes to match R5's stride.
        if (cell.rule == &EXPECT_R5) {
            block.bytes = regionsEntry({{0, 1, 16, 0}, {1, 1, 16, -0.0f}, {2, 1, 16, 0}}).bytes;
        }
        const std::vector<uint8_t> elements = block.bytes;
        // The elements are kept apart before the 0x55 bytes go in, so expectedElements sees
        // elements only.
        block.bytes = joined(block.bytes, repeated(0x55, 7));
        const Conversion result = convert(buildM3({headerEntry(32), block, charEntry("after")}));
        ASSERT_EQ(result.status, LoadStatus::Loaded) << where;

        // A copy keeps the whole block, its seven trailing bytes included; a rewrite writes only
        // its elements.
        std::vector<uint8_t> expected =
            cell.rule == &COPY ? block.bytes : expectedElements(*cell.rule, elements, count);
        const size_t written = expected.size();
        expected = joined(expected, repeated(0xAA, alignUp(written) - written));
        EXPECT_EQ(outputSpan(result.output, 1), expected) << where;

        const IndexEntry entry = outputIndex(result.output)[1];
        EXPECT_EQ(entry.tag, cell.tag) << where;
        EXPECT_EQ(entry.version, cell.newVersion) << where;
        EXPECT_EQ(entry.count, count) << where;
        // The logged size is bytes written divided by count: 2460 / 3 = 820 for MODL 29, and for a
        // copy (300 + 7) / 3 = 102 by integer division.
        const std::string sizeLine = "\tsize:" + std::to_string(written / count) + "\n";
        EXPECT_NE(result.log.find("Tag: " + tagText(cell.tag) + "\n" + sizeLine), std::string::npos)
            << where;
    }
}

TEST(Rules, PhysicsTagsBecomeU16VersionZero) {
    for (uint32_t tag : {TAG_PHAC, TAG_PHCC, TAG_PHCL, TAG_U64_}) {
        const BuildEntry block = elementsEntry(tag, 3, 2, 20);
        const Conversion result = convert(buildM3({headerEntry(32), block}));
        ASSERT_EQ(result.status, LoadStatus::Loaded);
        const IndexEntry entry = outputIndex(result.output)[1];
        EXPECT_EQ(entry.tag, TAG_U16_) << tagText(tag);
        EXPECT_EQ(entry.version, 0u);
        EXPECT_EQ(entry.count, 2u);
        // Two 20-byte elements make 40 bytes, copied as they are and padded by 8 to 48; only the
        // tag and version change.
        EXPECT_EQ(outputSpan(result.output, 1), joined(block.bytes, repeated(0xAA, 8)));
        EXPECT_EQ(result.log, "Tag: MD34\n\tsize:32\nTag: U16_\n\tsize:20\n");
    }
}

TEST(Rules, OtherTagsAreCopiedWithTheirEntryUnchanged) {
    for (uint32_t tag :
         {TAG_MD34, TAG_CHAR, TAG_U16_, makeTag('S', 'E', 'Q', 'S'), makeTag('m', 'o', 'd', 'l')}) {
        for (uint32_t version : {28u, 26u, 24u, 9u, 4u, 2u}) {
            const BuildEntry block = elementsEntry(tag, version, 1, 844);
            const Conversion result = convert(buildM3({headerEntry(32), block}));
            ASSERT_EQ(result.status, LoadStatus::Loaded);
            const IndexEntry entry = outputIndex(result.output)[1];
            EXPECT_EQ(entry.tag, tag);
            EXPECT_EQ(entry.version, version);
            // One 844-byte element is padded by 4 to 848.
            EXPECT_EQ(outputSpan(result.output, 1), joined(block.bytes, repeated(0xAA, 4)))
                << tagText(tag) << " v" << version;
        }
    }
}

// MODL 28 and 29 elements laid out by hand: three elements become 3 x 820 = 2460 bytes
// and four of alignment, at version 26. What 29 drops at 564 is its reference to the
// cloth block, which the rules retag U16_.
TEST(Rules, Modl28And29OfThreeElementsShrinkTo2460BytesAndFourOfAlignment) {
    const struct {
        uint32_t version;
        uint32_t stride;
        ByteRange dropped[2];
    } cases[] = {{28, 844, {{420, 432}, {552, 564}}}, {29, 856, {{420, 444}, {564, 576}}}};
    for (const auto& c : cases) {
        const BuildEntry block = elementsEntry(TAG_MODL, c.version, 3, c.stride);
        const Conversion result = convert(buildM3({headerEntry(32), block}));
        ASSERT_EQ(result.status, LoadStatus::Loaded) << c.version;
        const std::vector<uint8_t> span = outputSpan(result.output, 1);
        ASSERT_EQ(span.size(), 2464u) << c.version;
        EXPECT_EQ(std::vector<uint8_t>(span.begin() + 2460, span.end()), repeated(0xAA, 4));
        EXPECT_EQ(outputIndex(result.output)[1].version, 26u) << c.version;
        EXPECT_NE(result.log.find("Tag: MODL\n\tsize:820\n"), std::string::npos) << c.version;
        // Dropped lengths are 12 and 12 for version 28, and 24 and 12 for version 29.
        const uint32_t first = c.dropped[0].end - c.dropped[0].begin;
        const uint32_t second = c.dropped[1].end - c.dropped[1].begin;
        for (uint32_t e = 0; e < 3; ++e) {
            const uint8_t* out = span.data() + e * 820;
            // Byte 96 is now 0x7D; bytes 97 to 99 of that field are kept.
            EXPECT_EQ(out[96], 0x7D);
            for (uint32_t j = 97; j < 100; ++j) {
                EXPECT_EQ(out[j], patternByte(e, j, 0));
            }
            // Each output byte is the input byte after the ranges dropped before it.
            EXPECT_EQ(out[419], patternByte(e, 419, 0)) << c.version;
            // Output byte 420 is the input byte right after the first dropped range: 432 for
            // version 28, 444 for 29.
            EXPECT_EQ(out[420], patternByte(e, c.dropped[0].end, 0)) << c.version;
            // The second range starts in the output at its input start less the first range's
            // length: 552 − 12 and 564 − 24 both give 540.
            EXPECT_EQ(out[c.dropped[1].begin - first], patternByte(e, c.dropped[1].end, 0))
                << c.version;
            EXPECT_EQ(out[819], patternByte(e, c.stride - 1, 0)) << c.version;
            EXPECT_EQ(c.stride - first - second, 820u);
        }
    }
}

TEST(Rules, Modl26ChangesOnlyByte96) {
    BuildEntry block = elementsEntry(TAG_MODL, 26, 2, 820);
    const Conversion result = convert(buildM3({headerEntry(32), block}));
    ASSERT_EQ(result.status, LoadStatus::Loaded);
    block.bytes[96] = 0x7D;
    block.bytes[820 + 96] = 0x7D;
    // Two 820-byte elements make 1640 bytes, padded by 8 to 1648.
    EXPECT_EQ(outputSpan(result.output, 1), joined(block.bytes, repeated(0xAA, 8)));
    EXPECT_EQ(outputIndex(result.output)[1].version, 26u);
}

TEST(Rules, Layr26GetsFourZeroBytesPerElement) {
    const BuildEntry block = elementsEntry(TAG_LAYR, 26, 1, 464);
    const Conversion result = convert(buildM3({headerEntry(32), block}));
    ASSERT_EQ(result.status, LoadStatus::Loaded);
    // 464 + 4 = 468 bytes, padded by 12 to 480; the version goes from 26 to 25.
    const std::vector<uint8_t> expected =
        joined(joined(block.bytes, repeated(0, 4)), repeated(0xAA, 12));
    EXPECT_EQ(outputSpan(result.output, 1), expected);
    EXPECT_EQ(outputIndex(result.output)[1].version, 25u);
}

TEST(Rules, CountZeroRewriteWritesNothingButTakesTheNewVersion) {
    // BuildEntry fields run tag, count, version, bytes, so this LAYR 26 block has count 0 yet 20
    // bytes; none are written, so the CHAR after it also starts at 32.
    const BuildEntry block{TAG_LAYR, 0, 26, repeated(0x33, 20)};
    const Conversion result = convert(buildM3({headerEntry(32), block, charEntry("z")}));
    ASSERT_EQ(result.status, LoadStatus::Loaded);
    const std::vector<IndexEntry> index = outputIndex(result.output);
    EXPECT_EQ(index[1].version, 25u);
    EXPECT_EQ(index[1].count, 0u);
    EXPECT_EQ(index[1].offset, 32u);
    EXPECT_EQ(index[2].offset, 32u);
    EXPECT_NE(result.log.find("Tag: LAYR\n\tsize:0\n"), std::string::npos);
}

TEST(Rules, RewrittenFirstBlockKeepsItsHeaderAndIndexOffset) {
    BuildEntry first = elementsEntry(TAG_REGN, 4, 2, 40);
    // The REGN 4 block is entry 0: its 2 × 40 bytes become 2 × 36 = 72, padded to 80 where the
    // CHAR starts, and that block padded to 16 puts the index at 96.
    const Conversion result = convert(buildM3({first, charEntry("s")}));
    ASSERT_EQ(result.status, LoadStatus::Loaded);
    EXPECT_EQ(loadU32(result.output, 0), TAG_MD34);
    EXPECT_EQ(loadU32(result.output, 4), 96u);
    EXPECT_EQ(loadU32(result.output, 8), 2u);
    EXPECT_EQ(outputIndex(result.output)[0].version, 3u);
    EXPECT_EQ(outputIndex(result.output)[1].offset, 80u);
}

TEST(Rules, RefusesElementsThatRunPastTheirBlock) {
    const struct {
        uint32_t tag;
        uint32_t version;
        uint32_t stride;
    } rewrites[] = {{TAG_MODL, 29, 856}, {TAG_MODL, 28, 844}, {TAG_MODL, 26, 820},
                    {TAG_RIB_, 9, 760},  {TAG_LAYR, 26, 464}, {TAG_PAR_, 24, 1496},
                    {TAG_REGN, 4, 40},   {TAG_REGN, 5, 48},   {TAG_MAT_, 20, 352},
                    {TAG_MAT_, 19, 340}, {TAG_CAM_, 5, 264}};
    for (const auto& r : rewrites) {
        for (uint32_t count : {1u, 3u}) {
            // Each rewrite is tried at 1 and 3 elements: exactly count × stride bytes loads, while
            // one byte less is refused, and the fault carries the stride and the short block size.
            BuildEntry fits{r.tag, count, r.version, repeated(1, size_t(count) * r.stride)};
            EXPECT_EQ(convert(buildM3({headerEntry(32), fits})).status, LoadStatus::Loaded);
            BuildEntry past{r.tag, count, r.version, repeated(1, size_t(count) * r.stride - 1)};
            const Conversion result = convert(buildM3({headerEntry(32), past}));
            EXPECT_EQ(result.status, LoadStatus::Rejected) << r.stride;
            EXPECT_EQ(result.fault.fault, Fault::ElementsPastBlock) << r.stride;
            EXPECT_EQ(result.fault.stride, r.stride);
            EXPECT_EQ(result.fault.blockSize, size_t(count) * r.stride - 1);
        }
    }
    // A count whose elements would need more than 32 bits of bytes.
    BuildEntry huge{TAG_MODL, 0xFFFFFFFF, 28, repeated(1, 844)};
    const Conversion result = convert(buildM3({headerEntry(32), huge}));
    EXPECT_EQ(result.fault.fault, Fault::ElementsPastBlock);
    // 0xFFFFFFFF × 844 must be held without wrapping, so the product is taken in 64 bits.
    EXPECT_EQ(result.fault.neededSize, 0xFFFFFFFFull * 844);
}

// A model with one vertex block and REGN 5 regions, each field of it open to change.
// Entries: the header, the MODL, the U8__ vertices, the REGN 5 (and a REGN 4, or a second
// MODL, where asked).
struct RegionFile {
    uint32_t modelVersion = 29;
    // Number of elements in the MODL entry; 0 leaves the model with none.
    uint32_t modelCount = 1;
    bool modelCountZeroed = false; // its one element there, but its count 0
    // Appends a second MODL 29 naming the same vertex entry.
    bool secondModel = false;
    // Entry 0 becomes a 256-byte U8__ block instead of a 32-byte header.
    bool headerAsVertices = false;
    // Appends a REGN 4 after the REGN 5.
    bool regn4 = false;
    uint32_t flags = 0x1 | 0x20 | 0x80 | 0x20000 | 0x40000; // 36-byte vertices
    uint32_t stride = 36;
    // Index of the entry the model names for its vertices: 2 is the U8__ block, 3 the REGN 5 and 0
    // the header.
    uint32_t vertexEntry = 2;
    uint32_t vertices = 6;
    uint32_t countMore = 0; // the vertex entry's count beyond its bytes
    // Subtracted from the vertex entry's count.
    int32_t countLess = 0;
    // Each region is first vertex, vertex count, multiplier and offset; the three cover vertices 0
    // to 5 in pairs.
    std::vector<BuildRegion> regions = {{0, 2, 0.5f, 0.5f}, {2, 2, 16, 0}, {4, 2, 8, 0}};
};

// Must equal RegionFile's default vertex count.
const uint32_t VERTICES = 6;
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();

std::vector<uint8_t> regionFile(const RegionFile& f) {
    BuildEntry vertices = elementsEntry(TAG_U8__, 0, f.vertices, f.stride, 5);
    // The U8__ entry's count is set to its byte length, then moved by countMore and countLess.
    vertices.count = uint32_t(vertices.bytes.size()) + f.countMore - uint32_t(f.countLess);
    BuildEntry header = headerEntry(f.headerAsVertices ? 256 : 32);
    if (f.headerAsVertices) {
        header.tag = TAG_U8__;
        header.count = 256;
    }
    BuildEntry model = modelEntry(f.modelVersion, f.modelCount, f.flags, f.vertexEntry);
    model.count = f.modelCountZeroed ? 0 : model.count;
    // The entry order fixes the indexes used elsewhere: header 0, MODL 1, U8__ 2, REGN 5 3, and
    // any extra entries after these.
    std::vector<BuildEntry> entries = {header, model, vertices, regionsEntry(f.regions)};
    if (f.regn4) {
        entries.push_back(elementsEntry(TAG_REGN, 4, 1, 40));
    }
    if (f.secondModel) {
        entries.push_back(modelEntry(29, 1, f.flags, f.vertexEntry));
    }
    return buildM3(entries);
}

void storeS16(std::vector<uint8_t>& bytes, size_t at, int16_t value) {
    // Low byte first.
    bytes[at] = uint8_t(uint16_t(value));
    bytes[at + 1] = uint8_t(uint16_t(value) >> 8);
}

// Vertex by vertex, the coordinates stored and what they become: vertices 0 and 1 lie in
// a region at multiplier 0.5 and offset 0.5, 2 and 3 in one at the defaults, 4 and 5 in
// one at multiplier 8, where halves round away from zero.
const int16_t STORED[VERTICES][2] = {{100, -100}, {0, 32767}, {12345, -32768},
                                     {7, -7},     {-37, 1},   {-1, 3}};
// Vertices 4 and 5, at multiplier 8, are halved with halves rounded away from zero: -37 gives
// -18.5, which becomes -19, and 3 gives 1.5, which becomes 2; vertices 2 and 3, at the defaults,
// keep their values.
const int16_t RESCALED[VERTICES][2] = {{1027, 1021}, {1024, 2048}, {12345, -32768},
                                       {7, -7},      {-19, 1},     {-1, 2}};

// Two layouts, the texture pairs after other fields and with fields after them; every
// pair of every vertex takes its region's scale.
TEST(Regions, TextureScaleIsCarriedIntoTheVertices) {
    const struct {
        uint32_t flags;
        uint32_t stride;
        uint32_t channelsAt;
        // channelsAt is the byte offset of the first texture pair within a vertex; channels is the
        // number of 4-byte pairs.
        uint32_t channels;
    } layouts[] = {
        {0x1 | 0x20 | 0x80 | 0x20000 | 0x40000, 36, 28, 2},
        {0x4 | 0x20 | 0x40 | 0x800000 | 0x100 | 0x2000 | 0x20000 | 0x40000000 | 0x400000 |
             0x20000000,
         48, 24, 2},
        {0x1 | 0x8 | 0x10 | 0x100000 | 0x200000, 28, 12, 1},
    };
    for (const auto& layout : layouts) {
        RegionFile f;
        f.flags = layout.flags;
        f.stride = layout.stride;
        std::vector<uint8_t> input = regionFile(f);
        std::vector<uint8_t> expected = elementsEntry(TAG_U8__, 0, VERTICES, f.stride, 5).bytes;
        // The vertex block's offset is read from index entry 2's offset field, at the index offset
        // + 2 × 16 + 4.
        const size_t vertexAt = loadU32(input, loadU32(input, 4) + 2 * 16 + 4);
        for (uint32_t v = 0; v < VERTICES; ++v) {
            for (uint32_t c = 0; c < layout.channels; ++c) {
                for (uint32_t k = 0; k < 2; ++k) {
                    // Each pair takes 4 bytes, 2 per coordinate.
                    const size_t at = size_t(v) * f.stride + layout.channelsAt + c * 4 + k * 2;
                    storeS16(input, vertexAt + at, STORED[v][k]);
                    storeS16(expected, at, RESCALED[v][k]);
                }
            }
        }
        const Conversion result = convert(input);
        ASSERT_EQ(result.status, LoadStatus::Loaded) << layout.flags;
        expected = joined(expected, repeated(0xAA, alignUp(expected.size()) - expected.size()));
        EXPECT_EQ(outputSpan(result.output, 2), expected) << layout.flags;
        // The regions are cut to version 3: 3 × 36 = 108 bytes, padded to 112.
        EXPECT_EQ(outputIndex(result.output)[3].version, 3u);
        EXPECT_EQ(outputSpan(result.output, 3).size(), alignUp(3 * 36));
        EXPECT_EQ(result.report, "Strings Found: \n");
    }
}

// Where some region's scale cannot be carried, no vertex changes and the REGN 5 blocks
// are copied at version 5, with a line saying so; where it can, or no region needs it,
// they are cut to version 3.
TEST(Regions, EveryConditionForCarryingTheScale) {
    const auto with = [](void (*change)(RegionFile&)) {
        RegionFile f;
        change(f);
        return f;
    };
    const struct {
        const char* name;
        RegionFile file;
        bool kept;
    } cases[] = {
        {"all hold", RegionFile{}, false},

        {"MODL 28", with([](RegionFile& f) { f.modelVersion = 28; }), false},
        {"defaults, no model element", with([](RegionFile& f) {
             f.modelCount = 0;
             f.regions = {{0, 6, 16, 0}, {0, 6, 16, -0.0f}};
         }),
         false},
        {"no model element", with([](RegionFile& f) { f.modelCount = 0; }), true},
        {"a model element, but count 0", with([](RegionFile& f) { f.modelCountZeroed = true; }),
         true},
        {"vertices in the header block", with([](RegionFile& f) {
             f.headerAsVertices = true;
             f.vertexEntry = 0;
         }),
         true},
        {"an empty region within another", with([](RegionFile& f) {
             f.regions.push_back({1, 0, 8, 0});
         }),
         false},
        {"two models", with([](RegionFile& f) { f.secondModel = true; }), true},
        {"MODL 27", with([](RegionFile& f) { f.modelVersion = 27; }), true},
        // Converting marks the flags byte of a MODL 26: a model converted with its regions
        // kept gives no layout to go by.
        {"MODL 26", with([](RegionFile& f) { f.modelVersion = 26; }), true},
        {"flag 0x2", with([](RegionFile& f) { f.flags |= 0x2; }), true},
        {"flag 0x80000000", with([](RegionFile& f) { f.flags |= 0x80000000; }), true},
        {"no vertex field", with([](RegionFile& f) { f.flags = 0x4 | 0x8 | 0x10; }), true},
        {"vertex entry past the index", with([](RegionFile& f) { f.vertexEntry = 4; }), true},
        {"vertex entry not U8__", with([](RegionFile& f) { f.vertexEntry = 3; }), true},
        {"vertex entry the header", with([](RegionFile& f) { f.vertexEntry = 0; }), true},
        {"a REGN 4 beside", with([](RegionFile& f) { f.regn4 = true; }), true},
        {"region past the entry's count", with([](RegionFile& f) { f.countLess = 1; }), true},
        {"region past the span", with([](RegionFile& f) {
             f.countMore = 36;
             f.regions[2].count = 3;
         }),
         true},
        {"region at the defaults past the vertices", with([](RegionFile& f) {
             f.regions[1] = {6, 1, 16, 0};
         }),
         true},
        {"regions share a vertex", with([](RegionFile& f) { f.regions[1].first = 1; }), true},
        {"multiplier infinite", with([](RegionFile& f) {
             f.regions.push_back({0, 0, INF, 0});
         }),
         true},
        {"multiplier not a number", with([](RegionFile& f) {
             f.regions.push_back({0, 0, NOT_A_NUMBER, 0});
         }),
         true},
        {"offset infinite", with([](RegionFile& f) {
             f.regions.push_back({0, 0, 8, -INF});
         }),
         true},
        {"value past 32767", with([](RegionFile& f) { f.regions[0].offset = 16; }), true},
        // Past 32767 for the largest stored values, but not for those stored here.
        {"values near the limit", with([](RegionFile& f) {
             f.regions[0] = {0, 2, 16, 0.5f};
         }),
         false},
        {"more regions holding vertices than are kept in memory", with([](RegionFile& f) {
             f.vertices = 65537;
             f.regions.clear();
             for (uint32_t v = 0; v < f.vertices; ++v) {
                 f.regions.push_back({v, 1, 8, 0});
             }
         }),
         true},
        {"value below -32768", with([](RegionFile& f) { f.regions[2].offset = -16; }), true},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> input = regionFile(c.file);
        const Conversion result = convert(input);
        ASSERT_EQ(result.status, LoadStatus::Loaded) << c.name;
        // Vertices change only when the regions are cut and the model has elements; "defaults, no
        // model element" is cut to version 3 yet leaves the vertices copied.
        const bool scaled = !c.kept && c.file.modelCount > 0;
        const size_t index = loadU32(input, 4);
        const std::vector<uint8_t> vertices(input.begin() + loadU32(input, index + 2 * 16 + 4),
                                            input.begin() + loadU32(input, index + 3 * 16 + 4));
        const std::vector<uint8_t> copied =
            joined(vertices, repeated(0xAA, alignUp(vertices.size()) - vertices.size()));
        EXPECT_EQ(outputSpan(result.output, 2) == copied, !scaled) << c.name;
        EXPECT_EQ(outputIndex(result.output)[3].version, c.kept ? 5u : 3u) << c.name;
        // A region is 48 bytes when kept at version 5 and 36 when cut, so three regions give 144
        // or 108 bytes before padding.
        const size_t regionBytes = c.file.regions.size() * (c.kept ? 48 : 36);
        EXPECT_EQ(outputSpan(result.output, 3).size(), alignUp(regionBytes)) << c.name;
        EXPECT_EQ(result.report, c.kept ? std::string("Strings Found: \n") + REGIONS_KEPT_LINE
                                        : "Strings Found: \n")
            << c.name;
    }
}

uint32_t pick(std::mt19937& rng, uint32_t below) {
    // Returns 0 to below − 1; below must not be 0.
    return uint32_t(rng() % below);
}

// Random valid files: blocks of every rule, some copied, random input alignment.
std::vector<uint8_t> randomFile(std::mt19937& rng) {
    const uint32_t tags[] = {TAG_MODL, TAG_RIB_, TAG_LAYR, TAG_PAR_, TAG_REGN,
                             TAG_FOR_, TAG_PHAC, TAG_CHAR, TAG_U64_, makeTag('S', 'E', 'Q', 'S')};
    const uint32_t versions[] = {29, 28, 26, 24, 9, 4, 2, 1, 0};
    // The header is 24 to 63 bytes long, followed by up to 11 blocks of up to 3 elements each.
    std::vector<BuildEntry> entries = {headerEntry(24 + pick(rng, 40))};
    const uint32_t blocks = pick(rng, 12);
    for (uint32_t b = 0; b < blocks; ++b) {
        const uint32_t tag = tags[pick(rng, 10)];
        const uint32_t version = versions[pick(rng, 9)];
        const Decision d = decideBlock(tag, version, false);
        const uint32_t count = pick(rng, 4);
        // A block the rules rewrite uses the rule's input stride, so its elements fit the block;
        // any other gets 1 to 50 bytes per element.
        const uint32_t stride = d.rewrite ? d.rewrite->inputStride : 1 + pick(rng, 50);
        BuildEntry entry = elementsEntry(tag, version, count, stride, pick(rng, 1000));
        // 0 to 19 extra bytes follow each block's elements.
        entry.bytes = joined(entry.bytes, repeated(0x77, pick(rng, 20)));
        entries.push_back(entry);
    }
    return buildM3(entries, 1 + pick(rng, 16), pick(rng, 20));
}

TEST(Rules, ConvertingAgainChangesNothingAndKeepsAlignment) {
    // The fixed seed makes every run see the same 400 files.
    std::mt19937 rng(20261208);
    for (int round = 0; round < 400; ++round) {
        const std::vector<uint8_t> input = randomFile(rng);
        const Conversion once = convert(input);
        ASSERT_EQ(once.status, LoadStatus::Loaded) << round;
        const Conversion twice = convert(once.output);
        ASSERT_EQ(twice.status, LoadStatus::Loaded) << round;
        // Converting the output again must give the same bytes.
        EXPECT_EQ(twice.output, once.output) << round;
        const uint32_t indexOffset = loadU32(once.output, 4);
        EXPECT_EQ(indexOffset % 16, 0u);
        const std::vector<IndexEntry> index = outputIndex(once.output);
        EXPECT_EQ(index.size(), loadU32(input, 8));
        // The entry count is kept, and the output ends where the index ends.
        EXPECT_EQ(once.output.size(), indexOffset + index.size() * 16);
        for (const IndexEntry& e : index) {
            EXPECT_EQ(e.offset % 16, 0u) << round;
        }
    }
}

} // namespace
