// Plays the shell's side of the bridge inside the test page: installs
// window.__ardovane_ipc, records every message, answers host services and
// commands from a script, keeps listener entries and dispatches events to them
// the way the shell's injected dispatch function does (newest first).

export function installFakeShell({ answers = {} } = {}) {
  const sent = [];
  const registry = new Map();
  let nextListener = 1;

  function answer(message, outcome) {
    const { ok, value } = outcome;
    const id = ok ? message.callback : message.error;
    queueMicrotask(() => window[`_${id}`]?.(value));
  }

  function handle(message) {
    if (message.__module === 'event' && message.cmd === 'listen') {
      const id = nextListener++;
      const entries = registry.get(message.event) ?? [];
      entries.push({ id, handler: message.handler });
      registry.set(message.event, entries);
      return { ok: true, value: id };
    }
    if (message.__module === 'event' && message.cmd === 'unlisten') {
      const entries = registry.get(message.event) ?? [];
      registry.set(message.event, entries.filter((entry) => entry.id !== message.eventId));
      return { ok: true, value: null };
    }
    const scripted = answers[message.cmd];
    if (typeof scripted === 'function') return scripted(message);
    if (scripted) return scripted;
    return { ok: true, value: null };
  }

  window.__ardovane_metadata = {
    currentWindow: { label: 'ArdovaneLoader' },
    windows: [{ label: 'ArdovaneLoader' }],
  };
  window.__ardovane_ipc = (message) => {
    sent.push(message);
    answer(message, handle(message));
  };

  return {
    sent,
    listeners: (event) => (registry.get(event) ?? []).map((entry) => entry.id),
    dispatch(event, payload) {
      const entries = [...(registry.get(event) ?? [])].reverse();
      for (const entry of entries) {
        window[`_${entry.handler}`]({ event, windowLabel: 'ArdovaneLoader', payload, id: entry.id });
      }
    },
    // Sent messages without the callback ids, for comparing with a table.
    messages: () => sent.map(({ callback, error, ...rest }) => rest),
  };
}

export function settle() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
