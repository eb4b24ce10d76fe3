// Runs a js-empty script (its source or the bundle rollup made of it) the way the engine does:
// as a classic script in a fresh global scope that supplies Response and addEventListener.
// Usage: node js_empty_handlers.mjs FILE. Exits non-zero with a message on any mismatch.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

class Response {
    constructor(init) {
        this.init = init;
        this.body = undefined;
    }
}

const listeners = [];
const context = vm.createContext({
    Response,
    addEventListener: (name, handler) => listeners.push([name, handler]),
});
vm.runInContext(readFileSync(process.argv[2], 'utf8'), context, { filename: process.argv[2] });

assert.deepEqual(listeners.map(([name]) => name),
    ['recv', 'backend_request', 'backend_response', 'deliver']);
const handlers = Object.fromEntries(listeners);
for (const name of Object.keys(handlers)) {
    assert.equal(typeof handlers[name], 'function', name);
}

const event = { request: {} };
const response = handlers.recv(event);
assert.ok(response instanceof Response, 'recv answers with a Response');
assert.deepEqual({ ...response.init }, { status: 200, statusText: 'OK' });
assert.equal(response.body, '<h1>It works!</h1>\n');
for (const name of ['backend_request', 'backend_response', 'deliver']) {
    assert.equal(handlers[name](event), undefined, name);
}
