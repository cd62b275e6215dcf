import { useEffect } from 'react';
import { setDecorations } from '../host/window.js';

// The window is undecorated by its configuration; the request is refused by
// the shell and that is fine. The drag region has no size, so it never gets a
// press.
export function TitlebarContainer() {
  useEffect(() => {
    setDecorations(false).catch(() => {});
  });
  return <div data-ardovane-drag-region="" />;
}

export default TitlebarContainer;
