// What the engine does with the data a request brings and the forms a bundle
// uses: one table of bundles, requests (headers as raw bytes where that
// matters) and the host calls each request must produce. Runs under
// `node --stack-size=450`, about the 512 KiB of stack a host gives a module,
// so that nesting the engine fails to catch traps here instead of throwing.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { State } from './host.mjs';
import { Engine, preinitialize, snapshotOf } from './support.mjs';

const bytes = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p, 'latin1')));
const bin = (...values) => Buffer.from(values);

// The host calls that change something or report, in order: getters left out.
const changes = (host) => host.calls.filter((c) => !/_get_/.test(c.fn));

const call = (fn, ...args) => ({ fn, args });
const respond = (status, reason, body, headers = []) => [
  call('rsp_set_status', status, reason),
  call('rsp_remove_all_headers'),
  ...headers.map((h) => call('rsp_set_header', h)),
  call('rsp_set_body', body),
  call('set_next_state', State.RESPONSE, ''),
];
const fail = (message) => [call('set_next_state', State.FAIL, message)];
const carryOn = [call('set_next_state', State.CONTINUE, '')];

// Answers with the outcome of an operation on data from the request: the
// value's length, or the name and message of what it threw.
const depthBundle = `
const nested = (depth) => {
  let value = [1];
  for (let i = 0; i < depth; i++) value = [value];
  return value;
};
const operations = {
  'json-parse': (h) => JSON.parse(h.get('x-data')),
  'json-stringify': (h) => JSON.stringify(nested(Number(h.get('x-data')))),
  'flat': (h) => nested(Number(h.get('x-data'))).flat(Infinity),
  'string': (h) => String(nested(Number(h.get('x-data')))),
  'join': (h) => nested(Number(h.get('x-data'))).join('-'),
  'regexp': (h) => new RegExp(h.get('x-data')).source,
  'to-string': (h) => {
    let value = { toString: () => 'x' };
    for (let i = Number(h.get('x-data')); i > 0; i--) {
      const inner = value;
      value = { toString: () => String(inner) };
    }
    return String(value);
  },
  'eval': (h) => (0, eval)(h.get('x-data')),
};
addEventListener('recv', (event) => {
  const headers = event.request.headers;
  let outcome;
  try {
    outcome = 'length ' + operations[headers.get('x-op')](headers).length;
  } catch (error) {
    outcome = error.name + ': ' + error.message;
  }
  return new Response(outcome);
});`;

const deep = (op, data) => ({ headers: [['X-Op', op], ['X-Data', data]] });
const overflow = respond(200, '', 'RangeError: stack overflow');
// After a caught overflow the same instance must still answer.
const shallowAfter = { ...deep('json-parse', '[[1]]'), calls: respond(200, '', 'length 1') };

const headerBundle = `
addEventListener('recv', (event) => {
  const headers = event.request.headers;
  switch (event.request.url) {
    case '/append': headers.append('X-Added', 'yes'); return event.request;
    case '/delete-absent': headers.delete('X-Absent'); return event.request;
    case '/delete': headers.delete('cookie'); return event.request;
    case '/set': headers.set('x-dup', 'one'); return event.request;
    case '/copy': return new Response('copied', { headers });
    case '/nul': headers.set('X-Nul', 'a\\0b'); return event.request;
    case '/url-nul': event.request.url = '/a\\0b'; return event.request;
    case '/list': return new Response(JSON.stringify([...headers]));
  }
});
addEventListener('backend_response', (event) => {
  event.response.headers.set('X-Seen', '1');
  return event.response;
});
addEventListener('deliver', (event) => {
  if (event.response.status === 204) event.response.headers.delete('x-absent');
  else event.response.headers.delete('server');
  return event.response;
});`;

const latin = ['X-Latin', bin(0x63, 0x61, 0x66, 0xe9, 0x20, 0xff)]; // "caf\xE9 \xFF"
const latinLine = bytes('X-Latin: caf\xE9 \xFF');
const oddLine = bytes('X-Odd:no blank\xC0'); // no blank after the colon, a stray byte
// Host lines that hold no header name: the handler never sees them.
const nameless = [': v', 'NoColonHere'];

