// The teaching page in headless Chromium: what it shows, step by step, held
// against the engram module (oracle.py) and against the program's own output.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  startServer, startStaticHost, startBrowser, openPage, oracle, runProgram, runShown, parseReport, toScreen,
  readPng, root, staticFolder, staticPage,
} from './support.mjs';

let server, host, browser;
const screenshots = path.join(root, 'build-test', 'teach');

before(async () => {
  fs.mkdirSync(screenshots, {recursive: true});
  if (!fs.existsSync(path.join(staticFolder, 'engram-engine.js'))) {
    throw new Error(`${staticFolder} has no engram-engine.js: make teach-static first`);
  }
  server = await startServer();
  host = await startStaticHost(staticFolder);
  browser = await startBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
  if (server) await server.stop();
});

// Where the page is tested: as make teach serves it, on the server's engine,
// and as make teach-static writes it, opened as a file, on the browser's own
// (WebAssembly). Both must show the same numbers, the program's.
const ENGINES = [
  {name: 'server', url: () => server.url, engine: 'server'},
  {name: 'file', url: () => staticPage, engine: 'browser'},
];
// Besides, for the first test: the folder on a plain web host, and the
// server's page told to compute in the browser.
const MORE_PLACES = [
  {name: 'static host', url: () => host.url, engine: 'browser'},
  {name: 'server page, browser engine', url: () => `${server.url}?engine=browser`, engine: 'browser'},
];

function forEachEngine(name, body, places = ENGINES) {
  for (const where of places) test(`${name} [${where.name}]`, () => body(where));
}

// The page at where, on the engine it is to use there.
async function openOn(where, viewport) {
  const opened = await openPage(browser, where.url(), viewport);
  assert.equal(await opened.page.getAttribute('body', 'data-engine'), where.engine, 'the engine in use');
  return opened;
}

// ---- driving the page ----

async function setSize(page, width, height) {
  await page.fill('#width', String(width));
  await page.fill('#height', String(height));
  await page.click('#resize');
}

async function cellCenter(page, grid, index) {
  const box = await page.locator(`${grid} > .cell`).nth(index).boundingBox();
  return {x: box.x + box.width / 2, y: box.y + box.height / 2};
}

// Paints a stroke: presses on the first cell and drags through the others.
async function drag(page, cells) {
  const first = await cellCenter(page, '#editor', cells[0]);
  await page.mouse.move(first.x, first.y);
  await page.mouse.down();
  for (const index of cells.slice(1)) {
    const point = await cellCenter(page, '#editor', index);
    await page.mouse.move(point.x, point.y, {steps: 4});
  }
  await page.mouse.up();
}

// Turns cells on with the keyboard alone: arrows from the focused cell, then Space.
async function typeCells(page, width, cells) {
  await page.locator('#editor > .cell').first().focus();
  let at = 0;
  for (const index of cells) {
    const [r0, c0, r1, c1] = [Math.floor(at / width), at % width, Math.floor(index / width), index % width];
    for (let i = r0; i < r1; i++) await page.keyboard.press('ArrowDown');
    for (let i = r0; i > r1; i--) await page.keyboard.press('ArrowUp');
    for (let i = c0; i < c1; i++) await page.keyboard.press('ArrowRight');
    for (let i = c0; i > c1; i--) await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('Space');
    at = index;
  }
}

async function addPicture(page, label) {
  await page.fill('#label', label);
  await page.click('#add');
}

// The cells a grid shows, as '+'/'-' rows.
function readGrid(page, grid) {
  return page.$eval(grid, (element) => {
    const width = Number(getComputedStyle(element).getPropertyValue('--w'));
    const cells = Array.from(element.children, (c) => (c.classList.contains('on') ? '+' : '-')).join('');
    const rows = [];
    for (let i = 0; i < cells.length; i += width) rows.push(cells.slice(i, i + width));
    return rows;
  });
}

async function goToStep(page, k) {
  await page.$eval('#slider', (slider, value) => {
    slider.value = value;
    slider.dispatchEvent(new Event('input', {bubbles: true}));
  }, k);
}

// What the recall view shows at every step: pictures, changed cells, energies.
async function readAllSteps(page) {
  const changes = Number(await page.getAttribute('#slider', 'max'));
  const steps = [];
  for (let k = 0; k <= changes; k++) {
    await goToStep(page, k);
    steps.push({
      rows: await readGrid(page, '#state'),
      changed: await page.$eval('#state', (g) => g.querySelector('.changed')?.dataset.index ?? null),
      inverted: await page.$eval('#state', (g) => g.classList.contains('inverted')),
      energy: await page.getAttribute('#step-info', 'data-energy'),
      field: await page.getAttribute('#step-info', 'data-field'),
      info: await page.textContent('#step-info'),
    });
  }
  return steps;
}

async function chooseStart(page, kind, {picture, noise, seed}) {
  await page.check(`input[name="start"][value="${kind}"]`);
  if (picture !== undefined) await page.selectOption('#start-picture', String(picture));
  await page.fill('#noise', String(noise));
  await page.fill('#seed', String(seed));
}

// Reloads the page: -> whether the browser kept the tab's storage through it.
// Under load, Chromium now and then gives a reloaded file:// page an empty
// storage, its session storage too (which the page never touches): the probe
// tells that apart from a fault of the page.
async function reloadKeepingStorage(page) {
  const probe = String(Math.random());
  await page.evaluate((value) => sessionStorage.setItem('engram-test-probe', value), probe);
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]', {state: 'attached'});
  return await page.evaluate(() => sessionStorage.getItem('engram-test-probe')) === probe;
}

async function recallAndWait(page) {
  await page.click('#recall');
  await page.waitForFunction(() => document.querySelector('#step-info').dataset.energy !== undefined
    && !document.body.classList.contains('busy'));
}

async function shelfMarks(page) {
  return page.$$eval('#shelf .mark', (marks) => marks.map((m) => [m.dataset.mark, m.textContent]));
}

async function loadExample(page, name) {
  await page.selectOption('#example', name);
  await page.click('#load-example');
  await page.waitForFunction((n) => document.querySelector('#message').textContent.startsWith(`Example ${n}`), name);
}

async function downloadLink(page, selector) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  return fs.readFileSync(await download.path(), 'utf8');
}

// The run as the page holds it, for oracle.py.
async function pageRun(page, start) {
  const shelf = await page.evaluate(() => ({
    width: Number(document.querySelector('#width').value),
    height: Number(document.querySelector('#height').value),
    rule: document.querySelector('input[name="rule"]:checked').value,
    bias: document.querySelector('#bias').checked,
    noise: Number(document.querySelector('#noise').value),
    seed: Number(document.querySelector('#seed').value),
  }));
  const text = await downloadLink(page, '#download');
  const lines = text.split('\n').filter((l) => l && !l.startsWith('#'));
  const pictures = [];
  for (let i = 1; i < lines.length; i += shelf.height + 1) {
    pictures.push({label: lines[i], rows: lines.slice(i + 1, i + 1 + shelf.height)});
  }
  return Object.assign(shelf, {pictures, start, patternFile: text});
}

