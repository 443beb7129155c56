// engram's teaching page. Every energy, weight and step shown comes from the
// server, which takes them from engram's engine; this file only draws them.
// A change reported by the engine is applied here as what it is: the cell
// flips, or, for the bias unit, every picture cell flips.
'use strict';

const MAX_SIDE = 32;
const DASHES = ['', '6 3', '2 3', '8 3 2 3', '1 2', '10 4', '4 2 1 2', '3 6'];

const S = {
  width: 8, height: 8,
  editor: null,            // Int8Array of +1/-1, the picture being drawn
  editing: null,           // index of the shelf picture in the editor, or null
  shelf: [],               // [{label, cells: Int8Array}]
  marks: null,             // the store report's mark of each picture, null when stale
  rule: 'projection', bias: false,
  net: null,               // {units, weights: Float32Array, report}
  run: null,               // the last recall, as the server answered it
  shown: null,             // Int8Array: the picture shown in the recall view
  step: 0,                 // the number of changes applied to the shown picture
  timer: null,
  unit: 0,                 // the unit whose weights are drawn
};

const $ = (id) => document.getElementById(id);

// ---- talking to the server ----

async function api(path, body) {
  const options = body === undefined ? {} : {
    method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)};
  let response;
  try {
    response = await fetch(path, options);
  } catch (error) {
    throw new Error('the server does not answer: is make teach still running?');
  }
  let value = null;
  try { value = await response.json(); } catch (error) { /* not JSON */ }
  if (!response.ok) throw new Error(value && value.error ? value.error : `the server answered ${response.status}`);
  return value;
}

function say(text, isError = false) {
  const box = $('message');
  box.textContent = text;
  box.classList.toggle('error', isError);
}

async function busy(button, work) {
  button.disabled = true;
  document.body.classList.add('busy');
  try {
    await work();
  } catch (error) {
    say(`${error.message}`, true);
  } finally {
    button.disabled = false;
    document.body.classList.remove('busy');
  }
}

// ---- pictures ----

const cellsOf = (rows) => Int8Array.from(rows.join(''), (c) => (c === '+' ? 1 : -1));
function rowsOf(cells, width = S.width) {
  const rows = [];
  for (let r = 0; r * width < cells.length; r++) {
    rows.push(Array.from(cells.subarray(r * width, (r + 1) * width), (v) => (v > 0 ? '+' : '-')).join(''));
  }
  return rows;
}
const blank = () => new Int8Array(S.width * S.height).fill(-1);

function resized(cells, oldWidth, oldHeight) {
  const out = blank();
  for (let r = 0; r < Math.min(oldHeight, S.height); r++)
    for (let c = 0; c < Math.min(oldWidth, S.width); c++) out[r * S.width + c] = cells[r * oldWidth + c];
  return out;
}

function drawThumb(canvas, cells, width, height) {
  const scale = Math.max(2, Math.floor(40 / Math.max(width, height)));
  canvas.width = width * scale;
  canvas.height = height * scale;
  const g = canvas.getContext('2d');
  g.fillStyle = '#fbfbf8';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = '#1b1b1b';
  for (let i = 0; i < cells.length; i++)
    if (cells[i] > 0) g.fillRect((i % width) * scale, Math.floor(i / width) * scale, scale, scale);
}

// A grid of cell elements: the editor (cells are check boxes), the recall view
// and the weights picture (cells are buttons that choose a unit).
function buildGrid(grid, width, height, role = 'presentation') {
  grid.replaceChildren();
  grid.style.setProperty('--w', width);
  grid.style.setProperty('--h', height);
  for (let i = 0; i < width * height; i++) {
    const cell = document.createElement('div');
    cell.className = 'cell';
    cell.dataset.index = i;
    cell.setAttribute('role', role);
    grid.appendChild(cell);
  }
}

function paintGrid(grid, cells) {
  const children = grid.children;
  for (let i = 0; i < cells.length; i++) {
    const on = cells[i] > 0;
    if (children[i].classList.contains('on') !== on) children[i].classList.toggle('on', on);
  }
}

// A cell's place, counted from 0 at the top left as the program, the tools and
// the Python module count it: cell = row x width + column.
function where(cell, width) { return `row ${Math.floor(cell / width)}, column ${cell % width}`; }

// ---- the editor ----

function setupEditor() {
  const grid = $('editor');
  buildGrid(grid, S.width, S.height, 'checkbox');
  const cells = grid.children;
  for (let i = 0; i < cells.length; i++) {
    cells[i].tabIndex = -1;
    cells[i].setAttribute('aria-label', where(i, S.width));
  }
  cells[0].tabIndex = 0;
  paintEditor();
}

function paintEditor() {
  paintGrid($('editor'), S.editor);
  const cells = $('editor').children;
  for (let i = 0; i < cells.length; i++) cells[i].setAttribute('aria-checked', S.editor[i] > 0 ? 'true' : 'false');
}

