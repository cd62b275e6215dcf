import { invokeService } from './core.js';

// Both answers are absolute directories ending with "/".
export const homeDir = () => invokeService('path', 'home_dir');
export const dataDir = () => invokeService('path', 'data_dir');
