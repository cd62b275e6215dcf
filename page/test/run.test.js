import { afterEach, describe, expect, it, vi } from 'vitest';
import { run, runtimeArchive, STATUS, javaProgress, launcherProgress, installProgress } from '../src/run.js';
import { fail, fakeHost, never } from './fake-host.js';

const ADDRESSES = {
  macOSARM: 'https://dl.test/java/macos-aarch64.zip',
  macOS64: 'https://dl.test/java/macos-amd64.zip',
  windows32: 'https://dl.test/java/windows-i586.zip',
  windows64: 'https://dl.test/java/windows-amd64.zip',
  linux32: 'https://dl.test/java/linux-i586.zip',
  linux64: 'https://dl.test/java/linux-amd64.zip',
  launcherJar: 'https://dl.test/Ardovane.jar',
};

// Paths of the layout below a home directory (every system but Windows).
function homeLayout(home) {
  return {
    java: `${home}minecraft/Ardovane/java/jre-18.0.2-full.jre/bin/java`,
    javaDir: `${home}minecraft/Ardovane/java`,
    archive: `${home}minecraft/Ardovane/java/java-ardovane.zip`,
    launcherDir: `${home}minecraft/Ardovane/launcher`,
    jar: `${home}minecraft/Ardovane/launcher/Ardovane Launcher.jar`,
    root: `${home}minecraft/Ardovane`,
    runtimeSignature: `${home}minecraft/Ardovane/java/jre-18.0.2-full.jre/runtime.minisig`,
  };
}

const HOME = '/home/anna/';
const L = homeLayout(HOME);
const JAR_IN_HOME = 'minecraft/Ardovane/launcher/Ardovane Launcher.jar';

const PROBE = [['osType'], ['invoke', 'archfinder', {}]];
const UPDATE = [['checkUpdate']];
const JAVA_CHECK = [['homeDir'], ['invoke', 'java_check', { java: L.java }]];
// A working runtime: its archive's signature is compared with the kept one.
const refreshCalls = (at, url = ADDRESSES.linux64) => [
  ['listen', 'downloadProcent'],
  ['invoke', 'java_update', { url, path: at.archive, installed: at.runtimeSignature }],
  ['unlisten', 'downloadProcent'],
];
const JAVA_PRESENT = [...JAVA_CHECK, ...refreshCalls(L)];
const EXTRACT = [
  ['invoke', 'unzip', { path: L.archive, output: L.javaDir }],
  ['removeFile', 'minecraft/Ardovane/java/java-ardovane.zip', { base: 'Home' }],
  ['invoke', 'chmod', { path: L.root }],
  [
    'renameFile',
    'minecraft/Ardovane/java/java-ardovane.zip.minisig',
    'minecraft/Ardovane/java/jre-18.0.2-full.jre/runtime.minisig',
    { base: 'Home' },
  ],
];
const LOCK = ['invoke', 'launcher_lock', { path: L.jar }];
const JAR_PROBES = [
  LOCK,
  ['renameFile', JAR_IN_HOME, JAR_IN_HOME, { base: 'Home' }],
  ['invoke', 'getfilesize', { path: L.jar }],
  ['invoke', 'checkfilesize', { url: ADDRESSES.launcherJar }],
];
// A jar of the current size: its signature is compared with the kept one.
const jarRenewal = (at) => [
  ['listen', 'downloadProcent'],
  ['invoke', 'launcher_update', { url: ADDRESSES.launcherJar, path: at.jar }],
  ['unlisten', 'downloadProcent'],
];
const JAR_CURRENT = [...JAR_PROBES, ...jarRenewal(L)];
const JAR_DOWNLOAD = [
  ['listen', 'downloadProcent'],
  ['createDir', L.launcherDir, { recursive: true }],
  ['invoke', 'download', { url: ADDRESSES.launcherJar, path: L.jar }],
  ['unlisten', 'downloadProcent'],
];
const START = [['invoke', 'executelauncher', { path: L.jar, java: L.java }], ['exit', 0]];
const JAVA_DOWNLOAD_START = [
  ['createDir', 'java', { base: 'App', recursive: true }],
  ['listen', 'downloadProcent'],
  ['createDir', L.javaDir, { recursive: true }],
];

