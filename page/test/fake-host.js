// A host API that records every request of a run and answers from a script.
//
// `answers` maps a request name (a host method, or the command name for
// `invoke`) to:
//   - a value, or a function (args) => value | Promise, used as the answer;
//   - fail(text): the request fails with that error text;
//   - never: the request never answers.
// Inside an answer function, `progress(n)` sends a "downloadProcent" event to
// the active subscriptions, and `installProgress(n)` is the update install's
// percentage handler.
//
// `handOvers` records each exitAfterLauncher request: when, and whether the
// content was hidden by then.
//
// The fake also plays the process: after `exit` or `relaunch` has been asked
// for, the page is gone, so later setter calls and requests are not recorded.

export const never = Symbol('never');

export function fail(text) {
  return { failure: text };
}

export function fakeHost({ answers = {}, start = Date.now() } = {}) {
  const calls = [];
  const statuses = [];
  const hides = [];
  const exits = [];
  const handOvers = [];
  const subscriptions = new Map();
  let nextSubscription = 1;
  let mostSubscriptions = 0;
  let ended = false;

  const now = () => Date.now() - start;

  function progress(percent) {
    for (const [, entry] of subscriptions) {
      entry.handler({ event: entry.event, windowLabel: 'ArdovaneLoader', payload: percent, id: entry.id });
    }
  }

  function answer(name, args, fallback, installProgress) {
    const scripted = name in answers ? answers[name] : fallback;
    if (scripted === never) return new Promise(() => {});
    const value = typeof scripted === 'function' ? scripted(args, { progress, installProgress }) : scripted;
    return Promise.resolve(value).then((settled) => {
      if (settled && typeof settled === 'object' && 'failure' in settled) {
        return Promise.reject(settled.failure);
      }
      return settled;
    });
  }

  function request(name, args, fallback, installProgress) {
    if (ended) return new Promise(() => {});
    calls.push(args === undefined ? [name] : [name, ...args]);
    return answer(name, args, fallback, installProgress);
  }

  const host = {
    osType: () => request('osType', undefined, 'Linux'),
    homeDir: () => request('homeDir', undefined, '/home/anna/'),
    dataDir: () => request('dataDir', undefined, '/home/anna/.local/share/'),
    invoke: (cmd, args = {}) => {
      if (ended) return new Promise(() => {});
      calls.push(['invoke', cmd, args]);
      return answer(cmd, args, defaultCommandAnswer(cmd));
    },
    listen: (event, handler) => {
      if (ended) return new Promise(() => {});
      calls.push(['listen', event]);
      const id = nextSubscription++;
      subscriptions.set(id, { event, handler, id });
      mostSubscriptions = Math.max(mostSubscriptions, subscriptions.size);
      return Promise.resolve(() => {
        calls.push(['unlisten', event]);
        subscriptions.delete(id);
        return Promise.resolve();
      });
    },
    createDir: (path, options) => request('createDir', [path, options], null),
    removeFile: (path, options) => request('removeFile', [path, options], null),
    renameFile: (oldPath, newPath, options) =>
      request('renameFile', [oldPath, newPath, options], null),
    checkUpdate: () => request('checkUpdate', undefined, { shouldUpdate: false }),
    installUpdate: (onPercent) => request('installUpdate', undefined, undefined, onPercent),
    relaunch: () => {
      const answered = request('relaunch', undefined, never);
      ended = true;
      return answered;
    },
    // By default the shell takes the page away: no answer ever comes.
    exitAfterLauncher: () => {
      if (!ended) handOvers.push({ at: now(), hidden: hides.at(-1)?.flag === true });
      return request('exitAfterLauncher', undefined, never);
    },
    exit: (code) => {
      if (ended) return new Promise(() => {});
      calls.push(['exit', code]);
      exits.push({ code, at: now() });
      ended = true;
      return new Promise(() => {});
    },
  };

  const setters = {
    setPost: (text) => {
      if (!ended) statuses.push(text);
    },
    setHide: (flag) => {
      if (!ended) hides.push({ flag, at: now() });
    },
  };

  return {
    host,
    setters,
    calls,
    statuses,
    hides,
    exits,
    handOvers,
    activeSubscriptions: () => subscriptions.size,
    mostSubscriptions: () => mostSubscriptions,
  };
}

function defaultCommandAnswer(cmd) {
  switch (cmd) {
    case 'archfinder':
      return 'x86_64';
    case 'java_check':
    case 'java_update':
    case 'launcher_update':
    case 'chmod':
    case 'executelauncher':
      return 0;
    case 'getfilesize':
      return 1234;
    case 'checkfilesize':
      return '1234';
    case 'download':
      return 1;
    case 'launcher_lock':
      return true;
    default:
      return null;
  }
}
