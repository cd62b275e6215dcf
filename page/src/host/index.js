// The host API the run works with: commands, events, directories, file
// operations, OS type, updater, exit, the exit after the launcher and relaunch.
import { invoke } from './core.js';
import { listen } from './event.js';
import { createDir, removeFile, renameFile } from './fs.js';
import { type as osType } from './os.js';
import { dataDir, homeDir } from './path.js';
import { exit, exitAfterLauncher, relaunch } from './process.js';
import { checkUpdate, installUpdate } from './updater.js';

export const host = {
  invoke,
  listen,
  osType,
  homeDir,
  dataDir,
  createDir,
  removeFile,
  renameFile,
  checkUpdate,
  installUpdate,
  relaunch,
  exit,
  exitAfterLauncher,
};
