// The web suite: the page loaded from disk in Debian's Chromium, headless, every network
// request refused, models set on its file input as a person would drop them. Each model
// must give what the program gives: the same output and log, byte for byte, and the
// same lines (the strings report, or the refusal); a 1 GiB model must convert with the
// page's memory growing by less than 256 MiB.
//
//   node page_test.js <Tarvelin.html> <Tarvelin program> <scratch folder>
'use strict';
const puppeteer = require('puppeteer-core');
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const [pagePath, program, scratch] = process.argv.slice(2).map((p) => path.resolve(p));
const root = path.resolve(__dirname, '../..');
const MEMORY_BOUND = 256 << 20;
const GiB = 2 ** 30;

// The program's run on `input` in a folder of its own (a hard link to it there, where
// the file system allows, so that a sparse model stays so): its folder, the output's
// path and what it printed.
function runProgram(input) {
    const dir = fs.mkdtempSync(path.join(scratch, 'program-'));
    const name = path.basename(input);
    try {
        fs.linkSync(input, path.join(dir, name));
    } catch (error) {
        fs.copyFileSync(input, path.join(dir, name));
    }
    const run = spawnSync(program, [name, '-c'], { cwd: dir });
    const output = fs.readdirSync(dir).find((f) => f.endsWith('_Sc2.m3'));
    return {
        dir,
        output: output && path.join(dir, output),
        log: output && path.join(dir, 'Logfile.txt'),
        printed: new TextDecoder().decode(run.stdout),
    };
}

// A sparse model: the header, `size` bytes of a copied block of zeros, a MODL 28 block
// of 1,000 elements that the rules rewrite, a CHAR block and the index.
function makeSparseModel(file, size) {
    const entries = [['MD34', 0, 1, 11], ['VERT', 32, size, 1]];
    let at = 32 + size;
    entries.push(['MODL', at, 1000, 28]);
    at += 1000 * 844;
    entries.push(['CHAR', at, 6, 0]);
    const indexOffset = at + 16;
    const fd = fs.openSync(file, 'w');
    const header = Buffer.alloc(32);
    header.write('43DM', 0, 'latin1');
    header.writeUInt32LE(indexOffset, 4);
    header.writeUInt32LE(entries.length, 8);
    fs.writeSync(fd, header, 0, 32, 0);
    fs.writeSync(fd, Buffer.from('large\0'), 0, 6, at);
    const index = Buffer.alloc(16 * entries.length);
    entries.forEach(([tag, offset, count, version], i) => {
        index.write([...tag].reverse().join(''), 16 * i, 'latin1');
        index.writeUInt32LE(offset, 16 * i + 4);
        index.writeUInt32LE(count, 16 * i + 8);
        index.writeUInt32LE(version, 16 * i + 12);
    });
    fs.writeSync(fd, index, 0, index.length, indexOffset);
    fs.closeSync(fd);
}

// A model whose output would pass 4 GiB: a block of nearly 4 GiB after the header,
// which alignment pushes past what 32-bit offsets reach. Only its index is ever read.
function makeTooLargeModel(file) {
    const indexOffset = 2 ** 32 - 16;
    const fd = fs.openSync(file, 'w');
    const header = Buffer.alloc(24);
    header.write('43DM', 0, 'latin1');
    header.writeUInt32LE(indexOffset, 4);
    header.writeUInt32LE(2, 8);
    fs.writeSync(fd, header, 0, 24, 0);
    const index = Buffer.alloc(32);
    index.write('43DM', 0, 'latin1');
    index.writeUInt32LE(1, 8);
    index.write('TREV', 16, 'latin1');
    index.writeUInt32LE(24, 20);
    index.writeUInt32LE(1, 24);
    fs.writeSync(fd, index, 0, 32, indexOffset);
    fs.closeSync(fd);
}