function setEditorCell(index, value) {
  if (S.editor[index] === value) return;
  S.editor[index] = value;
  const cell = $('editor').children[index];
  cell.classList.toggle('on', value > 0);
  cell.setAttribute('aria-checked', value > 0 ? 'true' : 'false');
  updateCommand();
}

function editorEvents() {
  const grid = $('editor');
  let paint = null;
  const cellAt = (event) => {
    const target = document.elementFromPoint(event.clientX, event.clientY);
    return target && target.parentElement === grid ? Number(target.dataset.index) : null;
  };
  grid.addEventListener('pointerdown', (event) => {
    const index = cellAt(event);
    if (index === null || event.button !== 0) return;
    event.preventDefault();
    paint = -S.editor[index];
    setEditorCell(index, paint);
    focusCell(index);
  });
  grid.addEventListener('pointermove', (event) => {
    if (paint === null) return;
    const index = cellAt(event);
    if (index !== null) setEditorCell(index, paint);
  });
  const stop = () => { paint = null; };
  window.addEventListener('pointerup', stop);
  window.addEventListener('pointercancel', stop);
  grid.addEventListener('keydown', (event) => {
    const index = Number(document.activeElement.dataset.index);
    if (Number.isNaN(index)) return;
    const moves = {ArrowLeft: -1, ArrowRight: 1, ArrowUp: -S.width, ArrowDown: S.width};
    if (event.key in moves) {
      const r = Math.floor(index / S.width), c = index % S.width;
      const next = {ArrowLeft: c > 0, ArrowRight: c < S.width - 1, ArrowUp: r > 0, ArrowDown: r < S.height - 1}[event.key];
      if (next) focusCell(index + moves[event.key]);
      event.preventDefault();
    } else if (event.key === ' ' || event.key === 'Enter') {
      setEditorCell(index, -S.editor[index]);
      event.preventDefault();
    }
  });
}

function focusCell(index) {
  const cells = $('editor').children;
  for (const cell of cells) cell.tabIndex = -1;
  cells[index].tabIndex = 0;
  cells[index].focus({preventScroll: true});
}

function setSize(width, height) {
  const oldWidth = S.width, oldHeight = S.height;
  if (width === oldWidth && height === oldHeight) return;
  S.width = width;
  S.height = height;
  S.editor = resized(S.editor, oldWidth, oldHeight);
  for (const picture of S.shelf) picture.cells = resized(picture.cells, oldWidth, oldHeight);
  $('width').value = width;
  $('height').value = height;
  setupEditor();
  forgetRun();
  shelfChanged();
}

function readSize() {
  const width = Number($('width').value), height = Number($('height').value);
  for (const [name, value] of [['width', width], ['height', height]]) {
    if (!Number.isInteger(value) || value < 1 || value > MAX_SIDE) {
      say(`The ${name} must be a whole number from 1 to ${MAX_SIDE}.`, true);
      return;
    }
  }
  setSize(width, height);
  say(`The pictures are now ${width} × ${height} cells.`);
}

// ---- the shelf ----

function checkLabel(label) {
  if (!label) return 'Give the picture a label.';
  if (label !== label.trim()) return 'A label may not begin or end with a blank.';
  if (label.startsWith('#')) return "A label may not begin with '#' (the file would read it as a comment).";
  if (/[\x00-\x08\x0a-\x1f\x7f]/.test(label)) return 'A label may not hold control characters.';
  return null;
}

function nextLabel() {
  const used = new Set(S.shelf.map((p) => p.label));
  for (let i = 0; ; i++) {
    const label = i < 26 ? String.fromCharCode(65 + i) : `P${i + 1}`;
    if (!used.has(label)) return label;
  }
}

function addPicture() {
  const label = $('label').value;
  const problem = checkLabel(label);
  if (problem) { say(problem, true); return; }
  if (S.shelf.length >= 128) { say('The shelf holds at most 128 pictures.', true); return; }
  S.shelf.push({label, cells: S.editor.slice()});
  shelfChanged();
  $('label').value = nextLabel();
  say(`"${label}" is on the shelf as picture ${S.shelf.length}.`);
}

function editPicture(index) {
  S.editing = index;
  S.editor = S.shelf[index].cells.slice();
  $('label').value = S.shelf[index].label;
  paintEditor();
  showEditing();
  say(`Editing "${S.shelf[index].label}": change it, then Save picture.`);
  $('editor').querySelector('[tabindex="0"]').focus();
}

function saveEdit() {
  const label = $('label').value;
  const problem = checkLabel(label);
  if (problem) { say(problem, true); return; }
  S.shelf[S.editing] = {label, cells: S.editor.slice()};
  S.editing = null;
  showEditing();
  shelfChanged();
  $('label').value = nextLabel();
  say(`"${label}" is saved.`);
}

function cancelEdit() {
  S.editing = null;
  showEditing();
  $('label').value = nextLabel();
}

function showEditing() {
  const editing = S.editing !== null;
  $('add').hidden = editing;
  $('save-edit').hidden = !editing;
  $('cancel-edit').hidden = !editing;
  $('save-edit').textContent = editing ? `Save picture ${S.editing + 1}` : 'Save picture';
}

