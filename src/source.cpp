#include "source.h"

#include "platform.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

// Eight bytes as a little-endian word: one load where the machine is little-endian.
uint64_t loadLe64(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

// Adds the word, rotates and multiplies: for any one word a bijection of the lane, so a
// single changed word always changes the lane, and the rotation brings a change in the
// high bits down for the next multiplication to spread.
uint64_t mixWord(uint64_t lane, uint64_t word) {
    lane += word;
    lane = lane << 31 | lane >> 33;
    return lane * 0x9E3779B185EBCA87u;
}

// Folds `size` bytes into the digest: 64 at a time into the eight lanes, then what is
// left a word and then a byte at a time. Bytes folded in pieces whose sizes are
// multiples of 64 fold as they would at once.
void fold(ReadDigest& digest, const uint8_t* bytes, size_t size) {
    // In locals, as the bytes might otherwise be taken to overlap the lanes.
    uint64_t lanes[DIGEST_LANES];
    std::memcpy(lanes, digest.lanes, sizeof lanes);
    size_t at = 0;
    for (; at + sizeof lanes <= size; at += sizeof lanes) {
        for (size_t k = 0; k < DIGEST_LANES; ++k) {
            lanes[k] = mixWord(lanes[k], loadLe64(bytes + at + 8 * k));
        }
    }
    for (; at + 8 <= size; at += 8) {
        lanes[0] = mixWord(lanes[0], loadLe64(bytes + at));
    }
    for (; at < size; ++at) {
        lanes[1] = mixWord(lanes[1], bytes[at]);
    }
    std::memcpy(digest.lanes, lanes, sizeof lanes);
}

// Reads all of `size` bytes at `offset` of the file into `dest` with as many reads as
// it takes; an end of the file before them is CHANGED_WHILE_READ.
bool readFully(Source& source, uint64_t offset, uint64_t size, uint8_t* dest) {
    for (uint64_t done = 0; done < size && source.error == 0;) {
        size_t got = 0;
        if (readInput(source.fd, offset + done, dest + done, size_t(size - done), got,
                      source.error) &&
            got == 0) {
            source.error = CHANGED_WHILE_READ;
        }
        done += got;
    }
    return source.error == 0;
}

} // namespace

bool readBuffer(Source& source, uint64_t offset, uint64_t size, uint8_t* dest) {
    if (offset > source.size || size > source.size - offset) {
        source.error = source.error != 0 ? source.error : CHANGED_WHILE_READ;
        return false;
    }
    if (source.memory) {
        std::memcpy(dest, source.memory + offset, size_t(size));
        return true;
    }
    if (!readFully(source, offset, size, dest)) {
        return false;
    }
    if (source.checked) {
        source.reads.push_back({offset, size});
        fold(source.digest, dest, size_t(size));
    }
    return true;
}

bool sourceReadAgain(Source& source) {
    if (source.memory || !source.checked || source.error != 0) {
        return source.error == 0;
    }
    if (!source.buffer) {
        source.buffer.reset(new uint8_t[SOURCE_WINDOW]);
    }
    // The buffer is about to hold other bytes.
    source.held = 0;
    ReadDigest again;
    for (const Span& span : source.reads) {
        for (uint64_t done = 0; done < span.size;) {
            const size_t piece = size_t(std::min<uint64_t>(span.size - done, SOURCE_WINDOW));
            if (!readFully(source, span.offset + done, piece, source.buffer.get())) {
                return false;
            }
            fold(again, source.buffer.get(), piece);
            done += piece;
        }
    }
    if (std::memcmp(again.lanes, source.digest.lanes, sizeof again.lanes) != 0) {
        source.error = CHANGED_WHILE_READ;
    }
    return source.error == 0;
}

// Fills the buffer from `offset` on, as far as it reaches; zeros once a read has failed,
// or where the input does not hold what is asked for.
const uint8_t* sourceTakeSlow(Source& source, uint64_t offset, size_t size) {
    assert(size <= SOURCE_WINDOW);
    if (!source.buffer) {
        source.buffer.reset(new uint8_t[SOURCE_WINDOW]);
    }
    const size_t fill =
        offset <= source.size ? size_t(std::min<uint64_t>(SOURCE_WINDOW, source.size - offset)) : 0;
    source.start = offset;
    source.held = 0;
    if (readBuffer(source, offset, std::max(fill, size), source.buffer.get())) {
        source.held = fill;
    } else {
        std::memset(source.buffer.get(), 0, size);
    }
    return source.buffer.get();
}