// The resident memory of Chromium's renderers, where the page and its workers run.
function rendererBytes(browserPid) {
    let total = 0;
    for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
        try {
            const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
            const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
            const parent = Number(/PPid:\s+(\d+)/.exec(status)[1]);
            if (cmdline.includes('--type=renderer') && isDescendant(parent, browserPid)) {
                total += Number(/VmRSS:\s+(\d+)/.exec(status)[1]) * 1024;
            }
        } catch (error) {
            // A process that ended meanwhile.
        }
    }
    return total;
}

function isDescendant(pid, ancestor) {
    for (let p = pid; p > 1; ) {
        if (p === ancestor) {
            return true;
        }
        p = Number(/PPid:\s+(\d+)/.exec(fs.readFileSync(`/proc/${p}/status`, 'utf8'))[1]);
    }
    return false;
}

// Sets the files on the page's input and waits until the page has a result for each.
async function dropFiles(page, files) {
    const before = await page.evaluate(() => window.tarvelinResults.length);
    const input = await page.$('#files');
    await input.uploadFile(...files);
    await page.waitForFunction((n) => window.tarvelinResults.length >= n, { timeout: 0, polling: 50 },
        before + files.length);
    return before;
}

// The page's result `i`: its names and lines, and its output and log as bytes.
async function pageResult(page, i) {
    const result = await page.evaluate(async (k) => {
        const base64 = async (blob) => {
            if (!blob) {
                return null;
            }
            const bytes = new Uint8Array(await blob.arrayBuffer());
            let text = '';
            for (let at = 0; at < bytes.length; at += 8192) {
                text += String.fromCharCode(...bytes.subarray(at, at + 8192));
            }
            return btoa(text);
        };
        const r = window.tarvelinResults[k];
        return { ...r, output: await base64(r.output), log: await base64(r.log) };
    }, i);
    for (const key of ['output', 'log']) {
        result[key] = result[key] === null ? null : Buffer.from(result[key], 'base64');
    }
    return result;
}

function withoutLastLineEnd(text) {
    return text.replace(/\n$/, '');
}

function checkAgainstProgram(result, file) {
    const name = path.basename(file);
    const ran = runProgram(file);
    assert.strictEqual(result.name, name);
    assert.strictEqual(withoutLastLineEnd(result.lines), withoutLastLineEnd(ran.printed), name);
    if (ran.output) {
        assert.strictEqual(result.outputName, path.basename(ran.output), name);
        assert.strictEqual(result.logName, name.replace(/\.[^.]*$/, '') + '_Logfile.txt', name);
        assert.ok(result.output.equals(fs.readFileSync(ran.output)), name + ': output');
        assert.ok(result.log.equals(fs.readFileSync(ran.log)), name + ': log');
    } else {
        assert.strictEqual(result.output, null, name + ' was converted by the page only');
    }
    fs.rmSync(ran.dir, { recursive: true });
}

// Every bundled model and every one that must be refused, dropped at once, and a file
// that is not a model.
async function testBundledModels(page) {
    const notModel = path.join(scratch, 'not-a-model.m3');
    fs.writeFileSync(notModel, 'MD43 is not the magic\n');
    const files = ['examples', 'fuzz/corpus', 'fuzz/crashers']
        .flatMap((dir) => fs.readdirSync(path.join(root, dir)).filter((f) => f.endsWith('.m3'))
            .map((f) => path.join(root, dir, f)))
        .concat(notModel);
    assert.ok(files.length >= 10);
    const first = await dropFiles(page, files);
    for (let i = 0; i < files.length; ++i) {
        checkAgainstProgram(await pageResult(page, first + i), files[i]);
    }
    console.log(`${files.length} models dropped at once: converted or refused as the program does`);
}

// A folder given as a file cannot be read; the page says so and goes on.
async function testUnreadable(page) {
    const folder = path.join(scratch, 'folder.m3');
    fs.mkdirSync(folder);
    const first = await dropFiles(page, [folder, path.join(root, 'examples/example.m3')]);
    const refused = await pageResult(page, first);
    assert.match(refused.lines, /^Cannot read "folder\.m3": /);
    assert.strictEqual(refused.output, null);
    checkAgainstProgram(await pageResult(page, first + 1), path.join(root, 'examples/example.m3'));
    console.log(`unreadable: ${refused.lines}`);
}