const NO_SUCH_JAR = `old: ${L.jar}, new: ${L.jar}: No such file or directory (os error 2)`;

const launcherLasting = (milliseconds, status = 0) => () =>
  new Promise((resolve) => setTimeout(() => resolve(status), milliseconds));

const withProgress = (percents, answer) => (_args, { progress }) => {
  percents.forEach(progress);
  return answer;
};

const scenarios = [
  {
    name: 'unsupported "aarch64": message, nothing else, exit after 1000 ms',
    answers: { archfinder: 'aarch64' },
    statuses: [STATUS.unsupported],
    calls: [...PROBE, ['exit', 0]],
    exit: { code: 0, at: 1000 },
  },
  {
    name: 'update available: installed, then relaunched; no later step',
    answers: { checkUpdate: { shouldUpdate: true, manifest: { version: '3.5.0' } } },
    statuses: [STATUS.updateCheck, STATUS.updateInstall, STATUS.relaunch],
    calls: [...PROBE, ...UPDATE, ['installUpdate'], ['relaunch']],
    exit: null,
  },
  {
    name: 'update install with progress: the percentage shows, then the relaunch',
    answers: {
      checkUpdate: { shouldUpdate: true, manifest: { version: '3.5.0' } },
      installUpdate: (_args, { installProgress: percent }) => {
        for (const value of [0, 3, 57, 100]) percent(value);
      },
    },
    statuses: [
      STATUS.updateCheck, STATUS.updateInstall,
      installProgress(0), installProgress(3), installProgress(57), installProgress(100), STATUS.relaunch,
    ],
    calls: [...PROBE, ...UPDATE, ['installUpdate'], ['relaunch']],
    exit: null,
  },
  {
    name: 'update install failing after some progress: console only, the Java step sets its status',
    answers: {
      checkUpdate: { shouldUpdate: true },
      installUpdate: (_args, { installProgress: percent }) => {
        percent(40);
        return fail('the transfer stalled');
      },
    },
    statuses: [
      STATUS.updateCheck, STATUS.updateInstall, installProgress(40),
      STATUS.javaCheck, STATUS.launcherCheck, STATUS.launcherStart,
    ],
    calls: [...PROBE, ...UPDATE, ['installUpdate'], ...JAVA_PRESENT, ...JAR_CURRENT, ...START],
    console: ['the transfer stalled'],
    exit: { code: 0, at: 0 },
  },
  {
    name: 'update check failing: console only, the run goes on',
    answers: { checkUpdate: fail('error sending request') },
    statuses: [STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck, STATUS.launcherStart],
    calls: [...PROBE, ...UPDATE, ...JAVA_PRESENT, ...JAR_CURRENT, ...START],
    console: ['error sending request'],
    exit: { code: 0, at: 0 },
  },
  {
    name: 'update install failing: console only, the run goes on',
    answers: { checkUpdate: { shouldUpdate: true }, installUpdate: fail('signature mismatch') },
    statuses: [STATUS.updateCheck, STATUS.updateInstall, STATUS.javaCheck, STATUS.launcherCheck, STATUS.launcherStart],
    calls: [...PROBE, ...UPDATE, ['installUpdate'], ...JAVA_PRESENT, ...JAR_CURRENT, ...START],
    console: ['signature mismatch'],
    exit: { code: 0, at: 0 },
  },
  {
    name: 'Java present and jar of the same size: no download, straight to the start',
    answers: {},
    statuses: [STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck, STATUS.launcherStart],
    calls: [...PROBE, ...UPDATE, ...JAVA_PRESENT, ...JAR_CURRENT, ...START],
    exit: { code: 0, at: 0 },
  },
  ...[
    ['fails: its text is passed over', fail(`failed to download '${ADDRESSES.linux64}'`),
      [`failed to download '${ADDRESSES.linux64}'`]],
    ['installs after the progress: the install status at 100 %', withProgress([0, 57, 100], 1),
      [javaProgress(0), javaProgress(57), javaProgress(100), STATUS.javaInstall]],
    ['finds it installed by another start', 0, []],
  ].map(([what, answer, shown]) => ({
    name: `Java missing, the one native install ${what}; no unzip, removal, chmod or rename`,
    answers: { java_check: fail('no java'), java_install: answer },
    statuses: [
      STATUS.updateCheck, STATUS.javaCheck, STATUS.javaDownload, ...shown,
      STATUS.launcherCheck, STATUS.launcherStart,
    ],
    calls: [
      ...PROBE, ...UPDATE, ...JAVA_CHECK, ...JAVA_DOWNLOAD_START,
      ['invoke', 'java_install', { url: ADDRESSES.linux64, path: L.archive, installed: L.runtimeSignature }],
      ['unlisten', 'downloadProcent'],
      ...JAR_CURRENT, ...START,
    ],
    exit: { code: 0, at: 0 },
  })),
  {
    name: 'Java missing with empty Linux constants: the install with an empty url fails',
    addresses: { ...ADDRESSES, linux64: '', linux32: '' },
    answers: {
      java_check: fail('no java'),
      java_install: (args) => (args.url === '' ? fail("invalid url ''") : 1),
    },
    statuses: [
      STATUS.updateCheck, STATUS.javaCheck, STATUS.javaDownload, "invalid url ''",
      STATUS.launcherCheck, STATUS.launcherStart,
    ],
    calls: [
      ...PROBE, ...UPDATE, ...JAVA_CHECK, ...JAVA_DOWNLOAD_START,
      ['invoke', 'java_install', { url: '', path: L.archive, installed: L.runtimeSignature }],
      ['unlisten', 'downloadProcent'],
      ...JAR_CURRENT, ...START,
    ],
    exit: { code: 0, at: 0 },
  },
  {
    name: 'Java present, its archive signed later: renewed by the one native command, nothing after it',
    answers: { java_update: withProgress([0, 40, 100], 1) },
    statuses: [
      STATUS.updateCheck, STATUS.javaCheck, javaProgress(0), javaProgress(40), javaProgress(100),
      STATUS.javaInstall, STATUS.launcherCheck, STATUS.launcherStart,
    ],
    calls: [...PROBE, ...UPDATE, ...JAVA_PRESENT, ...JAR_CURRENT, ...START],
    exit: { code: 0, at: 0 },
  },
  ...[
    ['the signature refused', withProgress([], fail("Failed to verify 'x': no signature")), [],
      "Failed to verify 'x': no signature"],
    ['the extraction failing', withProgress([100], fail('invalid Zip archive')),
      [javaProgress(100), STATUS.javaInstall], 'invalid Zip archive'],
  ].map(([what, answer, shown, text]) => ({
    name: `Java present, renewal failing (${what}): its text, the installed runtime starts the launcher`,
    answers: { java_update: answer },
    statuses: [
      STATUS.updateCheck, STATUS.javaCheck, ...shown, text,
      STATUS.launcherCheck, STATUS.launcherStart,
    ],
    calls: [...PROBE, ...UPDATE, ...JAVA_PRESENT, ...JAR_CURRENT, ...START],
    exit: { code: 0, at: 0 },
  })),
  {
    name: 'jar of the same size signed later: renewed with progress, then started',
    answers: { launcher_update: withProgress([0, 64, 100], 1) },
    statuses: [
      STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck,
      launcherProgress(0), launcherProgress(64), launcherProgress(100), STATUS.launcherStart,
    ],
    calls: [...PROBE, ...UPDATE, ...JAVA_PRESENT, ...JAR_CURRENT, ...START],
    exit: { code: 0, at: 0 },
  },
  {
    name: 'jar renewal refused (its signature): its text, the installed jar starts',
    answers: { launcher_update: fail("Failed to verify 'https://dl.test/Ardovane.jar': no signature") },
    statuses: [
      STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck,
      "Failed to verify 'https://dl.test/Ardovane.jar': no signature", STATUS.launcherStart,
    ],
    calls: [...PROBE, ...UPDATE, ...JAVA_PRESENT, ...JAR_CURRENT, ...START],
    exit: { code: 0, at: 0 },
  },
  {
    name: 'launcher lock that cannot be made: on the console, the run goes on as without it',
    answers: {
      launcher_lock: fail(`the launcher lock '${L.jar}.lock' cannot be taken: Permission denied (os error 13)`),
    },
    statuses: [STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck, STATUS.launcherStart],
    calls: [...PROBE, ...UPDATE, ...JAVA_PRESENT, ...JAR_CURRENT, ...START],
    console: [`the launcher lock '${L.jar}.lock' cannot be taken: Permission denied (os error 13)`],
    exit: { code: 0, at: 0 },
  },
  {
    name: 'jar missing: no size probes, the jar is downloaded with progress, then started',
    answers: {
      renameFile: fail(NO_SUCH_JAR),
      download: withProgress([12, 100], 1),
    },
    statuses: [
      STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck,
      launcherProgress(12), launcherProgress(100), STATUS.launcherStart,
    ],
    calls: [
      ...PROBE, ...UPDATE, ...JAVA_PRESENT,
      LOCK, ['renameFile', JAR_IN_HOME, JAR_IN_HOME, { base: 'Home' }],
      ...JAR_DOWNLOAD, ...START,
    ],
    exit: { code: 0, at: 0 },
  },
  ...[
    ['different size', { getfilesize: 1000, checkfilesize: '1001' }],
    ['remote size that is no number', { getfilesize: 1000, checkfilesize: 'unknown' }],
    ['remote size probe failing', { checkfilesize: fail("failed to get size of 'https://dl.test/Ardovane.jar'") }],
    ['local size probe failing', { getfilesize: fail('no such file') }],
  ].map(([what, answers]) => ({
    name: `${what}: the jar is downloaded again`,
    answers,
    statuses: [STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck, STATUS.launcherStart],
    calls: [
      ...PROBE, ...UPDATE, ...JAVA_PRESENT,
      ...(answers.getfilesize?.failure ? JAR_PROBES.slice(0, 3) : JAR_PROBES),
      ...JAR_DOWNLOAD, ...START,
    ],
    exit: { code: 0, at: 0 },
  })),
  {
    name: 'home directory containing "32" with a missing jar: downloads and starts',
    answers: {
      homeDir: '/home/anna1932/',
      renameFile: fail(
        'old: /home/anna1932/minecraft/Ardovane/launcher/Ardovane Launcher.jar, ' +
          'new: /home/anna1932/minecraft/Ardovane/launcher/Ardovane Launcher.jar: ' +
          'No such file or directory (os error 2)',
      ),
    },
    statuses: [STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck, STATUS.launcherStart],
    calls: (() => {
      const at = homeLayout('/home/anna1932/');
      return [
        ...PROBE, ...UPDATE,
        ['homeDir'], ['invoke', 'java_check', { java: at.java }], ...refreshCalls(at),
        ['invoke', 'launcher_lock', { path: at.jar }],
        ['renameFile', JAR_IN_HOME, JAR_IN_HOME, { base: 'Home' }],
        ['listen', 'downloadProcent'],
        ['createDir', at.launcherDir, { recursive: true }],
        ['invoke', 'download', { url: ADDRESSES.launcherJar, path: at.jar }],
        ['unlisten', 'downloadProcent'],
        ['invoke', 'executelauncher', { path: at.jar, java: at.java }],
        ['exit', 0],
      ];
    })(),
    exit: { code: 0, at: 0 },
  },
  {
    name: 'launcher exiting with status 1: the loader still exits with 0',
    answers: { executelauncher: 1 },
    statuses: [STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck, STATUS.launcherStart],
    calls: [...PROBE, ...UPDATE, ...JAVA_PRESENT, ...JAR_CURRENT, ...START],
    exit: { code: 0, at: 0 },
  },
  {
    name: 'launcher ending before 10 s: exit without hiding',
    answers: { executelauncher: launcherLasting(4000) },
    statuses: [STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck, STATUS.launcherStart],
    calls: [...PROBE, ...UPDATE, ...JAVA_PRESENT, ...JAR_CURRENT, ...START],
    hides: [],
    exit: { code: 0, at: 4000 },
  },
  {
    name: 'launcher running past 10 s: content hidden at 10 s, then the exit after the launcher is handed over',
    answers: { executelauncher: launcherLasting(45000, 3) },
    statuses: [STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck, STATUS.launcherStart],
    calls: [...PROBE, ...UPDATE, ...JAVA_PRESENT, ...JAR_CURRENT, START[0], ['exitAfterLauncher'], START[1]],
    hides: [{ flag: true, at: 10000 }],
    handOvers: [{ at: 10000, hidden: true }],
    exit: { code: 0, at: 45000 },
  },
  {
    name: 'hand-over refused by the shell: the reason on the console, the page waits and exits 0 at the end',
    answers: {
      executelauncher: launcherLasting(45000, 0),
      exitAfterLauncher: fail('exit after the launcher refused: other requests are running'),
    },
    statuses: [STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck, STATUS.launcherStart],
    calls: [...PROBE, ...UPDATE, ...JAVA_PRESENT, ...JAR_CURRENT, START[0], ['exitAfterLauncher'], START[1]],
    hides: [{ flag: true, at: 10000 }],
    handOvers: [{ at: 10000, hidden: true }],
    info: ['exit after the launcher: exit after the launcher refused: other requests are running'],
    exit: { code: 0, at: 45000 },
  },
  {
    name: 'launcher start failing: its text stays shown, not hidden, for 10 s, then the exit with status 1',
    answers: { executelauncher: fail('Ошибка при запуске: No such file or directory (os error 2)') },
    statuses: [
      STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck, STATUS.launcherStart,
      'Ошибка при запуске: No such file or directory (os error 2)',
    ],
    calls: [...PROBE, ...UPDATE, ...JAVA_PRESENT, ...JAR_CURRENT, START[0], ['exit', 1]],
    hides: [],
    exit: { code: 1, at: 10000 },
  },
  {
    name: 'launcher start failing after a slow start: the 10 s count from the failure',
    answers: {
      executelauncher: () => new Promise((_, reject) => setTimeout(() => reject('Ошибка при ожидании конца: x'), 3000)),
    },
    statuses: [
      STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck, STATUS.launcherStart, 'Ошибка при ожидании конца: x',
    ],
    calls: [...PROBE, ...UPDATE, ...JAVA_PRESENT, ...JAR_CURRENT, START[0], ['exit', 1]],
    hides: [],
    exit: { code: 1, at: 13000 },
  },
  {
    name: 'launcher download failing: its text, then the jar on disk is started',
    answers: {
      checkfilesize: fail("failed to get size of 'https://dl.test/Ardovane.jar'"),
      download: fail("failed to download 'https://dl.test/Ardovane.jar'"),
    },
    statuses: [
      STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck,
      "failed to download 'https://dl.test/Ardovane.jar'", STATUS.launcherStart,
    ],
    calls: [...PROBE, ...UPDATE, ...JAVA_PRESENT, ...JAR_PROBES, ...JAR_DOWNLOAD, ...START],
    exit: { code: 0, at: 0 },
  },
  {
    name: 'launcher directory creation failing: its text, no download, the start follows',
    answers: {
      renameFile: fail(NO_SUCH_JAR),
      createDir: (args) => (args[0] === L.launcherDir ? fail('path: x: Permission denied (os error 13)') : null),
    },
    statuses: [
      STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck,
      'path: x: Permission denied (os error 13)', STATUS.launcherStart,
    ],
    calls: [
      ...PROBE, ...UPDATE, ...JAVA_PRESENT,
      LOCK, ['renameFile', JAR_IN_HOME, JAR_IN_HOME, { base: 'Home' }],
      ...JAR_DOWNLOAD.slice(0, 2), ['unlisten', 'downloadProcent'],
      ...START,
    ],
    exit: { code: 0, at: 0 },
  },
  ...[
    ['OS type request failing', { osType: fail('os type refused') }, [['osType']], 'os type refused'],
    ['archfinder failing', { archfinder: fail('uname failed') }, PROBE, 'uname failed'],
  ].map(([what, answers, calls, text]) => ({
    name: `${what}: its text, exit after 10000 ms`,
    answers,
    statuses: [text],
    calls: [...calls, ['exit', 0]],
    exit: { code: 0, at: 10000 },
  })),
];

