// The engine module as the tool ships it: what it imports, what it exports,
// how its memory starts, which features it declares.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';

import {
  Engine, engineWasmPath, preinitialize, readModule, snapshotOf, sourceRoot, umdBundle,
} from './support.mjs';

const I32 = 'i32', I64 = 'i64', F64 = 'f64';

// The host's call interface, in the order the module must import it.
const kKolbret = [
  ['kvstore_int64_add_and_fetch', [I32, I32, I32, I64, F64], [I64]],
  ['kvstore_int64_set', [I32, I32, I32, I64, F64], []],
  ['kvstore_str_set', [I32, I32, I32, I32, I32, F64], []],
  ['kvstore_str_get', [I32, I32, I32, I32, I32], [I32]],
  ['kvstore_remove', [I32, I32, I32], [I32]],
  ['kvstore_int64_get', [I32, I32, I32, I32], [I32]],
  ['quorix_log', [I32, I32], []],
  ['req_cache_body', [I32], []],
  ['req_get_url', [I32, I32], [I32]],
  ['req_get_client_ip', [I32, I32], [I32]],
  ['req_get_server_ip', [I32, I32], [I32]],
  ['req_get_method', [I32, I32], [I32]],
  ['req_get_protocol', [I32, I32], [I32]],
  ['req_get_all_headers', [I32, I32], [I32]],
  ['rsp_get_all_headers', [I32, I32], [I32]],
  ['req_set_method', [I32, I32], []],
  ['req_set_backend', [I32, I32], []],
  ['req_set_url', [I32, I32], []],
  ['req_remove_all_headers', [], []],
  ['req_set_header', [I32, I32], []],
  ['req_get_body_bytes', [I32, I32], [I32]],
  ['set_next_state', [I32, I32, I32], []],
  ['rsp_set_status', [I32, I32, I32], []],
  ['rsp_get_reason', [I32, I32], [I32]],
  ['rsp_get_status', [], [I32]],
  ['rsp_set_header', [I32, I32], []],
  ['set_has_body_transformer', [I32], []],
  ['rsp_remove_all_headers', [], []],
  ['rsp_set_body', [I32, I32], []],
  ['rsp_get_body_bytes', [I32, I32], [I32]],
  ['rsp_set_ttl', [I32], []],
  ['rsp_set_grace', [I32], []],
  ['rsp_set_keep', [I32], []],
];

// The WASI preview 1 functions the module may use, with their published
// signatures.
const kWasi = new Map([
  ['random_get', [[I32, I32], [I32]]],
  ['fd_filestat_get', [[I32, I32], [I32]]],
  ['fd_read', [[I32, I32, I32, I32], [I32]]],
  ['fd_seek', [[I32, I64, I32, I32], [I32]]],
  ['fd_write', [[I32, I32, I32, I32], [I32]]],
  ['path_open', [[I32, I32, I32, I32, I32, I64, I64, I32, I32], [I32]]],
  ['sched_yield', [[], [I32]]],
  ['environ_get', [[I32, I32], [I32]]],
  ['environ_sizes_get', [[I32, I32], [I32]]],
  ['clock_time_get', [[I32, I64, I32], [I32]]],
  ['fd_close', [[I32], [I32]]],
  ['fd_fdstat_get', [[I32, I32], [I32]]],
  ['fd_prestat_get', [[I32, I32], [I32]]],
  ['fd_prestat_dir_name', [[I32, I32, I32], [I32]]],
  ['proc_exit', [[I32], []]],
]);

const kEntryPoints = [
  'backend_request', 'request_recv', 'backend_response', 'backend_function', 'wizer.initialize',
  'run', 'synth', 'response_deliver', 'transform_resp_body',
];

const module = readModule(readFileSync(engineWasmPath()));

test('imports the host interface in order with its signatures', () => {
  const kolbret = module.imports.filter((i) => i.module === 'kolbret');
  assert.deepEqual(
    kolbret.map((i) => [i.name, i.kind, i.type.params, i.type.results]),
    kKolbret.map(([name, params, results]) => [name, 0, params, results]),
  );
});

test('imports nothing but functions of "kolbret" and the allowed WASI functions', () => {
  for (const entry of module.imports) {
    if (entry.module === 'kolbret') continue;
    assert.equal(entry.module, 'wasi_snapshot_preview1', `${entry.module}.${entry.name}`);
    assert.equal(entry.kind, 0, `${entry.name} is not a function`);
    assert.ok(kWasi.has(entry.name), `${entry.name} is not among the allowed WASI functions`);
    assert.deepEqual([entry.type.params, entry.type.results], kWasi.get(entry.name), entry.name);
  }
});

