import { invokeService } from './core.js';

// "Linux" on this program; the page also knows "Windows_NT" and "Darwin".
export const type = () => invokeService('os', 'os_type');
