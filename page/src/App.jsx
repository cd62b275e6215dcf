import { useEffect, useRef, useState } from 'react';
import './App.css';
import logo from './media/logo.png?inline';
import loading from './media/loading.gif';
import { TitlebarContainer } from './components/Titlebar.jsx';
import { host as bridgeHost } from './host/index.js';
import { run, STATUS } from './run.js';

export const START_DELAY = 1000;

export default function App({ host = bridgeHost }) {
  const [post, setPost] = useState(STATUS.initial);
  const [hide, setHide] = useState(false);
  const started = useRef(false);

  // Every status line also goes to the console, so the shell's diagnostics
  // (G_MESSAGES_DEBUG=ardovane) show the run's sequence.
  const showPost = (text) => {
    console.info(`status: ${text}`);
    setPost(text);
  };
  const hideContent = (value) => {
    console.info(`hide: ${value}`);
    setHide(value);
  };

  useEffect(() => {
    // Strict mode mounts twice; the run starts only once and its timer is
    // never cleared.
    if (started.current) return;
    started.current = true;
    setTimeout(() => {
      run(host, { setPost: showPost, setHide: hideContent });
    }, START_DELAY);
  }, [host]);

  return (
    <div className="App" hidden={hide}>
      <TitlebarContainer />
      <header className="App-header">
        <img src={logo} className="App-logo" alt="logotype" />
        <p className="posttitle">{post}</p>
        <img src={loading} className="loading" alt="loading" />
      </header>
    </div>
  );
}