async function play(scenario) {
  vi.useFakeTimers();
  const fake = fakeHost({ answers: scenario.answers });
  const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
  const consoleInfo = vi.spyOn(console, 'info').mockImplementation(() => {});
  run(fake.host, fake.setters, scenario.addresses ?? ADDRESSES);
  await vi.advanceTimersByTimeAsync(120000);
  return { fake, consoleError, consoleInfo };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('the run on Linux', () => {
  it.each(scenarios.map((scenario) => [scenario.name, scenario]))('%s', async (_name, scenario) => {
    const { fake, consoleError, consoleInfo } = await play(scenario);
    expect(fake.statuses).toEqual(scenario.statuses);
    expect(fake.calls).toEqual(scenario.calls);
    expect(fake.exits).toEqual(scenario.exit ? [scenario.exit] : []);
    if (scenario.hides) expect(fake.hides).toEqual(scenario.hides);
    expect(fake.handOvers).toEqual(scenario.handOvers ?? []);
    if (scenario.info) expect(consoleInfo.mock.calls.map(([text]) => text)).toEqual(scenario.info);
    if (scenario.console) {
      expect(consoleError.mock.calls.map(([error]) => String(error))).toEqual(scenario.console);
    }
    expect(fake.mostSubscriptions()).toBeLessThanOrEqual(1);
    expect(fake.activeSubscriptions()).toBe(0);
  });

  it('asks for nothing and shows nothing while the exit timer of a gate runs', async () => {
    vi.useFakeTimers();
    const fake = fakeHost({ answers: { archfinder: 'armv7l' } });
    run(fake.host, fake.setters, ADDRESSES);
    await vi.advanceTimersByTimeAsync(999);
    expect(fake.exits).toEqual([]);
    expect(fake.calls).toEqual(PROBE);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.exits).toEqual([{ code: 0, at: 1000 }]);
  });
});