function movePicture(index, by) {
  const other = index + by;
  if (other < 0 || other >= S.shelf.length) return;
  [S.shelf[index], S.shelf[other]] = [S.shelf[other], S.shelf[index]];
  if (S.editing === index) S.editing = other; else if (S.editing === other) S.editing = index;
  shelfChanged();
  showEditing();
  document.querySelector(`#shelf li:nth-child(${other + 1}) .${by < 0 ? 'up' : 'down'}`)?.focus();
}

function deletePicture(index) {
  const [gone] = S.shelf.splice(index, 1);
  if (S.editing === index) S.editing = null; else if (S.editing > index) S.editing--;
  showEditing();
  shelfChanged();
  say(`"${gone.label}" is off the shelf.`);
}

function shelfChanged() {
  S.marks = null;
  S.net = null;
  renderShelf();
  renderStoreState();
  renderWeights();
  updateStartChoices();
  updateCommand();
}

const MARK_TEXT = {ok: '✓ ok', FAILED: '✗ FAILED', '.': '• .'};

function renderShelf() {
  const list = $('shelf');
  list.replaceChildren();
  S.shelf.forEach((picture, index) => {
    const item = document.createElement('li');
    item.className = 'picture';
    const canvas = document.createElement('canvas');
    canvas.setAttribute('aria-hidden', 'true');
    drawThumb(canvas, picture.cells, S.width, S.height);
    const label = document.createElement('span');
    label.className = 'picture-label';
    label.textContent = picture.label;
    const mark = document.createElement('span');
    const value = S.marks ? S.marks[index] : null;
    mark.className = `mark ${value === 'FAILED' ? 'failed' : value ? 'stored' : 'stale'}`;
    mark.textContent = value ? MARK_TEXT[value] : 'not stored';
    mark.dataset.mark = value || '';
    const tools = document.createElement('span');
    tools.className = 'tools';
    for (const [name, text, action, disabled] of [
      ['edit', 'Edit', () => editPicture(index), false],
      ['up', '↑', () => movePicture(index, -1), index === 0],
      ['down', '↓', () => movePicture(index, 1), index === S.shelf.length - 1],
      ['delete', 'Delete', () => deletePicture(index), false]]) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = name;
      button.textContent = text;
      button.disabled = disabled;
      button.setAttribute('aria-label', `${{edit: 'Edit', up: 'Move up', down: 'Move down', delete: 'Delete'}[name]} "${picture.label}"`);
      button.addEventListener('click', action);
      tools.appendChild(button);
    }
    item.append(canvas, label, mark, tools);
    list.appendChild(item);
  });
  $('shelf-empty').hidden = S.shelf.length > 0;
}

function shelfBody() {
  return {width: S.width, height: S.height, rule: S.rule, bias: S.bias,
          pictures: S.shelf.map((p) => ({label: p.label, rows: rowsOf(p.cells)}))};
}

// The shelf as a pattern file in the program's format.
function patternFile() {
  const lines = ["# Drawn on engram's teaching page.", `${S.width} ${S.height}`];
  for (const picture of S.shelf) lines.push(picture.label, ...rowsOf(picture.cells));
  return lines.join('\n') + '\n';
}

function takeFile(answer, origin) {
  S.width = answer.width;
  S.height = answer.height;
  $('width').value = answer.width;
  $('height').value = answer.height;
  S.shelf = answer.pictures.map((p) => ({label: p.label, cells: cellsOf(p.rows)}));
  S.editor = blank();
  S.editing = null;
  showEditing();
  setupEditor();
  forgetRun();
  shelfChanged();
  $('label').value = nextLabel();
  say(`${origin}: ${S.shelf.length} picture${S.shelf.length === 1 ? '' : 's'} of ${S.width} × ${S.height} cells on the shelf.`);
}

async function loadExamples() {
  const list = await api('/api/examples');
  const select = $('example');
  for (const example of list) {
    const option = document.createElement('option');
    option.value = example.name;
    option.textContent = `${example.name} (${example.count} of ${example.width} × ${example.height})`;
    select.appendChild(option);
  }
}

async function loadExample() {
  const name = $('example').value;
  if (!name) return;
  const answer = await api(`/api/examples/${encodeURIComponent(name)}`);
  takeFile(answer, `Example ${name}`);
  showAbout(answer.about);
}

// The example's own comment: its lines of text as paragraphs, its indented
// lines (the commands to try) as they stand.
function showAbout(text) {
  const box = $('example-about');
  box.replaceChildren();
  let words = [];
  const flush = () => {
    if (words.length) box.appendChild(Object.assign(document.createElement('p'), {textContent: words.join(' ')}));
    words = [];
  };
  for (const line of text.split('\n')) {
    if (/^\s/.test(line)) {
      flush();
      box.appendChild(Object.assign(document.createElement('pre'), {textContent: line.trim()}));
    } else if (line.trim()) {
      words.push(line.trim());
    } else {
      flush();
    }
  }
  flush();
}

