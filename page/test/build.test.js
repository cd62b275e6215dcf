// @vitest-environment node
// Builds the page into a temporary directory and checks the tree the shell
// compiles in.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const pageRoot = fileURLToPath(new URL('..', import.meta.url));
let dist;
let files;

async function listFiles(directory, prefix = '') {
  const result = [];
  for (const entry of await readdir(directory, { withFileTypes: true })) {
    const relative = prefix + entry.name;
    if (entry.isDirectory()) result.push(...(await listFiles(path.join(directory, entry.name), `${relative}/`)));
    else result.push(relative);
  }
  return result.sort();
}

const read = (file) => readFile(path.join(dist, file), 'utf8');
const one = (pattern) => {
  const matches = files.filter((file) => pattern.test(file));
  expect(matches, String(pattern)).toHaveLength(1);
  return matches[0];
};

beforeAll(async () => {
  dist = await mkdtemp(path.join(tmpdir(), 'ardovane-page-'));
  const saved = { ...process.env };
  Object.assign(process.env, {
    ARDOVANE_SERVER: 'https://loader.test:8443',
    ARDOVANE_JAVA_LINUX64: '/java/runtime-linux64.zip',
    ARDOVANE_JAVA_LINUX32: '',
  });
  try {
    await build({
      root: pageRoot,
      configFile: path.join(pageRoot, 'vite.config.js'),
      logLevel: 'silent',
      build: { outDir: dist },
    });
  } finally {
    for (const name of ['ARDOVANE_SERVER', 'ARDOVANE_JAVA_LINUX64', 'ARDOVANE_JAVA_LINUX32']) {
      if (name in saved) process.env[name] = saved[name];
      else delete process.env[name];
    }
  }
  files = await listFiles(dist);
}, 120000);

afterAll(async () => {
  if (dist) await rm(dist, { recursive: true, force: true });
});

describe('page build', () => {
  it('writes every file of the tree under its hashed name', () => {
    for (const pattern of [
      /^index\.html$/,
      /^favicon\.ico$/,
      /^logo192\.png$/,
      /^logo512\.png$/,
      /^manifest\.json$/,
      /^asset-manifest\.json$/,
      /^robots\.txt$/,
      /^static\/js\/main\.[0-9a-f]{8}\.js$/,
      /^static\/js\/main\.[0-9a-f]{8}\.js\.map$/,
      /^static\/js\/main\.[0-9a-f]{8}\.js\.LICENSE\.txt$/,
      /^static\/js\/\d{1,3}\.[0-9a-f]{8}\.chunk\.js$/,
      /^static\/js\/\d{1,3}\.[0-9a-f]{8}\.chunk\.js\.map$/,
      /^static\/css\/main\.[0-9a-f]{8}\.css$/,
      /^static\/css\/main\.[0-9a-f]{8}\.css\.map$/,
      /^static\/media\/Manrope-SemiBold\.[0-9a-f]{20}\.ttf$/,
      /^static\/media\/Manrope-ExtraBold\.[0-9a-f]{20}\.ttf$/,
      /^static\/media\/background\.[0-9a-f]{20}\.png$/,
      /^static\/media\/loading\.[0-9a-f]{20}\.gif$/,
    ]) {
      one(pattern);
    }
    expect(files).toHaveLength(18);
  });

  it('writes the document in one line, naming the bundle and the style sheet', async () => {
    const script = one(/^static\/js\/main\.[0-9a-f]{8}\.js$/);
    const styleSheet = one(/^static\/css\/main\.[0-9a-f]{8}\.css$/);
    expect(await read('index.html')).toBe(
      '<!doctype html><html lang="en"><head><meta charset="utf-8"/>' +
        '<link rel="icon" href="/favicon.ico"/>' +
        '<meta name="viewport" content="width=device-width,initial-scale=1"/>' +
        '<meta name="theme-color" content="#000000"/>' +
        '<meta name="description" content="Web site created using create-react-app"/>' +
        '<link rel="apple-touch-icon" href="/logo192.png"/>' +
        '<link rel="manifest" href="/manifest.json"/>' +
        '<title>React App</title>' +
        `<script defer="defer" src="/${script}"></script>` +
        `<link href="/${styleSheet}" rel="stylesheet">` +
        '</head><body><noscript>You need to enable JavaScript to run this app.</noscript>' +
        '<div id="root"></div></body></html>',
    );
  });

  it('makes the entry bundle a classic script with the logo inside and the build settings', async () => {
    const bundle = await read(one(/^static\/js\/main\.[0-9a-f]{8}\.js$/));
    expect(bundle.startsWith('(()=>{')).toBe(true);
    expect(bundle).not.toMatch(/^\s*(import|export)\s/m);
    expect(bundle).not.toContain('import.meta');
    expect(bundle).toContain('data:image/png;base64,');
    expect(bundle).toContain('https://loader.test:8443');
    expect(bundle).toContain('/java/runtime-linux64.zip');
    expect(bundle).not.toContain('linux-i586-full.zip');
    const chunk = one(/^static\/js\/\d{1,3}\.[0-9a-f]{8}\.chunk\.js$/);
    expect(bundle).toContain(`import("./${path.posix.basename(chunk)}")`);
  });

  it('embeds the sources in the maps and names the licences in the licence text', async () => {
    for (const map of files.filter((file) => file.endsWith('.map'))) {
      const parsed = JSON.parse(await read(map));
      expect(parsed.sources.length, map).toBeGreaterThan(0);
      expect(parsed.sourcesContent.filter(Boolean), map).toHaveLength(parsed.sources.length);
    }
    const licences = await read(one(/\.LICENSE\.txt$/));
    expect(licences).toContain('react-dom.production.min.js');
    expect(licences).toContain('MIT license');
  });

  it('styles with the hashed media and the rules of the page', async () => {
    const css = await read(one(/^static\/css\/main\.[0-9a-f]{8}\.css$/));
    const media = (name) => `/${one(new RegExp(`^static/media/${name}\\.`))}`;
    expect(css).toContain(`url(${media('Manrope-SemiBold')})`);
    expect(css).toContain(`url(${media('Manrope-ExtraBold')})`);
    expect(css).toContain(`url(${media('background')})`);
    expect(css).toMatch(/\.posttitle\{[^}]*top:177px[^}]*font-size:16px;line-height:19px;color:#fff/);
    expect(css).toMatch(/\.loading\{[^}]*width:16px;height:16px;top:216px/);
    expect(css).toMatch(/\.App-header\{[^}]*border-radius:20px;width:300px;height:252px/);
  });

  it('lists the files and entry points in the asset manifest', async () => {
    const manifest = JSON.parse(await read('asset-manifest.json'));
    const script = one(/^static\/js\/main\.[0-9a-f]{8}\.js$/);
    const styleSheet = one(/^static\/css\/main\.[0-9a-f]{8}\.css$/);
    expect(manifest.entrypoints).toEqual([styleSheet, script]);
    expect(manifest.files['main.js']).toBe(`/${script}`);
    expect(manifest.files['main.css']).toBe(`/${styleSheet}`);
    expect(manifest.files['index.html']).toBe('/index.html');
  });
});
