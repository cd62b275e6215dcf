import React from 'react';
import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import reportWebVitals from './reportWebVitals.js';
import { setFocus, show } from './host/window.js';

export const SHOW_DELAY = 500;

const root = createRoot(document.getElementById('root'));

// The window is created hidden; it appears once the document has been parsed.
document.addEventListener('DOMContentLoaded', () => {
  setTimeout(() => {
    setFocus().catch(() => {});
    show().catch(() => {});
  }, SHOW_DELAY);
});

document.addEventListener('contextmenu', (event) => event.preventDefault());

root.render(
  <React.StrictMode>
    <App />
  </React.StrictMode>,
);

reportWebVitals();
