import { beforeEach, describe, expect, it, vi } from 'vitest';
import { invoke, transformCallback } from '../src/host/core.js';
import { emit, listen, once } from '../src/host/event.js';
import { createDir, removeFile, renameFile } from '../src/host/fs.js';
import { type } from '../src/host/os.js';
import { dataDir, homeDir } from '../src/host/path.js';
import { exit, exitAfterLauncher, relaunch } from '../src/host/process.js';
import { setDecorations, setFocus, show } from '../src/host/window.js';
import {
  checkUpdate,
  installUpdate,
  UPDATE_AVAILABLE,
  UPDATE_CHECK,
  UPDATE_INSTALL,
  UPDATE_STATUS,
  UPDATE_INSTALL_PROGRESS,
} from '../src/host/updater.js';
import { installFakeShell, settle } from './fake-shell.js';

function randomValuesFrom(values) {
  const queue = [...values];
  return vi.spyOn(window.crypto, 'getRandomValues').mockImplementation((array) => {
    array[0] = queue.shift();
    return array;
  });
}

describe('invoke', () => {
  let posted;
  beforeEach(() => {
    posted = [];
    window.__ardovane_ipc = (message) => posted.push(message);
  });

  it('posts the arguments with cmd and two callback ids from the random source', () => {
    randomValuesFrom([7, 4294967295]);
    invoke('download', { url: 'https://dl.test/a.zip', path: '/tmp/a.zip' });
    expect(posted).toEqual([
      { url: 'https://dl.test/a.zip', path: '/tmp/a.zip', cmd: 'download', callback: 7, error: 4294967295 },
    ]);
    for (const name of ['_7', '_4294967295']) {
      const descriptor = Object.getOwnPropertyDescriptor(window, name);
      expect(descriptor.writable).toBe(false);
      expect(descriptor.configurable).toBe(true);
      expect(typeof descriptor.value).toBe('function');
    }
    delete window._7;
    delete window._4294967295;
  });

  it('sends an empty argument object when none is given', () => {
    randomValuesFrom([1, 2]);
    invoke('archfinder');
    expect(posted).toEqual([{ cmd: 'archfinder', callback: 1, error: 2 }]);
    delete window._1;
    delete window._2;
  });

  it('resolves through the success callback and removes both callbacks', async () => {
    randomValuesFrom([11, 12]);
    const answer = invoke('archfinder');
    window._11('x86_64');
    await expect(answer).resolves.toBe('x86_64');
    expect('_11' in window).toBe(false);
    expect('_12' in window).toBe(false);
  });

  it('rejects with the error text through the error callback and removes both callbacks', async () => {
    randomValuesFrom([21, 22]);
    const answer = invoke('getfilesize', { path: null });
    window._22('invalid args `path` for command `getfilesize`: invalid type: null, expected a string');
    await expect(answer).rejects.toBe(
      'invalid args `path` for command `getfilesize`: invalid type: null, expected a string',
    );
    expect('_21' in window).toBe(false);
    expect('_22' in window).toBe(false);
  });

  it('a one-shot callback is gone before its handler runs; a lasting one stays', () => {
    randomValuesFrom([31, 32]);
    const seen = [];
    const oneShot = transformCallback(() => seen.push(`_31` in window), true);
    const lasting = transformCallback(() => seen.push(`_32` in window));
    window[`_${oneShot}`]();
    window[`_${lasting}`]();
    window[`_${lasting}`]();
    expect(seen).toEqual([false, true, true]);
    delete window._32;
  });
});

describe('host service messages', () => {
  beforeEach(() => {
    installFakeShell();
  });

  it.each([
    ['os type', () => type(), { __module: 'os', cmd: 'os_type' }],
    ['home directory', () => homeDir(), { __module: 'path', cmd: 'home_dir' }],
    ['data directory', () => dataDir(), { __module: 'path', cmd: 'data_dir' }],
    [
      'create directory relative to App',
      () => createDir('java', { base: 'App', recursive: true }),
      { __module: 'fs', cmd: 'create_dir', path: 'java', base: 'App', recursive: true },
    ],
    [
      'create directory by absolute path',
      () => createDir('/home/anna/minecraft/Ardovane/java', { recursive: true }),
      { __module: 'fs', cmd: 'create_dir', path: '/home/anna/minecraft/Ardovane/java', recursive: true },
    ],
    [
      'remove file',
      () => removeFile('minecraft/Ardovane/java/java-ardovane.zip', { base: 'Home' }),
      { __module: 'fs', cmd: 'remove_file', path: 'minecraft/Ardovane/java/java-ardovane.zip', base: 'Home' },
    ],
    [
      'rename file',
      () => renameFile('a.jar', 'a.jar', { base: 'Home' }),
      { __module: 'fs', cmd: 'rename_file', oldPath: 'a.jar', newPath: 'a.jar', base: 'Home' },
    ],
    ['exit', () => exit(0), { __module: 'process', cmd: 'exit', code: 0 }],
    ['exit with a status', () => exit(3), { __module: 'process', cmd: 'exit', code: 3 }],
    ['relaunch', () => relaunch(), { __module: 'process', cmd: 'relaunch' }],
    ['exit after the launcher', () => exitAfterLauncher(), { __module: 'process', cmd: 'exit_after_launcher' }],
    ['show', () => show(), { __module: 'window', cmd: 'show', label: 'ArdovaneLoader' }],
    ['set focus', () => setFocus(), { __module: 'window', cmd: 'set_focus', label: 'ArdovaneLoader' }],
    [
      'set decorations',
      () => setDecorations(false),
      { __module: 'window', cmd: 'set_decorations', label: 'ArdovaneLoader', value: false },
    ],
    [
      'emit',
      () => emit('ardovane://update'),
      { __module: 'event', cmd: 'emit', event: 'ardovane://update' },
    ],
  ])('%s', async (_name, call, expected) => {
    const shell = installFakeShell();
    await call();
    expect(shell.messages()).toEqual([expected]);
  });
});