describe('the locked jar', () => {
  const LOCKED =
    'old: C:\\Users\\anna\\AppData\\Roaming\\Ardovane\\launcher\\Ardovane Launcher.jar, ' +
    'new: C:\\Users\\anna\\AppData\\Roaming\\Ardovane\\launcher\\Ardovane Launcher.jar: ' +
    'The process cannot access the file because it is being used by another process. (os error 32)';

  it('on Windows, "(os error 32)" shows the message and exits 10000 ms later, nothing else', async () => {
    const { fake } = await play({
      answers: { osType: 'Windows_NT', dataDir: 'C:\\Users\\anna\\AppData\\Roaming\\', renameFile: fail(LOCKED) },
    });
    expect(fake.statuses).toEqual([
      STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck, STATUS.launcherLocked,
    ]);
    expect(fake.calls.slice(-2)).toEqual([
      ['renameFile', 'launcher/Ardovane Launcher.jar', 'launcher/Ardovane Launcher.jar', { base: 'App' }],
      ['exit', 0],
    ]);
    expect(fake.exits).toEqual([{ code: 0, at: 10000 }]);
  });

  it('elsewhere, a launcher lock held by another loader: the message, nothing probed, renewed or started', async () => {
    const { fake } = await play({
      answers: { launcher_lock: false, checkfilesize: '999999', launcher_update: 1 },
    });
    expect(fake.statuses).toEqual([
      STATUS.updateCheck, STATUS.javaCheck, STATUS.launcherCheck, STATUS.launcherLocked,
    ]);
    expect(fake.calls).toEqual([...PROBE, ...UPDATE, ...JAVA_PRESENT, LOCK, ['exit', 0]]);
    expect(fake.exits).toEqual([{ code: 0, at: 10000 }]);
  });

  it.each([
    ['a size probe naming error 32', { checkfilesize: fail('request failed (os error 32)') }],
    ['a rename failure on Linux', { renameFile: fail(`old: ${L.jar}, new: ${L.jar}: Text file busy (os error 32)`) }],
  ])('the same message for %s', async (_what, answers) => {
    const { fake } = await play({ answers });
    expect(fake.statuses.at(-1)).toBe(STATUS.launcherLocked);
    expect(fake.exits).toEqual([{ code: 0, at: 10000 }]);
  });

  it.each([
    'error 32 without the OS error form',
    'No such file or directory (os error 2) in /home/u32/',
    'something (os error 320)',
  ])('no lock for "%s": the jar is downloaded', async (text) => {
    const { fake } = await play({ answers: { renameFile: fail(text) } });
    expect(fake.statuses).not.toContain(STATUS.launcherLocked);
    expect(fake.calls).toContainEqual(['invoke', 'download', { url: ADDRESSES.launcherJar, path: L.jar }]);
    expect(fake.exits).toEqual([{ code: 0, at: 0 }]);
  });
});

