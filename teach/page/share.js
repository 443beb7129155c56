// engram's teaching page: its state as text, kept in the browser's storage
// across a reload and carried by a link's fragment to another machine, and
// the lessons, each a state the page takes in one click. (Loaded before
// app.js; its functions are called from there.)
//
// The text is a URL query (application/x-www-form-urlencoded), in this order:
//   engram=1            the format
//   size=WxH            the pictures' width and height, 1 to 32 each
//   rule=projection|correlation, bias=0|1
//   p=LABEL:CELLS       one for each picture on the shelf, in order
//   drawn=CELLS         the picture in the drawing grid
//   start=stored:I | drawn | picture:CELLS   (I counts from 0 on the shelf)
//   noise=N, seed=S     0 to 100, 0 to 65535
//   recall=K            (where a recall was shown) recall, and show change K
// CELLS is a picture's cells row after row, 1 for active, as hexadecimal
// digits of four cells each, the first cell the highest bit, the last digit
// filled with 0s. A label is everything before the last ':'.
'use strict';

const STATE_FORMAT = '1';
const STORAGE_KEY = 'engram-teach-state';

function hexOfCells(cells) {
  let text = '';
  for (let i = 0; i < cells.length; i += 4) {
    let digit = 0;
    for (let b = 0; b < 4; b++) digit = (digit << 1) | (i + b < cells.length && cells[i + b] > 0 ? 1 : 0);
    text += digit.toString(16);
  }
  return text;
}

function cellsOfHex(text, count) {
  if (!/^[0-9a-fA-F]*$/.test(text) || text.length !== Math.ceil(count / 4)) {
    throw new Error(`a picture of ${count} cells needs ${Math.ceil(count / 4)} hexadecimal digits`);
  }
  const cells = new Int8Array(count);
  for (let i = 0; i < count; i++) {
    const digit = parseInt(text[i >> 2], 16);
    cells[i] = (digit >> (3 - (i & 3))) & 1 ? 1 : -1;
  }
  return cells;
}

// state: {width, height, rule, bias, shelf: [{label, cells}], drawn,
//         start: {kind: 'stored', index} | {kind: 'drawn'} | {kind: 'picture', cells},
//         noise, seed, recall: null or K} -> text
function stateText(state) {
  const query = new URLSearchParams();
  query.append('engram', STATE_FORMAT);
  query.append('size', `${state.width}x${state.height}`);
  query.append('rule', state.rule);
  query.append('bias', state.bias ? '1' : '0');
  for (const picture of state.shelf) query.append('p', `${picture.label}:${hexOfCells(picture.cells)}`);
  query.append('drawn', hexOfCells(state.drawn));
  const start = state.start;
  query.append('start', start.kind === 'stored' ? `stored:${start.index}`
    : start.kind === 'picture' ? `picture:${hexOfCells(start.cells)}` : 'drawn');
  query.append('noise', String(state.noise));
  query.append('seed', String(state.seed));
  if (state.recall !== null && state.recall !== undefined) query.append('recall', String(state.recall));
  return query.toString();
}

function wholeIn(text, low, high, name) {
  if (!/^\d+$/.test(text || '') || Number(text) < low || Number(text) > high) {
    throw new Error(`${name} must be a whole number from ${low} to ${high}`);
  }
  return Number(text);
}

// text -> state, or an Error that says what is wrong with it.
function parseStateText(text) {
  const query = new URLSearchParams(text);
  if (query.get('engram') !== STATE_FORMAT) throw new Error('this is no state of the teaching page (engram=1)');
  const size = (query.get('size') || '').match(/^(\d+)x(\d+)$/);
  if (!size) throw new Error('size must be WIDTHxHEIGHT');
  const width = wholeIn(size[1], 1, 32, 'the width'), height = wholeIn(size[2], 1, 32, 'the height');
  const cells = width * height;
  const rule = query.get('rule');
  if (rule !== 'projection' && rule !== 'correlation') throw new Error('rule must be projection or correlation');
  const bias = query.get('bias') === '1';
  const shelf = query.getAll('p').map((entry) => {
    const at = entry.lastIndexOf(':');
    if (at < 1) throw new Error(`"${entry}" is no picture (LABEL:CELLS)`);
    return {label: entry.slice(0, at), cells: cellsOfHex(entry.slice(at + 1), cells)};
  });
  if (shelf.length > 128) throw new Error('the shelf holds at most 128 pictures');
  const drawn = query.has('drawn') ? cellsOfHex(query.get('drawn'), cells) : new Int8Array(cells).fill(-1);
  const startText = query.get('start') || 'drawn';
  let start;
  if (startText.startsWith('stored:')) {
    start = {kind: 'stored', index: wholeIn(startText.slice(7), 0, Math.max(0, shelf.length - 1), 'the start picture')};
  } else if (startText.startsWith('picture:')) {
    start = {kind: 'picture', cells: cellsOfHex(startText.slice(8), cells)};
  } else if (startText === 'drawn') {
    start = {kind: 'drawn'};
  } else {
    throw new Error('start must be stored:I, drawn or picture:CELLS');
  }
  const noise = wholeIn(query.get('noise'), 0, 100, 'the noise');
  const seed = wholeIn(query.get('seed'), 0, 65535, 'the seed');
  const recall = query.has('recall') ? wholeIn(query.get('recall'), 0, 163830, 'the change shown') : null;
  return {width, height, rule, bias, shelf, drawn, start, noise, seed, recall};
}

