// engram's teaching page. Every energy, weight and step shown comes from
// engram's engine, the server's or the browser's own (engine.js); this file
// only draws them.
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
  engine: null,            // the engine that computes (engine.js)
  undo: [],                // the drawn pictures before each change, for Undo
  residuals: null,         // projection: each stored picture's residual
  restored: false,         // the kept or linked state has been taken in
};

const $ = (id) => document.getElementById(id);

// ---- the engine ----

// The engine in use: EngramEngines.server or EngramEngines.browser (engine.js).
const engine = () => S.engine;

function say(text, isError = false) {
  for (const box of [$('message'), $('live-status')]) {
    box.textContent = text;
    box.classList.toggle('error', isError);
  }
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

// Undo on the drawing grid: the pictures before each stroke or button, most
// recent last (a change of size starts afresh).
const UNDO_DEPTH = 100;
function rememberEditor() {
  S.undo.push(S.editor.slice());
  if (S.undo.length > UNDO_DEPTH) S.undo.shift();
  $('undo').disabled = false;
}

function undoEditor() {
  const last = S.undo.pop();
  $('undo').disabled = !S.undo.length;
  if (!last || last.length !== S.editor.length) return;
  S.editor = last;
  paintEditor();
  updateCommand();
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
    rememberEditor();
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
      rememberEditor();
      setEditorCell(index, -S.editor[index]);
      event.preventDefault();
    } else if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'z') {
      undoEditor();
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
  S.undo = [];
  $('undo').disabled = true;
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
  rememberEditor();
  S.editing = index;
  S.editor = S.shelf[index].cells.slice();
  $('label').value = S.shelf[index].label;
  paintEditor();
  showEditing();
  updateCommand();                    // the drawing grid is kept, and may be the start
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
  if (S.run) S.run.fresh = false;
  renderShelf();
  renderStoreState();
  renderWeights();
  updateStartChoices();
  updateCommand();
}

const MARK_TEXT = {ok: '✓ ok', FAILED: '✗ FAILED', '.': '• .'};
// A residual this small is rounding: the picture is, to rounding, a
// combination of those before it, though the program reports it "ok".
const ROUNDING_RESIDUAL = 0.01;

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
    const residual = value && S.residuals ? S.residuals[index] : undefined;
    let note = null;
    if (residual !== undefined) {
      note = document.createElement('span');
      note.className = `residual${value === 'ok' && residual < ROUNDING_RESIDUAL ? ' tiny' : ''}`;
      note.dataset.residual = String(residual);
      note.textContent = `residual ${residual === 0 ? '0' : floatText(residual)} of ${S.width * S.height}`;
      note.title = 'The squared length of what this picture held that the pictures before it did not.';
    }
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
    if (note) item.appendChild(note);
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
  const list = await engine().examples();
  const select = $('example');
  select.replaceChildren();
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
  const answer = await engine().example(name);
  takeFile(answer, `Example ${name}`);
  $('lesson-note').textContent = '';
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
  const answer = await engine().parse(file.name, await file.text());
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
  const tiny = S.marks && S.residuals ? S.marks.flatMap((m, i) =>
    (m === 'ok' && S.residuals[i] < ROUNDING_RESIDUAL ? [i] : [])) : [];
  const box = $('residual-note');
  box.hidden = !tiny.length;
  if (tiny.length) {
    const names = tiny.map((i) => `"${S.shelf[i].label}" (residual ${floatText(S.residuals[i])})`).join(', ');
    box.textContent = `The program reports ${names} "ok", but what ${tiny.length === 1 ? 'it' : 'each'} added is `
      + `rounding alone: a new picture of ${S.width * S.height} cells adds up to ${S.width * S.height}. `
      + `Such a picture is, up to rounding, a combination of the ones before it (a copy or a negation, say), `
      + 'and a residual that is not exactly 0 is not "FAILED". Storing divides by it, so the weights take '
      + 'on its rounding, lose their symmetry, and recall may raise the energy at some changes, or never settle.';
  }
}

async function store() {
  const answer = await engine().store(shelfBody());
  S.net = {units: answer.units, weights: answer.weights, report: answer.report};
  takeReport(answer);
  if (S.unit >= answer.units) S.unit = 0;
  renderWeights();
}

