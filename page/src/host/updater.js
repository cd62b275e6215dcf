import { emit, listen, once } from './event.js';

export const UPDATE_CHECK = 'ardovane://update';
export const UPDATE_AVAILABLE = 'ardovane://update-available';
export const UPDATE_INSTALL = 'ardovane://update-install';
export const UPDATE_STATUS = 'ardovane://update-status';

// Asks the shell whether a newer loader exists. Resolves with
// {shouldUpdate: true, manifest} or {shouldUpdate: false}; rejects with the
// shell's error text. There is no time-out.
export function checkUpdate() {
  return new Promise((resolve, reject) => {
    let stopStatus = null;
    const finish = (settle) => {
      stopStatus?.().catch(() => {});
      settle();
    };
    const subscribe = async () => {
      await once(UPDATE_AVAILABLE, (event) =>
        finish(() => resolve({ shouldUpdate: true, manifest: event.payload })),
      );
      stopStatus = await listen(UPDATE_STATUS, (event) => {
        const { status, error } = event.payload ?? {};
        if (error) finish(() => reject(error));
        else if (status === 'UPTODATE') finish(() => resolve({ shouldUpdate: false }));
      });
      await emit(UPDATE_CHECK);
    };
    subscribe().catch(reject);
  });
}

// Asks the shell to install the update that the last check found. Resolves on
// "DONE", rejects with the error text; "PENDING" and other statuses are
// ignored.
export function installUpdate() {
  return new Promise((resolve, reject) => {
    let stopStatus = null;
    const finish = (settle) => {
      stopStatus?.().catch(() => {});
      settle();
    };
    const subscribe = async () => {
      stopStatus = await listen(UPDATE_STATUS, (event) => {
        const { status, error } = event.payload ?? {};
        if (error) finish(() => reject(error));
        else if (status === 'DONE') finish(() => resolve());
      });
      await emit(UPDATE_INSTALL);
    };
    subscribe().catch(reject);
  });
}
