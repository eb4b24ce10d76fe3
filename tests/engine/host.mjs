// A stand-in for the cache server's WebAssembly host: it implements the
// "kolbret" calls as engine/kolbret_host.h describes them, records every call
// the module makes, and keeps the request and response the module works on.
// Text the module hands over is recorded as a string when it is well-formed
// UTF-8 and as a Buffer of its bytes otherwise; a header the host holds may be
// given as [name, value] or as the bytes of its whole line.
//
// As a library: new KolbretHost({request, response}), then instantiate().
// From the command line:
//   node host.mjs MODULE.wasm EXPORT [--request JSON] [--response JSON] [--init DIR]
// instantiates MODULE (with --init, first runs its "wizer.initialize" with DIR
// as the root directory), calls EXPORT once and prints a JSON report.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { argv, exit, stdout } from 'node:process';
import { fileURLToPath } from 'node:url';
import { WASI } from 'node:wasi';

export const State = Object.freeze({ CONTINUE: 0, RESPONSE: 1, FAIL: 2 });

const encoder = new TextEncoder();
const strictDecoder = new TextDecoder('utf-8', { fatal: true });

// Text the module hands over: a string when it is well-formed UTF-8, else the
// bytes themselves (a Buffer), so that tests see exactly what arrived.
function textOrBytes(bytes) {
  try {
    return strictDecoder.decode(bytes);
  } catch {
    return Buffer.from(bytes);
  }
}

// A header is [name, value] (strings, or bytes for the value) or the bytes of
// a whole line without its "\n"; the host's list holds each line with "\n".
function headerList(headers) {
  return Buffer.concat(headers.map((header) => {
    if (!Array.isArray(header)) return Buffer.concat([Buffer.from(header), Buffer.from('\n')]);
    const [name, value] = header;
    return Buffer.concat([Buffer.from(`${name}: `), Buffer.from(value), Buffer.from('\n')]);
  }));
}

// A header line from the module as a header: [name, value] when it is text
// of that form, else the line itself (a host line without a name, which the
// module passes back as it came, or bytes).
function splitHeader(line) {
  if (typeof line !== 'string') return line;
  const colon = line.indexOf(': ');
  if (colon <= 0) return line;
  return [line.slice(0, colon), line.slice(colon + 2)];
}

export class KolbretHost {
  constructor({ request = {}, response = null } = {}) {
    this.request = {
      url: '/',
      method: 'GET',
      headers: [],
      clientAddress: '192.0.2.10',
      serverAddress: '192.0.2.20',
      protocol: 'HTTP/1.1',
      ...request,
    };
    this.response = response && { status: 200, reason: 'OK', headers: [], body: '', ...response };
    this.calls = [];
    this.log = [];
    this.states = [];
    this.bodyBytes = null; // the last body set, as bytes
    this.memory = null;
    // The name of a "kolbret" function whose next call throws instead of
    // answering, as a host aborts a request; null for none.
    this.abortAt = null;
  }

  // The last set_next_state call, decoded, or null when there was none.
  get outcome() {
    return this.states.length ? this.states[this.states.length - 1] : null;
  }

