// Shared pieces of the page's browser tests: the server, the browser, the
// module's own answers (oracle.py), runs of the program with its clock pinned,
// and a PNG reader for the screenshots.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '..', '..');
const setting = (name, fallback) => process.env[name] || fallback;
export const python = setting('TEACH_PYTHON', path.join(root, '.venv', 'bin', 'python'));
export const engramBinary = setting('ENGRAM', path.join(root, 'build-test', 'engram'));
export const timeShim = setting('ENGRAM_TIME_SHIM', path.join(root, 'build-test', 'libtime_shim.so'));

// The page that needs no server, as make teach-static writes it.
export const staticFolder = setting('TEACH_STATIC', path.join(root, 'build', 'teach-static'));
export const staticPage = pathToFileURL(path.join(staticFolder, 'index.html')).href;

export function temporaryFolder(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `engram-${prefix}-`));
}

// The teaching server on a free port of 127.0.0.1: -> {url, stop()}.
export async function startServer() {
  const child = spawn(python, [path.join(root, 'teach', 'server.py'), '--port', '0', '--quiet'],
                      {stdio: ['ignore', 'pipe', 'pipe']});
  let errors = '';
  child.stderr.on('data', (data) => { errors += data; });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the server did not start: ${errors}`)), 30000);
    child.stdout.on('data', (data) => {
      out += data;
      const found = out.match(/http:\/\/127\.0\.0\.1:\d+\//);
      if (found) { clearTimeout(timer); resolve(found[0]); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the server ended (${code}): ${errors}`)); });
  });
  return {
    url,
    errors: () => errors,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) { resolve(); return; }
      child.on('exit', resolve);
      child.kill('SIGINT');
    }),
  };
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    const found = spawnSync('sh', ['-c', `command -v ${name}`], {encoding: 'utf8'});
    if (found.status === 0 && found.stdout.trim()) return found.stdout.trim();
  }
  throw new Error('no Chromium: install Debian\'s chromium (teach/install-test-deps.sh) or set CHROMIUM');
}

// Debian's Chromium, headless, with a fresh profile: -> {context, close()}.
export async function startBrowser(viewport = {width: 1280, height: 900}) {
  const profile = temporaryFolder('chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    viewport,
    acceptDownloads: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(profile, {recursive: true, force: true});
    },
  };
}

// A plain web server on a free port of 127.0.0.1 that serves a folder's
// files and nothing else, as a course's web space would: -> {url, stop()}.
export async function startStaticHost(folder) {
  const script = 'import functools, http.server, sys\n'
    + 'handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n'
    + 'handler.log_message = lambda *args: None\n'
    + 'server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)\n'
    + 'print(f"http://127.0.0.1:{server.server_address[1]}/", flush=True)\n'
    + 'server.serve_forever()\n';
  const child = spawn('python3', ['-c', script, folder], {stdio: ['ignore', 'pipe', 'pipe']});
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the static host did not start')), 30000);
    child.stdout.on('data', (data) => {
      out += data;
      const found = out.match(/http:\/\/127\.0\.0\.1:\d+\//);
      if (found) { clearTimeout(timer); resolve(found[0]); }
    });
  });
  return {url, stop: () => new Promise((resolve) => { child.on('exit', resolve); child.kill('SIGTERM'); })};
}

// A page, loaded from an address (the server's, a file:// one, a static
// host's), with every console error and failed request kept; the answer of a
// static host to the page's question for a server (404) is no problem.
export async function openPage(browser, url, viewport) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    if (/status of 404/.test(message.text()) && /\/api\/examples$/.test(message.location().url)) return;
    problems.push(`console: ${message.text()}`);
  });
  page.on('requestfailed', (request) => problems.push(`request failed: ${request.url()}`));
  // Each page starts with nothing kept from the tests before it (its tab's
  // first load empties the browser's storage; a reload keeps it).
  await page.addInitScript(() => {
    if (!sessionStorage.getItem('engram-test-tab')) {
      localStorage.clear();
      sessionStorage.setItem('engram-test-tab', 'opened');
    }
  });
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]', {state: 'attached'});
  return {page, problems};
}