test('exports its memory and the nine entry points, none taking or returning values', () => {
  const functions = module.exports.filter((e) => e.kind === 0);
  const others = module.exports.filter((e) => e.kind !== 0);
  assert.deepEqual(others.map((e) => [e.name, e.kind]), [['memory', 2]]);
  assert.deepEqual(functions.map((e) => e.name).sort(), [...kEntryPoints].sort());
  for (const entry of functions) {
    assert.deepEqual(entry.type, { params: [], results: [] }, entry.name);
  }
});

test('has no start function and one memory of 19 pages without maximum', () => {
  assert.equal(module.start, null);
  assert.deepEqual(module.memories, [{ min: 19, max: undefined }]);
  assert.equal(module.imports.filter((i) => i.kind === 2).length, 0);
});

test('declares the target features the pre-initialiser and host expect', () => {
  assert.ok(module.features, 'no target_features section');
  const used = module.features.filter((f) => f.prefix === '+').map((f) => f.name).sort();
  assert.deepEqual(used,
    ['bulk-memory', 'multivalue', 'mutable-globals', 'reference-types', 'sign-ext']);
});

test('holds no absolute path of the checkout, the build tree or a source file', () => {
  const bytes = readFileSync(engineWasmPath());
  const buildTree = dirname(dirname(engineWasmPath()));
  for (const path of [sourceRoot, buildTree]) {
    assert.equal(bytes.indexOf(Buffer.from(path)), -1, `${path} is in the module`);
  }
  // Wherever the build ran: an assertion text names its file as the compiler saw it.
  const sourcePaths = bytes.toString('latin1').match(/(?<=\0)\/[\x21-\x7e]*\.[ch](?=\0)/g) ?? [];
  assert.deepEqual(sourcePaths, []);
});

// A host copies everything a snapshot holds into memory at each instantiation; the API's own
// source (and the source text its compiled functions would keep) has no use there.
test('a pre-initialised module holds no line of the engine API\'s source', () => {
  const { status, output, wasm } = preinitialize(umdBundle('addEventListener("recv", () => {});'));
  assert.equal(status, 0, output);
  const lines = readFileSync(join(sourceRoot, 'engine', 'api.js'), 'utf8').split('\n')
    .map((line) => line.trim()).filter((line) => line.length >= 40);
  assert.ok(lines.length > 50, `only ${lines.length} long lines in api.js`);
  assert.deepEqual(lines.filter((line) => wasm.includes(Buffer.from(line))), []);
});

// Whatever pre-initialisation leaves in memory is in the snapshot: a bundle's text has no business
// there beyond what the engine keeps of it, however long the bundle. Every function that lives on
// keeps its text for toString, so a comment inside a function inside another (or inside a class)
// is where a second copy would hide; text outside them (the wrapper's included) is not kept.
// Each row: where the marker is, the bundle, how many copies at most.
const kMarker = 'zafto-bundle-marker-5d1e';
const kFiller = `/* ${'x'.repeat(100 * 1024)} */`; // past the first read buffer
const kMarkedBundles = [
  ['at the top level', umdBundle(`// ${kMarker}\n${kFiller}\naddEventListener("recv", () => {});`),
    0],
  ['in a handler', umdBundle(`${kFiller}\naddEventListener("recv", () => { /* ${kMarker} */ });`),
    1],
  ['at the top level of a module',
    `// ${kMarker}\n${kFiller}\nexport const unused = 1;\naddEventListener("recv", () => {});`, 0],
  ['in a nested function', umdBundle(`${kFiller}
function outer() {
  function inner() { /* ${kMarker} */ return 'inner'; }
  return inner() + outer.name;
}
addEventListener("recv", () => new Response(outer()));`), 1],
  ['in a class method', umdBundle(`${kFiller}
class Greeter {
  greet() { /* ${kMarker} */ return 'hello'; }
  get name() { return 'greeter'; }
}
addEventListener("recv", () => new Response(new Greeter().greet()));`), 1],
  ['in a closure returned from a function', `${kFiller}
const make = (prefix) => {
  const count = () => /* ${kMarker} */ prefix + 'count';
  return count;
};
const handler = make('/');
addEventListener("recv", () => new Response(handler() + make.length));`, 1],
  ['in a method of a class inside a function', umdBundle(`${kFiller}
function factory() {
  return class { run() { return () => /* ${kMarker} */ 'run'; } };
}
addEventListener("recv", () => new Response(new (factory())().run()()));`), 1],
];

