import { invokeService } from './core.js';

export const exit = (code = 0) => invokeService('process', 'exit', { code });
export const relaunch = () => invokeService('process', 'relaunch');
