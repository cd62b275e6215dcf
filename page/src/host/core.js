// The page half of the bridge. A call posts one message through the shell's
// entry point and settles through one of two page-global callbacks named
// "_" + id. The entry point, the listener registry and the event dispatch are
// the scripts the shell puts into the page: src/bridge/scripts/ at the
// top of the repository.

function callbackId() {
  return window.crypto.getRandomValues(new Uint32Array(1))[0];
}

// Installs `handler` as window["_" + id] and returns the id. A one-shot
// callback removes itself before it runs.
export function transformCallback(handler, once = false) {
  const id = callbackId();
  const property = `_${id}`;
  Object.defineProperty(window, property, {
    value: (value) => {
      if (once) Reflect.deleteProperty(window, property);
      return handler(value);
    },
    writable: false,
    configurable: true,
  });
  return id;
}

// Calls a command (or, with a `__module` member, a host service) and resolves
// with its value or rejects with its error text.
export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const callback = transformCallback((value) => {
      resolve(value);
      Reflect.deleteProperty(window, `_${error}`);
    }, true);
    const error = transformCallback((reason) => {
      reject(reason);
      Reflect.deleteProperty(window, `_${callback}`);
    }, true);
    window.__ardovane_ipc({ ...args, cmd, callback, error });
  });
}

// A host-service request: the module names the service group.
export function invokeService(module, cmd, args = {}) {
  const defined = Object.fromEntries(
    Object.entries(args).filter(([, value]) => value !== undefined),
  );
  return invoke(cmd, { __module: module, ...defined });
}