const X = ['+----+', '-+--+-', '--++--', '--++--', '-+--+-', '+----+'];
const FRAME = ['++++++', '+----+', '+----+', '+----+', '+----+', '++++++'];
const PLUS = ['--++--', '--++--', '++++++', '++++++', '--++--', '--++--'];
const onCells = (rows) => [...rows.join('')].flatMap((c, i) => (c === '+' ? [i] : []));

forEachEngine('three drawn pictures: stored, one corrupted by a seed, recalled to the end', async (where) => {
  const {page, problems} = await openOn(where);
  await setSize(page, 6, 6);
  // The X by single clicks, the frame by four drags, the plus by the keyboard.
  for (const index of onCells(X)) {
    const point = await cellCenter(page, '#editor', index);
    await page.mouse.click(point.x, point.y);
  }
  assert.deepEqual(await readGrid(page, '#editor'), X);
  await addPicture(page, 'X');
  await page.click('#clear');
  await drag(page, [0, 1, 2, 3, 4, 5]);
  await drag(page, [11, 17, 23, 29, 35]);
  await drag(page, [34, 33, 32, 31, 30]);
  await drag(page, [24, 18, 12, 6]);
  assert.deepEqual(await readGrid(page, '#editor'), FRAME);
  await addPicture(page, 'frame');
  await page.click('#clear');
  await typeCells(page, 6, onCells(PLUS));
  assert.deepEqual(await readGrid(page, '#editor'), PLUS);
  await addPicture(page, 'plus');
  assert.deepEqual(await page.$$eval('#shelf .picture-label', (l) => l.map((e) => e.textContent)), ['X', 'frame', 'plus']);

  await page.click('#store');
  await page.waitForSelector('#shelf .mark.stored');
  assert.deepEqual(await shelfMarks(page), [['ok', '✓ ok'], ['ok', '✓ ok'], ['ok', '✓ ok']]);

  await chooseStart(page, 'stored', {picture: 2, noise: 30, seed: 4242});
  await page.selectOption('#speed', '20');
  await recallAndWait(page);
  // Played to the end from the keyboard.
  await page.focus('#play');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => {
    const slider = document.querySelector('#slider');
    return slider.value === slider.max && document.querySelector('#play').textContent === 'Play';
  }, null, {timeout: 30000});
  const outcome = await page.textContent('#outcome');

  const run = await pageRun(page, PLUS);
  const expected = oracle(run);
  assert.ok(expected.changed.length > 0, 'the seed corrupts the plus');
  assert.ok(expected.settled);
  assert.match(outcome, new RegExp(`Settled after ${expected.changed.length} changes`));
  const steps = await readAllSteps(page);
  assert.equal(steps.length, expected.states.length);
  steps.forEach((step, k) => {
    assert.deepEqual(step.rows, expected.states[k], `the picture after ${k} changes`);
    assert.equal(step.energy, expected.energies[k], `the energy after ${k} changes`);
    assert.equal(step.changed, k === 0 ? null : String(expected.changed[k - 1]), `the cell changed at ${k}`);
    // Why it changed: the local field the rule compared, exactly the engine's.
    assert.equal(step.field === null ? null : Number(step.field), k === 0 ? null : expected.fields[k - 1]);
    if (k > 0) {
      const field = expected.fields[k - 1];
      assert.match(step.info, new RegExp(`its local field, the sum of s\\[j\\]·W\\[j\\]\\[${expected.changed[k - 1]}\\] `
        + `over all units, was (-?[0-9.e-]+) ${field > 0 ? '> 0' : '< 0'}, so the rule turned it ${field > 0 ? 'on' : 'off'}`));
      assert.equal(Math.fround(Number(step.info.match(/was (-?[0-9.e-]+) [<>]/)[1])), field, 'the field as shown');
    }
    // Named as the tools and the module name it: row and column from 0.
    const unit = expected.changed[k - 1];
    if (k > 0) assert.match(step.info, new RegExp(`cell ${unit} \\(row ${Math.floor(unit / 6)}, column ${unit % 6}\\) turned`));
  });
  assert.equal(await page.getAttribute('#editor > :nth-child(8)', 'aria-label'), 'row 1, column 1');

  // The nearest picture and its distance, counted from the module's final state.
  const final = expected.states.at(-1).join('');
  const distances = run.pictures.flatMap((p, index) => {
    const differ = [...p.rows.join('')].filter((c, i) => c !== final[i]).length;
    return [[differ, index, false], [final.length - differ, index, true]];
  });
  const [distance, index, negated] = distances.reduce((best, d) => (d[0] < best[0] ? d : best));
  assert.match(outcome, new RegExp(`Nearest stored picture: ${negated ? 'the negation of ' : ''}"${run.pictures[index].label}"`));
  assert.match(outcome, new RegExp(`Hamming distance ${distance} of 36 cells`));

  // The same run by the program, from the files and command the page gives.
  const words = JSON.parse(await page.getAttribute('#command', 'data-words'));
  assert.deepEqual(words, ['engram', '-p', 'shelf.txt', '-t', 'plus', '-n', '30']);
  assert.match(await page.textContent('#command'), /^ENGRAM_SEED=4242 engram -p shelf.txt -t plus -n 30$/);
  const clock = Number(await page.getAttribute('#clock', 'data-clock'));
  assert.equal(clock, 4242);
  assert.equal(await page.textContent('#clock-command'),
               "TZ=UTC faketime -f '1970-01-01 01:10:42' engram -p shelf.txt -t plus -n 30");
  const program = runProgram(words.slice(1), {'shelf.txt': await downloadLink(page, '#shelf-file')}, clock);
  assert.equal(program.status, 0, program.stderr);
  const printed = parseReport(program.stdout, 6);
  const report = (await page.textContent('#report')).split('\n').filter((l) => l);
  assert.deepEqual(report, printed.report);
  assert.deepEqual(printed.energies, [steps[0].energy, steps.at(-1).energy]);
  assert.deepEqual(printed.frames, steps.map((s) => toScreen(s.rows)));
  // The command exactly as the page shows it, ENGRAM_SEED and all: the same bytes.
  const shown = runShown(await page.textContent('#command'), {'shelf.txt': await downloadLink(page, '#shelf-file')});
  assert.equal(shown.status, 0, shown.stderr);
  assert.equal(shown.stdout, program.stdout);
  assert.deepEqual(problems, []);
  await page.close();
}, [...ENGINES, ...MORE_PLACES]);