async function uploadFile(file) {
  if (file.size > 512 * 1024) throw new Error(`"${file.name}" is larger than 512 KiB`);
  const answer = await api('/api/parse', {name: file.name, text: await file.text()});
  takeFile(answer, `"${answer.name}"`);
  showAbout('');
}

function download(name, text) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([text], {type: 'text/plain'}));
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

// ---- storing ----

function renderStoreState() {
  const text = !S.shelf.length ? 'the shelf is empty' : S.marks ? 'stored' : 'not stored since the last change';
  $('store-state').textContent = text;
  if (!S.marks) $('report').textContent = '';
}

async function store() {
  const answer = await api('/api/store', shelfBody());
  const bytes = Uint8Array.from(atob(answer.weights), (c) => c.charCodeAt(0));
  S.net = {units: answer.units, weights: new Float32Array(bytes.buffer), report: answer.report};
  takeReport(answer);
  if (S.unit >= answer.units) S.unit = 0;
  renderWeights();
}

function takeReport(answer) {
  S.marks = answer.marks;
  $('report').textContent = answer.report.join('\n');
  renderShelf();
  renderStoreState();
}

// ---- the weights ----

// Lightness rises from the most negative weight to the most positive one, so
// the map reads in grey as well as in colour.
function ramp(t) {
  const stops = t < 0 ? [[11, 31, 77], [154, 154, 154]] : [[154, 154, 154], [255, 240, 168]];
  const u = t < 0 ? t + 1 : t;
  return stops[0].map((a, i) => Math.round(a + (stops[1][i] - a) * u));
}

function renderWeights() {
  const canvas = $('heatmap');
  const grid = $('unit-grid');
  if (!S.net) {
    canvas.width = canvas.height = 0;
    canvas.style.width = '0';
    grid.replaceChildren();
    $('legend-low').textContent = $('legend-high').textContent = '';
    $('unit-info').textContent = S.shelf.length ? 'Store the shelf to see its weights.' : '';
    $('bias-unit').hidden = true;
    return;
  }
  const n = S.net.units, w = S.net.weights;
  let largest = 0;
  for (let i = 0; i < w.length; i++) largest = Math.max(largest, Math.abs(w[i]));
  S.net.largest = largest;
  canvas.width = n;
  canvas.height = n;
  canvas.style.width = `min(100%, ${Math.max(n * Math.max(1, Math.floor(320 / n)), 64)}px)`;
  const g = canvas.getContext('2d');
  const image = g.createImageData(n, n);
  for (let i = 0; i < n * n; i++) {
    const [r, gr, b] = ramp(largest ? w[i] / largest : 0);
    image.data.set([r, gr, b, 255], i * 4);
  }
  g.putImageData(image, 0, 0);
  $('legend-low').textContent = `−${largest.toPrecision(6)}`;
  $('legend-high').textContent = `+${largest.toPrecision(6)}`;
  if (grid.children.length !== S.width * S.height) {
    buildGrid(grid, S.width, S.height, 'button');
    for (const cell of grid.children) {
      cell.tabIndex = -1;
      cell.appendChild(document.createElement('span'));
    }
  }
  $('bias-unit').hidden = !S.bias;
  renderUnit();
}

function weightView() { return document.querySelector('input[name="weight-view"]:checked').value; }

function renderUnit() {
  if (!S.net) return;
  const n = S.net.units, w = S.net.weights, k = S.unit, row = weightView() === 'row';
  const at = (j) => (row ? w[k * n + j] : w[j * n + k]);
  let largest = 0;
  for (let j = 0; j < n; j++) largest = Math.max(largest, Math.abs(at(j)));
  const cells = $('unit-grid').children;
  for (let j = 0; j < cells.length; j++) {
    const value = at(j);
    const cell = cells[j];
    cell.className = `cell weight ${value > 0 ? 'positive' : value < 0 ? 'negative' : 'zero'}${j === k ? ' chosen' : ''}`;
    cell.firstChild.style.setProperty('--s', largest ? Math.sqrt(Math.abs(value) / largest).toFixed(3) : 0);
    const name = `W[${row ? k : j}][${row ? j : k}] = ${value.toPrecision(9)}`;
    cell.title = name;
    cell.setAttribute('aria-label', `cell ${j}: ${name}`);
    cell.tabIndex = j === k ? 0 : -1;
    cell.setAttribute('aria-pressed', j === k ? 'true' : 'false');
  }
  const bias = S.bias ? `; with the bias unit (unit ${n - 1}): W[${row ? k : n - 1}][${row ? n - 1 : k}] = ${at(n - 1).toPrecision(9)}` : '';
  const who = k === n - 1 && S.bias ? 'the bias unit' : `cell ${k} (${where(k, S.width)})`;
  $('unit-info').textContent = `Unit ${k}, ${who}: largest weight in size ${largest.toPrecision(6)}${bias}.`;
}

