import { invokeService } from './core.js';

export const exit = (code = 0) => invokeService('process', 'exit', { code });
export const relaunch = () => invokeService('process', 'relaunch');
// The page has hidden its content and needs nothing more than the exit with
// status 0 when the launcher ends: the shell may end the page and wait
// without it. Answers only when the shell keeps the page (with the reason).
export const exitAfterLauncher = () => invokeService('process', 'exit_after_launcher');