forEachEngine('the shelf: edit, reorder, delete, and its pattern file out and back in', async (where) => {
  const {page, problems} = await openOn(where);
  await loadExample(page, 'letters.txt');
  const labels = () => page.$$eval('#shelf .picture-label', (l) => l.map((e) => e.textContent));
  assert.deepEqual(await labels(), ['E', 'H', 'O', 'X', 'T', 'L']);
  await page.click('#shelf li:nth-child(2) .edit');                 // H, with its top row filled
  const h = await readGrid(page, '#editor');
  await drag(page, [2, 3, 4, 5]);
  await page.fill('#label', 'H top');
  await page.click('#save-edit');
  await page.click('#shelf li:nth-child(1) .down');                 // E below H top
  await page.click('#shelf li:nth-child(6) .up');                   // L above T
  await page.click('#shelf li:nth-child(4) .delete');               // X
  assert.deepEqual(await labels(), ['H top', 'E', 'O', 'L', 'T']);
  const file = await downloadLink(page, '#download');
  const hTop = ['++++++++', ...h.slice(1)];
  assert.ok(file.includes(`\nH top\n${hTop.join('\n')}\nE\n`), file);
  // The shelf goes, after a question, and comes back from its file; the
  // program reads that file too.
  await page.click('#clear-shelf');
  assert.match(await page.textContent('#clear-question'), /^Take all 5 pictures off the shelf\?/);
  await page.click('#keep-shelf');
  assert.equal(await page.isVisible('#clear-confirm'), false);
  assert.deepEqual(await labels(), ['H top', 'E', 'O', 'L', 'T']);
  await page.click('#clear-shelf');
  await page.click('#confirm-clear');
  assert.deepEqual(await labels(), []);
  await page.setInputFiles('#upload', {name: 'shelf.txt', mimeType: 'text/plain', buffer: Buffer.from(file)});
  await page.waitForFunction(() => document.querySelectorAll('#shelf .picture').length === 5);
  assert.deepEqual(await labels(), ['H top', 'E', 'O', 'L', 'T']);
  assert.equal(await downloadLink(page, '#download'), file);
  const program = runProgram(['-p', 'shelf.txt', '-t', 'H top'], {'shelf.txt': file}, 0);
  assert.equal(program.status, 0, program.stderr);
  assert.deepEqual(parseReport(program.stdout, 8).frames.at(0), toScreen(hTop));

  // A label with a blank and a quote, quoted for the shell as the program needs it.
  await page.click('#shelf li:nth-child(1) .edit');
  await page.fill('#label', "H's top");
  await page.click('#save-edit');
  await chooseStart(page, 'stored', {picture: 0, noise: 40, seed: 99});
  const text = await page.textContent('#command');
  assert.equal(text, `ENGRAM_SEED=99 engram -p shelf.txt -t 'H'\\''s top' -n 40`);
  const words = spawnSync('sh', ['-c', `set -- ${text.replace(/^ENGRAM_SEED=\d+ /, '')}; printf '%s\\n' "$@"`],
                          {encoding: 'utf8'}).stdout.split('\n').slice(0, -1);
  assert.deepEqual(words, JSON.parse(await page.getAttribute('#command', 'data-words')));

  // A second picture labelled E: -t E would take the first, so the command
  // gives the program this one as a seed file.
  await page.click('#clear');
  await drag(page, [0, 1, 2, 3]);
  await addPicture(page, 'E');
  await chooseStart(page, 'stored', {picture: 5, noise: 0, seed: 1});
  assert.match(await page.textContent('#command'), / -s start\.txt -n 0$/);
  assert.deepEqual((await downloadLink(page, '#start-file')).split('\n').filter((l) => l && !l.startsWith('#')),
                   ['++++----', ...Array(7).fill('--------')]);
  await chooseStart(page, 'stored', {picture: 1, noise: 0, seed: 1});
  assert.match(await page.textContent('#command'), / -t E -n 0$/);

  // A run from the picture shown at change 3 of another run: the same picture,
  // given to the program as a seed file.
  await chooseStart(page, 'stored', {picture: 1, noise: 40, seed: 99});
  await recallAndWait(page);
  await goToStep(page, 3);
  const shown = await readGrid(page, '#state');
  await chooseStart(page, 'current', {noise: 0, seed: 5});
  await recallAndWait(page);
  await goToStep(page, 0);
  assert.deepEqual(await readGrid(page, '#state'), shown);
  assert.match(await page.textContent('#command'), / -s start\.txt -n 0$/);
  const seedFile = await downloadLink(page, '#start-file');
  assert.deepEqual(seedFile.split('\n').filter((l) => l && !l.startsWith('#')), shown);
  // The seed file follows the picture shown as the slider moves.
  assert.ok(Number(await page.getAttribute('#slider', 'max')) >= 2);
  await goToStep(page, 2);
  const later = (await downloadLink(page, '#start-file')).split('\n').filter((l) => l && !l.startsWith('#'));
  assert.deepEqual(later, await readGrid(page, '#state'));
  assert.deepEqual(problems, []);
  await page.close();
});

forEachEngine('a picture that adds nothing is shown FAILED, as the program reports it', async (where) => {
  const {page, problems} = await openOn(where);
  await loadExample(page, 'dependent.txt');
  await page.click('#store');
  await page.waitForSelector('#shelf .mark.failed');
  const marks = await shelfMarks(page);
  const run = await pageRun(page, null);
  const program = runProgram(['-p', 'shelf.txt', '-t', 'left'], {'shelf.txt': run.patternFile}, 0);
  const printed = parseReport(program.stdout, 8);
  assert.deepEqual(printed.report.slice(1).map((l) => l.replace(/^Storing vector .*\.\.\./, '')),
                   marks.map(([mark]) => mark));
  assert.deepEqual(marks.map(([mark]) => mark), ['ok', 'ok', 'ok', 'FAILED']);
  assert.equal(marks[3][1], '✗ FAILED');
  assert.match(await page.textContent('#report'), /Storing vector lower\.\.\.FAILED/);

  // Correlation recording marks every picture with '.', and nothing fails.
  await page.check('input[name="rule"][value="correlation"]');
  assert.deepEqual((await shelfMarks(page)).map(([mark]) => mark), ['', '', '', '']);
  await page.click('#store');
  await page.waitForSelector('#shelf .mark.stored');
  assert.deepEqual((await shelfMarks(page)).map(([mark]) => mark), ['.', '.', '.', '.']);
  assert.deepEqual((await page.textContent('#report')).split('\n').filter((l) => l),
                   ['Storing patterns: Using Correlation-Recording', '....']);
  assert.deepEqual(problems, []);
  await page.close();
});