function weightsEvents() {
  $('heatmap').addEventListener('click', (event) => {
    if (!S.net) return;
    const box = event.target.getBoundingClientRect();
    chooseUnit(Math.min(S.net.units - 1, Math.floor((event.clientY - box.top) / box.height * S.net.units)));
  });
  const grid = $('unit-grid');
  grid.addEventListener('click', (event) => {
    const cell = event.target.closest('.cell');
    if (cell) chooseUnit(Number(cell.dataset.index), true);
  });
  grid.addEventListener('keydown', (event) => {
    const moves = {ArrowLeft: -1, ArrowRight: 1, ArrowUp: -S.width, ArrowDown: S.width};
    if (!(event.key in moves) || !S.net) return;
    const next = S.unit + moves[event.key];
    if (next >= 0 && next < S.width * S.height) chooseUnit(next, true);
    event.preventDefault();
  });
  for (const input of document.querySelectorAll('input[name="weight-view"]')) input.addEventListener('change', renderUnit);
  $('bias-unit').addEventListener('click', () => { if (S.net) chooseUnit(S.net.units - 1); });
}

function chooseUnit(unit, focus = false) {
  S.unit = unit;
  renderUnit();
  if (focus && unit < S.width * S.height) $('unit-grid').children[unit].focus({preventScroll: true});
}

// ---- the start and the command ----

function updateStartChoices() {
  const select = $('start-picture');
  const chosen = select.value;
  select.replaceChildren();
  S.shelf.forEach((picture, index) => {
    const option = document.createElement('option');
    option.value = index;
    option.textContent = `${index + 1}: ${picture.label}`;
    select.appendChild(option);
  });
  if (chosen !== '' && Number(chosen) < S.shelf.length) select.value = chosen;
  document.querySelector('input[name="start"][value="current"]').disabled = !S.run;
  if (!S.run && startKind() === 'current') document.querySelector('input[name="start"][value="drawn"]').checked = true;
}

function startKind() { return document.querySelector('input[name="start"]:checked').value; }

function readWhole(id, low, high, name) {
  const text = $(id).value.trim();
  const value = Number(text);
  if (text === '' || !Number.isInteger(value) || value < low || value > high)
    throw new Error(`The ${name} must be a whole number from ${low} to ${high}.`);
  return value;
}

// What a run starts from: the request's part and what the command needs.
function startRequest() {
  const kind = startKind();
  if (kind === 'stored') {
    if (!S.shelf.length) throw new Error('There is no picture on the shelf to start from.');
    const index = Number($('start-picture').value || 0);
    return {start: {kind: 'stored', index}, picture: S.shelf[index].cells, index};
  }
  const cells = kind === 'drawn' ? S.editor : S.shown;
  if (!cells) throw new Error('There is no recall to take the picture from.');
  return {start: {kind: 'picture', rows: rowsOf(cells)}, picture: cells, index: null};
}

function quote(word) {
  return /^[A-Za-z0-9_.,:+=@%\/-]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`;
}

// The program's command that repeats the run: -t when the picture is the first
// with its label (the program takes the first match), else a seed file.
function command(start, noise, seed) {
  const words = ['engram', '-p', 'shelf.txt'];
  if (S.rule === 'correlation') words.push('-c');
  if (S.bias) words.push('-m');
  let seedFile = null;
  if (start.index !== null && S.shelf.findIndex((p) => p.label === S.shelf[start.index].label) === start.index) {
    words.push('-t', S.shelf[start.index].label);
  } else {
    words.push('-s', 'start.txt');
    seedFile = `# The start of a run drawn on engram's teaching page.\n${rowsOf(start.picture).join('\n')}\n`;
  }
  words.push('-n', String(noise));
  return {words, seedFile, text: `ENGRAM_SEED=${seed} ${words.map(quote).join(' ')}`};
}

function clockText(seed) {
  return new Date(seed * 1000).toISOString().slice(0, 19).replace('T', ' ');
}

function updateCommand() {
  const out = $('command');
  let start, noise, seed;
  try {
    start = startRequest();
    noise = readWhole('noise', 0, 100, 'noise');
    seed = readWhole('seed', 0, 65535, 'seed');
  } catch (error) {
    out.textContent = '';
    $('clock-command').textContent = '';
    $('clock').textContent = error.message;
    return;
  }
  const run = command(start, noise, seed);
  out.textContent = run.text;
  out.dataset.words = JSON.stringify(run.words);
  out.dataset.seed = seed;
  $('clock').textContent = `The seed stands for the clock: the program seeds its random source with `
    + `the clock's seconds since 1970 modulo 65,536. With its clock pinned at ${seed} (${clockText(seed)} UTC, `
    + `or any multiple of 65,536 seconds later) it makes this run:`;
  $('clock').dataset.clock = seed;
  $('clock-command').textContent = `TZ=UTC faketime -f '${clockText(seed)}' ${run.words.map(quote).join(' ')}`;
  setLink($('shelf-file'), patternFile());
  $('start-file-note').hidden = !run.seedFile;
  if (run.seedFile) setLink($('start-file'), run.seedFile);
}

function setLink(link, text) {
  if (link.href.startsWith('blob:')) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(new Blob([text], {type: 'text/plain'}));
}

// ---- recall ----

