import { invokeService } from './core.js';

// `base` is one of "Home", "Data", "App"; without it the path is used as given.
export const createDir = (path, { base, recursive } = {}) =>
  invokeService('fs', 'create_dir', { path, base, recursive });

export const removeFile = (path, { base } = {}) =>
  invokeService('fs', 'remove_file', { path, base });

export const renameFile = (oldPath, newPath, { base } = {}) =>
  invokeService('fs', 'rename_file', { oldPath, newPath, base });
