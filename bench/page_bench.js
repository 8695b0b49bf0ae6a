// Times the page, Tarvelin.html, converting the benchmark's inputs in headless Chromium,
// against whole runs of the program on the same inputs, alternating them in the same
// rounds, and prints the medians and their ratio. A page's time runs from setting the
// file on its input to its result, the output's and the log's Blobs, being there.
// tarvelin_bench makes the inputs in the work directory and leaves them there.
//
//   NODE_PATH=build-tests/web-node/node_modules \
//       node bench/page_bench.js <Tarvelin.html> <Tarvelin> <work directory> [runs]
'use strict';
const puppeteer = require('puppeteer-core');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const SHAPES = ['large', 'large-half', 'many', 'many-half', 'typical', 'typical-half', 'regions',
    'regions-half'];

function median(values) {
    return [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
}

function timeProgram(program, dir, name) {
    for (const made of [`${name}_Sc2.m3`, 'Logfile.txt']) {
        fs.rmSync(path.join(dir, made), { force: true });
    }
    const started = process.hrtime.bigint();
    const run = spawnSync(program, [`${name}.m3`, '-c'], { cwd: dir, stdio: 'ignore' });
    if (run.status !== 0) {
        throw new Error(`${program} failed on ${name}.m3`);
    }
    return Number(process.hrtime.bigint() - started) / 1e9;
}

// A fresh page each time, so that no earlier result is held.
async function timePage(page, pageUrl, input) {
    await page.goto(pageUrl);
    const files = await page.$('#files');
    const started = process.hrtime.bigint();
    await files.uploadFile(input);
    await page.waitForFunction(() => window.tarvelinResults.length === 1, { timeout: 0, polling: 'raf' });
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    if (!(await page.evaluate(() => window.tarvelinResults[0].output))) {
        throw new Error(`the page did not convert ${input}`);
    }
    return seconds;
}

async function main() {
    const [pagePath, program, dir] = process.argv.slice(2, 5).map((p) => path.resolve(p));
    const runs = Math.max(1, Number(process.argv[5] || 5));
    const browser = await puppeteer.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: process.getuid() === 0 ? ['--no-sandbox'] : [],
        protocolTimeout: 0,
    });
    const page = await browser.newPage();
    const pageUrl = 'file://' + pagePath;
    console.log('input           MiB | program s |  page s | ratio');
    for (const name of SHAPES) {
        const input = path.join(dir, `${name}.m3`);
        if (!fs.existsSync(input)) {
            continue;
        }
        const times = { program: [], page: [] };
        for (let run = -1; run < runs; ++run) { // run -1 warms the caches
            const programSeconds = timeProgram(program, dir, name);
            const pageSeconds = await timePage(page, pageUrl, input);
            if (run >= 0) {
                times.program.push(programSeconds);
                times.page.push(pageSeconds);
            }
        }
        const mib = fs.statSync(input).size / 2 ** 20;
        const [p, w] = [median(times.program), median(times.page)];
        console.log(`${name.padEnd(13)} ${mib.toFixed(1).padStart(7)} | ${p.toFixed(4).padStart(9)} | ` +
            `${w.toFixed(4).padStart(7)} | ${(w / p).toFixed(2).padStart(5)}`);
    }
    await browser.close();
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
