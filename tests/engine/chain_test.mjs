// The real chain: a bundle, Wizer with the build's arguments, then the
// pre-initialised module driven by the stand-in host.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { instantiate, KolbretHost, State } from './host.mjs';
import {
  Engine, engineWasmPath, fixture, preinitialize, readModule, snapshotOf, sourceRoot, umdBundle,
} from './support.mjs';

const kItWorks = '<h1>It works!</h1>\n';
const kTemplateIndex = join(
  sourceRoot, 'src/languagesupport/assets/templates/js-empty/src/js/index.js');

const names = (host) => host.calls.map((c) => c.fn);
const bodyText = (host) => host.response.body;

const jsEmptySources = [['fixture copy of js-empty', () => fixture('js-empty-index.js')]];
if (existsSync(kTemplateIndex)) {
  jsEmptySources.push(['the js-empty template', () => readFileSync(kTemplateIndex, 'utf8')]);
}

for (const [label, source] of jsEmptySources) {
  describe(`js-empty bundle (${label})`, async () => {
    const engine = Engine.start(snapshotOf(umdBundle(source())));

    test('request_recv answers 200 OK with the page, touching nothing else', () => {
      const host = engine.call('request_recv', { request: { url: '/any', method: 'POST' } });
      assert.deepEqual(host.calls, [
        { fn: 'rsp_set_status', args: [200, 'OK'] },
        { fn: 'rsp_remove_all_headers', args: [] },
        { fn: 'rsp_set_body', args: [kItWorks] },
        { fn: 'set_next_state', args: [State.RESPONSE, ''] },
      ]);
      assert.deepEqual(host.response, { status: 200, reason: 'OK', headers: [], body: kItWorks });
    });

    const passThrough = [
      ['backend_request', null],
      ['backend_response', { status: 302, reason: 'Found', headers: [['Location', '/x']] }],
      ['response_deliver', { status: 200, reason: 'OK', headers: [['Age', '3']] }],
    ];
    for (const [point, response] of passThrough) {
      test(`${point} continues unchanged`, () => {
        const request = { url: '/keep', headers: [['Host', 'example.test']] };
        const host = engine.call(point, { request, response });
        assert.deepEqual(host.calls, [{ fn: 'set_next_state', args: [State.CONTINUE, ''] }]);
        assert.deepEqual(host.request.headers, request.headers);
        assert.deepEqual(host.response, response && { body: '', ...response });
      });
    }

    test('entry points without a handler make no host call', () => {
      for (const point of ['synth', 'run', 'backend_function', 'transform_resp_body']) {
        assert.deepEqual(engine.call(point, { response: { status: 200 } }).calls, [], point);
      }
    });

    test('answers the same way on every call', () => {
      for (let i = 0; i < 200; i++) engine.call('request_recv');
      const host = engine.call('request_recv');
      assert.equal(host.outcome.state, State.RESPONSE);
      assert.equal(bodyText(host), kItWorks);
    });
  });
}

