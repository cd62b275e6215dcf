import { emit, listen, once } from './event.js';

export const UPDATE_CHECK = 'ardovane://update';
export const UPDATE_AVAILABLE = 'ardovane://update-available';
export const UPDATE_INSTALL = 'ardovane://update-install';
export const UPDATE_STATUS = 'ardovane://update-status';
export const UPDATE_INSTALL_PROGRESS = 'ardovane://update-install-progress';

// One request of the update mechanism: optionally `before(finish)` subscribes
// first (the check's update-available listener), then the status listener is
// armed and `request` is sent. A status with an error rejects with its text;
// the status named `success` resolves with `successValue`. `finish` ends the
// status subscription and settles once. There is no time-out.
function updateRequest(request, success, successValue, before) {
  return new Promise((resolve, reject) => {
    let stopStatus = null;
    const finish = (settle) => {
      stopStatus?.().catch(() => {});
      settle();
    };
    const subscribe = async () => {
      if (before) await before((value) => finish(() => resolve(value)));
      stopStatus = await listen(UPDATE_STATUS, (event) => {
        const { status, error } = event.payload ?? {};
        if (error) finish(() => reject(error));
        else if (status === success) finish(() => resolve(successValue));
      });
      await emit(request);
    };
    subscribe().catch(reject);
  });
}

// Asks the shell whether a newer loader exists. Resolves with
// {shouldUpdate: true, manifest} or {shouldUpdate: false}; rejects with the
// shell's error text.
export function checkUpdate() {
  return updateRequest(UPDATE_CHECK, 'UPTODATE', { shouldUpdate: false }, (available) =>
    once(UPDATE_AVAILABLE, (event) => available({ shouldUpdate: true, manifest: event.payload })),
  );
}

// Asks the shell to install the update that the last check found. Resolves on
// "DONE", rejects with the error text; "PENDING" and other statuses are
// ignored. `onPercent`, when given, hears the share of the install's bytes
// fetched so far (a whole number) until the install has answered.
export async function installUpdate(onPercent) {
  const stopProgress = onPercent
    ? await listen(UPDATE_INSTALL_PROGRESS, (event) => {
        const percent = event.payload?.percent;
        if (Number.isInteger(percent)) onPercent(percent);
      })
    : null;
  try {
    return await updateRequest(UPDATE_INSTALL, 'DONE', undefined);
  } finally {
    stopProgress?.().catch(() => {});
  }
}
