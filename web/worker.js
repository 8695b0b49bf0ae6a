// The page's worker: converts one dropped file with the core (createTarvelin, defined
// just above in the same script) and posts back the output and the log as Blobs, the
// lines to show and its progress. The file is read a slice at a time, and what the core
// writes out is gathered into Blobs of 16 MiB, which the browser keeps out of the
// page's memory, so the page stays small whatever the model's size.
'use strict';

// The file is read this much at a time, and the core takes its windows from that.
const READ_AHEAD = 8 << 20;
// What the core writes out is copied into a buffer of BLOB_PART bytes, made into a Blob
// when full. The first stays at hand to the end: it holds the header, whose index
// offset the core writes last.
const BLOB_PART = 16 << 20;
// The core's numbers for the output and the log (web.cpp).
const OUTPUT = 1;
const LOG = 2;
// What readSlice answers for a file that is gone, and for one that failed otherwise.
const READ_GONE = -1;
const READ_FAILED = -2;
const NOT_AT_HAND = -3;

function newPieces() {
    return { first: null, blobs: [], current: new Uint8Array(BLOB_PART), used: 0 };
}

function takePiece(pieces, bytes) {
    for (let at = 0; at < bytes.length; ) {
        const room = BLOB_PART - pieces.used;
        const piece = bytes.subarray(at, at + room);
        pieces.current.set(piece, pieces.used);
        pieces.used += piece.length;
        at += piece.length;
        if (pieces.used === BLOB_PART) {
            if (pieces.first) {
                pieces.blobs.push(new Blob([pieces.current]));
            } else {
                pieces.first = pieces.current;
                pieces.current = new Uint8Array(BLOB_PART);
            }
            pieces.used = 0;
        }
    }
}

// Overwrites bytes already taken, where they are still at hand.
function patchPiece(pieces, offset, bytes) {
    const at = pieces.first || pieces.current.subarray(0, pieces.used);
    if (offset + bytes.length > at.length) {
        return false;
    }
    at.set(bytes, offset);
    return true;
}

function piecesBlob(pieces, type) {
    const first = pieces.first ? [pieces.first] : [];
    return new Blob([...first, ...pieces.blobs, pieces.current.subarray(0, pieces.used)], { type });
}

// Reads the file a slice at a time into one buffer, over and over: a stream of the file
// from where the core reads, read into that buffer (a byte stream's reader hands it
// back each time), so that reading leaves nothing for the collector to free.
function newReader(file) {
    return { file, stream: null, streamAt: -1, buffer: new ArrayBuffer(READ_AHEAD), held: null, start: 0 };
}

// The bytes at `offset`, at most `size` of them, where the last read holds them.
function readHeld(reader, offset, size) {
    const held = reader.held;
    if (!held || offset < reader.start || offset >= reader.start + held.length) {
        return offset < reader.file.size ? NOT_AT_HAND : 0;
    }
    return held.subarray(offset - reader.start, offset - reader.start + size);
}

// A reader of the file from `offset` on that fills the buffer given it, or null where
// the browser's file streams are not byte streams.
function byteReader(file, offset) {
    try {
        return file.slice(offset).stream().getReader({ mode: 'byob' });
    } catch (error) {
        return null;
    }
}

// Reads READ_AHEAD bytes from `offset` on, or up to the end of the file. Where file
// streams are not byte streams, each slice is read whole into a buffer of its own.
async function readAhead(reader, offset) {
    const want = Math.min(reader.file.size - offset, READ_AHEAD);
    reader.held = null;
    try {
        if (offset !== reader.streamAt) {
            reader.stream?.cancel();
            reader.stream = byteReader(reader.file, offset);
            reader.streamAt = offset;
        }
        let filled = 0;
        if (!reader.stream) {
            reader.buffer = await reader.file.slice(offset, offset + want).arrayBuffer();
            filled = reader.buffer.byteLength;
        }
        while (reader.stream && filled < want) {
            const view = new Uint8Array(reader.buffer, filled, want - filled);
            const { value, done } = await reader.stream.read(view);
            if (done) {
                break;
            }
            reader.buffer = value.buffer;
            filled += value.length;
        }
        reader.held = new Uint8Array(reader.buffer, 0, filled);
        reader.start = offset;
        reader.streamAt = reader.stream ? reader.streamAt + filled : -1;
    } catch (error) {
        reader.stream = null;
        reader.streamAt = -1;
        return error.name === 'NotFoundError' ? READ_GONE : READ_FAILED;
    }
    return 0;
}

async function convert(file, core) {
    const out = [null, newPieces(), newPieces()];
    const reader = newReader(file);
    let reported = 0;
    core.readHeld = (offset, size) => readHeld(reader, offset, size);
    core.readAhead = (offset) => {
        // The index, at the end, is read before the blocks, from the start on.
        if (Math.abs(offset - reported) >= file.size / 100) {
            reported = offset;
            postMessage({ progress: offset / file.size });
        }
        return readAhead(reader, offset);
    };
    // A piece is refused (1) only where no memory is left for the Blob it goes into.
    core.takePiece = (fd, bytes) => {
        try {
            takePiece(out[fd], bytes);
        } catch (error) {
            return 1;
        }
        return 0;
    };
    core.patchPiece = (fd, offset, bytes) => (patchPiece(out[fd], offset, bytes) ? 0 : 1);
    const texts = [];
    core.takeText = (bytes) => texts.push(new TextDecoder().decode(bytes));
    core.ccall('nameFiles', null, ['string'], [file.name]);
    const refused = await core.ccall('convertInput', 'number', ['string', 'number'],
        [file.name, file.size], { async: true });
    const [outputName, logName, lines] = texts;
    if (refused) {
        return { outputName, logName, lines, output: null, log: null };
    }
    return {
        outputName,
        logName,
        lines,
        output: piecesBlob(out[OUTPUT], 'application/octet-stream'),
        log: piecesBlob(out[LOG], 'text/plain'),
    };
}

// A failure of the worker itself (the core out of memory, for one) ends this file's
// conversion alone, with the browser's words for it.
onmessage = async (event) => {
    let result;
    try {
        result = await convert(event.data, await createTarvelin());
    } catch (error) {
        result = { lines: `Cannot convert "${event.data.name}": ${error.message || error}` };
    }
    postMessage({ result });
};