describe('the JavaScript interface', async () => {
  const wizer = preinitialize(umdBundle(fixture('api-bundle.js')));
  assert.equal(wizer.status, 0, wizer.output);
  const snapshot = new WebAssembly.Module(wizer.wasm);
  const engine = Engine.start(snapshot);
  const recv = (url, request = {}) => engine.call('request_recv', { request: { url, ...request } });

  test('console.log while loading goes to the pre-initialiser\'s output', () => {
    assert.match(wizer.output, /^bundle loading$/m);
  });

  test('the event exposes the request the host holds', () => {
    const request = {
      method: 'PUT',
      headers: [['Accept', 'text/html'], ['X-Multi', 'a'], ['accept', 'text/plain']],
      clientAddress: '2001:db8::1',
      serverAddress: '198.51.100.7',
      protocol: 'HTTP/2',
    };
    const host = recv('/echo', request);
    assert.equal(host.outcome.state, State.RESPONSE);
    assert.deepEqual(JSON.parse(bodyText(host)), {
      url: '/echo',
      method: 'PUT',
      headers: request.headers,
      accept: 'text/html, text/plain',
      clientAddress: '2001:db8::1',
      serverAddress: '198.51.100.7',
      protocol: 'HTTP/2',
      response: 'none',
      type: 'recv',
    });
  });

  test('response headers set in JavaScript reach rsp_set_header', () => {
    const host = recv('/echo');
    const headerCalls = host.calls.filter((c) => c.fn === 'rsp_set_header');
    assert.deepEqual(headerCalls.map((c) => c.args[0]),
      ['X-Init: from init', 'Content-Type: application/json']);
    const order = names(host);
    assert.ok(order.indexOf('rsp_remove_all_headers') < order.indexOf('rsp_set_header'));
  });

  test('a request header longer than the first buffer arrives whole', () => {
    const long = 'v'.repeat(10000);
    const host = recv('/echo', { headers: [['X-Long', long]] });
    assert.deepEqual(JSON.parse(bodyText(host)).headers, [['X-Long', long]]);
    const sizes = host.calls.filter((c) => c.fn === 'req_get_all_headers').map((c) => c.args[0]);
    assert.equal(sizes.length, 2, 'expected a second call with a larger buffer');
    assert.ok(sizes[1] >= `X-Long: ${long}\n`.length);
  });

  const failures = [
    ['an Error', '/throw', 'boom in recv'],
    ['a thrown string', '/throw-string', 'thrown text'],
    ['an unusable return value', '/bad-return',
      'a handler must return a Response, the request or undefined'],
    ['a header value with a line break', '/bad-header',
      'header values must not contain line breaks'],
    ['runaway recursion', '/deep', 'stack overflow'],
  ];
  for (const [what, url, message] of failures) {
    test(`${what} fails the processing with its message`, () => {
      const host = recv(url);
      assert.deepEqual(host.outcome, { state: State.FAIL, message });
      assert.equal(host.states.length, 1);
      assert.ok(!names(host).some((n) => n.startsWith('rsp_set')), 'no response was written');
    });
  }

  test('the engine keeps working after a failure', () => {
    recv('/deep');
    assert.equal(recv('/echo').outcome.state, State.RESPONSE);
  });

  test('a returned, changed request is written back', () => {
    const host = recv('/rewrite', {
      headers: [['Host', 'example.test'], ['Cookie', 'a=1'], ['COOKIE', 'b=2']],
    });
    assert.deepEqual(host.calls.filter((c) => !c.fn.startsWith('req_get')), [
      { fn: 'req_set_url', args: ['/rewritten?x=1'] },
      { fn: 'req_set_method', args: ['POST'] },
      { fn: 'req_remove_all_headers', args: [] },
      { fn: 'req_set_header', args: ['Host: example.test'] },
      { fn: 'req_set_header', args: ['X-Added: yes'] },
      { fn: 'set_next_state', args: [State.CONTINUE, ''] },
    ]);
  });

  const untouched = [
    ['returned unchanged', '/unchanged'],
    ['changed but not returned', '/changed-not-returned'],
  ];
  for (const [what, url] of untouched) {
    test(`a request ${what} continues as the host holds it`, () => {
      const host = recv(url, { headers: [['Host', 'h']] });
      assert.deepEqual(host.calls.filter((c) => !c.fn.startsWith('req_get')),
        [{ fn: 'set_next_state', args: [State.CONTINUE, ''] }]);
      assert.equal(host.request.url, url);
    });
  }

  test('console.log writes one message through quorix_log', () => {
    const host = recv('/log');
    assert.deepEqual(host.log, ['hello 42 {"a":[1,2]} null']);
    assert.deepEqual(host.outcome, { state: State.CONTINUE, message: '' });
  });

  test('a byte body passes unchanged', () => {
    const host = recv('/binary');
    assert.deepEqual([...host.bodyBytes], [255, 1, 128]);
  });

  test('text passes as UTF-8 both ways', () => {
    const host = recv('/unicode', { headers: [['X-Name', 'Zoë']] });
    assert.equal(host.response.reason, 'Ünïcode');
    assert.equal(bodyText(host), 'Zoë ✓');
  });

  test('memory stays flat over many calls, failures included', () => {
    const run = (count) => {
      for (let i = 0; i < count; i++) {
        recv(['/echo', '/throw', '/rewrite', '/log'][i % 4], { headers: [['Cookie', 'c']] });
        engine.call('backend_response', { response: { status: 200, headers: [['X', 'y']] } });
      }
      return engine.host.memory.buffer.byteLength;
    };
    const settled = run(2000);
    assert.equal(run(20000), settled);
  });

  test('each instance of a snapshot draws its own random numbers', () => {
    const draw = (instance) => JSON.parse(bodyText(instance.call('request_recv',
      { request: { url: '/random' } })));
    const [loading, a1, a2] = draw(Engine.start(snapshot));
    const [loadingAgain, b1, b2] = draw(Engine.start(snapshot));
    assert.equal(loading, loadingAgain, 'the value drawn while loading is part of the snapshot');
    assert.notDeepEqual([a1, a2], [b1, b2]);
    for (const value of [a1, a2, b1, b2]) assert.ok(value >= 0 && value < 1, String(value));
    assert.notEqual(a1, a2);
  });

  test('number formatting rounds decimal ties as JavaScript specifies', () => {
    const results = JSON.parse(bodyText(recv('/formatting')));
    assert.ok(results.length > 10);
    for (const [expr, value] of results) {
      assert.equal(value, (0, eval)(expr), expr);
    }
  });

  test('handlers run in registration order until one returns a value', () => {
    let host = engine.call('backend_request', { request: { url: '/stop' } });
    assert.deepEqual(host.log, ['first', 'second']);
    assert.equal(host.outcome.state, State.CONTINUE);
    host = engine.call('backend_request', { request: { url: '/go' } });
    assert.deepEqual(host.log, ['first', 'second', 'third']);
  });

  test('a returned host response is written back with only what changed', () => {
    const response = { status: 404, reason: 'Not Found', headers: [['Server', 'origin']] };
    const host = engine.call('backend_response', { response });
    assert.deepEqual(host.calls.filter((c) => !c.fn.startsWith('rsp_get')), [
      { fn: 'rsp_remove_all_headers', args: [] },
      { fn: 'rsp_set_header', args: ['Server: origin'] },
      { fn: 'rsp_set_header', args: ['X-Seen: 404 Not Found'] },
      { fn: 'set_next_state', args: [State.RESPONSE, ''] },
    ]);
    assert.equal(host.response.status, 404);
  });

  test('deliver can replace the response and see the original', () => {
    const response = { status: 500, reason: 'Internal', headers: [['X-Origin', 'be1']] };
    const host = engine.call('response_deliver', { response });
    assert.deepEqual(host.response, {
      status: 503,
      reason: 'Service Unavailable',
      headers: [['Retry-After', '5'], ['X-Origin', 'be1']],
      body: 'try later',
    });
    assert.equal(host.outcome.state, State.RESPONSE);
    const passed = engine.call('response_deliver', { response: { status: 200 } });
    assert.deepEqual(passed.calls.filter((c) => !c.fn.startsWith('rsp_get')),
      [{ fn: 'set_next_state', args: [State.CONTINUE, ''] }]);
  });

  test('synth dispatches the synth handlers with the response', () => {
    const host = engine.call('synth', { response: { status: 200, reason: 'OK' } });
    assert.deepEqual(host.calls.filter((c) => !c.fn.startsWith('rsp_get')), [
      { fn: 'rsp_set_status', args: [418, 'OK'] },
      { fn: 'rsp_set_body', args: ['synthetic'] },
      { fn: 'set_next_state', args: [State.RESPONSE, ''] },
    ]);
  });
});