function takeReport(answer) {
  S.marks = answer.marks;
  S.residuals = answer.rule === 'projection' ? answer.residuals : null;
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
// groups: the words as they belong together (an option with its value).
function command(start, noise, seed) {
  const groups = [['engram'], ['-p', 'shelf.txt']];
  if (S.rule === 'correlation') groups.push(['-c']);
  if (S.bias) groups.push(['-m']);
  let seedFile = null;
  if (start.index !== null && S.shelf.findIndex((p) => p.label === S.shelf[start.index].label) === start.index) {
    groups.push(['-t', S.shelf[start.index].label]);
  } else {
    groups.push(['-s', 'start.txt']);
    seedFile = `# The start of a run drawn on engram's teaching page.\n${rowsOf(start.picture).join('\n')}\n`;
  }
  groups.push(['-n', String(noise)]);
  const words = groups.flat();
  return {words, groups, seed, seedFile, text: `ENGRAM_SEED=${seed} ${words.map(quote).join(' ')}`};
}

// A command in a box: each option with its value in one piece that never
// breaks, the pieces apart by blanks, where the line may break.
function showCommand(box, groups) {
  const pieces = [];
  groups.forEach((group, i) => {
    if (i) pieces.push(document.createTextNode(' '));
    pieces.push(Object.assign(document.createElement('span'), {className: 'option', textContent: group}));
  });
  box.replaceChildren(...pieces);
}

function clockText(seed) {
  return new Date(seed * 1000).toISOString().slice(0, 19).replace('T', ' ');
}

function updateCommand() {
  keepSoon();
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
  showCommand(out, [`ENGRAM_SEED=${seed}`, ...run.groups.map((g) => g.map(quote).join(' '))]);
  out.dataset.words = JSON.stringify(run.words);
  out.dataset.seed = seed;
  $('clock').textContent = `The seed stands for the clock: the program seeds its random source with `
    + `the clock's seconds since 1970 modulo 65,536. With its clock pinned at ${seed} (${clockText(seed)} UTC, `
    + `or any multiple of 65,536 seconds later) it makes this run:`;
  $('clock').dataset.clock = seed;
  showCommand($('clock-command'), ['TZ=UTC', 'faketime', `-f '${clockText(seed)}'`,
                                   ...run.groups.map((g) => g.map(quote).join(' '))]);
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
  // The command that makes this run, with its files as they are now.
  const made = command(Object.assign({}, start, {picture: start.picture.slice()}), noise, seed);
  made.patternFile = patternFile();
  const answer = await engine().recall(body);
  pause();
  takeReport(answer);
  S.run = answer;
  S.run.command = made;
  S.run.fresh = true;          // the shelf and switches are still the run's
  S.run.startState = start.index !== null ? {kind: 'stored', index: start.index}
    : {kind: 'picture', cells: start.picture.slice()};
  S.run.noise = noise;
  S.run.seed = seed;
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
  showRunCommand();
  drawCharts();
  showStep();
  say(answer.settled
    ? `Recall settled after ${answer.changes} change${answer.changes === 1 ? '' : 's'}. Play it, or step through it.`
    : `${answer.message}: play it to see the network go round.`);
}

// The command of the run shown, as it was when Recall was pressed: the
// start's command above is that of the next run, which may start elsewhere.
function showRunCommand() {
  const box = $('run-command-box');
  box.hidden = !S.run;
  if (!S.run) return;
  const made = S.run.command;
  showCommand($('run-command'), [`ENGRAM_SEED=${made.seed}`, ...made.groups.map((g) => g.map(quote).join(' '))]);
  $('run-command').dataset.words = JSON.stringify(made.words);
  $('run-command').dataset.seed = made.seed;
  setLink($('run-shelf-file'), made.patternFile);
  $('run-start-note').hidden = !made.seedFile;
  if (made.seedFile) setLink($('run-start-file'), made.seedFile);
}

function enablePlayer(on) {
  for (const id of ['play', 'back', 'forward', 'slider', 'export-strip', 'export-energy']) $(id).disabled = !on;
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
  showRunCommand();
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
  keepSoon();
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
  let why = '';
  const info = $('step-info');
  delete info.dataset.field;
  if (k > 0) {
    const unit = run.changed[k - 1];
    const field = run.fields[k - 1];
    info.dataset.field = String(field);
    const sign = field > 0 ? '> 0' : '< 0';
    if (run.bias && unit === run.units - 1) {
      grid.classList.add('inverted');
      what = 'the bias unit turned off, so every cell inverted (the bias unit stays on)';
      why = ` Why: the bias unit's local field, the sum of s[j]·W[j][${unit}] over all units, was ${floatText(field)} ${sign}.`;
    } else {
      grid.children[unit].classList.add('changed');
      const turned = S.shown[unit] > 0 ? 'on' : 'off';
      what = `cell ${unit} (${where(unit, run.width)}) turned ${turned}`;
      why = ` Why: its local field, the sum of s[j]·W[j][${unit}] over all units, was ${floatText(field)} ${sign}`
        + `, so the rule turned it ${turned}.`;
    }
  }
  grid.setAttribute('aria-label', `The network's state after ${k} change${k === 1 ? '' : 's'}`);
  grid.dataset.step = k;
  const rose = k > 0 && run.energies[k] > run.energies[k - 1];
  info.textContent = `Change ${k} of ${run.changes}: ${what}. Energy ${run.energy_texts[k]}`
    + (rose ? ', higher than before this change.' : '.') + why
    + (rose ? ' The energy falls at every change only when the weights are symmetric; '
      + 'a picture that added only rounding (see its residual on the shelf) leaves them not quite so.' : '');
  info.classList.toggle('rose', rose);
  info.dataset.energy = run.energy_texts[k];
  markCharts(k);
  showOverlaps(k);
  showOutcome(k);
  if (startKind() === 'current') updateCommand();     // its seed file is the picture shown
}

// The shortest decimal that is this float exactly (it reads back as the same
// single-precision value): the value the rule compared, as it was.
function floatText(x) {
  for (let digits = 1; digits < 9; digits++) {
    const text = x.toPrecision(digits);
    if (Math.fround(Number(text)) === x) return String(Number(text));
  }
  return String(Number(x.toPrecision(9)));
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
  const rises = run.energies.filter((e, i) => i > 0 && e > run.energies[i - 1]).length;
  if (rises) {
    const p = document.createElement('p');
    p.className = 'rises';
    p.textContent = `The energy rose at ${rises} of the ${run.changes} changes: the weights are not symmetric `
      + 'here (see the residuals on the shelf), so recall is not bound to lower it.';
    parts.push(p);
  }
  if (run.nearest) {
    const near = run.nearest;
    const p = document.createElement('p');
    p.className = 'nearest';
    const name = `${near.negated ? 'the negation of ' : ''}"${near.label}" (picture ${near.index + 1})`;
    p.textContent = run.settled
      ? `Nearest stored picture: ${name}, Hamming distance ${near.distance} of ${S.shown.length} cells`
        + (near.distance === 0 ? ': it ended exactly on it.' : '.')
      : `Where it was stopped, the state shown was nearest to ${name}, Hamming distance ${near.distance} of `
        + `${S.shown.length} cells; it ends on no picture, since it never settles.`;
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
  // In presentation the text is twice as large: the margins and height grow with it.
  const big = document.body.classList.contains('presenting');
  Object.assign(CHART, big ? {height: 300, left: 150, right: 150, top: 20, bottom: 40, line: 24}
    : {height: CHART.width < 480 ? 150 : 180, left: 86, right: 90, top: 12, bottom: 26, line: 12});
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
  const room = Math.floor((CHART.height - CHART.top) / CHART.line);
  let last = -Infinity;
  for (const end of ends.slice(0, room)) {
    const y = Math.max(end.y + CHART.line / 3, last + CHART.line);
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

// ---- the state, kept and shared (share.js) ----

// What the page holds now: the shelf and switches, the drawn picture, and
// the start; where a recall of them is shown, its start and the change shown.
function currentState() {
  const state = {width: S.width, height: S.height, rule: S.rule, bias: S.bias,
                 shelf: S.shelf.map((p) => ({label: p.label, cells: p.cells})), drawn: S.editor, recall: null};
  if (S.run && S.run.fresh) {
    return Object.assign(state, {start: S.run.startState, noise: S.run.noise, seed: S.run.seed, recall: S.step});
  }
  const kind = startKind();
  state.start = kind === 'stored' && S.shelf.length ? {kind: 'stored', index: Number($('start-picture').value || 0)}
    : kind === 'current' && S.shown ? {kind: 'picture', cells: S.shown.slice()} : {kind: 'drawn'};
  state.noise = Number($('noise').value) || 0;
  state.seed = Number($('seed').value) || 0;
  state.noise = Math.max(0, Math.min(100, Math.round(state.noise)));
  state.seed = Math.max(0, Math.min(65535, Math.round(state.seed)));
  return state;
}

let keepTimer = null;
function keepNow() {
  clearTimeout(keepTimer);
  keepTimer = null;
  keepState(stateText(currentState()));
}

function keepSoon() {
  if (!S.restored) return;            // nothing is kept before the kept state is taken back
  clearTimeout(keepTimer);
  keepTimer = setTimeout(keepNow, 150);
}

// A change not yet kept when the page goes (a reload, a closed tab) is kept then.
window.addEventListener('pagehide', () => { if (keepTimer !== null) keepNow(); });

// Takes a state in: the shelf, the switches, the start; a start picture
// goes into the drawing grid. With recall, recalls and shows that change.
async function applyState(state) {
  pause();
  S.width = state.width;
  S.height = state.height;
  $('width').value = state.width;
  $('height').value = state.height;
  S.shelf = state.shelf.map((p) => ({label: p.label, cells: p.cells}));
  S.editor = state.start.kind === 'picture' ? state.start.cells : state.drawn;
  S.editing = null;
  S.undo = [];
  $('undo').disabled = true;
  S.rule = state.rule;
  document.querySelector(`input[name="rule"][value="${state.rule}"]`).checked = true;
  S.bias = state.bias;
  $('bias').checked = state.bias;
  showEditing();
  setupEditor();
  forgetRun();
  shelfChanged();
  $('label').value = nextLabel();
  const kind = state.start.kind === 'stored' && S.shelf.length ? 'stored' : 'drawn';
  document.querySelector(`input[name="start"][value="${kind}"]`).checked = true;
  if (kind === 'stored') $('start-picture').value = String(state.start.index);
  $('noise').value = state.noise;
  $('seed').value = state.seed;
  updateCommand();
  if (state.recall !== null && S.shelf.length) {
    await recall();
    pause();
    goTo(state.recall);
  }
}

async function restoreState() {
  const fragment = location.hash.slice(1);
  const text = fragment.startsWith('engram=') ? fragment : keptState();
  if (text) {
    try {
      await applyState(parseStateText(text));
      say(text === fragment ? 'The page is as the link had it.' : 'The page is as you left it.');
    } catch (error) {
      say(`The ${text === fragment ? "link's" : 'kept'} state could not be taken: ${error.message}.`, true);
    }
  }
  S.restored = true;
  keepSoon();
}

// The link that carries the whole state to another machine, in its fragment.
function shareLink() {
  const link = `${location.href.split('#')[0]}#${stateText(currentState())}`;
  const box = $('share-link');
  box.value = link;
  box.hidden = false;
  box.focus();
  box.select();
  const copied = navigator.clipboard && window.isSecureContext
    ? navigator.clipboard.writeText(link).then(() => true, () => false) : Promise.resolve(false);
  return copied.then((done) => say(done ? 'The link is copied: it opens this page as it is now, anywhere.'
    : 'The link below opens this page as it is now, anywhere: copy it.'));
}

// ---- lessons (share.js) ----

async function applyLesson(lesson) {
  const file = lesson.example ? await engine().example(lesson.example)
    : await engine().parse(lesson.file[0], lesson.file[1]);
  if (lesson.example) $('example').value = lesson.example;
  const cells = file.pictures.map((p) => cellsOf(p.rows));
  const shelf = file.pictures.map((p, i) => ({label: p.label, cells: cells[i]}));
  if (lesson.copy) shelf.push({label: lesson.copy[1], cells: cells[lesson.copy[0]].slice()});
  await applyState({width: file.width, height: file.height, rule: lesson.rule, bias: lesson.bias, shelf,
                    drawn: new Int8Array(file.width * file.height).fill(-1), start: lesson.start,
                    noise: lesson.noise, seed: lesson.seed, recall: lesson.act === 'recall' ? 0 : null});
  showAbout(file.about || '');
  $('lesson-note').textContent = lesson.note;
  $('lesson-note').dataset.lesson = lesson.id;
  say(`${lesson.title}: ${S.run ? 'play the recall, or step through it.' : 'stored.'}`);
}

function buildLessons() {
  const row = $('lessons');
  for (const lesson of LESSONS) {
    const button = Object.assign(document.createElement('button'), {type: 'button', textContent: lesson.title});
    button.dataset.lesson = lesson.id;
    button.addEventListener('click', () => busy(button, () => applyLesson(lesson)));
    row.appendChild(button);
  }
}

// ---- presentation ----

function present(on) {
  document.body.classList.toggle('presenting', on);
  $('present').setAttribute('aria-pressed', on ? 'true' : 'false');
  $('present').textContent = on ? 'Leave presentation' : 'Presentation';
  if (S.run) setTimeout(() => { drawCharts(); markCharts(S.step); }, 0);
}

// ---- wiring ----

function on(id, event, handler) { $(id).addEventListener(event, handler); }

function wire() {
  editorEvents();
  weightsEvents();
  on('resize', 'click', readSize);
  on('clear', 'click', () => { rememberEditor(); S.editor.fill(-1); paintEditor(); updateCommand(); });
  on('fill', 'click', () => { rememberEditor(); S.editor.fill(1); paintEditor(); updateCommand(); });
  on('invert', 'click', () => { rememberEditor(); S.editor = S.editor.map((v) => -v); paintEditor(); updateCommand(); });
  on('undo', 'click', undoEditor);
  on('add', 'click', addPicture);
  on('save-edit', 'click', saveEdit);
  on('cancel-edit', 'click', cancelEdit);
  on('load-example', 'click', (event) => busy(event.target, loadExample));
  on('upload', 'change', (event) => {
    const file = event.target.files[0];
    if (file) busy(event.target, () => uploadFile(file)).then(() => { event.target.value = ''; });
  });
  on('download', 'click', () => download('shelf.txt', patternFile()));
  on('clear-shelf', 'click', () => {
    if (!S.shelf.length) return;
    $('clear-question').textContent = `Take all ${S.shelf.length} picture${S.shelf.length === 1 ? '' : 's'} off the `
      + 'shelf? Download it first to keep it.';
    $('clear-confirm').hidden = false;
    $('keep-shelf').focus();
  });
  on('keep-shelf', 'click', () => { $('clear-confirm').hidden = true; $('clear-shelf').focus(); });
  on('confirm-clear', 'click', () => {
    $('clear-confirm').hidden = true;
    S.shelf = [];
    S.editing = null;
    showEditing();
    forgetRun();
    shelfChanged();
    say('The shelf is empty.');
  });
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
  on('export-picture', 'click', exportPicture);
  on('export-strip', 'click', exportStrip);
  on('export-energy', 'click', exportEnergy);
  on('share', 'click', shareLink);
  on('present', 'click', () => present(!document.body.classList.contains('presenting')));
  window.addEventListener('hashchange', () => {
    if (location.hash.startsWith('#engram=')) restoreState();
  });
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

// Takes the engine to use (EngramEngines.server or .browser) and its examples.
async function useEngine(chosen) {
  S.engine = chosen;
  $('engine').value = chosen.name;
  document.body.dataset.engine = chosen.name;
  $('engine-note').textContent = chosen.name === 'browser'
    ? 'Computed in this browser: nothing leaves this computer.'
    : 'Computed by the server on 127.0.0.1 that make teach started.';
  await loadExamples();
}

async function init() {
  S.editor = blank();
  setupEditor();
  wire();
  buildLessons();
  shelfChanged();
  showEditing();
  enablePlayer(false);
  // The kept state is taken back even where the engine could not list its
  // examples: otherwise the defaults would be kept over it.
  try {
    await useEngine(await EngramEngines.choose(new URLSearchParams(location.search).get('engine')));
  } catch (error) {
    say(error.message, true);
  }
  try {
    await restoreState();
  } catch (error) {
    say(error.message, true);
  }
  S.restored = true;
  on('engine', 'change', (event) => busy(event.target, async () => {
    pause();
    S.net = null;
    renderWeights();
    renderStoreState();
    await useEngine(EngramEngines[event.target.value]);
    say(`The engine is now ${S.engine.title}.`);
  }));
  document.body.dataset.ready = 'true';
}

init();