forEachEngine('the bias unit: an inverted start flips back in one change, and only with it', async (where) => {
  const {page, problems} = await openOn(where);
  await loadExample(page, 'no-mirror.txt');
  const plus = ['---+---', '---+---', '---+---', '+++++++', '---+---', '---+---', '---+---'];
  await page.check('#bias');
  await chooseStart(page, 'stored', {picture: 0, noise: 100, seed: 1});
  await recallAndWait(page);
  let steps = await readAllSteps(page);
  let expected = oracle(await pageRun(page, plus));
  assert.equal(expected.changed[0], 49, 'the first change is the bias unit');
  assert.deepEqual(steps.map((s) => s.rows), expected.states);
  assert.deepEqual(steps.map((s) => s.energy), expected.energies);
  assert.deepEqual(steps.slice(1).map((s) => Number(s.field)), expected.fields);
  assert.match(steps[1].info, /Why: the bias unit's local field, the sum of s\[j\]·W\[j\]\[49\] over all units, was -[0-9.]+ < 0\./);
  assert.equal(steps[1].inverted, true);
  assert.equal(steps[1].changed, null);
  assert.deepEqual(steps.at(-1).rows, plus);
  await goToStep(page, 1);
  assert.match(await page.textContent('#step-info'), /bias unit turned off, so every cell inverted/);
  await goToStep(page, steps.length - 1);
  assert.match(await page.textContent('#outcome'), /Nearest stored picture: "plus" \(picture 1\), Hamming distance 0 of 49 cells: it ended exactly on it/);
  assert.match(await page.textContent('#command'), / -m -t plus -n 100$/);

  await page.uncheck('#bias');
  await recallAndWait(page);
  steps = await readAllSteps(page);
  expected = oracle(await pageRun(page, plus));
  assert.deepEqual(expected.changed, []);
  assert.deepEqual(steps.map((s) => s.rows), expected.states);
  assert.match(await page.textContent('#outcome'), /Nearest stored picture: the negation of "plus" \(picture 1\), Hamming distance 0/);
  assert.deepEqual(problems, []);
  await page.close();
});

forEachEngine('a network that does not settle is shown as such, as the program stops it', async (where) => {
  const {page, problems} = await openOn(where);
  // Eight two-cell pictures in no-mirror mode: three units whose weights'
  // triangles differ by rounding, so recall goes round for ever.
  const pairs = '2 1\na\n-+\nb\n-+\nc\n+-\nd\n+-\ne\n-+\nf\n-+\ng\n++\nh\n++\n';
  await page.setInputFiles('#upload', {name: 'pairs.txt', mimeType: 'text/plain', buffer: Buffer.from(pairs)});
  await page.waitForFunction(() => document.querySelector('#message').textContent.startsWith('"pairs.txt"'));
  await page.check('#bias');
  await chooseStart(page, 'drawn', {noise: 0, seed: 0});
  await recallAndWait(page);
  await goToStep(page, 30);
  const outcome = page.locator('#outcome');
  assert.match(await outcome.textContent(), /Recall does not settle after 30 changes/);
  // It was stopped, not ended: nothing says that it ended on a picture.
  assert.doesNotMatch(await outcome.textContent(), /ended/);
  assert.match(await outcome.textContent(), /Where it was stopped, the state shown was nearest to .*; it ends on no picture, since it never settles\./);
  assert.equal(await outcome.evaluate((o) => o.classList.contains('unsettled')), true);
  assert.equal(await page.getAttribute('#slider', 'max'), '30');
  assert.equal((await shelfMarks(page))[1][0], 'FAILED');

  const steps = await readAllSteps(page);
  const expected = oracle(await pageRun(page, ['--']));
  assert.equal(expected.settled, false);
  assert.deepEqual(steps.map((s) => s.rows), expected.states);
  assert.deepEqual(steps.map((s) => s.energy), expected.energies);

  const words = JSON.parse(await page.getAttribute('#command', 'data-words'));
  assert.deepEqual(words, ['engram', '-p', 'shelf.txt', '-m', '-s', 'start.txt', '-n', '0']);
  const files = {'shelf.txt': await downloadLink(page, '#shelf-file'), 'start.txt': await downloadLink(page, '#start-file')};
  const program = runProgram(words.slice(1), files, 0);
  assert.equal(program.status, 1);
  assert.equal(program.stderr, '\nError engram: Recall does not settle after 30 changes\n\n');
  const printed = parseReport(program.stdout, 1);
  assert.deepEqual(printed.energies, [steps[0].energy]);
  assert.deepEqual(printed.frames, steps.map((s) => toScreen(s.rows)));
  assert.deepEqual(problems, []);
  await page.close();
});

// A run started from the picture shown: the run's own command, with its
// files, makes exactly that run (the start's command is the next run's,
// from the picture shown now).
forEachEngine('the command of a run from the picture shown makes that run', async (where) => {
  const {page, problems} = await openOn(where);
  await loadExample(page, 'letters.txt');
  await chooseStart(page, 'stored', {picture: 0, noise: 25, seed: 7});
  await recallAndWait(page);
  await chooseStart(page, 'current', {noise: 20, seed: 99});
  await recallAndWait(page);
  const steps = await readAllSteps(page);
  assert.ok(steps.length > 1);
  const text = await page.textContent('#run-command');
  assert.match(text, /^ENGRAM_SEED=99 engram -p shelf\.txt -s start\.txt -n 20$/);
  const files = {'shelf.txt': await downloadLink(page, '#run-shelf-file'),
                 'start.txt': await downloadLink(page, '#run-start-file')};
  const shown = runShown(text, files);
  assert.equal(shown.status, 0, shown.stderr);
  const printed = parseReport(shown.stdout, 8);
  assert.deepEqual(printed.frames, steps.map((s) => toScreen(s.rows)));
  assert.deepEqual(printed.energies, [steps[0].energy, steps.at(-1).energy]);
  // The next run starts from the picture shown now, the end of this one.
  assert.deepEqual((await downloadLink(page, '#start-file')).split('\n').filter((l) => l && !l.startsWith('#')),
                   steps.at(-1).rows);
  assert.deepEqual(problems, []);
  await page.close();
});

// A copy of a stored picture added after others: the program reports it
// "ok" (rounding leaves a residual that is not 0), the page shows how small
// that residual is and what follows, and a recall from it raises the energy
// at some changes, as the program's own run does.
forEachEngine('a nearly dependent picture: ok, its tiny residual shown, the energy rising', async (where) => {
  const {page, problems} = await openOn(where);
  await loadExample(page, 'letters.txt');
  await page.click('#shelf li:nth-child(1) .edit');
  await page.click('#cancel-edit');
  await addPicture(page, 'E again');
  await page.click('#store');
  await page.waitForSelector('#shelf .mark.stored');
  assert.deepEqual((await shelfMarks(page)).map(([mark]) => mark), Array(7).fill('ok'));
  await chooseStart(page, 'stored', {picture: 6, noise: 20, seed: 2});
  await recallAndWait(page);
  const run = await pageRun(page, (await pageRun(page, null)).pictures[0].rows);
  const expected = oracle(run);
  const residuals = await page.$$eval('#shelf .residual', (r) => r.map((e) => [Number(e.dataset.residual), e.className]));
  assert.deepEqual(residuals.map(([value]) => value), expected.residuals);
  assert.ok(expected.residuals[6] > 0 && expected.residuals[6] < 1e-9, `${expected.residuals[6]}`);
  assert.deepEqual(residuals.map(([, kind]) => kind.includes('tiny')), [false, false, false, false, false, false, true]);
  const note = await page.textContent('#residual-note');
  assert.match(note, /The program reports "E again" \(residual [0-9.e-]+\) "ok", but what it added is rounding alone/);
  assert.match(note, /recall may raise the energy at some changes/);
  const steps = await readAllSteps(page);
  assert.deepEqual(steps.map((s) => s.energy), expected.energies);
  const rises = expected.energies.filter((e, k) => k > 0 && Number(e) > Number(expected.energies[k - 1])).length;
  assert.ok(rises > 0, 'the energy rises at some change');
  assert.equal(steps.filter((s) => /higher than before this change/.test(s.info)).length, rises);
  assert.match(await page.textContent('#outcome'), new RegExp(`The energy rose at ${rises} of the ${steps.length - 1} changes`));
  const shown = runShown(await page.textContent('#run-command'), {'shelf.txt': await downloadLink(page, '#run-shelf-file')});
  assert.equal(shown.status, 0, shown.stderr);
  assert.match(shown.stdout, /Storing vector E again\.\.\.ok/);
  assert.deepEqual(parseReport(shown.stdout, 8).frames, steps.map((s) => toScreen(s.rows)));
  assert.deepEqual(problems, []);
  await page.close();
});

// However narrow the window, the command breaks between options, never
// inside one (an option and its value, or a quoted label, stay whole).
forEachEngine('the command box breaks between options only', async (where) => {
  const {page, problems} = await openOn(where, {width: 360, height: 740});
  await loadExample(page, 'letters.txt');
  await page.click('#shelf li:nth-child(1) .edit');
  await page.fill('#label', 'the letter E drawn large');
  await page.click('#save-edit');
  await page.check('#bias');
  await page.check('input[name="rule"][value="correlation"]');
  await chooseStart(page, 'stored', {picture: 0, noise: 25, seed: 25024});
  await recallAndWait(page);
  for (const box of ['#command', '#clock-command', '#run-command']) {
    const lines = await page.$eval(box, (pre) => {
      const tops = new Set();
      const pieces = Array.from(pre.querySelectorAll('.option'), (span) => {
        const rects = Array.from(span.getClientRects());
        rects.forEach((r) => tops.add(Math.round(r.top)));
        return [span.textContent, rects.length];
      });
      return {pieces, lines: tops.size, width: pre.scrollWidth <= pre.clientWidth};
    });
    assert.ok(lines.lines >= 2, `${box} wraps in a narrow window`);
    assert.ok(lines.width, `${box} needs no sideways scrolling`);
    for (const [text, rects] of lines.pieces) assert.equal(rects, 1, `${box}: "${text}" lies on one line`);
  }
  assert.equal(await page.textContent('#command'),
               "ENGRAM_SEED=25024 engram -p shelf.txt -c -m -t 'the letter E drawn large' -n 25");
  assert.deepEqual(problems, []);
  await page.close();
});

forEachEngine('the weights: the heat map and one unit\'s weights are the module\'s', async (where) => {
  const {page, problems} = await openOn(where);
  await loadExample(page, 'no-mirror.txt');
  await page.check('#bias');
  await page.click('#store');
  await page.waitForSelector('#shelf .mark.stored');
  await page.click('#weights-panel summary');
  const run = await pageRun(page, ['-------', '-------', '-------', '-------', '-------', '-------', '-------']);
  const weights = oracle(Object.assign(run, {weights: true})).weights;
  assert.equal(await page.$eval('#heatmap', (c) => c.width), 50);
  // Unit 24 (the centre) by a click, then unit 25 by the keyboard.
  await page.locator('#unit-grid > .cell').nth(24).click();
  await page.keyboard.press('ArrowRight');
  for (const view of ['row', 'column']) {
    await page.check(`input[name="weight-view"][value="${view}"]`);
    const titles = await page.$$eval('#unit-grid > .cell', (cells) => cells.map((c) => c.title));
    titles.forEach((title, j) => {
      const [, k, l, value] = title.match(/^W\[(\d+)\]\[(\d+)\] = (.*)$/);
      assert.deepEqual([Number(k), Number(l)], view === 'row' ? [25, j] : [j, 25]);
      assert.equal(Math.fround(Number(value)), weights[k][l], title);
    });
    const shapes = await page.$$eval('#unit-grid > .cell', (cells) => cells.map((c) => c.classList[2]));
    shapes.forEach((shape, j) => {
      const w = view === 'row' ? weights[25][j] : weights[j][25];
      assert.equal(shape, w > 0 ? 'positive' : w < 0 ? 'negative' : 'zero');
    });
  }
  assert.match(await page.textContent('#unit-info'), /^Unit 25, cell 25 \(row 3, column 4\)/);
  // The heat map: lighter for larger weights, the zero diagonal in the middle grey.
  const pixels = await page.$eval('#heatmap', (canvas) => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    return Array.from({length: canvas.width * canvas.height}, (_, i) => data[i * 4] + data[i * 4 + 1] + data[i * 4 + 2]);
  });
  const flat = weights.flat();
  assert.equal(pixels[0], 3 * 154);
  for (let i = 1; i < flat.length; i += 7) {
    for (let j = 0; j < flat.length; j += 97) {
      if (flat[i] < flat[j]) assert.ok(pixels[i] <= pixels[j], `weights ${i} and ${j}`);
    }
  }
  assert.deepEqual(problems, []);
  await page.close();
});