// What a response sends as its status line: its own state, whatever its
// accessors say; a reason phrase the handler did not set, as the host's bytes.
const statusBundle = `
class Sneaky extends Response {
  get status() { return 0; }
  get statusText() { return 'Bad\\r\\nSet-Cookie: ' + this.injected; }
}
const cases = {
  '/overridden-accessors': (event) => {
    const response = new Sneaky('x', { status: 201, statusText: 'Created' });
    response.injected = event.request.headers.get('x-inject');
    return response;
  },
  '/own-property': () => {
    const response = new Response('x');
    Object.defineProperty(response, 'status', { value: 70000 });
    return response;
  },
};
addEventListener('recv', (event) => cases[event.request.url](event));
addEventListener('backend_response', (event) => {
  const response = event.response;
  switch (event.request.url) {
    case '/status': response.status = 503; break;
    case '/read-then-status': console.log(response.statusText); response.status = 503; break;
    case '/status-text': response.statusText = 'Changed'; break;
    case '/own-property':
      Object.defineProperty(response, 'statusText', { value: 'Bad\\r\\nX: y' });
      response.status = 404;
      break;
  }
  return response;
});`;
const cafe = bin(0x43, 0x61, 0x66, 0xe9, 0x20, 0xff); // "Caf\xE9 \xFF", obs-text
const backendCafe = (url) => ({
  point: 'backend_response', url, response: { status: 200, reason: cafe, headers: [] },
});

// Requests and responses kept past their call, read in a later one.
const keptBundle = `
const requests = [];
const responses = [];
const attempt = (read) => {
  try {
    return read();
  } catch (error) {
    return error.name + ': ' + error.message;
  }
};
addEventListener('recv', (event) => {
  const request = event.request;
  switch (request.url) {
    case '/keep':
      requests.push(request);
      return;
    case '/keep-read':
      request.method;
      request.headers.get('user-agent');
      request.clientAddress;
      requests.push(request);
      return;
  }
  return new Response(JSON.stringify(requests.map((r) => [r.url, attempt(() => r.method),
    attempt(() => r.headers.get('user-agent')), attempt(() => r.clientAddress)])));
});
addEventListener('backend_response', (event) => {
  if (event.request.url === '/keep') {
    event.response.statusText;
    responses.push(event.response);
    return;
  }
  return new Response(JSON.stringify(responses.map((r) => [attempt(() => r.status),
    attempt(() => r.statusText), attempt(() => r.headers.get('server'))])));
});`;
const ended = (field) => `TypeError: cannot read ${field}: the request has ended`;

// One handler per URL: the forms a Response can be made from.
const responseBundle = `
const cases = {
  '/body-and-init': () => new Response('hello', { status: 201 }),
  '/init-only': () => new Response({ status: 404, statusText: 'Not Found', headers: { 'X-A': '1' } }),
  '/no-arguments': () => new Response(),
  '/pairs': () => new Response('x', { headers: [['Content-Type', 'text/plain'], ['X-B', 2]] }),
  '/map': () => new Response('x', { headers: new Map([['X-Map', 'm']]) }),
  '/headers': () => new Response('x', { headers: new Headers({ 'X-H': 'h' }) }),
  '/generator': () => new Response('x', { headers: (function* () { yield ['X-G', 'g']; })() }),
  '/array-buffer': () => new Response(new Uint8Array([0, 255, 7]).buffer),
  '/typed-array': () => new Response(new Uint8Array([9, 0, 255, 1, 9]).subarray(1, 4)),
  '/wide-typed-array': () => new Response(new Uint16Array([0x00ff, 0xfe01])),
  '/data-view': () => new Response(new DataView(new Uint8Array([9, 0, 255, 1]).buffer, 1, 2)),
  '/body-setter': () => {
    const response = new Response({ status: 202 });
    response.body = new DataView(new Uint8Array([0xc0, 0x80]).buffer);
    return response;
  },
  '/copied-bytes': () => {
    const data = new Uint8Array([0xff]);
    const response = new Response(data);
    data[0] = 0xfe;
    return response;
  },
  '/number-body': () => new Response(42),
  '/object-body': () => new Response({}, {}),
  '/object-only': () => new Response({ message: 'hi' }),
  '/string-headers': () => new Response('x', { headers: 'X-S: s' }),
  '/short-pair': () => new Response('x', { headers: [['X-Only']] }),
  '/nul-status-text': () => new Response({ statusText: 'a\\0b' }),
  '/surrogates': () => {
    console.log('log \\ud800 ' + '\\u{1F600}');
    const response = new Response('body \\udc00', { statusText: 'text \\ud800' });
    response.headers.set('X-S', 'v\\udbff');
    return response;
  },
  '/surrogate-failure': () => { throw new Error('failed \\ud800'); },
  '/throw-symbol': () => { throw Symbol('why'); },
  '/throw-bare-symbol': () => { throw Symbol(); },
  '/throw-untextable': () => { throw { toString() { throw new Error('no text'); } }; },
  '/throw-null-prototype': () => { throw Object.create(null); },
  '/reject-symbol': () => Promise.reject(Symbol('later')),
};
addEventListener('recv', (event) => cases[event.request.url]());`;

