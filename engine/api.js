// The JavaScript side of the engine's interface. engine.c evaluates this
// expression once during pre-initialisation and calls it with the native
// host bindings; what it returns becomes the bundle's globals (Response,
// Headers, console) and the engine's own dispatch helpers. The bindings
// object itself never reaches the bundle.
//
// What a bundle sees:
//   addEventListener(type, handler)  type: "recv", "backend_request",
//       "backend_response", "deliver" or "synth"; handlers of one type run in
//       registration order until one returns something other than undefined.
//   handler(event)  event.type; event.request with url, method (both
//       settable), headers, clientAddress, serverAddress, protocol; at
//       "backend_response", "deliver" and "synth" also event.response with
//       status, statusText (both settable), headers and a write-only body.
//       Return a Response to answer with it (or, after the backend, to go on
//       with it), the request to go on with its changes, undefined to go on
//       unchanged; a throw fails the processing with the error's message
//       (another value: its text; a Symbol as String() shows it; one that
//       has no text, such as an object whose toString throws, by its type).
//       A returned promise (an async handler) is awaited, and its value
//       counts as the result; a rejection fails the processing. Promise jobs
//       run only while the engine waits for a handler's promise, at most
//       10000 of them per call; whatever is still queued when the outcome is
//       reported is dropped.
//   new Response(body, init) or new Response(init)  init: status,
//       statusText, headers; body: a string, ArrayBuffer, typed array or
//       DataView (bytes are copied), or null/undefined for none. A plain
//       object as the only argument is the init and may hold nothing else.
//       Then .body = the same kinds.
//   new Headers(init) and the headers of requests and responses: get, has,
//       set, append, delete, entries and iteration; names are matched without
//       regard to case. init: a plain object, an iterable of [name, value]
//       pairs (an array, a Map) or Headers. A header taken from the host and
//       left alone goes back byte for byte as it came, and so do host lines
//       that hold no header name (these are not shown to the handler).
//   The request, its headers and the host's response belong to their call:
//   what the handler read during it stays readable, anything else throws a
//   TypeError once the call has ended. The status line goes to the host from
//   the response's own state: overriding its accessors changes nothing sent,
//   and a reason phrase the handler did not set goes back as it came.
//   console.log, error, warn, info, debug (...values)  one message each to
//       the host's log.
//   Names must be tokens; values, the status text and the URL must not
//   contain CR, LF or NUL (TypeError). Text reaches the host as UTF-8, a
//   lone surrogate as U+FFFD.
(function (host) {
  'use strict';

  // Codes of host.get() and host.headers(), matching the tables in engine.c.
  const kUrl = 0, kMethod = 1, kClientAddress = 2, kServerAddress = 3, kProtocol = 4;
  const kRequestHeaders = 0, kResponseHeaders = 1;
  // Outcome codes handed to set_next_state (kolbret_host.h).
  const kContinue = 0, kRespond = 1;

  const kTokenPattern = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
  const kLineBreak = /[\r\n]/;

  function checkName(name) {
    name = String(name);
    if (!kTokenPattern.test(name)) throw new TypeError(`invalid header name: ${name}`);
    return name;
  }

  // Text that goes into a header line, the status line or the URL.
  function checkText(value, what) {
    value = String(value);
    if (kLineBreak.test(value)) throw new TypeError(`${what} must not contain line breaks`);
    if (value.includes('\0')) throw new TypeError(`${what} must not contain NUL characters`);
    return value;
  }

  // Counts the processing points that ran a handler. An object that stands
  // for the host's request or response reads from the host lazily, and only
  // while the call it was made for is the current one: afterwards the host
  // holds another request.
  let currentCall = 0;

  function ended(field) {
    return new TypeError(`cannot read ${field}: the request has ended`);
  }

  function isObject(value) {
    return value !== null && (typeof value === 'object' || typeof value === 'function');
  }

  // A header entry: [name, value, bytes, start, length]. For a header the
  // host delivered, bytes (an ArrayBuffer), start and length locate its line
  // as the host gave it; bytes is null for a header made here. A host line
  // without a name has null for name and value: it only travels along.
  const named = (entry, key) => entry[0] !== null && entry[0].toLowerCase() === key;

  class Headers {
    #list;
    #load = null;
    #call;
    #changed = false;

    // `load` (with the engine's token) reads the entries from the host on
    // first use, so that a handler that never looks at them costs nothing;
    // `call` is the call whose host list they are.
    constructor(init, token, load, call) {
      if (token === hostHeadersToken) {
        this.#load = load;
        this.#call = call;
        return;
      }
      this.#list = [];
      if (init === undefined) return;
      if (!isObject(init)) {
        throw new TypeError('headers must be an object, Headers or an iterable of pairs');
      }
      if (init instanceof Headers) {
        for (const entry of init.#entries()) this.#list.push(entry);
      } else if (typeof init[Symbol.iterator] === 'function') {
        for (const pair of init) {
          const items = isObject(pair) && typeof pair[Symbol.iterator] === 'function'
            ? [...pair] : [];
          if (items.length !== 2) throw new TypeError('a header must be a [name, value] pair');
          this.append(items[0], items[1]);
        }
      } else {
        for (const name of Object.keys(init)) this.append(name, init[name]);
      }
    }

    #entries() {
      if (this.#list === undefined) {
        if (this.#call !== currentCall) throw ended('headers');
        this.#list = this.#load() ?? [];
      }
      return this.#list;
    }

    get(name) {
      const key = String(name).toLowerCase();
      const values = this.#entries().filter((e) => named(e, key)).map((e) => e[1]);
      return values.length ? values.join(', ') : null;
    }

    has(name) {
      const key = String(name).toLowerCase();
      return this.#entries().some((e) => named(e, key));
    }

    // Replaces the first header of that name and drops the others.
    set(name, value) {
      name = checkName(name);
      value = checkText(value, 'header values');
      const key = name.toLowerCase();
      const list = this.#entries();
      const first = list.findIndex((e) => named(e, key));
      const entry = [name, value, null, 0, 0];
      if (first < 0) {
        list.push(entry);
      } else {
        this.#list = list.filter((e, i) => i <= first || !named(e, key));
        this.#list[first] = entry;
      }
      this.#changed = true;
    }

    append(name, value) {
      name = checkName(name);
      value = checkText(value, 'header values');
      this.#entries().push([name, value, null, 0, 0]);
      this.#changed = true;
    }

    delete(name) {
      const key = String(name).toLowerCase();
      const list = this.#entries();
      const kept = list.filter((e) => !named(e, key));
      if (kept.length === list.length) return;
      this.#list = kept;
      this.#changed = true;
    }

    entries() {
      const visible = this.#entries().filter((e) => e[0] !== null);
      return visible.map((e) => [e[0], e[1]])[Symbol.iterator]();
    }

    [Symbol.iterator]() {
      return this.entries();
    }

    static changed(headers) {
      return headers.#changed;
    }

    // Hands every header to the host: a delivered one as its own bytes.
    static write(headers, setLine, setBytes) {
      for (const [name, value, bytes, start, length] of headers.#entries()) {
        if (bytes === null) setLine(`${name}: ${value}`);
        else setBytes(bytes, start, length);
      }
    }
  }

  const hostHeadersToken = Symbol('host headers');
  const headersChanged = Headers.changed;
  const writeHeaders = Headers.write;
  delete Headers.changed;
  delete Headers.write;

  const loadRequestHeaders = () => host.headers(kRequestHeaders);
  const loadResponseHeaders = () => host.headers(kResponseHeaders);

  // Bits of Request's #changes: what the handler set.
  const kUrlSet = 1, kMethodSet = 2;

  class Request {
    #call = currentCall;
    // By host.get() code: what was read from the host, or set since.
    #values;
    #headers;
    #changes = 0;

    #value(field, code) {
      const values = (this.#values ??= []);
      if (values[code] === undefined) {
        if (this.#call !== currentCall) throw ended(field);
        values[code] = host.get(code) ?? '';
      }
      return values[code];
    }

    get url() {
      return this.#value('url', kUrl);
    }

    set url(value) {
      (this.#values ??= [])[kUrl] = checkText(value, 'the URL');
      this.#changes |= kUrlSet;
    }

    get method() {
      return this.#value('method', kMethod);
    }

    set method(value) {
      (this.#values ??= [])[kMethod] = checkName(value);
      this.#changes |= kMethodSet;
    }

    get headers() {
      if (this.#headers === undefined) {
        this.#headers =
            new Headers(undefined, hostHeadersToken, loadRequestHeaders, this.#call);
      }
      return this.#headers;
    }

    get clientAddress() {
      return this.#value('clientAddress', kClientAddress);
    }

    get serverAddress() {
      return this.#value('serverAddress', kServerAddress);
    }

    get protocol() {
      return this.#value('protocol', kProtocol);
    }

    static writeBack(request) {
      if (request.#changes & kUrlSet) host.reqSetUrl(request.#values[kUrl]);
      if (request.#changes & kMethodSet) host.reqSetMethod(request.#values[kMethod]);
      if (request.#headers !== undefined && headersChanged(request.#headers)) {
        host.reqRemoveAllHeaders();
        writeHeaders(request.#headers, host.reqSetHeader, host.reqSetHeaderBytes);
      }
    }
  }

  const writeRequest = Request.writeBack;
  delete Request.writeBack;

  // Passed by the engine alone, so that only it makes responses that stand
  // for the one the host holds.
  const hostResponseToken = Symbol('host response');

  function checkStatus(value) {
    const status = Number(value);
    if (!Number.isInteger(status) || status < 100 || status > 999) {
      throw new RangeError(`invalid status: ${value}`);
    }
    return status;
  }

  const kInitMembers = ['status', 'statusText', 'headers'];

  function isPlainObject(value) {
    if (value === null || typeof value !== 'object') return false;
    const proto = Object.getPrototypeOf(value);
    return proto === Object.prototype || proto === null;
  }

  // A body as the host takes it: text, or bytes in a Uint8Array of their own
  // (later changes to the caller's buffer do not reach the response).
  function checkBody(body) {
    if (body === undefined || body === null || typeof body === 'string') return body;
    if (body instanceof ArrayBuffer) return new Uint8Array(body.slice(0));
    if (ArrayBuffer.isView(body)) {
      const end = body.byteOffset + body.byteLength;
      return new Uint8Array(body.buffer.slice(body.byteOffset, end));
    }
    throw new TypeError('a body must be a string, an ArrayBuffer, a typed array or a DataView');
  }

  // Bits of Response's #changes: what the handler set.
  const kStatusSet = 1, kStatusTextSet = 2, kBodySet = 4;

  class Response {
    // The call whose host response this one stands for; undefined for a
    // response made by the handler.
    #call;
    #status;
    #statusText;
    // The host's reason phrase as [text, bytes (an ArrayBuffer)], once read.
    #hostReason;
    #headers;
    #body;
    #changes = 0;

    constructor(body, init, token) {
      if (token === hostResponseToken) {
        this.#call = currentCall;
        this.#headers =
            new Headers(undefined, hostHeadersToken, loadResponseHeaders, this.#call);
        return;
      }
      if (init === undefined && isPlainObject(body)) {
        // Taken for the init, so it must not look like data meant as a body.
        for (const key of Object.keys(body)) {
          if (!kInitMembers.includes(key)) throw new TypeError(`unknown Response init member: ${key}`);
        }
        init = body;
        body = undefined;
      }
      if (init !== undefined && init !== null && !isObject(init)) {
        throw new TypeError('the init of a Response must be an object');
      }
      init = init ?? {};
      this.#status = init.status === undefined ? 200 : checkStatus(init.status);
      this.#statusText =
          init.statusText === undefined ? '' : checkText(init.statusText, 'the status text');
      this.#headers = new Headers(init.headers);
      this.#body = checkBody(body);
    }

    // The accessors are public and a subclass may override them; what goes
    // to the host is read through these private ones.
    #ownStatus() {
      if (this.#status === undefined) {
        if (this.#call !== currentCall) throw ended('status');
        this.#status = host.status() ?? 0;
      }
      return this.#status;
    }

    #ownHostReason() {
      if (this.#hostReason === undefined) {
        if (this.#call !== currentCall) throw ended('statusText');
        this.#hostReason = host.reason() ?? ['', new ArrayBuffer(0)];
      }
      return this.#hostReason;
    }

    get status() {
      return this.#ownStatus();
    }

    set status(value) {
      this.#status = checkStatus(value);
      this.#changes |= kStatusSet;
    }

    get statusText() {
      if (this.#statusText === undefined) this.#statusText = this.#ownHostReason()[0];
      return this.#statusText;
    }

    set statusText(value) {
      this.#statusText = checkText(value, 'the status text');
      this.#changes |= kStatusTextSet;
    }

    get headers() {
      return this.#headers;
    }

    get body() {
      return this.#body;
    }

    set body(value) {
      this.#body = checkBody(value);
      this.#changes |= kBodySet;
    }

    static writeBack(response) {
      const fromHost = response.#call !== undefined;
      const changes = response.#changes;
      if (!fromHost) {
        host.rspSetStatus(response.#status, response.#statusText);
      } else if (changes & (kStatusSet | kStatusTextSet)) {
        // A reason phrase the handler did not set goes back as its own bytes,
        // which need not be UTF-8.
        const reason =
            changes & kStatusTextSet ? response.#statusText : response.#ownHostReason()[1];
        host.rspSetStatus(response.#ownStatus(), reason);
      }
      const headers = response.#headers;
      if (!fromHost || headersChanged(headers)) {
        host.rspRemoveAllHeaders();
        writeHeaders(headers, host.rspSetHeader, host.rspSetHeaderBytes);
      }
      if (!fromHost || changes & kBodySet) host.rspSetBody(response.#body ?? '');
    }
  }

  const writeResponse = Response.writeBack;
  delete Response.writeBack;

  function makeEvent(type, hasResponse) {
    currentCall++;
    return Object.freeze({
      type,
      request: new Request(),
      response: hasResponse ? new Response(undefined, undefined, hostResponseToken) : undefined,
    });
  }

  // For a handler's result that is a promise (anything with a then method),
  // the state the engine watches while it runs queued jobs; undefined for
  // any other result.
  function watch(result) {
    if (!isObject(result) || typeof result.then !== 'function') return undefined;
    const state = { settled: false, failed: false, value: undefined };
    Promise.resolve(result).then((value) => {
      state.settled = true;
      state.value = value;
    }, (reason) => {
      state.settled = true;
      state.failed = true;
      state.value = reason;
    });
    return state;
  }

  // Turns a handler's result into the outcome code for set_next_state.
  function settle(result) {
    if (result === undefined) return kContinue;
    if (result instanceof Response) {
      writeResponse(result);
      return kRespond;
    }
    if (result instanceof Request) {
      writeRequest(result);
      return kContinue;
    }
    throw new TypeError('a handler must return a Response, the request or undefined');
  }

  function show(value) {
    if (typeof value === 'string') return value;
    if (value !== null && typeof value === 'object' && !(value instanceof Error)) {
      try {
        const text = JSON.stringify(value);
        if (text !== undefined) return text;
      } catch (e) {
        // cyclic, too deep or otherwise unserialisable: fall back to String()
      }
    }
    return String(value);
  }

  function log(...values) {
    host.log(values.map(show).join(' '));
  }

  const console = { log, error: log, warn: log, info: log, debug: log };

  return { Response, Headers, console, makeEvent, settle, watch };
})
