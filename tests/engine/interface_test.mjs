// The engine module as the tool ships it: what it imports, what it exports,
// how its memory starts, which features it declares.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { engineWasmPath, preinitialize, readModule, sourceRoot, umdBundle } from './support.mjs';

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
// there beyond what the engine keeps of it, however long the bundle.
test('a pre-initialised module holds a bundle\'s text at most once', () => {
  const marker = 'zafto-bundle-marker-5d1e';
  const filler = `/* ${'x'.repeat(100 * 1024)} */`; // past the first read buffer
  const bundles = [
    umdBundle(`// ${marker}\n${filler}\naddEventListener("recv", () => {});`),
    umdBundle(`${filler}\naddEventListener("recv", () => { /* ${marker} */ });`),
    `// ${marker}\n${filler}\nexport const unused = 1;\naddEventListener("recv", () => {});`,
  ];
  for (const bundle of bundles) {
    const { status, output, wasm } = preinitialize(bundle);
    assert.equal(status, 0, output);
    let copies = 0;
    for (let at = wasm.indexOf(marker); at >= 0; at = wasm.indexOf(marker, at + 1)) copies++;
    assert.ok(copies <= 1, `${copies} copies of the marker`);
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