const asyncBundle = `
const tick = () => Promise.resolve();
const cases = {
  '/resolve': async () => {
    await tick();
    await tick();
    return new Response('later', { status: 200, statusText: 'OK' });
  },
  '/thenable': () => ({ then: (resolve) => resolve(new Response('thenable')) }),
  '/request': async (event) => {
    await tick();
    event.request.url = '/rewritten';
    return event.request;
  },
  '/undefined': async () => { await tick(); },
  '/reject': async () => {
    await tick();
    throw new Error('async boom');
  },
  '/reject-string': () => Promise.reject('rejected text'),
  '/late': () => {
    tick().then(tick).then(() => console.log('too late'));
    return new Response('on time');
  },
  '/late-async': async () => {
    tick().then(tick).then(tick).then(() => console.log('too late'));
    return new Response('on time');
  },
  '/runaway': () => {
    const spin = () => tick().then(spin);
    spin();
    return new Promise(() => {});
  },
  '/never': () => new Promise(() => {}),
  '/all': async () => {
    const values = await Promise.all(Array.from({ length: 20000 }, (_, i) => Promise.resolve(i)));
    return new Response(String(values.length));
  },
  '/awaits': async () => {
    let sum = 0;
    for (let i = 0; i < 12000; i++) sum += await i;
    return new Response(String(sum));
  },
  '/console': () => {
    console.log('log', 1);
    console.error('error', { a: 2 });
    console.warn('warn');
    console.info('info');
    console.debug('debug', null);
  },
};
addEventListener('recv', (event) => cases[event.request.url]?.(event));
addEventListener('recv', () => new Response('second handler'));`;

