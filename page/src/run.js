// One run of the loader: platform probe, self-update, Java runtime, launcher
// jar, launcher start, exit. Every request is awaited before the next one,
// except the removal of the runtime archive.
//
// `host` is the page's API over the bridge (see host/index.js); `setPost`
// sets the status line and `setHide` hides the page content.
import * as defaultAddresses from './config.js';

export const STATUS = {
  initial: 'Подготовка к запуску лаунчера',
  unsupported: 'К сожалению, Ваша платформа не поддерживается',
  updateCheck: 'Проверка обновлений',
  updateInstall: 'Установка обновления',
  relaunch: 'Перезапуск',
  javaCheck: 'Проверка Java',
  javaDownload: 'Загрузка Java',
  javaInstall: 'Установка Java',
  launcherCheck: 'Проверка лаунчера',
  launcherLocked: 'Закройте лаунчер и перезапусите лоадер',
  launcherStart: 'Запуск лаунчера',
};

export const javaProgress = (percent) => `Загрузка Java - ${percent}%`;
export const launcherProgress = (percent) => `Загрузка Лаунчера - ${percent}%`;
export const installProgress = (percent) => `Установка обновления - ${percent}%`;

export const SUPPORTED_ARCHITECTURES = ['arm64', 'i386', 'x86_64'];
export const UNSUPPORTED_EXIT_DELAY = 1000;
export const LOCKED_EXIT_DELAY = 10000;
export const FAILURE_EXIT_DELAY = 10000;
export const START_FAILURE_EXIT_DELAY = 10000;
export const HIDE_DELAY = 10000;

// The OS error text of a file that another process holds open on Windows.
const FILE_IN_USE = '(os error 32)';

const PROGRESS_EVENT = 'downloadProcent';

// Where things live: Windows under the data directory, every other system
// under the home directory. `base` is the directory answer, ending with "/".
export function layout(osType, base) {
  if (osType === 'Windows_NT') {
    return {
      javaDir: `${base}Ardovane/java`,
      javaArchive: `${base}Ardovane/java/java-ardovane.zip`,
      java: `${base}Ardovane/java/jre-18.0.2-full/bin/javaw.exe`,
      launcherDir: null,
      jar: `${base}Ardovane/launcher/Ardovane Launcher.jar`,
      archiveToRemove: { path: 'java/java-ardovane.zip', base: 'App' },
      jarToProbe: { path: 'launcher/Ardovane Launcher.jar', base: 'App' },
      // There the rename of the jar onto itself fails while a launcher runs
      // from it, and downloads carry no signature.
      jarLocks: false,
      jarSigned: false,
      permissionRoot: null,
      runtimeSignature: null,
      archiveSignature: null,
      keptRuntimeSignature: null,
    };
  }
  return {
    javaDir: `${base}minecraft/Ardovane/java`,
    javaArchive: `${base}minecraft/Ardovane/java/java-ardovane.zip`,
    java: `${base}minecraft/Ardovane/java/jre-18.0.2-full.jre/bin/java`,
    launcherDir: `${base}minecraft/Ardovane/launcher`,
    jar: `${base}minecraft/Ardovane/launcher/Ardovane Launcher.jar`,
    archiveToRemove: { path: 'minecraft/Ardovane/java/java-ardovane.zip', base: 'Home' },
    jarToProbe: { path: 'minecraft/Ardovane/launcher/Ardovane Launcher.jar', base: 'Home' },
    // The rename onto itself succeeds while a launcher runs from the jar:
    // the launcher lock tells instead. The jar's signature is kept beside it.
    jarLocks: true,
    jarSigned: true,
    permissionRoot: `${base}minecraft/Ardovane`,
    // The signature that admitted the installed runtime, kept inside its
    // tree; the download leaves it beside the archive until the tree is in.
    runtimeSignature: `${base}minecraft/Ardovane/java/jre-18.0.2-full.jre/runtime.minisig`,
    archiveSignature: { path: 'minecraft/Ardovane/java/java-ardovane.zip.minisig', base: 'Home' },
    keptRuntimeSignature: {
      path: 'minecraft/Ardovane/java/jre-18.0.2-full.jre/runtime.minisig',
      base: 'Home',
    },
  };
}

// The runtime archive for a system and architecture, or null when nothing is
// downloaded there.
export function runtimeArchive(osType, archs, addresses) {
  const table = {
    Windows_NT: { i386: addresses.windows32, x86_64: addresses.windows64 },
    Darwin: { arm64: addresses.macOSARM, x86_64: addresses.macOS64 },
    Linux: { i386: addresses.linux32, x86_64: addresses.linux64 },
  };
  const url = table[osType]?.[archs];
  return url === undefined ? null : url;
}

const errorText = (error) => String(error);

// The remote size comes as decimal text; anything that is no number gives
// NaN, which differs from every local size.
function sizeFromText(text) {
  if (typeof text === 'number') return text;
  const trimmed = String(text).trim();
  return trimmed === '' ? NaN : Number(trimmed);
}