forEachEngine('bad files and requests: the page says what is wrong', async (where) => {
  const {page} = await openOn(where);
  const cases = [
    ['bad.txt', '3 2\nfirst\n+-+\n+x+\n', 'File "bad.txt", line 4'],
    ['big.txt', `33 1\nwide\n${'+'.repeat(33)}\n`, 'the page takes at most 32 x 32'],
    ['seed.txt', '+-+\n-+-\n', 'File "seed.txt", line 1'],
  ];
  for (const [name, text, message] of cases) {
    await page.setInputFiles('#upload', {name, mimeType: 'text/plain', buffer: Buffer.from(text)});
    await page.waitForFunction((m) => document.querySelector('#message').textContent.includes(m), message);
    assert.equal(await page.$eval('#message', (m) => m.classList.contains('error')), true);
  }
  if (where.engine !== 'server') {
    await page.close();
    return;
  }
  // Straight from the page's own origin: the server's answers to bad requests.
  const answers = await page.evaluate(async () => {
    const post = async (path, body, type = 'application/json') => {
      const response = await fetch(path, {method: 'POST', headers: {'Content-Type': type}, body});
      return [response.status, (await response.json()).error];
    };
    return [
      await post('/api/recall', '{"width": 8'),
      await post('/api/store', JSON.stringify({width: 40, height: 8, rule: 'projection', bias: false, pictures: []})),
      await post('/api/store', 'x', 'text/plain'),
      await post('/api/nothing', '{}'),
    ];
  });
  assert.deepEqual(answers.map(([status]) => status), [400, 400, 415, 404]);
  assert.match(answers[0][1], /^the body is not JSON/);
  assert.equal(answers[1][1], '"width" must be 1 to 32, not 40');
  await page.close();
});

