// The browser's engine (build/teach-static/engram-engine.js, the library
// compiled to WebAssembly with the software extended type) in Node.js, held
// bit for bit against the engram module on the x87: weights, storing marks
// and residuals, every change with its local field, every energy and its
// text, on random networks and on hard ones (copies, negations, more
// pictures than units, single cells, a recall that does not settle).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import { oracle, staticFolder } from './support.mjs';

let m;

before(async () => {
  const file = path.join(staticFolder, 'engram-engine.js');
  if (!fs.existsSync(file)) throw new Error(`${file} is missing: make teach-static first`);
  m = await createRequire(import.meta.url)(file)();
});

function withText(text, work) {
  const size = m.lengthBytesUTF8(text) + 1;
  const pointer = m._malloc(size);
  try {
    m.stringToUTF8(text, pointer, size);
    return work(pointer, size - 1);
  } finally {
    m._free(pointer);
  }
}

// An answer of the module, read and freed.
function text(pointer) {
  const read = m.UTF8ToString(pointer);
  m._free(pointer);
  return read;
}
const json = (pointer) => JSON.parse(text(pointer));

// The engine's own account of a run, in the oracle's terms.
function engineRun(run) {
  const cells = run.pictures.map((p) => p.rows.join('')).join('');
  const labels = run.pictures.map((p) => p.label).join('\n');
  const net = withText(cells, (c) => withText(labels, (l) => m._engram_store(
    c, run.pictures.length, run.width, run.height, run.rule === 'correlation' ? 1 : 0, run.bias ? 1 : 0, l)));
  try {
    const network = json(m._engram_network(net));
    assert.equal(network.error, undefined);
    const units = network.units;
    const at = m._engram_weights(net) / 4;
    const weights = Buffer.from(m.HEAPF32.slice(at, at + units * units).buffer).toString('base64');
    const answer = withText(run.start.join(''), (s) => json(m._engram_run(net, s, run.noise, run.seed)));
    const rowsOf = (text) => Array.from({length: run.height}, (_, r) => text.slice(r * run.width, (r + 1) * run.width));
    // The states, from the start and the changes, as the page applies them.
    const state = [...answer.start];
    const states = [rowsOf(answer.start)];
    for (const unit of answer.changed) {
      if (run.bias && unit === units - 1) {
        for (let i = 0; i < state.length; i++) state[i] = state[i] === '+' ? '-' : '+';
      } else {
        state[unit] = state[unit] === '+' ? '-' : '+';
      }
      states.push(rowsOf(state.join('')));
    }
    assert.equal(state.join(''), answer.final);
    return {stored: network.stored, residuals: network.residuals, start: rowsOf(answer.start),
            changed: answer.changed, fields: answer.fields, states, energies: answer.energy_texts,
            settled: answer.settled, message: answer.message, weight_bytes: weights};
  } finally {
    m._engram_free(net);
  }
}

// A small generator of its own, so that every run makes the same cases.
function generator(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    return (s >>> 8) / (1 << 24);
  };
}

function randomRows(random, width, height) {
  return Array.from({length: height}, () => Array.from({length: width}, () => (random() < 0.5 ? '+' : '-')).join(''));
}

const negated = (rows) => rows.map((r) => [...r].map((c) => (c === '+' ? '-' : '+')).join(''));

// [name, width, height, pictures, how the pictures are made]
const SHAPES = [
  ['one cell', 1, 1, 3, 'random'],
  ['a row', 7, 1, 5, 'random'],
  ['small', 3, 2, 4, 'random'],
  ['letters size', 8, 8, 6, 'random'],
  ['odd units', 13, 11, 20, 'random'],
  ['more pictures than units', 4, 3, 16, 'random'],
  ['copies and negations after others', 8, 8, 9, 'repeats'],
  ['the largest the page takes', 32, 32, 40, 'random'],
];

