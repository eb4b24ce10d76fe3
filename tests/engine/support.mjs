// Shared pieces of the engine tests: where the built module and Wizer are, a
// reader for the parts of the binary format the tests check, and the build's
// pre-initialisation step reproduced on a bundle.
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { instantiate, KolbretHost } from './host.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const sourceRoot = resolve(here, '..', '..');

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the engine tests through ctest`);
  return value;
}

export const engineWasmPath = () => required('ZAFTO_ENGINE_WASM');
export const wizerPath = () => required('ZAFTO_WIZER');
export const fixture = (name) => readFileSync(join(here, 'fixtures', name), 'utf8');

// What rollup makes of an input without imports or exports in the "umd"
// format: the code wrapped in a factory that runs at once.
export function umdBundle(source) {
  return [
    '(function (factory) {',
    "    typeof define === 'function' && define.amd ? define(factory) :",
    '    factory();',
    "})((function () { 'use strict';",
    '',
    source,
    '}));',
    '',
  ].join('\n');
}

// The build's pre-initialisation: the bundle as target/index.js, the engine as
// target/main_uninit.wasm, Wizer run in the project directory with the build's
// eight arguments. `bundle` null leaves index.js out.
export function preinitialize(bundle) {
  const project = mkdtempSync(join(tmpdir(), 'zafto-engine-'));
  try {
    const target = join(project, 'target');
    mkdirSync(target);
    if (bundle !== null) writeFileSync(join(target, 'index.js'), bundle);
    copyFileSync(engineWasmPath(), join(target, 'main_uninit.wasm'));
    const args = [
      'target/main_uninit.wasm', '--allow-wasi', '--wasm-bulk-memory', 'true',
      '--mapdir', `/::${target}`, '-o', 'target/main_wizer.wasm',
    ];
    const run = spawnSync(wizerPath(), args, { cwd: project, encoding: 'utf8' });
    if (run.error) throw run.error;
    const output = run.stdout + run.stderr;
    const wasm = run.status === 0 ? readFileSync(join(target, 'main_wizer.wasm')) : null;
    return { status: run.status, output, wasm };
  } finally {
    rmSync(project, { recursive: true, force: true });
  }
}

// Runs one export of a pre-initialised module under wasmtime, the runtime
// inside Wizer, with its default 512 KiB stack: Wizer's -f makes the export
// its initialisation function. Wizer links WASI only, so a run that gets as
// far as a "kolbret" import ends there with an error naming it; a run that
// exhausts the stack ends with a trap that says so.
export function runUnderWasmtime(wasm, exportName) {
  const dir = mkdtempSync(join(tmpdir(), 'zafto-wasmtime-'));
  try {
    writeFileSync(join(dir, 'in.wasm'), wasm);
    const args = ['in.wasm', '--allow-wasi', '--wasm-bulk-memory', 'true', '-f', exportName,
      '-o', 'out.wasm'];
    const run = spawnSync(wizerPath(), args, { cwd: dir, encoding: 'utf8' });
    if (run.error) throw run.error;
    return { status: run.status, output: run.stdout + run.stderr };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Pre-initialises `bundle`, failing with Wizer's output if that fails.
export function snapshotOf(bundle) {
  const result = preinitialize(bundle);
  if (result.status !== 0) {
    throw new Error(`wizer failed with status ${result.status}:\n${result.output}`);
  }
  return new WebAssembly.Module(result.wasm);
}

// One instance of a module, driven one processing point at a time: each call
// sets up the host's request (and response, where given), runs the export and
// returns the host with what the module did.
export class Engine {
  static start(module) {
    const engine = new Engine();
    engine.host = new KolbretHost();
    engine.instance = instantiate(module, engine.host);
    return engine;
  }

  // The engine module, not pre-initialised, made to load `bundle` under node
  // as Wizer would (the bundle as /index.js).
  static load(bundle) {
    const root = mkdtempSync(join(tmpdir(), 'zafto-engine-'));
    try {
      writeFileSync(join(root, 'index.js'), bundle);
      const engine = new Engine();
      engine.host = new KolbretHost();
      engine.instance = instantiate(readFileSync(engineWasmPath()), engine.host, { root });
      engine.instance.exports['wizer.initialize']();
      return engine;
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  }

  call(exportName, { request = {}, response = null } = {}) {
    const fresh = new KolbretHost({ request, response });
    this.host.request = fresh.request;
    this.host.response = fresh.response;
    this.host.calls = [];
    this.host.log = [];
    this.host.states = [];
    this.host.bodyBytes = null;
    this.instance.exports[exportName]();
    return this.host;
  }
}

// ---- A reader for the binary format --------------------------------------

const kValueTypes = { 0x7f: 'i32', 0x7e: 'i64', 0x7d: 'f32', 0x7c: 'f64' };

class Reader {
  constructor(bytes, pos = 0, end = bytes.length) {
    this.bytes = bytes;
    this.pos = pos;
    this.end = end;
  }

  byte() {
    if (this.pos >= this.end) throw new Error('truncated module');
    return this.bytes[this.pos++];
  }

  u32() {
    let result = 0;
    let shift = 0;
    for (;;) {
      const b = this.byte();
      result += (b & 0x7f) * 2 ** shift;
      if (!(b & 0x80)) return result;
      shift += 7;
    }
  }

  name() {
    const len = this.u32();
    const text = Buffer.from(this.bytes.subarray(this.pos, this.pos + len)).toString('utf8');
    this.pos += len;
    return text;
  }

  limits() {
    const flags = this.byte();
    const min = this.u32();
    return { min, max: flags & 1 ? this.u32() : undefined };
  }

  valueType() {
    const code = this.byte();
    return kValueTypes[code] ?? `0x${code.toString(16)}`;
  }
}

// The module's types, imports (functions with their signatures), exports,
// defined functions' signatures, memory, start function and declared
// target features.
export function readModule(bytes) {
  const magic = Buffer.from(bytes.subarray(0, 8)).toString('hex');
  if (magic !== '0061736d01000000') throw new Error('not a version 1 wasm binary');
  const module = {
    types: [], imports: [], functions: [], exports: [], memories: [], start: null,
    features: null, importedFunctionCount: 0,
  };
  const outer = new Reader(bytes, 8);
  while (outer.pos < outer.end) {
    const id = outer.byte();
    const size = outer.u32();
    const r = new Reader(bytes, outer.pos, outer.pos + size);
    outer.pos += size;
    switch (id) {
      case 0: {
        if (r.name() !== 'target_features') break;
        module.features = [];
        for (let n = r.u32(); n > 0; n--) {
          const prefix = String.fromCharCode(r.byte());
          module.features.push({ prefix, name: r.name() });
        }
        break;
      }
      case 1:
        for (let n = r.u32(); n > 0; n--) {
          if (r.byte() !== 0x60) throw new Error('unknown type form');
          const params = Array.from({ length: r.u32() }, () => r.valueType());
          const results = Array.from({ length: r.u32() }, () => r.valueType());
          module.types.push({ params, results });
        }
        break;
      case 2:
        for (let n = r.u32(); n > 0; n--) {
          const entry = { module: r.name(), name: r.name(), kind: r.byte() };
          if (entry.kind === 0) {
            entry.type = module.types[r.u32()];
            module.importedFunctionCount++;
          } else if (entry.kind === 1) {
            r.byte();
            r.limits();
          } else if (entry.kind === 2) {
            entry.limits = r.limits();
          } else {
            r.byte();
            r.byte();
          }
          module.imports.push(entry);
        }
        break;
      case 3:
        for (let n = r.u32(); n > 0; n--) module.functions.push(module.types[r.u32()]);
        break;
      case 5:
        for (let n = r.u32(); n > 0; n--) module.memories.push(r.limits());
        break;
      case 7:
        for (let n = r.u32(); n > 0; n--) {
          module.exports.push({ name: r.name(), kind: r.byte(), index: r.u32() });
        }
        break;
      case 8:
        module.start = r.u32();
        break;
      default:
        break;
    }
  }
  // The signature of every exported function, imported or defined.
  for (const entry of module.exports) {
    if (entry.kind !== 0) continue;
    entry.type = entry.index < module.importedFunctionCount
      ? module.imports.filter((i) => i.kind === 0)[entry.index].type
      : module.functions[entry.index - module.importedFunctionCount];
  }
  return module;
}
