// engram's teaching page: pictures for slides, drawn from what the page
// shows. The picture shown as PNG, the recall as a strip of its frames (PNG),
// the energy curve as SVG, each downloaded as a file. (Loaded before app.js;
// its functions are called from there.)
'use strict';

const EXPORT_INK = '#1b1b1b';
const EXPORT_PAPER = '#fbfbf8';
const EXPORT_LINE = '#c9c9c2';
const EXPORT_ACCENT = '#c2410c';

// Draws a picture's cells at (x, y), `scale` pixels a cell with a line of 1
// between cells; the changed cell (or -1) ringed, an inversion framed.
function drawCells(g, cells, width, height, x, y, scale, changed = -1, inverted = false) {
  g.fillStyle = EXPORT_LINE;
  g.fillRect(x, y, width * scale + 1, height * scale + 1);
  for (let i = 0; i < cells.length; i++) {
    const cx = x + 1 + (i % width) * scale, cy = y + 1 + Math.floor(i / width) * scale;
    g.fillStyle = cells[i] > 0 ? EXPORT_INK : EXPORT_PAPER;
    g.fillRect(cx, cy, scale - 1, scale - 1);
  }
  if (changed >= 0) {
    const cx = x + 1 + (changed % width) * scale + (scale - 1) / 2;
    const cy = y + 1 + Math.floor(changed / width) * scale + (scale - 1) / 2;
    g.lineWidth = Math.max(2, scale / 8);
    g.strokeStyle = EXPORT_PAPER;
    g.beginPath();
    g.arc(cx, cy, scale * 0.4, 0, 2 * Math.PI);
    g.stroke();
    g.lineWidth = Math.max(1.5, scale / 12);
    g.strokeStyle = EXPORT_ACCENT;
    g.stroke();
  }
  if (inverted) {
    g.lineWidth = 3;
    g.strokeStyle = EXPORT_ACCENT;
    g.setLineDash([6, 3]);
    g.strokeRect(x - 2.5, y - 2.5, width * scale + 6, height * scale + 6);
    g.setLineDash([]);
  }
}

function downloadBlob(name, blob) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

function downloadCanvas(name, canvas) {
  canvas.toBlob((blob) => downloadBlob(name, blob), 'image/png');
}

// Pixels a cell: pictures come out about 480 pixels on their longer side.
const exportScale = (width, height) => Math.max(8, Math.min(48, Math.floor(480 / Math.max(width, height))));

// The picture the recall shows now (or the drawn one, before any recall), as PNG.
function exportPicture() {
  const run = S.run;
  const cells = run ? S.shown : S.editor;
  const width = S.width, height = cells.length / width;
  const scale = exportScale(width, height);
  const canvas = document.createElement('canvas');
  canvas.width = width * scale + 1;
  canvas.height = height * scale + 1;
  let changed = -1, inverted = false;
  if (run && S.step > 0) {
    const unit = run.changed[S.step - 1];
    if (run.bias && unit === run.units - 1) inverted = true; else changed = unit;
  }
  drawCells(canvas.getContext('2d'), cells, width, height, 0, 0, scale, changed, inverted);
  downloadCanvas(run ? `engram-change-${S.step}.png` : 'engram-drawn.png', canvas);
}

// Every state of the recall, side by side in rows, each with its change and
// its energy as the program prints it; long runs are shown every k-th change
// (and the last), at most 60 frames.
function stripFrames(run) {
  const every = Math.max(1, Math.ceil((run.changes + 1) / 60));
  const frames = [];
  for (let k = 0; k <= run.changes; k += every) frames.push(k);
  if (frames.at(-1) !== run.changes) frames.push(run.changes);
  return frames;
}

function exportStrip() {
  const run = S.run;
  if (!run) return;
  const width = run.width, height = run.start.length;
  const frames = stripFrames(run);
  const scale = Math.max(4, Math.min(24, Math.floor(160 / Math.max(width, height))));
  const frameWidth = width * scale + 1, frameHeight = height * scale + 1;
  const gap = 16, caption = 34, columns = Math.min(frames.length, 10);
  const rows = Math.ceil(frames.length / columns);
  const canvas = document.createElement('canvas');
  canvas.width = gap + columns * (frameWidth + gap);
  canvas.height = gap + rows * (frameHeight + caption + gap);
  const g = canvas.getContext('2d');
  g.fillStyle = '#ffffff';
  g.fillRect(0, 0, canvas.width, canvas.height);
  const state = cellsOf(run.start);
  let at = 0;
  frames.forEach((k, n) => {
    for (; at < k; at++) applyUnit(state, run, run.changed[at]);
    const x = gap + (n % columns) * (frameWidth + gap), y = gap + Math.floor(n / columns) * (frameHeight + caption + gap);
    const unit = k > 0 ? run.changed[k - 1] : -1;
    const inverted = run.bias && unit === run.units - 1;
    drawCells(g, state, width, height, x, y, scale, inverted ? -1 : unit, inverted);
    g.fillStyle = EXPORT_INK;
    g.font = '13px ui-monospace, "DejaVu Sans Mono", monospace';
    g.fillText(k === 0 ? 'start' : `change ${k}`, x, y + frameHeight + 15);
    g.fillText(run.energy_texts[k], x, y + frameHeight + 30);
  });
  downloadCanvas('engram-recall.png', canvas);
}

// A change applied to a picture: the cell flips, or every cell for the bias unit.
function applyUnit(state, run, unit) {
  if (run.bias && unit === run.units - 1) {
    for (let i = 0; i < state.length; i++) state[i] = -state[i];
  } else {
    state[unit] = -state[unit];
  }
}

// The energy chart as a standalone SVG file: the chart as drawn, with the
// page's styles for it written into the file.
const CHART_STYLE = `
  .axis { stroke: #1b1b1b; stroke-width: 1; }
  .zero { stroke: #c9c9c2; stroke-width: 1; }
  .tick, .line-label { font-size: 13px; fill: #1b1b1b; font-family: "DejaVu Sans Mono", monospace; }
  .energy { stroke: #1b1b1b; stroke-width: 2; fill: none; }
  .now { stroke: #c2410c; stroke-width: 2; stroke-dasharray: 4 2; }
  .dot { fill: #c2410c; stroke: #fbfbf8; stroke-width: 1.5; }`;

function exportEnergy() {
  if (!S.run) return;
  const chart = $('energy-chart').cloneNode(true);
  const [, , width, height] = chart.getAttribute('viewBox').split(' ');
  chart.setAttribute('xmlns', SVG);
  chart.setAttribute('width', width);
  chart.setAttribute('height', height);
  chart.removeAttribute('class');
  chart.removeAttribute('id');
  const style = document.createElementNS(SVG, 'style');
  style.textContent = CHART_STYLE;
  const back = document.createElementNS(SVG, 'rect');
  for (const [key, value] of Object.entries({x: 0, y: 0, width, height, fill: '#fbfbf8'})) back.setAttribute(key, value);
  const title = document.createElementNS(SVG, 'title');
  title.textContent = `engram: the energy after each of ${S.run.changes} changes`;
  chart.prepend(title, style, back);
  const text = '<?xml version="1.0" encoding="UTF-8"?>\n' + new XMLSerializer().serializeToString(chart) + '\n';
  downloadBlob('engram-energy.svg', new Blob([text], {type: 'image/svg+xml'}));
}