async function recall() {
  const start = startRequest();
  const noise = readWhole('noise', 0, 100, 'noise');
  const seed = readWhole('seed', 0, 65535, 'seed');
  if (!S.shelf.length) throw new Error('Put at least one picture on the shelf first.');
  if (!S.net) await store();
  const body = Object.assign(shelfBody(), {start: start.start, noise, seed});
  const answer = await api('/api/recall', body);
  pause();
  takeReport(answer);
  S.run = answer;
  S.run.labels = S.shelf.map((p) => p.label);
  S.run.pictures = S.shelf.map((p) => p.cells.slice());
  S.run.width = S.width;
  S.shown = cellsOf(answer.start);
  S.step = 0;
  enablePlayer(true);
  buildGrid($('state'), S.width, S.height);
  const slider = $('slider');
  slider.max = answer.changes;
  slider.value = 0;
  updateStartChoices();
  drawCharts();
  showStep();
  say(answer.settled
    ? `Recall settled after ${answer.changes} change${answer.changes === 1 ? '' : 's'}. Play it, or step through it.`
    : `${answer.message}: play it to see the network go round.`);
}

function enablePlayer(on) {
  for (const id of ['play', 'back', 'forward', 'slider']) $(id).disabled = !on;
}

function forgetRun() {
  pause();
  enablePlayer(false);
  S.run = null;
  S.shown = null;
  S.step = 0;
  $('state').replaceChildren();
  $('slider').max = 0;
  $('step-info').textContent = 'No recall yet.';
  $('energy-chart').replaceChildren();
  $('overlap-chart').replaceChildren();
  document.querySelector('#overlaps tbody').replaceChildren();
  $('outcome').replaceChildren();
  updateStartChoices();
}

// Applies change k (1-based) to the shown picture; applying it again undoes it.
function applyChange(k) {
  const unit = S.run.changed[k - 1];
  if (S.run.bias && unit === S.run.units - 1) {
    for (let i = 0; i < S.shown.length; i++) S.shown[i] = -S.shown[i];
  } else {
    S.shown[unit] = -S.shown[unit];
  }
}

function goTo(step) {
  if (!S.run) return;
  step = Math.max(0, Math.min(S.run.changes, step));
  while (S.step < step) applyChange(++S.step);
  while (S.step > step) applyChange(S.step--);
  $('slider').value = step;
  showStep();
}

function showStep() {
  const run = S.run, k = S.step;
  const grid = $('state');
  paintGrid(grid, S.shown);
  grid.querySelector('.changed')?.classList.remove('changed');
  grid.classList.remove('inverted');
  let what = 'the start';
  if (k > 0) {
    const unit = run.changed[k - 1];
    if (run.bias && unit === run.units - 1) {
      grid.classList.add('inverted');
      what = 'the bias unit turned off, so every cell inverted (the bias unit stays on)';
    } else {
      grid.children[unit].classList.add('changed');
      what = `cell ${unit} (${where(unit, run.width)}) turned ${S.shown[unit] > 0 ? 'on' : 'off'}`;
    }
  }
  grid.setAttribute('aria-label', `The network's state after ${k} change${k === 1 ? '' : 's'}`);
  grid.dataset.step = k;
  $('step-info').textContent = `Change ${k} of ${run.changes}: ${what}. Energy ${run.energy_texts[k]}.`;
  $('step-info').dataset.energy = run.energy_texts[k];
  markCharts(k);
  showOverlaps(k);
  showOutcome(k);
  if (startKind() === 'current') updateCommand();     // its seed file is the picture shown
}

function showOverlaps(k) {
  const body = document.querySelector('#overlaps tbody');
  const cells = S.shown.length;
  const rows = S.run.overlaps[k].map((overlap, index) => {
    const row = document.createElement('tr');
    for (const text of [S.run.labels[index], String(overlap), `${(cells - overlap) / 2} of ${cells}`]) {
      const cell = document.createElement('td');
      cell.textContent = text;
      row.appendChild(cell);
    }
    return row;
  });
  body.replaceChildren(...rows);
}

function showOutcome(k) {
  const box = $('outcome');
  const run = S.run;
  box.className = 'outcome';
  if (k < run.changes) {
    box.textContent = `Play or step to the end (change ${run.changes}) to see where it ends.`;
    return;
  }
  const parts = [];
  const head = document.createElement('p');
  head.className = 'verdict';
  if (run.settled) {
    head.textContent = `Settled after ${run.changes} change${run.changes === 1 ? '' : 's'}: no cell wants to change. Final energy ${run.energy_texts[k]}.`;
  } else {
    box.classList.add('unsettled');
    head.textContent = `⚠ ${run.message}. The network does not settle: it goes round and round, `
      + `and the engine stops it, as the program does, after ${run.bound} changes.`;
  }
  parts.push(head);
  if (run.nearest) {
    const near = run.nearest;
    const p = document.createElement('p');
    p.className = 'nearest';
    const name = `${near.negated ? 'the negation of ' : ''}"${near.label}" (picture ${near.index + 1})`;
    p.textContent = `Nearest stored picture: ${name}, Hamming distance ${near.distance} of ${S.shown.length} cells`
      + (near.distance === 0 ? ': it ended exactly on it.' : '.');
    const canvas = document.createElement('canvas');
    canvas.setAttribute('aria-hidden', 'true');
    const cells = run.pictures[near.index].map((v) => (near.negated ? -v : v));
    drawThumb(canvas, cells, run.width, cells.length / run.width);
    parts.push(p, canvas);
  }
  box.replaceChildren(...parts);
}

