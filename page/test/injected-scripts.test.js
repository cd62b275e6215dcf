// @vitest-environment node
// The scripts the shell puts into the page (src/bridge/scripts/), run as
// they are in a document of their own with a stand-in for the shell's
// message handlers: the entry point, the listener registry and the dispatch
// order, the drag regions and the console forwarding.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM, VirtualConsole } from 'jsdom';
import { describe, expect, it } from 'vitest';

const scriptsDir = fileURLToPath(new URL('../../src/bridge/scripts/', import.meta.url));
const source = (name) => readFileSync(path.join(scriptsDir, name), 'utf8');

const PAGE_ORIGIN = 'ardovane://localhost';
const LABEL = 'ArdovaneLoader';
const DISPATCH = 'dispatch-name';
const REGISTRY = 'registry-name';

// The placeholder rule of src/bridge/page_scripts.cpp: a "@NAME@" string
// literal gives way to a JavaScript value.
function fill(text, values) {
  const filled = text.replace(/"@([A-Z_]+)@"/g, (whole, name) => (name in values ? values[name] : whole));
  expect(filled).not.toMatch(/"@[A-Z_]+@"/);
  return filled;
}

const literal = (value) => JSON.stringify(value);

// A document at `url` with the four injected scripts run in the shell's order.
function loadPage({ url = PAGE_ORIGIN, forwardConsole = false, body = '' } = {}) {
  // What the document's own console writes.
  const written = [];
  const virtualConsole = new VirtualConsole();
  for (const level of ['log', 'warn', 'error']) {
    virtualConsole.on(level, (...args) => written.push(`${level} ${args.map(String).join(' ')}`));
  }
  const dom = new JSDOM(`<!doctype html><html><body>${body}</body></html>`, {
    url,
    runScripts: 'outside-only',
    virtualConsole,
  });
  const { window } = dom;
  const posted = [];
  const consoleLines = [];
  window.webkit = {
    messageHandlers: {
      ardovane: { postMessage: (text) => posted.push(JSON.parse(text)) },
      ...(forwardConsole ? { ardovane_console: { postMessage: (line) => consoleLines.push(line) } } : {}),
    },
  };
  const consoleForwarding = forwardConsole
    ? fill(source('console.js'), { CONSOLE_HANDLER: literal('ardovane_console') })
    : '';
  const scripts = [
    fill(source('channel.js'), { MESSAGE_HANDLER: literal('ardovane') }),
    fill(source('post.js'), {}),
    fill(source('metadata.js'), { WINDOW_LABEL: literal(LABEL) }),
    fill(source('bridge.js'), {
      PAGE_ORIGIN: literal(PAGE_ORIGIN),
      REGISTRY: literal(REGISTRY),
      DISPATCH: literal(DISPATCH),
      CALLBACK_PREFIX: literal('_'),
      WINDOW_LABEL: literal(LABEL),
      CONSOLE_FORWARDING: consoleForwarding,
    }),
  ];
  for (const script of scripts) window.eval(script);

  return {
    window,
    posted,
    consoleLines,
    written,
    listen(event, id, callback) {
      window.eval(
        fill(source('listen.js'), {
          REGISTRY: literal(REGISTRY),
          EVENT: literal(event),
          LISTENER_ID: String(id),
          CALLBACK: String(callback),
        }),
      );
    },
    unlisten(event, id) {
      window.eval(
        fill(source('unlisten.js'), { REGISTRY: literal(REGISTRY), EVENT: literal(event), LISTENER_ID: String(id) }),
      );
    },
    dispatch: (event, payload, windowLabel = LABEL) => window[DISPATCH]({ event, windowLabel, payload }),
    // A page callback "_<id>" that records what it gets.
    callback(id, seen, name = id) {
      window[`_${id}`] = (eventObject) => seen.push(`${name}:${eventObject.id}:${eventObject.payload}`);
    },
  };
}

describe('entry point', () => {
  it('posts the page-load notice first, then each call as JSON through the message handler', () => {
    const page = loadPage();
    expect(page.posted).toEqual([{ cmd: '__initialized', callback: 0, error: 0, url: PAGE_ORIGIN }]);
    page.window.__ardovane_ipc({ cmd: 'download', callback: 1, error: 2, url: 'u', path: 'p' });
    expect(page.posted[1]).toEqual({ cmd: 'download', callback: 1, error: 2, url: 'u', path: 'p' });
  });

  it('cannot be replaced or changed by the page', () => {
    const { window } = loadPage();
    for (const name of ['__ardovane_ipc', '__ardovane_channel', '__ardovane_post', '__ardovane_metadata', REGISTRY, DISPATCH]) {
      const descriptor = Object.getOwnPropertyDescriptor(window, name);
      expect([name, descriptor.writable, descriptor.configurable]).toEqual([name, false, false]);
    }
    expect(Object.isFrozen(window.__ardovane_ipc)).toBe(true);
    expect(Object.isFrozen(window.__ardovane_channel)).toBe(true);
    expect(window.__ardovane_metadata.currentWindow.label).toBe(LABEL);
    expect(window.__ardovane_metadata.windows.map((w) => w.label)).toEqual([LABEL]);
  });

  it.each([
    [PAGE_ORIGIN, true],
    [`${PAGE_ORIGIN}/index.html?a#b`, true],
    ['ardovane://localhost.evil/', false],
    ['https://localhost/', false],
  ])('in a document at %s: bridge installed %s', (url, installed) => {
    const page = loadPage({ url });
    // The channel, the post function and the metadata are in every document.
    expect(typeof page.window.__ardovane_post).toBe('function');
    expect(page.window.__ardovane_metadata.currentWindow.label).toBe(LABEL);
    expect(['__ardovane_ipc', REGISTRY, DISPATCH].map((name) => name in page.window)).toEqual([
      installed,
      installed,
      installed,
    ]);
    expect(page.posted.map((message) => message.cmd)).toEqual(installed ? ['__initialized'] : []);
  });
});