function exitLater(host, delay, code = 0) {
  setTimeout(() => {
    host.exit(code).catch(() => {});
  }, delay);
}

// Runs `transfer` with one "downloadProcent" subscription that shows
// `progress(percent)`, and ends the subscription once the transfer has
// answered, whatever the answer.
async function withProgress(host, setPost, progress, transfer) {
  const unlisten = await host.listen(PROGRESS_EVENT, (event) => setPost(progress(event.payload)));
  try {
    return await transfer();
  } finally {
    await unlisten().catch((error) => console.error(error));
  }
}

async function selfUpdate(host, setPost) {
  try {
    setPost(STATUS.updateCheck);
    const { shouldUpdate } = await host.checkUpdate();
    if (!shouldUpdate) return false;
    setPost(STATUS.updateInstall);
    await host.installUpdate((percent) => setPost(installProgress(percent)));
    setPost(STATUS.relaunch);
    await host.relaunch();
    return true;
  } catch (error) {
    console.error(error);
    return false;
  }
}

async function javaInstalled(host, paths) {
  try {
    await host.invoke('java_check', { java: paths.java });
    return true;
  } catch {
    return false;
  }
}

async function downloadRuntime(host, osType, archs, paths, addresses) {
  if (osType === 'Darwin' || osType === 'Linux') {
    await host.createDir(paths.javaDir, { recursive: true });
  }
  const url = runtimeArchive(osType, archs, addresses);
  if (url === null) return;
  await host.invoke('download', { url, path: paths.javaArchive });
}

// Extracts the downloaded archive (the new tree takes the old one's place in
// one step), makes it executable and keeps the signature that admitted it
// inside the tree.
async function extractJava(host, setPost, osType, paths) {
  setPost(STATUS.javaInstall);
  await host.invoke('unzip', { path: paths.javaArchive, output: paths.javaDir });
  // Sent and not awaited: it may overlap chmod, and its failure goes unnoticed.
  host.removeFile(paths.archiveToRemove.path, { base: paths.archiveToRemove.base }).catch(() => {});
  if (osType !== 'Windows_NT') {
    await host.invoke('chmod', { path: paths.permissionRoot });
  }
  if (paths.archiveSignature !== null) {
    // Without signatures (a build that asks none) there is nothing to keep.
    await host
      .renameFile(paths.archiveSignature.path, paths.keptRuntimeSignature.path, {
        base: paths.archiveSignature.base,
      })
      .catch(() => {});
  }
}

// On Linux the native side installs the runtime in one command
// ("java_install", "java_update"): under the Java directory's lock it
// downloads the archive, makes the new tree whole beside the installed one
// (modes and kept signature included) and switches the runtime path to it in
// one step, leaving any tree that a running Java uses. Its download's 100 %
// is where the installation begins.
const installsNatively = (osType) => osType === 'Linux';

const showJavaProgress = (setPost) => (text) => {
  setPost(text);
  if (text === javaProgress(100)) setPost(STATUS.javaInstall);
};

async function installJava(host, setPost, osType, archs, paths, addresses) {
  try {
    await host.createDir('java', { base: 'App', recursive: true });
    setPost(STATUS.javaDownload);
    if (installsNatively(osType)) {
      await withProgress(host, showJavaProgress(setPost), javaProgress, async () => {
        await host.createDir(paths.javaDir, { recursive: true });
        const url = runtimeArchive(osType, archs, addresses);
        if (url === null) return;
        await host.invoke('java_install', { url, path: paths.javaArchive, installed: paths.runtimeSignature });
      });
      return;
    }
    await withProgress(host, setPost, javaProgress, () =>
      downloadRuntime(host, osType, archs, paths, addresses),
    );
    await extractJava(host, setPost, osType, paths);
  } catch (error) {
    setPost(errorText(error));
  }
}

// A working runtime is renewed when the server's archive is signed later than
// the installed one: the archive's signature is fetched (the one request of a
// run where nothing changed), and only a newer one brings the download and the
// extraction (on Linux part of "java_update"), with the statuses of a first
// install. Any failure leaves the
// installed runtime, which the launcher then starts with.
async function refreshJava(host, setPost, osType, archs, paths, addresses) {
  const url = runtimeArchive(osType, archs, addresses);
  if (url === null || paths.runtimeSignature === null) return;
  const native = installsNatively(osType);
  try {
    const fetched = await withProgress(host, native ? showJavaProgress(setPost) : setPost, javaProgress, () =>
      host.invoke('java_update', {
        url,
        path: paths.javaArchive,
        installed: paths.runtimeSignature,
      }),
    );
    if (!fetched || native) return;
    await extractJava(host, setPost, osType, paths);
  } catch (error) {
    setPost(errorText(error));
  }
}