// Downloads the page's output and log for result `i` through its links into `folder`.
async function download(page, session, i, folder) {
    await session.send('Browser.setDownloadBehavior',
        { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
    const names = await page.evaluate((k) => {
        const r = window.tarvelinResults[k];
        return [r.outputName, r.logName];
    }, i);
    for (const name of names) {
        const done = new Promise((resolve, reject) => {
            const listen = (event) => {
                if (event.state === 'completed' || event.state === 'canceled') {
                    session.off('Browser.downloadProgress', listen);
                    (event.state === 'completed' ? resolve : reject)(name);
                }
            };
            session.on('Browser.downloadProgress', listen);
        });
        await page.evaluate((n) => [...document.querySelectorAll('a[download]')]
            .filter((a) => a.download === n).pop().click(), name);
        await done;
    }
    return names.map((n) => path.join(folder, n));
}

async function testLargeModel(page, session, browserPid) {
    const large = path.join(scratch, 'large.m3');
    makeSparseModel(large, GiB);
    const baseline = rendererBytes(browserPid);
    let peak = baseline;
    const sampler = setInterval(() => { peak = Math.max(peak, rendererBytes(browserPid)); }, 50);
    const started = Date.now();
    const first = await dropFiles(page, [large]);
    const seconds = (Date.now() - started) / 1000;
    clearInterval(sampler);
    const growth = peak - baseline;
    console.log(`1 GiB model: converted in ${seconds.toFixed(1)} s; renderer memory ` +
        `${(baseline / 2 ** 20).toFixed(0)} MiB before, grew by ${(growth / 2 ** 20).toFixed(0)} MiB`);
    assert.ok(growth < MEMORY_BOUND, `the page grew by ${growth} bytes`);
    const [output, log] = await download(page, session, first, path.join(scratch, 'downloads'));
    const ran = runProgram(large);
    const lines = await page.evaluate((k) => window.tarvelinResults[k].lines, first);
    assert.strictEqual(withoutLastLineEnd(lines), withoutLastLineEnd(ran.printed));
    for (const [got, want] of [[output, ran.output], [log, ran.log]]) {
        assert.strictEqual(spawnSync('cmp', [got, want]).status, 0, `${got} differs from ${want}`);
    }
    fs.rmSync(ran.dir, { recursive: true });
    console.log('1 GiB model: downloads identical to the program\'s output and log');
}

async function testTooLarge(page) {
    const tooLarge = path.join(scratch, 'too-large.m3');
    makeTooLargeModel(tooLarge);
    const first = await dropFiles(page, [tooLarge]);
    checkAgainstProgram(await pageResult(page, first), tooLarge);
    console.log('a model beyond 32-bit offsets: refused with the program\'s lines');
}

async function main() {
    const browser = await puppeteer.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: true,
        // As root, Chromium runs only without its sandbox.
        args: process.getuid() === 0 ? ['--no-sandbox'] : [],
        protocolTimeout: 0,
    });
    const refused = [];
    try {
        const page = await browser.newPage();
        await page.setRequestInterception(true);
        page.on('request', (request) => {
            if (/^(file|data|blob):/.test(request.url())) {
                request.continue();
            } else {
                refused.push(request.url());
                request.abort();
            }
        });
        const errors = [];
        page.on('pageerror', (error) => errors.push(error.message));
        await page.goto('file://' + pagePath);
        const session = await browser.target().createCDPSession();
        await testBundledModels(page);
        await testUnreadable(page);
        await testTooLarge(page);
        await testLargeModel(page, session, browser.process().pid);
        assert.deepStrictEqual(errors, []);
    } finally {
        await browser.close();
    }
    assert.deepStrictEqual(refused, [], 'the page asked for something from elsewhere');
    console.log('no request left the page');
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
