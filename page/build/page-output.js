// Shapes the build output into the tree the shell serves:
// - the entry bundle runs as a classic deferred script, so it is wrapped in a
//   function and must neither import nor export anything statically;
// - index.html is written as one line that names the hashed bundle and style
//   sheet;
// - the style sheet is minified here, with its source map, and named by the
//   hash of its final content;
// - the licence notices of the bundled libraries go to
//   static/js/main.<hash>.js.LICENSE.txt;
// - asset-manifest.json lists every file of the build and the entry points.
import { createHash } from 'node:crypto';
import { transform } from 'esbuild';
import MagicString from 'magic-string';
import { readdir, writeFile } from 'node:fs/promises';
import path from 'node:path';

const licencePattern = /\/\*[*!][\s\S]*?(?:@license|@preserve|Copyright)[\s\S]*?\*\//g;

export function document({ script, styleSheet }) {
  return [
    '<!doctype html><html lang="en"><head>',
    '<meta charset="utf-8"/>',
    '<link rel="icon" href="/favicon.ico"/>',
    '<meta name="viewport" content="width=device-width,initial-scale=1"/>',
    '<meta name="theme-color" content="#000000"/>',
    '<meta name="description" content="Web site created using create-react-app"/>',
    '<link rel="apple-touch-icon" href="/logo192.png"/>',
    '<link rel="manifest" href="/manifest.json"/>',
    '<title>React App</title>',
    `<script defer="defer" src="/${script}"></script>`,
    `<link href="/${styleSheet}" rel="stylesheet">`,
    '</head><body>',
    '<noscript>You need to enable JavaScript to run this app.</noscript>',
    '<div id="root"></div>',
    '</body></html>',
  ].join('');
}

async function listFiles(root, directory = root) {
  const entries = await readdir(directory, { withFileTypes: true });
  const files = [];
  for (const entry of entries) {
    const full = path.join(directory, entry.name);
    if (entry.isDirectory()) files.push(...(await listFiles(root, full)));
    else files.push(path.relative(root, full).split(path.sep).join('/'));
  }
  return files.sort();
}

// Keys as the manifest names them: the entry script and style sheet by their
// role ("main.js", "main.css"), maps by their file name, everything else by
// its path.
function manifestKey(file) {
  const name = path.posix.basename(file);
  if (/^static\/js\/main\.[0-9a-f]+\.js$/.test(file)) return 'main.js';
  if (/^static\/css\/main\.[0-9a-f]+\.css$/.test(file)) return 'main.css';
  if (file.endsWith('.map')) return name;
  return file;
}

// Minifies the style sheet that the build left readable, adds its source map
// and renames it after the hash of the minified text. Answers the new name.
async function minifyStyleSheet(context, bundle, fileName) {
  const asset = bundle[fileName];
  const source = String(asset.source);
  const result = await transform(source, {
    loader: 'css',
    minify: true,
    target: ['safari14'],
    sourcemap: 'external',
    sourcefile: '../../src/App.css',
  });
  const hash = createHash('sha256').update(result.code).digest('hex').slice(0, 8);
  const finalName = `static/css/main.${hash}.css`;
  const map = JSON.parse(result.map);
  map.file = path.posix.basename(finalName);
  delete bundle[fileName];
  context.emitFile({
    type: 'asset',
    fileName: finalName,
    source: `${result.code}/*# sourceMappingURL=${path.posix.basename(finalName)}.map */\n`,
  });
  context.emitFile({ type: 'asset', fileName: `${finalName}.map`, source: JSON.stringify(map) });
  return finalName;
}

export function pageOutput() {
  const licences = new Map();
  let entry = null;
  let styleSheet = null;

  return {
    name: 'ardovane-page-output',
    apply: 'build',

    transform(code, id) {
      if (!id.includes('/node_modules/')) return null;
      const notices = code.match(licencePattern);
      if (notices) licences.set(id, notices.map((notice) => notice.trim()));
      return null;
    },

    renderChunk(code, chunk) {
      if (!chunk.isEntry) return null;
      if (chunk.imports.length > 0 || chunk.exports.length > 0) {
        this.error(`the entry bundle must stand alone, found imports [${chunk.imports}] and exports [${chunk.exports}]`);
      }
      if (code.includes('import.meta')) {
        this.error('the entry bundle runs as a classic script and cannot use import.meta');
      }
      const wrapped = new MagicString(code);
      wrapped.prepend('(()=>{').append('\n})();');
      return { code: wrapped.toString(), map: wrapped.generateMap({ hires: true }) };
    },

    async generateBundle(_options, bundle) {
      entry = Object.values(bundle).find((item) => item.type === 'chunk' && item.isEntry);
      const processedSheet = [...(entry?.viteMetadata?.importedCss ?? [])][0];
      if (!entry || !processedSheet) this.error('the build has no entry bundle with a style sheet');
      const splitChunks = Object.values(bundle).filter((item) => item.type === 'chunk' && !item.isEntry);
      if (splitChunks.length !== 1) {
        this.error(`expected one split chunk (the performance reporter), found ${splitChunks.length}`);
      }
      styleSheet = await minifyStyleSheet(this, bundle, processedSheet);
      entry.viteMetadata.importedCss = new Set([styleSheet]);

      const notices = [];
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== 'chunk') continue;
        for (const id of Object.keys(chunk.modules)) {
          for (const notice of licences.get(id) ?? []) {
            if (!notices.includes(notice)) notices.push(notice);
          }
        }
      }
      this.emitFile({
        type: 'asset',
        fileName: `${entry.fileName}.LICENSE.txt`,
        source: notices.join('\n\n') + '\n',
      });
      this.emitFile({
        type: 'asset',
        fileName: 'index.html',
        source: document({ script: entry.fileName, styleSheet }),
      });
    },

    async writeBundle(options) {
      const root = options.dir;
      const files = (await listFiles(root)).filter(
        (file) => file.startsWith('static/') || file === 'index.html',
      );
      const manifest = { files: {}, entrypoints: [styleSheet, entry.fileName] };
      for (const file of files) {
        if (file.endsWith('.LICENSE.txt')) continue;
        manifest.files[manifestKey(file)] = `/${file}`;
      }
      await writeFile(
        path.join(root, 'asset-manifest.json'),
        JSON.stringify(manifest, null, 2) + '\n',
      );
    },
  };
}
