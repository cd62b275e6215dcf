import { invokeService } from './core.js';

function currentLabel() {
  return window.__ardovane_metadata?.currentWindow?.label ?? 'ArdovaneLoader';
}

function windowRequest(cmd, value) {
  return invokeService('window', cmd, { label: currentLabel(), value });
}

export const show = () => windowRequest('show');
export const setFocus = () => windowRequest('set_focus');
export const setDecorations = (decorations) => windowRequest('set_decorations', decorations);