describe('a pre-initialised module holds a bundle\'s text at most once', () => {
  for (const [where, bundle, most] of kMarkedBundles) {
    test(`a marker ${where}`, () => {
      const { status, output, wasm } = preinitialize(bundle);
      assert.equal(status, 0, output);
      let copies = 0;
      for (let at = wasm.indexOf(kMarker); at >= 0; at = wasm.indexOf(kMarker, at + 1)) copies++;
      assert.ok(copies <= most, `${copies} copies of the marker`);
    });
  }
});

// What toString gives for each kind of function, nested or not, read back from the snapshot and
// from code a request compiles: each function's own text, from its first to its last character.
// `get` names the function within the bundle; `text` is what toString must give.
const kFunctionTexts = [
  ['a declaration', 'function add(a, b) { return a + b; /* sum */ }', 'add'],
  ['an arrow with an expression body', 'const twice = (x) => x * 2;', 'twice', '(x) => x * 2'],
  ['an async arrow', 'const later = async () => { await null; };', 'later',
    'async () => { await null; }'],
  ['a generator', 'function* count() { yield 1; }', 'count'],
  ['an async generator', 'async function* stream() { yield* []; }', 'stream'],
  ['a class', 'class Point { constructor(x) { this.x = x; } norm() { return 1; } }', 'Point'],
  ['a derived class without a constructor', 'class Sub extends Array { tag() {} }', 'Sub'],
  ['a class method', 'class Shape { area() { return 0; } }', 'Shape.prototype.area',
    'area() { return 0; }'],
  ['a static async method', 'class Clock { static async tick(n) { return n; } }', 'Clock.tick',
    'async tick(n) { return n; }'],
  ['a getter', 'const box = { get size() { return 3; } };',
    'Object.getOwnPropertyDescriptor(box, "size").get', 'get size() { return 3; }'],
  ['an object method', 'const tools = { trim(s) { return s.trim(); } };', 'tools.trim',
    'trim(s) { return s.trim(); }'],
  ['a nested function', 'function outer() { function inner(y) { return y; } return inner; }',
    'outer()', 'function inner(y) { return y; }'],
  ['a closure returned from a function',
    'const counter = (start) => { let n = start; return () => n++; };', 'counter(1)', '() => n++'],
  ['a class inside a function', 'function kind() { return class Named { id() { return 7; } }; }',
    'kind()', 'class Named { id() { return 7; } }'],
  ['a method of a class inside a function', 'function kind2() { return class { id() {} }; }',
    'kind2().prototype.id', 'id() {}'],
  ['a function made by new Function', 'const made = new Function("a", "return a;");', 'made',
    'function anonymous(a\n) {\nreturn a;\n}'],
];

test('toString gives each function\'s own text', () => {
  const definitions = kFunctionTexts.map(([, source]) => source).join('\n');
  const getters = kFunctionTexts.map(([, , get]) => get).join(', ');
  // The same definitions once more, compiled by a request; of what that eval makes, only the
  // innermost closures stay alive when toString runs.
  const bundle = umdBundle(`${definitions}
const texts = () => [${getters}].map((f) => Function.prototype.toString.call(f));
const evaluated = () => {
  const kept = (0, eval)(${JSON.stringify(`(() => {\n${definitions}\nreturn [${getters}];\n})()`)});
  const garbage = [];
  for (let i = 0; i < 2000; i++) garbage.push('overwrite '.repeat(8) + i);
  return kept.map((f) => Function.prototype.toString.call(f));
};
addEventListener("recv", (event) => new Response(JSON.stringify(
  event.request.url === '/eval' ? evaluated() : texts())));`);
  const engine = Engine.start(snapshotOf(bundle));
  const expected = kFunctionTexts.map(([, source, , text = source]) => text);
  for (const url of ['/', '/eval']) {
    const host = engine.call('request_recv', { request: { url } });
    const body = host.calls.find((c) => c.fn === 'rsp_set_body');
    assert.ok(body, `${url}: no response`);
    const texts = JSON.parse(body.args[0]);
    const wrong = kFunctionTexts.map(([what], i) => [what, texts[i], expected[i]])
      .filter(([, got, want]) => got !== want);
    assert.deepEqual(wrong, [], url);
  }
});

test('two pre-initialisations of one bundle give the same bytes', () => {
  const bundle = umdBundle('addEventListener("recv", () => new Response("same"));');
  const [first, second] = [preinitialize(bundle), preinitialize(bundle)];
  assert.equal(first.status, 0, first.output);
  assert.equal(second.status, 0, second.output);
  const differing = first.wasm.filter((byte, i) => byte !== second.wasm[i]).length;
  assert.equal(first.wasm.length, second.wasm.length);
  assert.equal(differing, 0, `${differing} bytes differ`);
});
