// The teaching page's two engines side by side on the same networks: the
// browser's (the library in WebAssembly, build/teach-static/engram-engine.js,
// run here by Node.js, one thread) and the Python module's (the server's),
// for storing the shelf and for a recall as the page asks for it (every
// change with its energy and local field). The best of a few repeats.
//
//   make teach-static python
//   teach/node.sh bench/wasm_bench.mjs [--repeat 3]
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const repeat = Number(process.argv[process.argv.indexOf('--repeat') + 1] || 3) || 3;
const m = await createRequire(import.meta.url)(path.join(root, 'build', 'teach-static', 'engram-engine.js'))();

// [width, height, pictures, rule, bias, noise]
const NETWORKS = [
  [8, 8, 6, 'projection', false, 25],
  [16, 16, 32, 'projection', true, 20],
  [32, 32, 40, 'projection', true, 30],
  [32, 32, 128, 'projection', true, 30],
  [32, 32, 128, 'correlation', true, 30],
];

function generator(seed) {
  let s = seed >>> 0;
  return () => { s = (Math.imul(s, 1103515245) + 12345) >>> 0; return (s >>> 8) / (1 << 24); };
}

function withText(text, work) {
  const size = m.lengthBytesUTF8(text) + 1;
  const pointer = m._malloc(size);
  try { m.stringToUTF8(text, pointer, size); return work(pointer); } finally { m._free(pointer); }
}

function best(work) {
  let time = Infinity, result;
  for (let i = 0; i < repeat; i++) {
    const began = process.hrtime.bigint();
    result = work();
    time = Math.min(time, Number(process.hrtime.bigint() - began) / 1e6);
  }
  return [time, result];
}

const PYTHON = `
import json, sys, time
sys.path.insert(0, "teach")
import engine
run = json.load(sys.stdin)
pictures = [(p["label"], p["rows"]) for p in run["pictures"]]
def best(work):
    times = []
    for _ in range(run["repeat"]):
        began = time.perf_counter(); result = work(); times.append(time.perf_counter() - began)
    return min(times) * 1000, result
store1, _ = best(lambda: engine.engram.store(engine.numpy.stack([engine.rows_to_cells(r) for _, r in pictures]),
                 rule=run["rule"], bias=run["bias"], threads=1))
store, stored = best(lambda: engine.Stored(run["width"], run["height"], pictures, run["rule"], run["bias"]))
def recall():
    state, source = stored.initial(run["start"], run["noise"], run["seed"])
    return stored.recall(state, source)
recall_time, answer = best(recall)
print(json.dumps({"store1": store1, "store": store, "recall": recall_time, "changes": len(answer[0])}))
`;

console.log(`Best of ${repeat}, milliseconds. WebAssembly: Node.js ${process.version}, one thread. `
  + 'Module: store at 1 thread and at all (threads=0), recall as the server makes it.');
console.log('| network | pictures | rule | changes | store: wasm | module, 1 thread | module, all | '
  + 'recall: wasm | module |');
console.log('|---|---|---|---|---|---|---|---|---|');
let seed = 7;
for (const [width, height, count, rule, bias, noise] of NETWORKS) {
  const random = generator(seed++);
  const pictures = Array.from({length: count}, (_, i) => ({
    label: `p${i}`,
    rows: Array.from({length: height}, () => Array.from({length: width}, () => (random() < 0.5 ? '+' : '-')).join('')),
  }));
  const cells = pictures.map((p) => p.rows.join('')).join('');
  const labels = pictures.map((p) => p.label).join('\n');
  const store = () => withText(cells, (c) => withText(labels, (l) =>
    m._engram_store(c, count, width, height, rule === 'correlation' ? 1 : 0, bias ? 1 : 0, l)));
  let previous = 0;
  const [storeTime, net] = best(() => {
    if (previous) m._engram_free(previous);
    previous = store();
    return previous;
  });
  const [recallTime, answer] = best(() => JSON.parse(withText(pictures[0].rows.join(''), (s) => {
    const pointer = m._engram_run(net, s, noise, 1234);
    const text = m.UTF8ToString(pointer);
    m._free(pointer);
    return text;
  })));
  m._engram_free(net);
  const module = JSON.parse(execFileSync(path.join(root, '.venv', 'bin', 'python'), ['-c', PYTHON], {
    cwd: root, encoding: 'utf8', maxBuffer: 1 << 26,
    input: JSON.stringify({width, height, pictures, rule, bias, noise, seed: 1234, start: pictures[0].rows, repeat}),
  }));
  if (module.changes !== answer.changed.length) throw new Error('the engines disagree');
  const f = (x) => x.toFixed(x < 10 ? 2 : 0);
  console.log(`| ${width} x ${height}${bias ? ' + bias' : ''} | ${count} | ${rule} | ${answer.changed.length} | `
    + `${f(storeTime)} | ${f(module.store1)} | ${f(module.store)} | ${f(recallTime)} | ${f(module.recall)} |`);
}
