// engram's teaching page: its two engines behind one face. The server
// (make teach: the Python module over HTTP) and the browser's own
// (engram-engine.js: the same library compiled to WebAssembly, which needs
// no server and works from a file:// page). Both give the same answers, bit
// for bit; this file turns each into the same values for app.js:
//   store(shelf) -> {width, height, units, bias, rule, report, marks, residuals, weights: Float32Array}
//   recall(shelf + start) -> the store's answer and {start, changed, changes, fields, energies,
//     energy_texts, overlaps, final, settled, message, bound, nearest}
//   parse(name, text) -> {name, width, height, pictures: [{label, rows}]}
//   examples() -> [{name, width, height, count, about}], example(name) -> parse's answer and {about}
// Nothing here computes an energy, a weight or a step.
'use strict';

const EngramEngines = (() => {
  const MAX_SIDE = 32;           // cells of a picture's width and height
  const MAX_PICTURES = 128;      // pictures on the shelf
  const MAX_LABEL = 200;         // characters of a label
  const MAX_FILE = 512 * 1024;   // bytes of an uploaded pattern file

  class EngineError extends Error {}

  // ---- the server ----

  async function api(path, body) {
    const options = body === undefined ? {} : {
      method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)};
    let response;
    try {
      response = await fetch(path, options);
    } catch (error) {
      throw new EngineError('the server does not answer: is make teach still running?');
    }
    let value = null;
    try { value = await response.json(); } catch (error) { /* not JSON */ }
    if (!response.ok) throw new EngineError(value && value.error ? value.error : `the server answered ${response.status}`);
    return value;
  }

  const decodeWeights = (text) => new Float32Array(Uint8Array.from(atob(text), (c) => c.charCodeAt(0)).buffer);

  const server = {
    name: 'server',
    title: 'the server (make teach)',
    // Whether a server of this page answers at all.
    async available() {
      try {
        const list = await api('api/examples');
        return Array.isArray(list);
      } catch (error) {
        return false;
      }
    },
    async store(shelf) {
      const answer = await api('api/store', shelf);
      answer.weights = decodeWeights(answer.weights);
      return answer;
    },
    recall: (body) => api('api/recall', body),
    parse: (name, text) => api('api/parse', {name, text}),
    examples: () => api('api/examples'),
    example: (name) => api(`api/examples/${encodeURIComponent(name)}`),
  };

  // ---- the browser's engine ----

  // A classic script beside the page (file:// pages load no modules).
  function loadScript(src) {
    return new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = src;
      script.onload = resolve;
      script.onerror = () => reject(new EngineError(
        `${src} is missing beside the page: build the page with make teach-static`));
      document.head.appendChild(script);
    });
  }

  let module = null;
  async function engine() {
    if (!module) {
      module = (async () => {
        if (typeof EngramEngine === 'undefined') await loadScript('engram-engine.js');
        if (typeof ENGRAM_EXAMPLES === 'undefined') await loadScript('examples.js');
        return EngramEngine();
      })();
      module.catch(() => { module = null; });
    }
    return module;
  }

  function withText(m, text, work) {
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
  function answerOf(m, pointer) {
    const text = m.UTF8ToString(pointer);
    m._free(pointer);
    if (!pointer) throw new EngineError('Out of memory!');
    const answer = JSON.parse(text);
    if (answer.error !== undefined) throw new EngineError(answer.error);
    return answer;
  }

  // The shelf stored by the module: the answer, and the network for a run.
  function stored(m, shelf) {
    const cells = shelf.pictures.map((p) => p.rows.join('')).join('');
    const labels = shelf.pictures.map((p) => p.label).join('\n');
    const net = withText(m, cells, (c) => withText(m, labels, (l) =>
      m._engram_store(c, shelf.pictures.length, shelf.width, shelf.height, shelf.rule === 'correlation' ? 1 : 0,
                      shelf.bias ? 1 : 0, l)));
    let answer;
    try {
      answer = answerOf(m, m._engram_network(net));
    } catch (error) {
      m._engram_free(net);
      throw error;
    }
    const report = answer.report.split('\n');
    if (report.at(-1) === '') report.pop();
    const marks = shelf.rule === 'correlation' ? answer.stored.map(() => '.')
      : answer.stored.map((s) => (s ? 'ok' : 'FAILED'));
    return {net, answer: {width: shelf.width, height: shelf.height, units: answer.units, bias: shelf.bias,
                          rule: shelf.rule, report, marks, residuals: answer.residuals}};
  }

  // Integer counts over the pictures: sum of state * picture over the cells.
  function overlapsOf(pictures, state) {
    return pictures.map((p) => {
      let sum = 0;
      for (let i = 0; i < state.length; i++) sum += p[i] * state[i];
      return sum;
    });
  }

  // The picture (or its negation) nearest to the final state: the first with
  // the smallest Hamming distance, a picture before its negation.
  function nearestOf(shelf, overlaps, cells) {
    let best = null;
    overlaps.forEach((overlap, index) => {
      for (const [negated, distance] of [[false, (cells - overlap) / 2], [true, (cells + overlap) / 2]]) {
        if (best === null || distance < best.distance) {
          best = {index, label: shelf.pictures[index].label, negated, distance};
        }
      }
    });
    return best;
  }

  const signs = (rows) => Int8Array.from(rows.join(''), (c) => (c === '+' ? 1 : -1));
  function rowsOf(text, width) {
    const rows = [];
    for (let i = 0; i < text.length; i += width) rows.push(text.slice(i, i + width));
    return rows;
  }

  function startRows(body) {
    if (body.start.kind === 'stored') {
      if (!body.pictures.length) throw new EngineError('there is no picture on the shelf to start from');
      return body.pictures[body.start.index].rows;
    }
    return body.start.rows;
  }

  // The pictures the page may take from a file, or why not (the server's words).
  function checkLabel(label, where) {
    if (!label) throw new EngineError(`${where} has an empty label`);
    if ([...label].length > MAX_LABEL) throw new EngineError(`the label of ${where} is longer than ${MAX_LABEL} characters`);
    if (label !== label.replace(/^[ \t\v\f]+|[ \t\v\f]+$/g, '')) throw new EngineError(`the label of ${where} begins or ends with a blank`);
    if (label.startsWith('#')) throw new EngineError(`the label of ${where} begins with '#', which would make it a comment`);
    if (/[\x00-\x08\x0a-\x1f\x7f]/.test(label)) throw new EngineError(`the label of ${where} holds a control character`);
  }

  function fittingFile(name, read) {
    const {width, height, labels} = read;
    if (width > MAX_SIDE || height > MAX_SIDE) {
      throw new EngineError(`"${name}" has pictures of ${width} x ${height} cells; the page takes at most ${MAX_SIDE} x ${MAX_SIDE}`);
    }
    if (labels.length > MAX_PICTURES) {
      throw new EngineError(`"${name}" holds ${labels.length} pictures; the page takes at most ${MAX_PICTURES}`);
    }
    labels.forEach((label, i) => checkLabel(label, `picture ${i + 1} of "${name}"`));
    const cells = width * height;
    return {name, width, height, pictures: labels.map((label, i) => ({
      label, rows: rowsOf(read.cells.slice(i * cells, (i + 1) * cells), width)}))};
  }

  function readFile(m, name, text) {
    const bytes = new TextEncoder().encode(text).length;
    if (bytes > MAX_FILE) throw new EngineError(`the pattern file is larger than ${MAX_FILE / 1024} KiB`);
    const shown = name.replace(/\\/g, '/').split('/').pop().slice(0, 100) || 'patterns.txt';
    const read = withText(m, shown, (n) => withText(m, text, (t, length) =>
      answerOf(m, m._engram_read_patterns(n, t, length))));
    return fittingFile(shown, read);
  }

  // The comment lines at the top of a file, without their '#' and the blank after it.
  function leadingComment(text) {
    const lines = [];
    for (const line of text.split('\n')) {
      const stripped = line.trim();
      if (!stripped.startsWith('#')) break;
      const body = stripped.slice(1);
      lines.push(body.startsWith(' ') ? body.slice(1) : body);
    }
    return lines.join('\n');
  }

  let examples = null;
  async function exampleFiles() {
    const m = await engine();
    if (!examples) {
      examples = new Map();
      for (const {name, text} of ENGRAM_EXAMPLES) {
        let answer;
        try {
          answer = readFile(m, name, text);
        } catch (error) {
          continue;               // a seed file, or too big for the page
        }
        if (!answer.pictures.length) continue;
        answer.about = leadingComment(text);
        examples.set(name, answer);
      }
    }
    return examples;
  }

  const browser = {
    name: 'browser',
    title: 'this browser (WebAssembly)',
    async available() {
      try {
        await engine();
        return true;
      } catch (error) {
        return false;
      }
    },
    async store(shelf) {
      const m = await engine();
      const {net, answer} = stored(m, shelf);
      try {
        const units = answer.units;
        const at = m._engram_weights(net) / 4;
        answer.weights = m.HEAPF32.slice(at, at + units * units);
      } finally {
        m._engram_free(net);
      }
      return answer;
    },
    async recall(body) {
      const m = await engine();
      const rows = startRows(body);
      const {net, answer} = stored(m, body);
      let run;
      try {
        run = withText(m, rows.join(''), (s) => answerOf(m, m._engram_run(net, s, body.noise, body.seed)));
      } finally {
        m._engram_free(net);
      }
      const pictures = body.pictures.map((p) => signs(p.rows));
      const state = Int8Array.from(run.start, (c) => (c === '+' ? 1 : -1));
      const bias = answer.bias ? answer.units - 1 : -1;
      let current = overlapsOf(pictures, state);
      const overlaps = [current];
      for (const unit of run.changed) {
        if (unit === bias) {
          for (let i = 0; i < state.length; i++) state[i] = -state[i];
          current = current.map((o) => -o);
        } else {
          state[unit] = -state[unit];
          current = current.map((o, p) => o + 2 * state[unit] * pictures[p][unit]);
        }
        overlaps.push(current);
      }
      const cells = body.width * body.height;
      return Object.assign(answer, {
        start: rowsOf(run.start, body.width), changed: run.changed, changes: run.changed.length,
        fields: run.fields, energies: run.energies, energy_texts: run.energy_texts, overlaps,
        final: rowsOf(run.final, body.width), settled: run.settled, message: run.message, bound: run.bound,
        nearest: body.pictures.length ? nearestOf(body, current, cells) : null,
      });
    },
    async parse(name, text) {
      return readFile(await engine(), name, text);
    },
    async examples() {
      return Array.from((await exampleFiles()).values(), (e) => ({
        name: e.name, width: e.width, height: e.height, count: e.pictures.length, about: e.about}));
    },
    async example(name) {
      const found = (await exampleFiles()).get(name);
      if (!found) throw new EngineError('no such example');
      return found;
    },
    // The module itself, for the tests.
    module: engine,
  };

  // The engine to use: the one asked for (?engine=server or ?engine=browser
  // in the address), else the server where one answers, else the browser's.
  async function choose(wanted) {
    if (wanted === 'server' || wanted === 'browser') return wanted === 'server' ? server : browser;
    if (location.protocol === 'http:' || location.protocol === 'https:') {
      if (await server.available()) return server;
    }
    return browser;
  }

  return {server, browser, choose, EngineError};
})();