describe('the Windows branch', () => {
  const DATA = 'C:\\Users\\anna\\AppData\\Roaming\\';
  const W = {
    java: `${DATA}Ardovane/java/jre-18.0.2-full/bin/javaw.exe`,
    archive: `${DATA}Ardovane/java/java-ardovane.zip`,
    javaDir: `${DATA}Ardovane/java`,
    jar: `${DATA}Ardovane/launcher/Ardovane Launcher.jar`,
  };
  const JAR_PROBE = ['renameFile', 'launcher/Ardovane Launcher.jar', 'launcher/Ardovane Launcher.jar', { base: 'App' }];

  it.each([
    ['x86_64', ADDRESSES.windows64],
    ['i386', ADDRESSES.windows32],
    ['arm64', null],
  ])('%s without Java and without a jar: data-directory paths, no chmod', async (archs, url) => {
    const { fake } = await play({
      answers: {
        osType: 'Windows_NT',
        archfinder: archs,
        dataDir: DATA,
        java_check: fail('no java'),
        renameFile: fail('old: x, new: x: The system cannot find the file specified. (os error 2)'),
      },
    });
    expect(fake.calls).toEqual([
      ...PROBE, ...UPDATE,
      ['dataDir'], ['invoke', 'java_check', { java: W.java }],
      ['createDir', 'java', { base: 'App', recursive: true }],
      ['listen', 'downloadProcent'],
      ...(url ? [['invoke', 'download', { url, path: W.archive }]] : []),
      ['unlisten', 'downloadProcent'],
      ['invoke', 'unzip', { path: W.archive, output: W.javaDir }],
      ['removeFile', 'java/java-ardovane.zip', { base: 'App' }],
      JAR_PROBE,
      ['listen', 'downloadProcent'],
      ['createDir', 'launcher', { base: 'App', recursive: true }],
      ['invoke', 'download', { url: ADDRESSES.launcherJar, path: W.jar }],
      ['unlisten', 'downloadProcent'],
      ['invoke', 'executelauncher', { path: W.jar, java: W.java }],
      ['exit', 0],
    ]);
    expect(fake.exits).toEqual([{ code: 0, at: 0 }]);
  });

  it('with Java and a current jar: probes under the data directory', async () => {
    const { fake } = await play({ answers: { osType: 'Windows_NT', dataDir: DATA } });
    expect(fake.calls).toEqual([
      ...PROBE, ...UPDATE,
      ['dataDir'], ['invoke', 'java_check', { java: W.java }],
      JAR_PROBE,
      ['invoke', 'getfilesize', { path: W.jar }],
      ['invoke', 'checkfilesize', { url: ADDRESSES.launcherJar }],
      ['invoke', 'executelauncher', { path: W.jar, java: W.java }],
      ['exit', 0],
    ]);
  });
});