function keepState(text) {
  try {
    localStorage.setItem(STORAGE_KEY, text);
  } catch (error) {
    /* storage refused (private mode, full): the page works on without it */
  }
}

function keptState() {
  try {
    return localStorage.getItem(STORAGE_KEY);
  } catch (error) {
    return null;
  }
}

// The lessons: each loads an example (and adds to it), sets the switches and
// the start, and stores or recalls, with a word on what to show.
const PAIRS_FILE = '# Eight two-cell pictures: with the bias unit, weights whose triangles\n'
  + '# differ by rounding, and a recall that goes round for ever.\n'
  + '2 1\na\n-+\nb\n-+\nc\n+-\nd\n+-\ne\n-+\nf\n-+\ng\n++\nh\n++\n';

const LESSONS = [
  {id: 'basic', title: 'Basic recall', example: 'letters.txt', rule: 'projection', bias: false,
   start: {kind: 'stored', index: 0}, noise: 25, seed: 25024, act: 'recall',
   note: 'Six letters stored; the E with a quarter of its cells flipped finds its way back, one cell at a time, '
     + 'and the energy falls at every change. This is the run of make demo.'},
  {id: 'correlation', title: 'Correlation against projection', example: 'correlated.txt', rule: 'correlation',
   bias: false, start: {kind: 'stored', index: 1}, noise: 10, seed: 4, act: 'recall',
   note: 'O, Q, C and G overlap. Correlation recording blends them: the Q with 10 % noise does not come back. '
     + 'Now choose projection under Store and press Recall: the same start finds the Q.'},
  {id: 'failed', title: 'A picture that adds nothing', example: 'dependent.txt', rule: 'projection', bias: false,
   start: {kind: 'stored', index: 3}, noise: 10, seed: 3, act: 'recall',
   note: 'The last picture is a combination of the three before it: projection recording finds nothing new in it '
     + 'and reports FAILED. It is still stable, since it lies in what the others span.'},
  {id: 'bias', title: 'The bias unit', example: 'no-mirror.txt', rule: 'projection', bias: true,
   start: {kind: 'stored', index: 0}, noise: 100, seed: 1, act: 'recall',
   note: 'Started from the exact negation of the plus. Without the bias unit the negation is as stable as the '
     + 'picture; with it (-m), the bias unit turns off and the whole picture inverts in one change. '
     + 'Untick the bias unit and Recall to compare.'},
  {id: 'unsettled', title: 'A network that does not settle', file: ['pairs.txt', PAIRS_FILE], rule: 'projection',
   bias: true, start: {kind: 'drawn'}, noise: 0, seed: 0, act: 'recall',
   note: 'Projection recording leaves the two triangles of the weights as rounding makes them; on these nearly '
     + 'dependent pictures recall goes round for ever, and the program stops it after 10 changes a unit.'},
  {id: 'dependent', title: 'A nearly dependent picture', example: 'letters.txt', copy: [0, 'E again'],
   rule: 'projection', bias: false, start: {kind: 'stored', index: 6}, noise: 20, seed: 2, act: 'recall',
   note: 'A copy of the E added after the six letters: rounding leaves a tiny residual, so the program reports it '
     + '"ok" rather than FAILED. What it adds to the weights is rounding, and recall from it raises the energy '
     + 'at some changes.'},
];
