import { invokeService, transformCallback } from './core.js';

// Registers `handler` for every event of that name sent to this window and
// resolves to a function that ends the subscription. The handler gets the
// event object {event, windowLabel, payload, id}.
export async function listen(event, handler) {
  const handlerId = transformCallback(handler);
  const eventId = await invokeService('event', 'listen', { event, handler: handlerId });
  return () => invokeService('event', 'unlisten', { event, eventId });
}

// Like listen, but only the first event reaches the handler and it ends the
// subscription (also when it arrives before the listener id has come back).
export async function once(event, handler) {
  let fired = false;
  let unlisten = null;
  const stop = () => unlisten?.().catch(() => {});
  unlisten = await listen(event, (eventObject) => {
    if (fired) return;
    fired = true;
    stop();
    handler(eventObject);
  });
  if (fired) stop();
  return unlisten;
}

// Sends an event to the shell's listeners and then to every window.
export function emit(event, payload) {
  return invokeService('event', 'emit', { event, payload });
}