// The module's own account of a run (tests/oracle.py).
export function oracle(run) {
  const out = execFileSync(python, [path.join(here, 'oracle.py')],
                           {input: JSON.stringify(run), encoding: 'utf8', maxBuffer: 1 << 30});
  return JSON.parse(out);
}

// Runs the program on files in a fresh folder with its clock at `clock`:
// -> {status, stdout, stderr}.
export function runProgram(words, files, clock) {
  for (const file of [engramBinary, timeShim]) {
    if (!fs.existsSync(file)) throw new Error(`${file} is missing: build with make test (or set ENGRAM, ENGRAM_TIME_SHIM)`);
  }
  const folder = temporaryFolder('run');
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(folder, name), text);
  const run = spawnSync(engramBinary, words, {
    cwd: folder, encoding: 'utf8', timeout: 60000,
    env: {PATH: process.env.PATH, LD_PRELOAD: timeShim, ENGRAM_FAKE_TIME: String(clock)},
  });
  fs.rmSync(folder, {recursive: true, force: true});
  return {status: run.status, stdout: run.stdout, stderr: run.stderr};
}

// Runs a command line as the page shows it, through the shell, in a fresh
// folder with the files, with the program first on PATH as "engram".
export function runShown(text, files) {
  const folder = temporaryFolder('shown');
  for (const [name, body] of Object.entries(files)) fs.writeFileSync(path.join(folder, name), body);
  const run = spawnSync('sh', ['-c', text], {
    cwd: folder, encoding: 'utf8', timeout: 60000,
    env: {PATH: `${path.dirname(engramBinary)}:${process.env.PATH}`},
  });
  fs.rmSync(folder, {recursive: true, force: true});
  return {status: run.status, stdout: run.stdout, stderr: run.stderr};
}

const ENERGY = /^-?\d+\.\d{6}$/;

// The program's report cut into its parts: the storing report's lines, the
// energies printed and every picture shown (rows of '@' and '.').
export function parseReport(stdout, height) {
  const lines = stdout.split('\n');
  const saved = lines.findIndex((l) => l.startsWith('Weights saved in file'));
  const report = lines.slice(0, saved).filter((l) => l !== '');
  let i = saved + 1;
  while (!ENERGY.test(lines[i])) i++;
  const energies = [lines[i]];
  i += 2;
  const frames = [];
  while (i < lines.length && !ENERGY.test(lines[i])) {
    if (lines[i] === '') { i++; continue; }
    if (height === 1) {
      frames.push([lines[i]]);
      i++;
      continue;
    }
    const block = lines.slice(i, i + height).map((l) => l.split('  '));
    for (let f = 0; f < block[0].length; f++) frames.push(block.map((row) => row[f]));
    i += height;
  }
  if (i < lines.length) energies.push(lines[i]);
  return {report, energies, frames};
}

export const toScreen = (rows) => rows.map((r) => r.replace(/\+/g, '@').replace(/-/g, '.'));

// Reads an 8-bit RGB or RGBA PNG (what the browser writes): -> {width, height, pixel(x, y)}.
export function readPng(buffer) {
  if (buffer.readUInt32BE(0) !== 0x89504e47) throw new Error('not a PNG');
  let offset = 8, width, height, depth, type, interlace;
  const data = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const name = buffer.toString('ascii', offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (name === 'IHDR') {
      width = body.readUInt32BE(0); height = body.readUInt32BE(4);
      depth = body[8]; type = body[9]; interlace = body[12];
    } else if (name === 'IDAT') {
      data.push(body);
    } else if (name === 'IEND') {
      break;
    }
    offset += 12 + length;
  }
  if (depth !== 8 || (type !== 2 && type !== 6) || interlace) throw new Error(`PNG type ${type}/${depth} not read here`);
  const channels = type === 6 ? 4 : 3;
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let value = line[x];
      if (filter === 1) value += a;
      else if (filter === 2) value += b;
      else if (filter === 3) value += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        value += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + x] = value & 255;
    }
  }
  return {
    width, height,
    pixel: (x, y) => Array.from(pixels.subarray(y * stride + x * channels, y * stride + x * channels + 3)),
  };
}