describe('the macOS branch', () => {
  const MAC_HOME = '/Users/anna/';
  const M = homeLayout(MAC_HOME);

  it.each([
    ['arm64', ADDRESSES.macOSARM],
    ['x86_64', ADDRESSES.macOS64],
    ['i386', null],
  ])('%s without Java: home-directory paths, unzip, removal and chmod', async (archs, url) => {
    const { fake } = await play({
      answers: { osType: 'Darwin', archfinder: archs, homeDir: MAC_HOME, java_check: fail('no java') },
    });
    expect(fake.calls).toEqual([
      ...PROBE, ...UPDATE,
      ['homeDir'], ['invoke', 'java_check', { java: M.java }],
      ['createDir', 'java', { base: 'App', recursive: true }],
      ['listen', 'downloadProcent'],
      ['createDir', M.javaDir, { recursive: true }],
      ...(url ? [['invoke', 'download', { url, path: M.archive }]] : []),
      ['unlisten', 'downloadProcent'],
      ['invoke', 'unzip', { path: M.archive, output: M.javaDir }],
      ['removeFile', 'minecraft/Ardovane/java/java-ardovane.zip', { base: 'Home' }],
      ['invoke', 'chmod', { path: M.root }],
      EXTRACT[3],
      ['invoke', 'launcher_lock', { path: M.jar }],
      ['renameFile', JAR_IN_HOME, JAR_IN_HOME, { base: 'Home' }],
      ['invoke', 'getfilesize', { path: M.jar }],
      ['invoke', 'checkfilesize', { url: ADDRESSES.launcherJar }],
      ...jarRenewal(M),
      ['invoke', 'executelauncher', { path: M.jar, java: M.java }],
      ['exit', 0],
    ]);
  });
});