// Takes the launcher lock, which this loader then holds until its launcher
// has ended, so that a second start neither replaces the jar nor starts a
// second launcher. Answers false when another loader, or the waiter that took
// over its wait, holds it. A lock that cannot be made is no lock held by
// another: the run goes on without it.
async function takeLauncherLock(host, paths) {
  try {
    return (await host.invoke('launcher_lock', { path: paths.jar })) !== false;
  } catch (error) {
    console.error(error);
    return true;
  }
}

// Answers "download", "current" or "locked". The lock comes before anything
// that could renew the jar.
async function checkLauncher(host, paths, addresses) {
  if (paths.jarLocks && !(await takeLauncherLock(host, paths))) return 'locked';
  try {
    const { path, base } = paths.jarToProbe;
    await host.renameFile(path, path, { base });
    const local = await host.invoke('getfilesize', { path: paths.jar });
    const global = sizeFromText(await host.invoke('checkfilesize', { url: addresses.launcherJar }));
    return local !== global ? 'download' : 'current';
  } catch (error) {
    return errorText(error).includes(FILE_IN_USE) ? 'locked' : 'download';
  }
}

// A jar of the current size is still renewed when the server's signature is
// newer than the one kept beside it: one small request for the signature,
// and the download only for a newer one. A failure leaves the installed jar,
// which then starts.
async function renewLauncher(host, setPost, paths, addresses) {
  if (!paths.jarSigned) return;
  try {
    await withProgress(host, setPost, launcherProgress, () =>
      host.invoke('launcher_update', { url: addresses.launcherJar, path: paths.jar }),
    );
  } catch (error) {
    setPost(errorText(error));
  }
}

async function downloadLauncher(host, setPost, osType, paths, addresses) {
  try {
    await withProgress(host, setPost, launcherProgress, async () => {
      if (osType === 'Windows_NT') {
        await host.createDir('launcher', { base: 'App', recursive: true });
      } else {
        await host.createDir(paths.launcherDir, { recursive: true });
      }
      await host.invoke('download', { url: addresses.launcherJar, path: paths.jar });
    });
  } catch (error) {
    // Go on and start whatever jar is on disk.
    setPost(errorText(error));
  }
}

// Once the content is hidden, nothing the player sees needs the page again:
// it tells the shell that the exit with status 0 when the launcher ends is
// all it still needs, so the shell can end the page and the web engine and
// wait with almost nothing. When the shell keeps the page, it says why and
// the run waits here as before.
function handOver(host, setHide) {
  setHide(true);
  host.exitAfterLauncher().catch((reason) => console.info(`exit after the launcher: ${reason}`));
}

// Answers whether the launcher started; it has ended by then.
async function startLauncher(host, setPost, setHide, paths) {
  setPost(STATUS.launcherStart);
  const hiding = setTimeout(() => handOver(host, setHide), HIDE_DELAY);
  try {
    await host.invoke('executelauncher', { path: paths.jar, java: paths.java });
    return true;
  } catch (error) {
    // The player must be able to read why: the content stays.
    clearTimeout(hiding);
    setPost(errorText(error));
    return false;
  }
}

async function steps(host, { setPost, setHide }, addresses) {
  const osType = await host.osType();
  const archs = await host.invoke('archfinder');
  if (!SUPPORTED_ARCHITECTURES.includes(archs)) {
    setPost(STATUS.unsupported);
    exitLater(host, UNSUPPORTED_EXIT_DELAY);
    return;
  }

  if (await selfUpdate(host, setPost)) return;

  setPost(STATUS.javaCheck);
  const base = osType === 'Windows_NT' ? await host.dataDir() : await host.homeDir();
  const paths = layout(osType, base);
  if (!(await javaInstalled(host, paths))) {
    await installJava(host, setPost, osType, archs, paths, addresses);
  } else {
    await refreshJava(host, setPost, osType, archs, paths, addresses);
  }

  setPost(STATUS.launcherCheck);
  const launcher = await checkLauncher(host, paths, addresses);
  if (launcher === 'locked') {
    setPost(STATUS.launcherLocked);
    exitLater(host, LOCKED_EXIT_DELAY);
    return;
  }
  if (launcher === 'download') {
    await downloadLauncher(host, setPost, osType, paths, addresses);
  } else {
    await renewLauncher(host, setPost, paths, addresses);
  }

  if (await startLauncher(host, setPost, setHide, paths)) {
    await host.exit(0);
    return;
  }
  // A launcher that could not start is a failed run: its text stays on
  // screen, then the loader ends with status 1.
  exitLater(host, START_FAILURE_EXIT_DELAY, 1);
}

// A failure outside the guarded steps (the platform probe, a directory query)
// leaves its text on screen and ends the loader 10 s later.
export async function run(host, setters, addresses = defaultAddresses) {
  try {
    await steps(host, setters, addresses);
  } catch (error) {
    setters.setPost(errorText(error));
    exitLater(host, FAILURE_EXIT_DELAY);
  }
}