describe('events', () => {
  it('listen registers a lasting callback and resolves to a function that stops it', async () => {
    const shell = installFakeShell();
    const payloads = [];
    const unlisten = await listen('downloadProcent', (event) => payloads.push(event.payload));
    const [message] = shell.messages();
    expect(message).toEqual({
      __module: 'event',
      cmd: 'listen',
      event: 'downloadProcent',
      handler: expect.any(Number),
    });
    shell.dispatch('downloadProcent', 10);
    shell.dispatch('downloadProcent', 20);
    await unlisten();
    shell.dispatch('downloadProcent', 30);
    expect(payloads).toEqual([10, 20]);
    expect(shell.messages()[1]).toEqual({
      __module: 'event',
      cmd: 'unlisten',
      event: 'downloadProcent',
      eventId: 1,
    });
  });

  it('once delivers only the first event and ends its subscription', async () => {
    const shell = installFakeShell();
    const payloads = [];
    await once('ardovane://update-available', (event) => payloads.push(event.payload));
    shell.dispatch('ardovane://update-available', 'first');
    shell.dispatch('ardovane://update-available', 'second');
    await settle();
    expect(payloads).toEqual(['first']);
    expect(shell.listeners('ardovane://update-available')).toEqual([]);
  });
});

describe('update check and install, page side', () => {
  it('subscribes to update-available once, then to the status, then sends the check', async () => {
    const shell = installFakeShell();
    checkUpdate();
    await settle();
    expect(shell.messages().map(({ cmd, event }) => [cmd, event])).toEqual([
      ['listen', UPDATE_AVAILABLE],
      ['listen', UPDATE_STATUS],
      ['emit', UPDATE_CHECK],
    ]);
  });

  it.each([
    [
      'update available',
      [[UPDATE_AVAILABLE, { version: '3.5.0', date: null, body: 'notes' }]],
      { shouldUpdate: true, manifest: { version: '3.5.0', date: null, body: 'notes' } },
    ],
    [
      'up to date, after ignoring other statuses',
      [[UPDATE_STATUS, { status: 'PENDING', error: null }], [UPDATE_STATUS, { status: 'UPTODATE', error: null }]],
      { shouldUpdate: false },
    ],
  ])('answers for %s and ends the status subscription', async (_name, events, expected) => {
    const shell = installFakeShell();
    const answer = checkUpdate();
    await settle();
    for (const [event, payload] of events) shell.dispatch(event, payload);
    await expect(answer).resolves.toEqual(expected);
    await settle();
    expect(shell.listeners(UPDATE_STATUS)).toEqual([]);
  });

  it('fails with the error text of an ERROR status', async () => {
    const shell = installFakeShell();
    const answer = checkUpdate();
    await settle();
    shell.dispatch(UPDATE_STATUS, { status: 'ERROR', error: 'Could not fetch a valid release JSON from the remote' });
    await expect(answer).rejects.toBe('Could not fetch a valid release JSON from the remote');
  });

  it('install: status subscription, then the request; PENDING ignored, DONE answers', async () => {
    const shell = installFakeShell();
    let finished = false;
    const answer = installUpdate().then(() => {
      finished = true;
    });
    await settle();
    expect(shell.messages().map(({ cmd, event }) => [cmd, event])).toEqual([
      ['listen', UPDATE_STATUS],
      ['emit', UPDATE_INSTALL],
    ]);
    shell.dispatch(UPDATE_STATUS, { status: 'PENDING', error: null });
    await settle();
    expect(finished).toBe(false);
    shell.dispatch(UPDATE_STATUS, { status: 'DONE', error: null });
    await answer;
    expect(finished).toBe(true);
  });

  it('install with a percentage handler: progress heard until the answer, then unsubscribed', async () => {
    const shell = installFakeShell();
    const heard = [];
    const answer = installUpdate((percent) => heard.push(percent));
    await settle();
    expect(shell.messages().map(({ cmd, event }) => [cmd, event])).toEqual([
      ['listen', UPDATE_INSTALL_PROGRESS],
      ['listen', UPDATE_STATUS],
      ['emit', UPDATE_INSTALL],
    ]);
    shell.dispatch(UPDATE_INSTALL_PROGRESS, { percent: 7 });
    shell.dispatch(UPDATE_INSTALL_PROGRESS, { percent: 'x' });
    shell.dispatch(UPDATE_INSTALL_PROGRESS, { percent: 64 });
    shell.dispatch(UPDATE_STATUS, { status: 'DONE', error: null });
    await answer;
    await settle();
    expect(heard).toEqual([7, 64]);
    expect(shell.listeners(UPDATE_INSTALL_PROGRESS)).toEqual([]);
  });

  it('install fails with the error text', async () => {
    const shell = installFakeShell();
    const answer = installUpdate();
    await settle();
    shell.dispatch(UPDATE_STATUS, { status: 'ERROR', error: 'The update package is not signed by the expected key' });
    await expect(answer).rejects.toBe('The update package is not signed by the expected key');
  });

  it('a refused subscription fails the check', async () => {
    window.__ardovane_ipc = (message) => {
      queueMicrotask(() => window[`_${message.error}`]('refused'));
    };
    await expect(checkUpdate()).rejects.toBe('refused');
  });
});
