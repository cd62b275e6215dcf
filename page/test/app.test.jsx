import { StrictMode } from 'react';
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from './fake-shell.js';

vi.mock('../src/run.js', async (importOriginal) => ({
  ...(await importOriginal()),
  run: vi.fn(() => Promise.resolve()),
}));
vi.mock('../src/reportWebVitals.js', () => ({ default: vi.fn() }));

const { run } = await import('../src/run.js');
const { default: App } = await import('../src/App.jsx');

beforeEach(() => {
  vi.useFakeTimers();
  run.mockClear();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('App', () => {
  it('draws the element tree with the initial status', () => {
    installFakeShell();
    const { container } = render(<App host={{}} />);
    const app = container.firstElementChild;
    expect(app.className).toBe('App');
    expect(app.hidden).toBe(false);
    const [titlebar, header] = app.children;
    expect(titlebar.tagName).toBe('DIV');
    expect(titlebar.hasAttribute('data-ardovane-drag-region')).toBe(true);
    expect(titlebar.childNodes).toHaveLength(0);
    expect(header.tagName).toBe('HEADER');
    expect(header.className).toBe('App-header');
    const [logo, status, loading] = header.children;
    expect([logo.tagName, logo.className, logo.alt]).toEqual(['IMG', 'App-logo', 'logotype']);
    expect(logo.getAttribute('src')).toMatch(/^data:image\/png;base64,/);
    expect([status.tagName, status.className, status.textContent]).toEqual([
      'P', 'posttitle', 'Подготовка к запуску лаунчера',
    ]);
    expect([loading.tagName, loading.className, loading.alt]).toEqual(['IMG', 'loading', 'loading']);
    expect(loading.getAttribute('src')).toMatch(/loading.*\.gif$/);
  });

  it('starts the run once, 1000 ms after the first draw, also under strict mode', async () => {
    installFakeShell();
    const host = { name: 'host' };
    render(
      <StrictMode>
        <App host={host} />
      </StrictMode>,
    );
    await act(() => vi.advanceTimersByTimeAsync(999));
    expect(run).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(run).toHaveBeenCalledTimes(1);
    expect(run).toHaveBeenCalledWith(host, { setPost: expect.any(Function), setHide: expect.any(Function) });
    await act(() => vi.advanceTimersByTimeAsync(60000));
    expect(run).toHaveBeenCalledTimes(1);
  });

  it('shows what the run sets: the status line and the hidden content', async () => {
    installFakeShell();
    const { container } = render(<App host={{}} />);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    const { setPost, setHide } = run.mock.calls[0][1];
    act(() => setPost('Загрузка Лаунчера - 42%'));
    expect(container.querySelector('.posttitle').textContent).toBe('Загрузка Лаунчера - 42%');
    act(() => setHide(true));
    expect(container.querySelector('.App').hidden).toBe(true);
  });

  it('the title bar asks to switch decorations off and ignores the refusal', async () => {
    const shell = installFakeShell({
      answers: { set_decorations: { ok: false, value: 'window > set_decorations not allowed' } },
    });
    render(<App host={{}} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(shell.messages()).toContainEqual({
      __module: 'window', cmd: 'set_decorations', label: 'ArdovaneLoader', value: false,
    });
  });
});

describe('start-up script', () => {
  it('renders into #root, shows the window 500 ms after DOMContentLoaded and blocks the context menu', async () => {
    document.body.innerHTML = '<div id="root"></div>';
    const shell = installFakeShell();
    const { default: reportWebVitals } = await import('../src/reportWebVitals.js');
    await act(async () => {
      await import('../src/index.jsx');
    });
    expect(document.querySelector('#root .posttitle').textContent).toBe('Подготовка к запуску лаунчера');
    expect(reportWebVitals).toHaveBeenCalledWith();

    document.dispatchEvent(new Event('DOMContentLoaded'));
    await act(() => vi.advanceTimersByTimeAsync(499));
    const windowRequests = () =>
      shell.messages().filter((message) => ['set_focus', 'show'].includes(message.cmd));
    expect(windowRequests()).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(windowRequests()).toEqual([
      { __module: 'window', cmd: 'set_focus', label: 'ArdovaneLoader' },
      { __module: 'window', cmd: 'show', label: 'ArdovaneLoader' },
    ]);

    const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.querySelector('.posttitle').dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
  });
});