function cases() {
  const all = [];
  let seed = 1;
  for (const [name, width, height, count, kind] of SHAPES) {
    for (const rule of ['projection', 'correlation']) {
      for (const bias of [false, true]) {
        const random = generator(seed++);
        const pictures = [];
        for (let i = 0; i < count; i++) {
          let rows = randomRows(random, width, height);
          if (kind === 'repeats' && i >= 5) rows = i % 2 ? pictures[i - 5].rows : negated(pictures[i - 4].rows);
          pictures.push({label: `p${i + 1}`, rows});
        }
        const start = pictures[Math.floor(random() * count)].rows;
        all.push({name: `${name}, ${rule}${bias ? ', bias' : ''}`, width, height, pictures, rule, bias, start,
                  noise: [10, 25, 40, 100][seed % 4], seed: Math.floor(random() * 65536), weight_bytes: true});
      }
    }
  }
  // Eight two-cell pictures in no-mirror mode: a recall that goes round for ever.
  const pairs = ['-+', '-+', '+-', '+-', '-+', '-+', '++', '++'];
  all.push({name: 'does not settle', width: 2, height: 1, rule: 'projection', bias: true, start: ['--'],
            pictures: pairs.map((r, i) => ({label: 'abcdefgh'[i], rows: [r]})), noise: 0, seed: 0, weight_bytes: true});
  return all;
}

test('the WebAssembly engine gives the module\'s bits, run by run', () => {
  const runs = cases();
  const expected = oracle(runs);
  let unsettled = 0, failed = 0;
  runs.forEach((run, i) => {
    const got = engineRun(run);
    for (const key of ['stored', 'residuals', 'start', 'changed', 'fields', 'states', 'energies', 'settled', 'message', 'weight_bytes']) {
      assert.deepEqual(got[key], expected[i][key], `${run.name}: ${key}`);
    }
    unsettled += !got.settled;
    failed += got.stored.filter((s) => !s).length;
  });
  assert.ok(unsettled >= 1 && failed >= 1, 'the hard cases are among them');
});

// The program's "%f" of an energy, where the last digit is a tie or nearly.
test('the WebAssembly engine prints an energy as the program does', () => {
  const values = [0, 0.5, -0.0078125, 0.0000005, 2.5e-7, -2.5e-7, 1 / 3, -28.999632, 4096, 1e30, -3.4028234663852886e38,
                  1.1754943508222875e-38, 0.1234565, 0.0000015, 0.0000025, 1023.9999995, 8388607.5];
  const floats = values.map((v) => Math.fround(v));
  const texts = floats.map((v) => text(m._engram_energy_text(v)));
  assert.deepEqual(texts, oracle({texts: floats}));
  // JSON has no -0 to hand the oracle: a zero sum's energy is -0.5 times +0.
  assert.equal(text(m._engram_energy_text(-0)), '-0.000000');
});

test('the WebAssembly engine reads a pattern file as the program does', () => {
  const read = (name, text) => withText(name, (n) => withText(text, (t, length) => json(m._engram_read_patterns(n, t, length))));
  assert.deepEqual(read('a.txt', '# two\n3 2\nA\n+-+\n---\nB b\n1 0 1\n111\n'),
                   {width: 3, height: 2, labels: ['A', 'B b'], cells: '+-+---+-++++'});
  assert.deepEqual(read('mine.txt', '3 2\na\n+-+\n-x-\n'), {error: 'File "mine.txt", line 4'});
  assert.deepEqual(read('mine.txt', '3 2\na\n+-+\n'), {error: 'Unexpected end of file in "mine.txt"'});
  assert.deepEqual(read('crlf.txt', '2 1\r\nx\r\n+-\r\n'), {width: 2, height: 1, labels: ['x'], cells: '+-'});
});

// The extended type of the WebAssembly build gives the x87's bits: the x87's
// digests of the seeded operand sets of every form and operation the
// library uses, replayed there (tests/extended_replay.cpp, built beside the
// engine). Whole runs seldom reach the extended forms, so this is where a
// build rounding through wasm32's own long double would show.
test('the WebAssembly build rounds through the x87 extended type', () => {
  const replay = path.join(path.dirname(staticFolder), 'teach-wasm', 'extended-replay.js');
  if (!fs.existsSync(replay)) throw new Error(`${replay} is missing: make teach-static first`);
  const done = spawnSync(process.execPath, [replay], {encoding: 'utf8'});
  assert.equal(done.status, 0, done.stdout + done.stderr);
  assert.match(done.stdout, /(\d+) of \1 digests of the x87's results agree \(the software extended type\)/);
});