  // Pointers and lengths arrive as i32, which JavaScript sees signed: past
  // 2 GiB of memory a pointer would read as negative.
  #bytes(ptr, len) {
    return new Uint8Array(this.memory.buffer, ptr >>> 0, len >>> 0).slice();
  }

  #text(ptr, len) {
    return textOrBytes(this.#bytes(ptr, len));
  }

  // The getter convention: copy when it fits, always return the full length.
  #put(value, ptr, cap) {
    if (value === undefined || value === null) return -1;
    const bytes = typeof value === 'string' ? encoder.encode(value) : value;
    if (bytes.length <= cap >>> 0) {
      new Uint8Array(this.memory.buffer, ptr >>> 0, bytes.length).set(bytes);
    }
    return bytes.length;
  }

  #ensureResponse() {
    if (!this.response) this.response = { status: 0, reason: '', headers: [], body: '' };
    return this.response;
  }

  imports() {
    const record = (fn, ...args) => this.calls.push({ fn, args });
    const getter = (fn, value) => (ptr, cap) => {
      record(fn, cap);
      return this.#put(value(), ptr, cap);
    };
    const unused = (fn, result) => (...args) => {
      record(fn, ...args);
      return result;
    };
    const rsp = () => this.response;
    const functions = {
      kvstore_int64_add_and_fetch: unused('kvstore_int64_add_and_fetch', 0n),
      kvstore_int64_set: unused('kvstore_int64_set'),
      kvstore_str_set: unused('kvstore_str_set'),
      kvstore_str_get: unused('kvstore_str_get', -1),
      kvstore_remove: unused('kvstore_remove', 0),
      kvstore_int64_get: unused('kvstore_int64_get', -1),
      quorix_log: (ptr, len) => {
        const message = this.#text(ptr, len);
        record('quorix_log', message);
        this.log.push(message);
      },
      req_cache_body: unused('req_cache_body'),
      req_get_url: getter('req_get_url', () => this.request.url),
      req_get_client_ip: getter('req_get_client_ip', () => this.request.clientAddress),
      req_get_server_ip: getter('req_get_server_ip', () => this.request.serverAddress),
      req_get_method: getter('req_get_method', () => this.request.method),
      req_get_protocol: getter('req_get_protocol', () => this.request.protocol),
      req_get_all_headers: getter('req_get_all_headers', () => headerList(this.request.headers)),
      rsp_get_all_headers: getter('rsp_get_all_headers', () => rsp() && headerList(rsp().headers)),
      req_set_method: (ptr, len) => {
        this.request.method = this.#text(ptr, len);
        record('req_set_method', this.request.method);
      },
      req_set_backend: (ptr, len) => record('req_set_backend', this.#text(ptr, len)),
      req_set_url: (ptr, len) => {
        this.request.url = this.#text(ptr, len);
        record('req_set_url', this.request.url);
      },
      req_remove_all_headers: () => {
        this.request.headers = [];
        record('req_remove_all_headers');
      },
      req_set_header: (ptr, len) => {
        const line = this.#text(ptr, len);
        this.request.headers.push(splitHeader(line));
        record('req_set_header', line);
      },
      req_get_body_bytes: unused('req_get_body_bytes', 0),
      set_next_state: (state, ptr, len) => {
        const message = this.#text(ptr, len);
        record('set_next_state', state, message);
        this.states.push({ state, message });
      },
      rsp_set_status: (status, ptr, len) => {
        const reason = this.#text(ptr, len);
        Object.assign(this.#ensureResponse(), { status, reason });
        record('rsp_set_status', status, reason);
      },
      rsp_get_reason: getter('rsp_get_reason', () => rsp()?.reason),
      rsp_get_status: () => {
        record('rsp_get_status');
        return rsp() ? rsp().status : -1;
      },
      rsp_set_header: (ptr, len) => {
        const line = this.#text(ptr, len);
        this.#ensureResponse().headers.push(splitHeader(line));
        record('rsp_set_header', line);
      },
      set_has_body_transformer: unused('set_has_body_transformer'),
      rsp_remove_all_headers: () => {
        this.#ensureResponse().headers = [];
        record('rsp_remove_all_headers');
      },
      rsp_set_body: (ptr, len) => {
        this.bodyBytes = this.#bytes(ptr, len);
        this.#ensureResponse().body = textOrBytes(this.bodyBytes);
        record('rsp_set_body', this.#ensureResponse().body);
      },
      rsp_get_body_bytes: unused('rsp_get_body_bytes', 0),
      rsp_set_ttl: unused('rsp_set_ttl'),
      rsp_set_grace: unused('rsp_set_grace'),
      rsp_set_keep: unused('rsp_set_keep'),
    };
    for (const [name, fn] of Object.entries(functions)) {
      functions[name] = (...args) => {
        if (this.abortAt !== name) return fn(...args);
        this.abortAt = null;
        throw new Error(`host abort in ${name}`);
      };
    }
    return functions;
  }
}

const wasiNamesCache = new WeakMap();

function wasiNames(module) {
  if (!wasiNamesCache.has(module)) {
    wasiNamesCache.set(module, WebAssembly.Module.imports(module)
      .filter((entry) => entry.module === 'wasi_snapshot_preview1')
      .map((entry) => entry.name));
  }
  return wasiNamesCache.get(module);
}

// Instantiates the module against `host`. With `root`, that directory is the
// module's "/" (as during pre-initialisation). WASI output goes to the given
// descriptors, by default the process's own.
//
// node:wasi is bound lazily, on the module's first WASI call: binding its
// functions into an instance costs about a millisecond, far more than
// anything the module itself does at instantiation, and a pre-initialised
// module usually makes no WASI call at all.
export function instantiate(wasm, host, { root, stdoutFd = 1, stderrFd = 2 } = {}) {
  const module = wasm instanceof WebAssembly.Module ? wasm : new WebAssembly.Module(wasm);
  let instance = null;
  let wasi = null;
  const bound = () => {
    if (!wasi) {
      wasi = new WASI({
        version: 'preview1',
        preopens: root ? { '/': root } : {},
        returnOnExit: true,
        stdout: stdoutFd,
        stderr: stderrFd,
      });
      wasi.initialize(instance);
    }
    return wasi.wasiImport;
  };
  const wasiImports = {};
  for (const name of wasiNames(module)) {
    wasiImports[name] = (...args) => bound()[name](...args);
  }
  instance = new WebAssembly.Instance(module, {
    kolbret: host.imports(),
    wasi_snapshot_preview1: wasiImports,
  });
  host.memory = instance.exports.memory;
  return instance;
}

function parseArgs(args) {
  const options = { positional: [] };
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (arg === '--request' || arg === '--response' || arg === '--init') {
      if (i + 1 >= args.length) throw new Error(`${arg} needs a value`);
      options[arg.slice(2)] = args[++i];
    } else {
      options.positional.push(arg);
    }
  }
  if (options.positional.length !== 2) {
    throw new Error('usage: host.mjs MODULE.wasm EXPORT [options]');
  }
  return options;
}

async function main() {
  const options = parseArgs(argv.slice(2));
  const [modulePath, exportName] = options.positional;
  const host = new KolbretHost({
    request: options.request ? JSON.parse(options.request) : undefined,
    response: options.response ? JSON.parse(options.response) : undefined,
  });
  const instance = instantiate(readFileSync(modulePath), host, {
    root: options.init,
    stdoutFd: 2,
  });
  if (options.init) {
    try {
      instance.exports['wizer.initialize']();
    } catch (error) {
      // proc_exit surfaces here as whatever node:wasi throws to unwind
      const reason = error instanceof Error ? `: ${error.message}` : '';
      throw new Error(`wizer.initialize failed${reason}`);
    }
  }
  const entry = instance.exports[exportName];
  if (typeof entry !== 'function') throw new Error(`the module exports no function ${exportName}`);
  host.calls = [];
  entry();
  stdout.write(`${JSON.stringify({
    calls: host.calls,
    outcome: host.outcome,
    request: host.request,
    response: host.response,
  }, null, 2)}\n`);
}

if (argv[1] && fileURLToPath(import.meta.url) === resolve(argv[1])) {
  main().catch((error) => {
    console.error(error.message);
    exit(1);
  });
}