const rows = [
  // Nesting that request data decides: a catchable error, never a trap.
  ['JSON.parse of 7,000 nested arrays', depthBundle, [
    { ...deep('json-parse', '['.repeat(7000) + ']'.repeat(7000)), calls: overflow },
    shallowAfter]],
  ['JSON.stringify of 100,000 nested arrays', depthBundle, [
    { ...deep('json-stringify', '100000'), calls: overflow }, shallowAfter]],
  ['Array.prototype.flat of 100,000 nested arrays', depthBundle, [
    { ...deep('flat', '100000'), calls: overflow }, shallowAfter]],
  ['String() of 100,000 nested arrays', depthBundle, [
    { ...deep('string', '100000'), calls: overflow }, shallowAfter]],
  ['join of 100,000 nested arrays', depthBundle, [
    { ...deep('join', '100000'), calls: overflow }, shallowAfter]],
  ['a regular expression of 10,000 nested groups', depthBundle, [
    { ...deep('regexp', '(?:'.repeat(10000) + ')'.repeat(10000)), calls: overflow },
    shallowAfter]],
  ['a chain of 100,000 toString methods', depthBundle, [
    { ...deep('to-string', '100000'), calls: overflow }, shallowAfter]],
  ['eval of 7,000 nested parentheses', depthBundle, [
    { ...deep('eval', '('.repeat(7000) + '1' + ')'.repeat(7000)), calls: overflow },
    shallowAfter]],
  ['moderate nesting', depthBundle, [
    { ...deep('json-parse', '['.repeat(500) + ']'.repeat(500)), calls: respond(200, '', 'length 1') },
    { ...deep('json-stringify', '500'), calls: respond(200, '', 'length 1003') },
    { ...deep('flat', '500'), calls: respond(200, '', 'length 1') }]],

  // Headers the handler leaves alone reach the host byte for byte.
  ['an appended request header', headerBundle, [
    { url: '/append', headers: [['Host', 'h'], latin, oddLine],
      calls: [call('req_remove_all_headers'), call('req_set_header', 'Host: h'),
        call('req_set_header', latinLine), call('req_set_header', oddLine),
        call('req_set_header', 'X-Added: yes'), ...carryOn] }]],
  ['deleting an absent request header', headerBundle, [
    { url: '/delete-absent', headers: [latin], calls: carryOn }]],
  ['deleting a request header', headerBundle, [
    { url: '/delete', headers: [['Cookie', 'a'], latin, ['cookie', 'b']],
      calls: [call('req_remove_all_headers'), call('req_set_header', latinLine), ...carryOn] }]],
  ['set replaces the first header of its name and drops the others', headerBundle, [
    { url: '/set', headers: [['X-Dup', '1'], latin, ['x-dup', '2']],
      calls: [call('req_remove_all_headers'), call('req_set_header', 'x-dup: one'),
        call('req_set_header', latinLine), ...carryOn] }]],
  ['request headers copied into a Response', headerBundle, [
    { url: '/copy', headers: [latin, ['Accept', '*/*']],
      calls: respond(200, '', 'copied', [latinLine, 'Accept: */*']) }]],
  ['backend_response: a header set beside raw ones', headerBundle, [
    { point: 'backend_response',
      response: { status: 200, reason: 'OK', headers: [latin, oddLine] },
      calls: [call('rsp_remove_all_headers'), call('rsp_set_header', latinLine),
        call('rsp_set_header', oddLine), call('rsp_set_header', 'X-Seen: 1'),
        call('set_next_state', State.RESPONSE, '')] }]],
  ['deliver: a header deleted beside raw ones', headerBundle, [
    { point: 'response_deliver',
      response: { status: 200, reason: 'OK', headers: [['Server', 's'], latin] },
      calls: [call('rsp_remove_all_headers'), call('rsp_set_header', latinLine),
        call('set_next_state', State.RESPONSE, '')] }]],
  ['deliver: deleting an absent header', headerBundle, [
    { point: 'response_deliver', response: { status: 204, headers: [latin] },
      calls: [call('set_next_state', State.RESPONSE, '')] }]],

  // NUL is refused like CR and LF.
  ['NUL in a header value', headerBundle, [
    { url: '/nul', calls: fail('header values must not contain NUL characters') }]],
  ['NUL in the URL', headerBundle, [
    { url: '/url-nul', calls: fail('the URL must not contain NUL characters') }]],
  ['NUL in the status text', responseBundle, [
    { url: '/nul-status-text', calls: fail('the status text must not contain NUL characters') }]],

  // The forms a Response is made from.
  ['new Response(body, init)', responseBundle, [
    { url: '/body-and-init', calls: respond(201, '', 'hello') }]],
  ['new Response(init)', responseBundle, [
    { url: '/init-only', calls: respond(404, 'Not Found', '', ['X-A: 1']) }]],
  ['new Response()', responseBundle, [{ url: '/no-arguments', calls: respond(200, '', '') }]],
  ['headers as an array of pairs', responseBundle, [
    { url: '/pairs', calls: respond(200, '', 'x', ['Content-Type: text/plain', 'X-B: 2']) }]],
  ['headers as a Map', responseBundle, [{ url: '/map', calls: respond(200, '', 'x', ['X-Map: m']) }]],
  ['headers as Headers', responseBundle, [
    { url: '/headers', calls: respond(200, '', 'x', ['X-H: h']) }]],
  ['headers as a generator of pairs', responseBundle, [
    { url: '/generator', calls: respond(200, '', 'x', ['X-G: g']) }]],
  ['an ArrayBuffer body', responseBundle, [
    { url: '/array-buffer', calls: respond(200, '', bin(0, 255, 7)) }]],
  ['a typed array body', responseBundle, [
    { url: '/typed-array', calls: respond(200, '', bin(0, 255, 1)) }]],
  ['a typed array of wider elements', responseBundle, [
    { url: '/wide-typed-array', calls: respond(200, '', bin(0xff, 0, 1, 0xfe)) }]],
  ['a DataView body', responseBundle, [
    { url: '/data-view', calls: respond(200, '', bin(0, 255)) }]],
  ['a DataView set as the body', responseBundle, [
    { url: '/body-setter', calls: respond(202, '', bin(0xc0, 0x80)) }]],
  ['bytes are copied when the Response is made', responseBundle, [
    { url: '/copied-bytes', calls: respond(200, '', bin(0xff)) }]],
  ['a number as the body', responseBundle, [{ url: '/number-body',
    calls: fail('a body must be a string, an ArrayBuffer, a typed array or a DataView') }]],
  ['a plain object as the body beside an init', responseBundle, [{ url: '/object-body',
    calls: fail('a body must be a string, an ArrayBuffer, a typed array or a DataView') }]],
  ['a plain object with other members than an init', responseBundle, [
    { url: '/object-only', calls: fail('unknown Response init member: message') }]],
  ['a string as the headers', responseBundle, [{ url: '/string-headers',
    calls: fail('headers must be an object, Headers or an iterable of pairs') }]],
  ['a header pair of one element', responseBundle, [
    { url: '/short-pair', calls: fail('a header must be a [name, value] pair') }]],

  // Lone surrogates reach the host as U+FFFD; pairs stay what they are.
  ['lone surrogates in text for the host', responseBundle, [
    { url: '/surrogates', calls: [call('quorix_log', 'log \uFFFD \u{1F600}'),
      ...respond(200, 'text \uFFFD', 'body \uFFFD', ['X-S: v\uFFFD'])] },
    { url: '/surrogate-failure', calls: fail('failed \uFFFD') }]],

  // What a thrown value that is no Error reports.
  ['thrown values without a message', responseBundle, [
    { url: '/throw-symbol', calls: fail('Symbol(why)') },
    { url: '/throw-bare-symbol', calls: fail('Symbol()') },
    { url: '/reject-symbol', calls: fail('Symbol(later)') },
    { url: '/throw-untextable', calls: fail('a thrown object that cannot be turned into text') },
    { url: '/throw-null-prototype',
      calls: fail('a thrown object that cannot be turned into text') }]],

  // The status line comes from the response's own state.
  ['a subclass overriding status and statusText', statusBundle, [
    { url: '/overridden-accessors', headers: [['X-Inject', 'a=b']],
      calls: respond(201, 'Created', 'x') }]],
  ['an own status property', statusBundle, [
    { url: '/own-property', calls: respond(200, '', 'x') }]],
  ['an own statusText property on the host response', statusBundle, [
    { ...backendCafe('/own-property'),
      calls: [call('rsp_set_status', 404, cafe), call('set_next_state', State.RESPONSE, '')] }]],

  // Bytes the handler did not touch go back as they came.
  ['a reason phrase left alone beside a new status', statusBundle, [
    { ...backendCafe('/status'),
      calls: [call('rsp_set_status', 503, cafe), call('set_next_state', State.RESPONSE, '')] },
    { ...backendCafe('/read-then-status'),
      calls: [call('quorix_log', 'Caf\uFFFD \uFFFD'), call('rsp_set_status', 503, cafe),
        call('set_next_state', State.RESPONSE, '')] },
    { ...backendCafe('/status-text'),
      calls: [call('rsp_set_status', 200, 'Changed'), call('set_next_state', State.RESPONSE, '')] }]],
  ['request lines without a name beside an appended header', headerBundle, [
    { url: '/append', headers: [nameless[0], ['Host', 'h'], nameless[1]],
      calls: [call('req_remove_all_headers'), call('req_set_header', ': v'),
        call('req_set_header', 'Host: h'), call('req_set_header', 'NoColonHere'),
        call('req_set_header', 'X-Added: yes'), ...carryOn] }]],
  ['response lines without a name beside a set header', headerBundle, [
    { point: 'backend_response', response: { headers: [nameless[1], latin, nameless[0]] },
      calls: [call('rsp_remove_all_headers'), call('rsp_set_header', 'NoColonHere'),
        call('rsp_set_header', latinLine), call('rsp_set_header', ': v'),
        call('rsp_set_header', 'X-Seen: 1'), call('set_next_state', State.RESPONSE, '')] }]],
  ['lines without a name are not headers to the handler', headerBundle, [
    { url: '/list', headers: [...nameless, ['Host', 'h']],
      calls: respond(200, '', '[["Host","h"]]') }]],

  // An object made for one call describes that call.
  ['requests kept past their call', keptBundle, [
    { url: '/keep', headers: [['User-Agent', 'one']], calls: carryOn },
    { url: '/keep-read', headers: [['User-Agent', 'two']],
      request: { method: 'PUT', clientAddress: '198.51.100.2' }, calls: carryOn },
    { url: '/report', headers: [['User-Agent', 'three']], calls: respond(200, '', JSON.stringify([
      ['/keep', ended('method'), ended('headers'), ended('clientAddress')],
      ['/keep-read', 'PUT', 'two', '198.51.100.2']])) }]],
  ['a host response kept past its call', keptBundle, [
    { point: 'backend_response', url: '/keep',
      response: { status: 404, reason: 'Gone', headers: [['Server', 'one']] }, calls: carryOn },
    { point: 'backend_response', url: '/report',
      response: { status: 200, reason: 'OK', headers: [['Server', 'two']] },
      calls: respond(200, '', JSON.stringify([[ended('status'), 'Gone', ended('headers')]])) }]],

  // Async handlers: awaited by running the job queue, and nothing after.
  ['an async handler', asyncBundle, [
    { url: '/resolve', calls: respond(200, 'OK', 'later') }]],
  ['a thenable', asyncBundle, [{ url: '/thenable', calls: respond(200, '', 'thenable') }]],
  ['an async handler returning the request', asyncBundle, [
    { url: '/request', calls: [call('req_set_url', '/rewritten'), ...carryOn] }]],
  ['an async handler resolving to undefined', asyncBundle, [
    { url: '/undefined', calls: respond(200, '', 'second handler') }]],
  ['a rejected async handler', asyncBundle, [
    { url: '/reject', calls: fail('async boom') },
    { url: '/reject-string', calls: fail('rejected text') }]],
  ['jobs still queued when the outcome is reported', asyncBundle, [
    { url: '/late', calls: respond(200, '', 'on time') },
    { url: '/late-async', calls: respond(200, '', 'on time') },
    { url: '/resolve', calls: respond(200, 'OK', 'later') }]],
  ['a run-away promise chain', asyncBundle, [
    { url: '/runaway', calls: fail("the handler's promise did not settle within 250000 jobs") },
    { url: '/resolve', calls: respond(200, 'OK', 'later') }]],
  ['many awaits in one call', asyncBundle, [
    { url: '/all', calls: respond(200, '', '20000') },
    { url: '/awaits', calls: respond(200, '', '71994000') }]],
  ['a promise that nothing can settle', asyncBundle, [
    { url: '/never', calls: fail("the handler's promise never settles: no job is left") }]],

  ['every console method', asyncBundle, [
    { url: '/console', calls: [call('quorix_log', 'log 1'), call('quorix_log', 'error {"a":2}'),
      call('quorix_log', 'warn'), call('quorix_log', 'info'), call('quorix_log', 'debug null'),
      ...respond(200, '', 'second handler')] }]],
];