forEachEngine('the largest pictures: 32 x 32 cells with the bias unit', async (where) => {
  const {page, problems} = await openOn(where);
  let seed = 12345;
  const random = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  const pictures = Array.from({length: 24}, (_, i) => ({
    label: `random ${i + 1}`,
    rows: Array.from({length: 32}, () => Array.from({length: 32}, () => (random() < 0.5 ? '+' : '-')).join('')),
  }));
  const file = `32 32\n${pictures.map((p) => `${p.label}\n${p.rows.join('\n')}`).join('\n')}\n`;
  await page.setInputFiles('#upload', {name: 'random.txt', mimeType: 'text/plain', buffer: Buffer.from(file)});
  await page.waitForFunction(() => document.querySelectorAll('#shelf .picture').length === 24);
  await page.check('#bias');
  await page.click('#store');
  await page.waitForSelector('#shelf .mark.stored');
  assert.equal(await page.$eval('#heatmap', (c) => c.width), 1025);
  await chooseStart(page, 'stored', {picture: 3, noise: 35, seed: 31337});
  const began = Date.now();
  await recallAndWait(page);
  const changes = Number(await page.getAttribute('#slider', 'max'));
  await goToStep(page, changes);
  await goToStep(page, 0);
  await goToStep(page, changes);
  assert.ok(Date.now() - began < 20000, 'a recall of 1,025 units shows within seconds');
  const expected = oracle({width: 32, height: 32, pictures, rule: 'projection', bias: true,
                           start: pictures[3].rows, noise: 35, seed: 31337});
  assert.equal(changes, expected.changed.length);
  assert.deepEqual(await readGrid(page, '#state'), expected.states.at(-1));
  assert.equal(await page.getAttribute('#step-info', 'data-energy'), expected.energies.at(-1));
  assert.deepEqual(problems, []);
  await page.close();
});

// A full-page screenshot of the window, saved as `file`, and each of the 8 x 8
// grids in it: within the window, every cell drawn in its ink (the changed
// cell, under its ring, aside).
async function checkGridsInScreenshot(page, viewport, file) {
  const shot = readPng(await page.screenshot({fullPage: true, path: path.join(screenshots, file)}));
  for (const grid of ['#editor', '#state']) {
    const rows = await readGrid(page, grid);
    const box = await page.$eval(grid, (g) => {
      const r = g.getBoundingClientRect();
      return {x: r.x + window.scrollX, y: r.y + window.scrollY, width: r.width, height: r.height};
    });
    assert.ok(box.x >= 0 && box.x + box.width <= viewport.width, `${grid} lies within the window`);
    const changed = await page.$eval(grid, (g) => Number(g.querySelector('.changed')?.dataset.index ?? -1));
    rows.forEach((row, r) => [...row].forEach((cell, c) => {
      if (r * 8 + c === changed) return;
      const x = Math.floor(box.x + (c + 0.25) * box.width / 8);
      const y = Math.floor(box.y + (r + 0.25) * box.height / 8);
      const light = shot.pixel(x, y).reduce((a, b) => a + b);
      assert.ok(cell === '+' ? light < 150 : light > 600, `${grid} cell ${r},${c} (${cell}) in ${file}: ${light}`);
    }));
  }
}