describe('pre-initialisation', () => {
  test('an ES module bundle is evaluated as a module', async () => {
    const bundle = [
      'const status = 204;',
      'export const unused = 1;',
      "addEventListener('recv', () => new Response({ status, statusText: typeof this }));",
    ].join('\n');
    const engine = Engine.start(snapshotOf(bundle));
    const host = engine.call('request_recv');
    assert.deepEqual(host.calls[0], { fn: 'rsp_set_status', args: [204, 'undefined'] });
  });

  test('the snapshot keeps the entry points and drops the initialiser', () => {
    const wizer = preinitialize(umdBundle(fixture('js-empty-index.js')));
    const snapshot = readModule(wizer.wasm);
    const original = readModule(readFileSync(engineWasmPath()));
    const exported = snapshot.exports.map((e) => e.name).sort();
    const expected = original.exports.map((e) => e.name).filter((n) => n !== 'wizer.initialize');
    assert.deepEqual(exported, expected.sort());
    assert.equal(snapshot.start, null);
    for (const entry of snapshot.imports) {
      assert.ok(original.imports.some((i) => i.module === entry.module && i.name === entry.name),
        `${entry.module}.${entry.name}`);
    }
  });

  const failing = [
    ['no index.js', null, /cannot open \/index\.js: No such file or directory/],
    ['a script that throws', 'throw new Error("setup failed");', /\/index\.js: setup failed/],
    ['a syntax error', 'addEventListener("recv", () => {;', /\/index\.js: /],
    ['an unknown event type', 'addEventListener("fetch", () => {});', /unknown event type: fetch/],
    ['a handler that is no function', 'addEventListener("recv", 1);',
      /the handler is not a function/],
  ];
  for (const [what, bundle, message] of failing) {
    test(`${what} makes the pre-initialiser fail with a message`, () => {
      const wizer = preinitialize(bundle);
      assert.notEqual(wizer.status, 0);
      assert.equal(wizer.wasm, null);
      assert.match(wizer.output, message);
    });
  }

  test('evaluating the bundle at instantiation behaves like the snapshot', async () => {
    const root = mkdtempSync(join(tmpdir(), 'zafto-engine-root-'));
    try {
      writeFileSync(join(root, 'index.js'), umdBundle(fixture('js-empty-index.js')));
      const host = new KolbretHost();
      const instance = instantiate(readFileSync(engineWasmPath()), host, { root });
      instance.exports['wizer.initialize']();
      instance.exports.request_recv();
      assert.deepEqual(host.response, { status: 200, reason: 'OK', headers: [], body: kItWorks });
      assert.equal(host.outcome.state, State.RESPONSE);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });
});