describe('listener registry and dispatch', () => {
  it('calls the listeners of the event newest first, each with its own id', () => {
    const page = loadPage();
    const seen = [];
    page.callback(100, seen, 'first');
    page.callback(200, seen, 'second');
    page.callback(300, seen, 'other');
    page.listen('downloadProcent', 1, 100);
    page.listen('downloadProcent', 2, 200);
    page.listen('other', 3, 300);
    page.dispatch('downloadProcent', 40);
    expect(seen).toEqual(['second:2:40', 'first:1:40']);
    expect(page.window[REGISTRY].downloadProcent.map((entry) => entry.id)).toEqual([1, 2]);
  });

  it('unlisten removes exactly that entry, and an unknown event or id changes nothing', () => {
    const page = loadPage();
    const seen = [];
    page.callback(100, seen, 'a');
    page.listen('ping', 1, 100);
    page.listen('ping', 2, 100);
    page.unlisten('ping', 1);
    page.unlisten('ping', 99);
    page.unlisten('never-listened', 2);
    page.dispatch('ping', 'x');
    expect(seen).toEqual(['a:2:x']);
  });

  it('skips entries of another window and listeners whose callback is gone', () => {
    const page = loadPage();
    const seen = [];
    page.callback(100, seen, 'kept');
    page.listen('ping', 1, 100);
    page.listen('ping', 2, 404); // no page function "_404"
    page.window[REGISTRY].ping.push({ id: 3, windowLabel: 'OtherWindow', handler: 100 });
    page.dispatch('ping', 'x');
    expect(seen).toEqual(['kept:1:x']);
    page.dispatch('ping', 'y', 'OtherWindow');
    expect(seen).toEqual(['kept:1:x', 'kept:3:y', 'kept:1:y']);
  });

  it('a dispatch reaches the listeners there were when it started, each once', () => {
    const page = loadPage();
    const seen = [];
    page.callback(100, seen, 'a');
    page.callback(200, seen, 'b');
    page.window._300 = (eventObject) => {
      seen.push(`c:${eventObject.id}:${eventObject.payload}`);
      page.unlisten('ping', 1);
      page.listen('ping', 4, 200);
    };
    page.listen('ping', 1, 100);
    page.listen('ping', 2, 200);
    page.listen('ping', 3, 300);
    page.dispatch('ping', 'x');
    expect(seen).toEqual(['c:3:x', 'b:2:x', 'a:1:x']);
    expect(page.window[REGISTRY].ping.map((entry) => entry.id)).toEqual([2, 3, 4]);
  });

  it.each(['toString', 'constructor', '__proto__', 'hasOwnProperty'])(
    'an event named %s with no listeners reaches nothing and throws nothing',
    (event) => {
      const page = loadPage();
      expect(() => page.dispatch(event, 1)).not.toThrow();
      const seen = [];
      page.callback(100, seen);
      page.listen(event, 1, 100);
      page.dispatch(event, 2);
      expect(seen).toEqual(['100:1:2']);
    },
  );
});

describe('drag regions', () => {
  function press(page, target, init) {
    const event = new page.window.MouseEvent('mousedown', { bubbles: true, cancelable: true, ...init });
    const notCancelled = page.window.document.querySelector(target).dispatchEvent(event);
    return { prevented: !notCancelled, sent: page.posted.slice(1) };
  }

  it.each([
    ['a left press on a drag region starts dragging', '[data-ardovane-drag-region]', { button: 0, detail: 1 }, 'start_dragging'],
    ['a double press toggles maximizing', '[data-ardovane-drag-region]', { button: 0, detail: 2 }, 'toggle_maximize'],
    ['a right press does nothing', '[data-ardovane-drag-region]', { button: 2, detail: 1 }, null],
    ['a press elsewhere does nothing', 'p', { button: 0, detail: 1 }, null],
  ])('%s', (_name, target, init, operation) => {
    const page = loadPage({ body: '<div data-ardovane-drag-region></div><p></p>' });
    const { prevented, sent } = press(page, target, init);
    expect(prevented).toBe(operation !== null);
    if (operation === null) {
      expect(sent).toEqual([]);
      return;
    }
    expect(sent).toEqual([
      { cmd: operation, __module: 'window', label: LABEL, callback: expect.any(Number), error: expect.any(Number) },
    ]);
  });
});

describe('console forwarding', () => {
  it('sends each console line to the console handler and still writes it', () => {
    const page = loadPage({ forwardConsole: true });
    page.window.eval('console.log("a", 1, {"x": [1]}, new Error("broken")); console.warn("w");');
    page.window.eval('var circular = {}; circular.self = circular; console.error(circular);');
    expect(page.consoleLines).toEqual([
      'log: a 1 {"x":[1]} Error: broken',
      'warn: w',
      'error: [object Object]',
    ]);
    expect(page.written.map((line) => line.split(' ')[0])).toEqual(['log', 'warn', 'error']);
  });

  it('is off unless the shell asks for it', () => {
    const page = loadPage();
    page.window.eval('console.log("a")');
    expect(page.consoleLines).toEqual([]);
    expect(page.written).toEqual(['log a']);
  });
});