// The page at a phone's width and at a wide screen's: nothing runs off the
// side, and the screenshot shows every cell of the recall and the editor.
for (const [name, viewport] of [['narrow', {width: 360, height: 740}], ['wide', {width: 1600, height: 1000}]]) {
  forEachEngine(`a ${name} window shows the grids whole`, async (where) => {
    const {page, problems} = await openOn(where, viewport);
    await loadExample(page, 'letters.txt');
    await page.click('#shelf li:nth-child(1) .edit');
    await chooseStart(page, 'stored', {picture: 0, noise: 25, seed: 7});
    await recallAndWait(page);
    const changes = Number(await page.getAttribute('#slider', 'max'));
    await goToStep(page, changes);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
              'no sideways scrolling');
    await checkGridsInScreenshot(page, viewport, `${name}.png`);
    if (name === 'narrow') {
      // In a forced-colours (high contrast) mode the cells keep their inks.
      await page.emulateMedia({forcedColors: 'active'});
      await checkGridsInScreenshot(page, viewport, `${name}-forced-colours.png`);
    }
    if (name === 'wide' && process.env.TEACH_SCREENSHOT) {
      // The README's picture: the start, and the recall on its way to the E.
      await page.setViewportSize({width: 1280, height: 900});
      await page.waitForTimeout(300);
      await goToStep(page, Math.round(changes * 0.6));
      const top = await page.$eval('#start-section', (s) => s.getBoundingClientRect().top + window.scrollY);
      await page.screenshot({path: process.env.TEACH_SCREENSHOT, fullPage: true,
                             clip: {x: 0, y: top - 8, width: 1280, height: 1060}});
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// ---- for the lecture room ----

async function downloadBytes(page, selector) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  return {name: download.suggestedFilename(), bytes: fs.readFileSync(await download.path())};
}

async function lesson(page, id) {
  await page.click(`#lessons button[data-lesson="${id}"]`);
  await page.waitForFunction((l) => document.querySelector('#lesson-note').dataset.lesson === l
    && !document.body.classList.contains('busy'), id);
}

// Whether the cells of a picture drawn at (x, y), scale pixels a cell, are the rows' inks.
function cellsInImage(image, rows, x, y, scale) {
  return rows.map((row, r) => [...row].map((cell, c) => {
    const light = image.pixel(x + 1 + c * scale + Math.floor(scale / 4), y + 1 + r * scale + Math.floor(scale / 4))
      .reduce((a, b) => a + b);
    return light < 150 ? '+' : light > 600 ? '-' : '?';
  }).join(''));
}

forEachEngine('export: the picture as PNG, the recall as a strip of frames, the energy as SVG', async (where) => {
  const {page, problems} = await openOn(where);
  await lesson(page, 'basic');
  const run = await pageRun(page, (await pageRun(page, null)).pictures[0].rows);
  const expected = oracle(run);
  await goToStep(page, 5);
  const picture = await downloadBytes(page, '#export-picture');
  assert.equal(picture.name, 'engram-change-5.png');
  const image = readPng(picture.bytes);
  assert.deepEqual([image.width, image.height], [8 * 48 + 1, 8 * 48 + 1]);
  cellsInImage(image, expected.states[5], 0, 0, 48).forEach((row, r) => [...row].forEach((cell, c) => {
    if (r * 8 + c !== expected.changed[4]) assert.equal(cell, expected.states[5][r][c], `cell ${r},${c}`);
  }));

  const strip = await downloadBytes(page, '#export-strip');
  assert.equal(strip.name, 'engram-recall.png');
  const frames = readPng(strip.bytes);
  const count = expected.states.length;            // 13: every state
  const frame = 8 * 20 + 1, columns = 10;
  assert.deepEqual([frames.width, frames.height], [16 + columns * (frame + 16), 16 + 2 * (frame + 34 + 16)]);
  for (let k = 0; k < count; k++) {
    const x = 16 + (k % columns) * (frame + 16), y = 16 + Math.floor(k / columns) * (frame + 34 + 16);
    const seen = cellsInImage(frames, expected.states[k], x, y, 20);
    const unit = k > 0 ? expected.changed[k - 1] : -1;
    seen.forEach((row, r) => [...row].forEach((cell, c) => {
      if (r * 8 + c !== unit) assert.equal(cell, expected.states[k][r][c], `frame ${k}, cell ${r},${c}`);
    }));
  }

  const svgFile = await downloadBytes(page, '#export-energy');
  assert.equal(svgFile.name, 'engram-energy.svg');
  const text = svgFile.bytes.toString('utf8');
  assert.match(text, /^<\?xml version="1\.0" encoding="UTF-8"\?>\n<svg [^>]*xmlns="http:\/\/www\.w3\.org\/2000\/svg"/);
  assert.match(text, /<style>[^<]*\.energy \{/);
  const points = text.match(/<polyline points="([^"]*)"[^>]*class="energy"/)[1].trim().split(' ');
  assert.equal(points.length, count);
  assert.ok(text.includes(`>${expected.energies[0]}<`) && text.includes(`>${expected.energies.at(-1)}<`));
  // The file is an image of its own: Chromium draws it.
  const shown = await browser.context.newPage();
  await shown.setContent(`<img id="i" src="data:image/svg+xml;base64,${svgFile.bytes.toString('base64')}">`);
  assert.ok(await shown.$eval('#i', (i) => i.decode().then(() => i.naturalWidth > 300)));
  await shown.close();
  assert.deepEqual(problems, []);
  await page.close();
});

// The shelf, the switches, the start and the seed outlive a reload; a link
// carries them, and the recall shown, to another browser.
forEachEngine('keep and share: kept across a reload, and a link that makes the same page elsewhere', async (where) => {
  const look = (page) => page.evaluate(() => ({
    labels: Array.from(document.querySelectorAll('#shelf .picture-label'), (l) => l.textContent),
    rule: document.querySelector('input[name="rule"]:checked').value,
    bias: document.querySelector('#bias').checked,
    start: document.querySelector('input[name="start"]:checked').value,
    picture: document.querySelector('#start-picture').value,
    noise: document.querySelector('#noise').value,
    seed: document.querySelector('#seed').value,
    command: document.querySelector('#command').textContent,
  }));
  let page, problems, drawn, before;
  for (let attempt = 1; ; attempt++) {
    ({page, problems} = await openOn(where));
    await loadExample(page, 'letters.txt');
    await page.check('input[name="rule"][value="correlation"]');
    await page.check('#bias');
    await chooseStart(page, 'stored', {picture: 2, noise: 33, seed: 777});
    // All of that kept before the edit: the edit has to be kept on its own.
    await page.waitForFunction(() => (localStorage.getItem('engram-teach-state') || '').includes('seed=777'));
    await page.click('#shelf li:nth-child(1) .edit');
    await page.click('#cancel-edit');                 // the E in the drawing grid
    drawn = await readGrid(page, '#editor');
    before = await look(page);
    if (await reloadKeepingStorage(page)) break;      // at once: the last change is kept as the page goes
    assert.ok(attempt < 5, 'the browser emptied the tab\'s storage on every reload');
    await page.close();
  }
  assert.deepEqual(await look(page), before);
  assert.deepEqual(await readGrid(page, '#editor'), drawn);
  assert.equal(before.command, 'ENGRAM_SEED=777 engram -p shelf.txt -c -m -t O -n 33');

  await recallAndWait(page);
  await goToStep(page, 4);
  const steps = await readAllSteps(page);
  await goToStep(page, 4);
  await page.click('#share');
  const link = await page.inputValue('#share-link');
  const fragment = link.split('#')[1];
  assert.match(fragment, /^engram=1&size=8x8&rule=correlation&bias=1&p=E%3A[0-9a-f]{16}&p=H%3A/);
  assert.match(fragment, /&start=stored%3A2&noise=33&seed=777&recall=4$/);
  // Another tab (the browser's storage emptied): the link alone.
  const other = await openPage(browser, link);
  assert.deepEqual(await other.page.$$eval('#shelf .picture-label', (l) => l.map((e) => e.textContent)), before.labels);
  const otherLook = await other.page.evaluate(() => ({
    step: document.querySelector('#state').dataset.step,
    energy: document.querySelector('#step-info').dataset.energy,
    command: document.querySelector('#run-command').textContent,
  }));
  assert.deepEqual(otherLook, {step: '4', energy: steps[4].energy, command: before.command});
  assert.deepEqual(await readGrid(other.page, '#state'), steps[4].rows);
  assert.deepEqual(other.problems, []);
  await other.page.close();
  // A damaged link says what is wrong, and the page stays usable.
  const bad = await openPage(browser, `${where.url()}#engram=1&size=8x8&rule=projection&bias=0&p=E%3Axyz&noise=1&seed=1`);
  assert.match(await bad.page.textContent('#message'), /The link's state could not be taken: a picture of 64 cells needs 16 hexadecimal digits/);
  await bad.page.close();
  assert.deepEqual(problems, []);
  await page.close();
});

// The server's example list failing on a reload: the page still takes back
// what it kept (before, it showed the defaults and kept them over it).
test('a failed example list on a reload leaves the kept state [server]', async () => {
  const {page} = await openOn(ENGINES[0]);
  await loadExample(page, 'letters.txt');
  await chooseStart(page, 'stored', {picture: 1, noise: 12, seed: 4321});
  await page.waitForFunction(() => (localStorage.getItem('engram-teach-state') || '').includes('seed=4321'));
  // The first ask (is a server there?) answered, the list itself refused.
  let asked = 0;
  await page.route('**/api/examples', (route) => (asked++ === 0 ? route.continue()
    : route.fulfill({status: 500, contentType: 'application/json', body: '{"error": "no list today"}'})));
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]', {state: 'attached'});
  assert.equal(await page.getAttribute('body', 'data-engine'), 'server');
  const labels = await page.$$eval('#shelf .picture-label', (l) => l.map((e) => e.textContent));
  assert.deepEqual(labels, ['E', 'H', 'O', 'X', 'T', 'L']);
  assert.equal(await page.inputValue('#seed'), '4321');
  assert.equal(await page.inputValue('#noise'), '12');
  assert.equal(await page.$$eval('#example option', (o) => o.length), 0, 'no list of examples');
  await page.close();
});

// From the back of a room: large type, chart text as large, and the recall's
// controls with the status beside them, all in a 1024 x 768 window.
forEachEngine('presentation mode at 1024 x 768', async (where) => {
  const viewport = {width: 1024, height: 768};
  const {page, problems} = await openOn(where, viewport);
  await lesson(page, 'basic');
  await page.click('#present');
  await goToStep(page, 3);
  await page.$eval('#recall-section', (s) => s.scrollIntoView());
  await page.waitForTimeout(200);
  const layout = await page.evaluate(() => {
    const box = (selector) => document.querySelector(selector).getBoundingClientRect().toJSON();
    const ticks = Array.from(document.querySelectorAll('#energy-chart .tick'), (t) => t.getBoundingClientRect().toJSON());
    return {
      body: parseFloat(getComputedStyle(document.body).fontSize),
      info: parseFloat(getComputedStyle(document.querySelector('#step-info')).fontSize),
      ticks, chart: box('#energy-chart'), play: box('#play'), forward: box('#forward'), status: box('#live-status'),
      statusText: document.querySelector('#live-status').textContent,
      state: box('#state'), sideways: document.documentElement.scrollWidth > window.innerWidth,
    };
  });
  assert.ok(layout.body >= 22, `body text ${layout.body}px`);
  assert.ok(layout.info >= 20, `step text ${layout.info}px`);
  for (const tick of layout.ticks) {
    assert.ok(tick.height >= 20, `chart text ${tick.height}px high`);
    assert.ok(tick.left >= layout.chart.left - 1 && tick.right <= layout.chart.right + 1, 'chart text within the chart');
  }
  assert.match(layout.statusText, /^Basic recall/);
  for (const [name, rect] of Object.entries({play: layout.play, forward: layout.forward, status: layout.status, state: layout.state})) {
    assert.ok(rect.top >= 0 && rect.bottom <= viewport.height && rect.left >= 0 && rect.right <= viewport.width,
              `${name} in the window: ${JSON.stringify(rect)}`);
  }
  assert.ok(layout.status.left >= layout.forward.right && layout.status.top < layout.play.bottom,
            'the status beside the controls');
  assert.equal(layout.sideways, false);
  // Scrolled down to the charts, the controls and the status stay in view.
  await page.evaluate(() => window.scrollBy(0, 600));
  const kept = await page.evaluate(() => [document.querySelector('#play').getBoundingClientRect().top,
                                          document.querySelector('#live-status').getBoundingClientRect().top]);
  assert.ok(kept.every((top) => top >= 0 && top < 120), `controls at ${kept}`);
  await page.screenshot({path: path.join(screenshots, `presentation-${where.name}.png`)});
  await page.click('#present');
  assert.ok(await page.evaluate(() => parseFloat(getComputedStyle(document.body).fontSize)) < 20);
  assert.deepEqual(problems, []);
  await page.close();
});

// Each lesson in one click: the example, the switches and the start, and
// the program's run, as the module gives it.
forEachEngine('the lessons, one click each', async (where) => {
  const {page, problems} = await openOn(where);
  const checks = {
    basic: (steps, expected) => {
      assert.equal(steps.length, 13);
      assert.deepEqual([steps[0].energy, steps.at(-1).energy], ['-10.053812', '-28.999632']);   // make demo's run
    },
    correlation: async (steps) => {
      assert.equal(await page.$eval('input[name="rule"]:checked', (r) => r.value), 'correlation');
      assert.doesNotMatch(await page.textContent('#outcome'), /"Q" \(picture 2\), Hamming distance 0 /);
    },
    failed: async () => assert.deepEqual((await shelfMarks(page)).map(([m]) => m), ['ok', 'ok', 'ok', 'FAILED']),
    bias: (steps) => assert.equal(steps[1].inverted, true),
    unsettled: async () => assert.match(await page.textContent('#outcome'), /Recall does not settle after 30 changes/),
    dependent: async () => assert.match(await page.textContent('#residual-note'), /"E again" \(residual/),
  };
  for (const [id, check] of Object.entries(checks)) {
    await lesson(page, id);
    const steps = await readAllSteps(page);
    const start = await page.evaluate(() => {
      const kind = document.querySelector('input[name="start"]:checked').value;
      return kind === 'stored' ? Number(document.querySelector('#start-picture').value) : null;
    });
    const shelf = await pageRun(page, null);
    const expected = oracle(Object.assign(shelf, {start: start === null ? await readGrid(page, '#editor') : shelf.pictures[start].rows}));
    assert.deepEqual(steps.map((s) => s.rows), expected.states, id);
    assert.deepEqual(steps.map((s) => s.energy), expected.energies, id);
    assert.ok((await page.textContent('#lesson-note')).length > 40, `${id} says what it shows`);
    await check(steps, expected);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

// Undo on the drawing grid: strokes and buttons are taken back one by one.
forEachEngine('undo on the drawing grid', async (where) => {
  const {page, problems} = await openOn(where);
  await setSize(page, 6, 6);
  const empty = await readGrid(page, '#editor');
  await drag(page, [0, 1, 2, 3, 4, 5]);
  const stroke = await readGrid(page, '#editor');
  await page.click('#invert');
  const inverted = await readGrid(page, '#editor');
  await page.click('#clear');
  await page.click('#undo');
  assert.deepEqual(await readGrid(page, '#editor'), inverted);
  await page.locator('#editor > .cell').first().focus();
  await page.keyboard.press('Control+z');
  assert.deepEqual(await readGrid(page, '#editor'), stroke);
  await page.click('#undo');
  assert.deepEqual(await readGrid(page, '#editor'), empty);
  assert.equal(await page.isDisabled('#undo'), true);
  assert.deepEqual(problems, []);
  await page.close();
});