describe('runtime archive per system and architecture', () => {
  it.each([
    ['Linux', 'x86_64', ADDRESSES.linux64],
    ['Linux', 'i386', ADDRESSES.linux32],
    ['Linux', 'arm64', null],
    ['Darwin', 'arm64', ADDRESSES.macOSARM],
    ['Darwin', 'x86_64', ADDRESSES.macOS64],
    ['Darwin', 'i386', null],
    ['Windows_NT', 'i386', ADDRESSES.windows32],
    ['Windows_NT', 'x86_64', ADDRESSES.windows64],
    ['Windows_NT', 'arm64', null],
    ['FreeBSD', 'x86_64', null],
  ])('%s %s', (osType, archs, expected) => {
    expect(runtimeArchive(osType, archs, ADDRESSES)).toBe(expected);
  });

  it('another system type downloads nothing and still tries to unzip under the home directory', async () => {
    const { fake } = await play({
      answers: { osType: 'FreeBSD', java_check: fail('no java'), unzip: fail('no archive') },
    });
    expect(fake.calls.slice(4, 10)).toEqual([
      ['invoke', 'java_check', { java: L.java }],
      ['createDir', 'java', { base: 'App', recursive: true }],
      ['listen', 'downloadProcent'],
      ['unlisten', 'downloadProcent'],
      ['invoke', 'unzip', { path: L.archive, output: L.javaDir }],
      JAR_CURRENT[0],
    ]);
  });
});
