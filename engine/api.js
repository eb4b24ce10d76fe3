// The JavaScript side of the engine's interface. engine.c evaluates this
// expression once during pre-initialisation and calls it with the native
// host bindings; what it returns becomes the bundle's globals (Response,
// console) and the engine's own dispatch helpers. The bindings object itself
// never reaches the bundle.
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
//       unchanged; a throw fails the processing with the error's message.
//   new Response({status, statusText, headers})  then .body = text or bytes.
//   headers: get, has, set, append, delete, entries and iteration; names are
//       matched without regard to case.
//   console.log(...values)  one message to the host's log.
(function (host) {
  'use strict';

  // Codes of host.get(), matching the table in engine.c.
  const kUrl = 0, kMethod = 1, kClientAddress = 2, kServerAddress = 3, kProtocol = 4,
      kRequestHeaders = 5, kResponseHeaders = 6, kReason = 7;
  // Outcome codes handed to set_next_state (kolbret_host.h).
  const kContinue = 0, kRespond = 1;

  const kTokenPattern = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
  const kLineBreak = /[\r\n]/;

  function checkName(name) {
    name = String(name);
    if (!kTokenPattern.test(name)) throw new TypeError(`invalid header name: ${name}`);
    return name;
  }

  function checkValue(value) {
    value = String(value);
    if (kLineBreak.test(value)) throw new TypeError('header values must not contain line breaks');
    return value;
  }

  // The host's header list: "Name: value" strings, each ended by "\n".
  function parseHeaderList(text) {
    const list = [];
    if (text === undefined) return list;
    for (const line of text.split('\n')) {
      const colon = line.indexOf(':');
      if (colon <= 0) continue;
      let value = line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      list.push([line.slice(0, colon), value]);
    }
    return list;
  }

  // Headers are read from the host on first use and written back only when
  // changed, so a handler that never looks at them costs no host calls.
  class Headers {
    #list;
    #load;
    #changed = false;

    constructor(load) {
      this.#load = load;
    }

    #entries() {
      if (this.#list === undefined) {
        this.#list = this.#load ? parseHeaderList(this.#load()) : [];
      }
      return this.#list;
    }

    get(name) {
      const key = String(name).toLowerCase();
      const values = this.#entries().filter(([n]) => n.toLowerCase() === key).map(([, v]) => v);
      return values.length ? values.join(', ') : null;
    }

    has(name) {
      return this.get(name) !== null;
    }

    set(name, value) {
      name = checkName(name);
      value = checkValue(value);
      this.delete(name);
      this.#list.push([name, value]);
    }

    append(name, value) {
      name = checkName(name);
      value = checkValue(value);
      this.#entries().push([name, value]);
      this.#changed = true;
    }

    delete(name) {
      const key = String(name).toLowerCase();
      this.#list = this.#entries().filter(([n]) => n.toLowerCase() !== key);
      this.#changed = true;
    }

    entries() {
      return this.#entries().map(([n, v]) => [n, v])[Symbol.iterator]();
    }

    [Symbol.iterator]() {
      return this.entries();
    }

    static changed(headers) {
      return headers.#changed;
    }

    static lines(headers) {
      return headers.#entries().map(([n, v]) => `${n}: ${v}`);
    }
  }

  const headersChanged = Headers.changed;
  const headerLines = Headers.lines;
  delete Headers.changed;
  delete Headers.lines;

  const loadRequestHeaders = () => host.get(kRequestHeaders);
  const loadResponseHeaders = () => host.get(kResponseHeaders);

  class Request {
    #url;
    #method;
    #headers;
    #urlChanged = false;
    #methodChanged = false;

    get url() {
      if (this.#url === undefined) this.#url = host.get(kUrl) ?? '';
      return this.#url;
    }

    set url(value) {
      this.#url = checkValue(value);
      this.#urlChanged = true;
    }

    get method() {
      if (this.#method === undefined) this.#method = host.get(kMethod) ?? '';
      return this.#method;
    }

    set method(value) {
      this.#method = checkName(value);
      this.#methodChanged = true;
    }

    get headers() {
      if (this.#headers === undefined) this.#headers = new Headers(loadRequestHeaders);
      return this.#headers;
    }

    get clientAddress() {
      return host.get(kClientAddress) ?? '';
    }

    get serverAddress() {
      return host.get(kServerAddress) ?? '';
    }

    get protocol() {
      return host.get(kProtocol) ?? '';
    }

    static writeBack(request) {
      if (request.#urlChanged) host.reqSetUrl(request.#url);
      if (request.#methodChanged) host.reqSetMethod(request.#method);
      if (request.#headers !== undefined && headersChanged(request.#headers)) {
        host.reqRemoveAllHeaders();
        for (const line of headerLines(request.#headers)) host.reqSetHeader(line);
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

  class Response {
    #fromHost = false;
    #status;
    #statusText;
    #headers;
    #body;
    #statusChanged = false;
    #bodySet = false;

    constructor(init, token) {
      if (token === hostResponseToken) {
        this.#fromHost = true;
        this.#headers = new Headers(loadResponseHeaders);
        return;
      }
      init = init ?? {};
      this.#status = init.status === undefined ? 200 : checkStatus(init.status);
      this.#statusText = init.statusText === undefined ? '' : checkValue(init.statusText);
      if (init.headers !== undefined) {
        this.#headers = new Headers(null);
        for (const [name, value] of Object.entries(init.headers)) this.#headers.append(name, value);
      }
    }

    get status() {
      if (this.#status === undefined) this.#status = host.status() ?? 0;
      return this.#status;
    }

    set status(value) {
      this.#status = checkStatus(value);
      this.#statusChanged = true;
    }

    get statusText() {
      if (this.#statusText === undefined) this.#statusText = host.get(kReason) ?? '';
      return this.#statusText;
    }

    set statusText(value) {
      this.#statusText = checkValue(value);
      this.#statusChanged = true;
    }

    get headers() {
      if (this.#headers === undefined) this.#headers = new Headers(null);
      return this.#headers;
    }

    get body() {
      return this.#body;
    }

    set body(value) {
      this.#body = value;
      this.#bodySet = true;
    }

    static writeBack(response) {
      if (!response.#fromHost || response.#statusChanged) {
        host.rspSetStatus(response.status, response.statusText);
      }
      const headers = response.#headers;
      if (!response.#fromHost || headersChanged(headers)) {
        host.rspRemoveAllHeaders();
        if (headers !== undefined) for (const line of headerLines(headers)) host.rspSetHeader(line);
      }
      if (!response.#fromHost || response.#bodySet) host.rspSetBody(response.#body ?? '');
    }
  }

  const writeResponse = Response.writeBack;
  delete Response.writeBack;

  function makeEvent(type, hasResponse) {
    return Object.freeze({
      type,
      request: new Request(),
      response: hasResponse ? new Response(undefined, hostResponseToken) : undefined,
    });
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
        // cyclic or otherwise unserialisable: fall back to String()
      }
    }
    return String(value);
  }

  const console = {
    log(...values) {
      host.log(values.map(show).join(' '));
    },
  };

  return { Response, console, makeEvent, settle };
})