const snapshots = new Map();
const snapshot = (bundle) => {
  if (!snapshots.has(bundle)) snapshots.set(bundle, snapshotOf(bundle));
  return snapshots.get(bundle);
};

test('runs with the stack a host gives a module', () => {
  assert.ok(process.execArgv.includes('--stack-size=450'), process.execArgv.join(' '));
});

describe('requests', () => {
  for (const [name, bundle, requests] of rows) {
    test(name, () => {
      const engine = Engine.start(snapshot(bundle));
      for (const {
        point = 'request_recv', calls, url = '/', headers = [], request = {}, response = null,
      } of requests) {
        const host = engine.call(point, { request: { url, headers, ...request }, response });
        assert.deepEqual(changes(host), calls, `${point} ${url}`);
      }
    });
  }
});

const rejectedAtTopLevel = [
  ['a rejected promise', 'Promise.reject(new Error("setup rejected"));',
    /\/index\.js: unhandled promise rejection: setup rejected/],
  ['a rejection in an async function', '(async () => { await null; throw new Error("late"); })();',
    /\/index\.js: unhandled promise rejection: late/],
  ['a promise chain that never ends', 'const spin = () => Promise.resolve().then(spin); spin();',
    /^\/index\.js: promise jobs still queued after 1000000 of them ran\n[^\n]/],
];

describe('pre-initialisation', () => {
  for (const [what, bundle, message] of rejectedAtTopLevel) {
    test(`${what} at the top level fails the build with a message`, () => {
      const result = preinitialize(bundle);
      assert.notEqual(result.status, 0);
      assert.equal(result.wasm, null);
      assert.match(result.output, message);
    });
  }

  test('a rejection handled while loading does not', () => {
    const bundle = 'Promise.reject(new Error("x")).catch(() => console.log("handled"));';
    const result = preinitialize(bundle);
    assert.equal(result.status, 0, result.output);
    assert.match(result.output, /^handled$/m);
  });
});