// ---- charts ----

const SVG = 'http://www.w3.org/2000/svg';
function svg(name, attributes, text) {
  const element = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  if (text !== undefined) element.textContent = text;
  return element;
}

// The charts are drawn at the width they are shown, so that their text keeps its size.
const CHART = {width: 600, height: 180, left: 86, right: 90, top: 12, bottom: 26};

function chartFrame(chart, low, high, lowText, highText) {
  CHART.width = Math.max(320, Math.round(chart.clientWidth || 600));
  CHART.height = CHART.width < 480 ? 150 : 180;
  const {width, height, left, right, top, bottom} = CHART;
  chart.setAttribute('viewBox', `0 0 ${width} ${height}`);
  chart.replaceChildren();
  const span = high - low || 1;
  const x = (k) => left + (S.run.changes ? k / S.run.changes : 0) * (width - left - right);
  const y = (v) => top + (high - v) / span * (height - top - bottom);
  chart.append(
    svg('line', {x1: left, y1: top, x2: left, y2: height - bottom, class: 'axis'}),
    svg('line', {x1: left, y1: height - bottom, x2: width - right, y2: height - bottom, class: 'axis'}),
    svg('text', {x: left - 6, y: top + 4, 'text-anchor': 'end', class: 'tick'}, highText),
    svg('text', {x: left - 6, y: height - bottom, 'text-anchor': 'end', class: 'tick'}, lowText),
    svg('text', {x: left, y: height - 6, class: 'tick'}, '0'),
    svg('text', {x: width - right, y: height - 6, 'text-anchor': 'end', class: 'tick'}, `${S.run.changes} changes`));
  const marker = svg('line', {x1: left, y1: top, x2: left, y2: height - bottom, class: 'now'});
  chart.appendChild(marker);
  return {x, y, marker};
}

// A click on a chart shows the state of that change.
function chartClick(event) {
  if (!S.run) return;
  const {width, left, right} = CHART;
  const box = event.currentTarget.getBoundingClientRect();
  const fraction = ((event.clientX - box.left) / box.width * width - left) / (width - left - right);
  pause();
  goTo(Math.round(fraction * S.run.changes));
}

function line(values, x, y, attributes) {
  const points = values.map((v, k) => `${x(k).toFixed(2)},${y(v).toFixed(2)}`).join(' ');
  return svg('polyline', Object.assign({points, fill: 'none'}, attributes));
}

function drawCharts() {
  const run = S.run;
  // Energy: the extremes are labelled with the engine's own texts.
  let low = 0, high = 0;
  run.energies.forEach((e, k) => {
    if (e < run.energies[low]) low = k;
    if (e > run.energies[high]) high = k;
  });
  const energy = chartFrame($('energy-chart'), run.energies[low], run.energies[high],
                            run.energy_texts[low], run.energy_texts[high]);
  $('energy-chart').insertBefore(line(run.energies, energy.x, energy.y, {class: 'energy'}), energy.marker);
  S.energyChart = energy;
  S.energyChart.dot = svg('circle', {r: 4, class: 'dot'});
  $('energy-chart').appendChild(S.energyChart.dot);
  // Overlaps: one line per picture, each with its own dashes and its label.
  const cells = S.shown.length;
  const overlap = chartFrame($('overlap-chart'), -cells, cells, `−${cells}`, `${cells}`);
  const chart = $('overlap-chart');
  chart.insertBefore(svg('line', {x1: CHART.left, x2: CHART.width - CHART.right, y1: overlap.y(0), y2: overlap.y(0), class: 'zero'}), overlap.marker);
  const ends = [];
  run.labels.forEach((label, index) => {
    const values = run.overlaps.map((o) => o[index]);
    const attributes = {class: `overlap${run.nearest && run.nearest.index === index ? ' nearest' : ''}`};
    if (DASHES[index % DASHES.length]) attributes['stroke-dasharray'] = DASHES[index % DASHES.length];
    chart.insertBefore(line(values, overlap.x, overlap.y, attributes), overlap.marker);
    ends.push({y: overlap.y(values[values.length - 1]), label, index});
  });
  // Each line's label at its end, moved apart where ends meet; at most as many as fit.
  ends.sort((a, b) => a.y - b.y || a.index - b.index);
  const room = Math.floor((CHART.height - CHART.top) / 12);
  let last = -Infinity;
  for (const end of ends.slice(0, room)) {
    const y = Math.max(end.y + 4, last + 12);
    last = y;
    const text = end.label.length > 12 ? `${end.label.slice(0, 11)}…` : end.label;
    chart.appendChild(svg('text', {x: CHART.width - CHART.right + 4, y, class: 'line-label'}, text));
  }
  S.overlapChart = overlap;
}

