// Runaway recursion that bundle code can drive must end in a RangeError the
// bundle catches, never in a trap, under both runtimes a module meets: node at
// about the stack a host gives (this file runs under --stack-size=450) and
// wasmtime, the runtime inside Wizer, at its default 512 KiB. Each row runs
// while the bundle loads and again in a request, under each runtime.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { Engine, preinitialize, runUnderWasmtime, snapshotOf } from './support.mjs';

const kOverflow = 'RangeError: stack overflow';

// [what, statements that recurse without end]
const rows = [
  ['a getter that reads itself', 'class A { get name() { return this.name; } } new A().name;'],
  ['a setter that sets itself', 'class A { set name(v) { this.name = v; } } new A().name = 1;'],
  ['a getter behind a Proxy without traps',
    'const p = new Proxy({ get x() { return this.x; } }, {}); p.x;'],
  ['a setter behind a Proxy without traps',
    'const p = new Proxy({ set x(v) { this.x = v; } }, {}); p.x = 1;'],
  ['a Proxy get trap that reads its proxy',
    'const p = new Proxy({}, { get: (t, k, r) => r[k] }); p.x;'],
  ['a Proxy set trap that sets its proxy',
    'const p = new Proxy({}, { set: (t, k, v, r) => { r[k] = v; return true; } }); p.x = 1;'],
  ['a Proxy has trap that asks its proxy',
    'const p = new Proxy({}, { has: (t, k) => k in p }); "x" in p;'],
  ['a Proxy construct trap that constructs its proxy',
    'const p = new Proxy(function () {}, { construct: () => new p() }); new p();'],
  ['a Proxy ownKeys trap that enumerates its proxy',
    'const p = new Proxy({}, { ownKeys: () => { for (const k in p); return []; } });' +
    ' for (const k in p);'],
  ['an iterator whose next() iterates its own iterable',
    'const it = { [Symbol.iterator]() { return this; },' +
    ' next() { for (const x of it); return { done: true }; } }; for (const x of it);'],
  ['direct eval that calls itself', 'function f() { eval("f()"); } f();'],
  ['a toString that converts itself', 'const o = { toString: () => String(o) }; String(o);'],
  ['a chain of 100,000 nested Proxies',
    'let p = {}; for (let i = 0; i < 100000; i++) p = new Proxy(p, {}); p.x;'],
  ['JSON.parse of 100,000 nested arrays', 'JSON.parse("[".repeat(100000) + "]".repeat(100000));'],
  ['JSON.stringify of 100,000 nested arrays',
    'let v = []; for (let i = 0; i < 100000; i++) v = [v]; JSON.stringify(v);'],
  ['String() of 100,000 nested arrays',
    'let v = []; for (let i = 0; i < 100000; i++) v = [v]; String(v);'],
  ['a regular expression of 10,000 nested groups',
    'new RegExp("(?:".repeat(10000) + ")".repeat(10000));'],
  ['eval of 10,000 nested parentheses', '(0, eval)("(".repeat(10000) + "1" + ")".repeat(10000));'],
];

// The outcome of the row at load time stays in the snapshot; a request adds
// its own.
const bundleOf = (statements) => `
const attempt = () => {
  try {
    ${statements}
    return 'no error';
  } catch (error) {
    return error.name + ': ' + error.message;
  }
};
const atLoad = attempt();
addEventListener('recv', () => new Response(atLoad + ' | ' + attempt()));
`;

const body = (engine) => engine.call('request_recv').response?.body;

describe('runaway recursion', () => {
  for (const [what, statements] of rows) {
    test(what, () => {
      const bundle = bundleOf(statements);
      // Loaded by Wizer: the recursion at load time ran under wasmtime.
      const built = preinitialize(bundle);
      assert.equal(built.status, 0, built.output.slice(0, 2000));
      assert.equal(body(Engine.start(new WebAssembly.Module(built.wasm))),
        `${kOverflow} | ${kOverflow}`, 'snapshot made by Wizer, request under node');
      assert.equal(body(Engine.load(bundle)), `${kOverflow} | ${kOverflow}`,
        'loaded and run under node');
      // The request under wasmtime: the caught error goes on to the host's
      // first function, which Wizer does not link.
      const { output } = runUnderWasmtime(built.wasm, 'request_recv');
      assert.doesNotMatch(output, /call stack exhausted/);
      assert.match(output, /unknown imported function: 'kolbret' 'rsp_set_status'/,
        output.slice(0, 2000));
    });
  }
});

test('an instance whose host aborts a deep call answers its next requests', () => {
  const module = snapshotOf(`
const deepest = (n) => { try { return deepest(n + 1); } catch { return n; } };
const abortAtDeepest = () => { try { abortAtDeepest(); } catch { console.log('deepest'); } };
addEventListener('recv', (event) => {
  if (event.request.url === '/abort') abortAtDeepest();
  return new Response(String(deepest(0)));
});`);
  const fresh = body(Engine.start(module));
  assert.ok(Number(fresh) > 300, fresh);
  const engine = Engine.start(module);
  // Each abort leaves a deep stack behind: a few in a row would use up what
  // the instance has if it did not start each call afresh.
  for (let abort = 1; abort <= 4; abort++) {
    engine.host.abortAt = 'quorix_log';
    assert.throws(() => engine.call('request_recv', { request: { url: '/abort' } }),
      /host abort in quorix_log/);
    assert.equal(body(engine), fresh, `the request after abort ${abort}`);
  }
});