let redraw = null;
window.addEventListener('resize', () => {
  clearTimeout(redraw);
  redraw = setTimeout(() => { if (S.run) { drawCharts(); markCharts(S.step); } }, 150);
});

function markCharts(k) {
  for (const chart of [S.energyChart, S.overlapChart]) {
    chart.marker.setAttribute('x1', chart.x(k));
    chart.marker.setAttribute('x2', chart.x(k));
  }
  S.energyChart.dot.setAttribute('cx', S.energyChart.x(k));
  S.energyChart.dot.setAttribute('cy', S.energyChart.y(S.run.energies[k]));
}

// ---- playing ----

function play() {
  if (!S.run) return;
  if (S.timer) { pause(); return; }
  if (S.step >= S.run.changes) goTo(0);
  $('play').textContent = 'Pause';
  $('play').setAttribute('aria-pressed', 'true');
  const tick = () => {
    goTo(S.step + 1);
    if (S.step >= S.run.changes) pause();
  };
  S.timer = setInterval(tick, Number($('speed').value));
}

function pause() {
  if (S.timer) clearInterval(S.timer);
  S.timer = null;
  $('play').textContent = 'Play';
  $('play').setAttribute('aria-pressed', 'false');
}

// ---- wiring ----

function on(id, event, handler) { $(id).addEventListener(event, handler); }

function wire() {
  editorEvents();
  weightsEvents();
  on('resize', 'click', readSize);
  on('clear', 'click', () => { S.editor.fill(-1); paintEditor(); updateCommand(); });
  on('fill', 'click', () => { S.editor.fill(1); paintEditor(); updateCommand(); });
  on('invert', 'click', () => { S.editor = S.editor.map((v) => -v); paintEditor(); updateCommand(); });
  on('add', 'click', addPicture);
  on('save-edit', 'click', saveEdit);
  on('cancel-edit', 'click', cancelEdit);
  on('load-example', 'click', (event) => busy(event.target, loadExample));
  on('upload', 'change', (event) => {
    const file = event.target.files[0];
    if (file) busy(event.target, () => uploadFile(file)).then(() => { event.target.value = ''; });
  });
  on('download', 'click', () => download('shelf.txt', patternFile()));
  on('clear-shelf', 'click', () => { S.shelf = []; S.editing = null; showEditing(); forgetRun(); shelfChanged(); });
  for (const input of document.querySelectorAll('input[name="rule"]')) {
    input.addEventListener('change', () => { S.rule = input.value; shelfChanged(); });
  }
  on('bias', 'change', (event) => { S.bias = event.target.checked; shelfChanged(); });
  on('store', 'click', (event) => busy(event.target, async () => {
    if (!S.shelf.length) throw new Error('Put at least one picture on the shelf first.');
    await store();
    const failed = S.marks.filter((m) => m === 'FAILED').length;
    say(S.rule === 'correlation' ? `Stored by correlation recording: ${S.shelf.length} picture(s), each a ".".`
      : failed ? `Stored; ${failed} picture(s) FAILED: each lies in the span of the pictures before it.`
      : 'Stored: every picture ok.');
  }));
  for (const input of document.querySelectorAll('input[name="start"]')) input.addEventListener('change', updateCommand);
  for (const id of ['start-picture', 'noise', 'seed']) on(id, 'input', updateCommand);
  on('new-seed', 'click', () => { $('seed').value = Math.floor(Math.random() * 65536); updateCommand(); });
  on('recall', 'click', (event) => busy(event.target, recall));
  on('play', 'click', play);
  on('back', 'click', () => { pause(); goTo(S.step - 1); });
  on('forward', 'click', () => { pause(); goTo(S.step + 1); });
  on('slider', 'input', (event) => { pause(); goTo(Number(event.target.value)); });
  on('energy-chart', 'click', chartClick);
  on('overlap-chart', 'click', chartClick);
  on('speed', 'change', () => { if (S.timer) { pause(); play(); } });
  $('recall-section').addEventListener('keydown', (event) => {
    if (event.target.closest('input, select, button') && event.target.id !== 'slider') return;
    if (event.key === 'p' || event.key === 'P') { play(); event.preventDefault(); }
  });
  document.addEventListener('keydown', (event) => {
    if (event.target.closest('input, select, textarea, .editor, .weights')) return;
    if (!S.run) return;
    if (event.key === 'ArrowRight') { pause(); goTo(S.step + 1); event.preventDefault(); }
    if (event.key === 'ArrowLeft') { pause(); goTo(S.step - 1); event.preventDefault(); }
  });
}

async function init() {
  S.editor = blank();
  setupEditor();
  wire();
  shelfChanged();
  showEditing();
  enablePlayer(false);
  try {
    await loadExamples();
  } catch (error) {
    say(error.message, true);
  }
  document.body.dataset.ready = 'true';
}

init();
