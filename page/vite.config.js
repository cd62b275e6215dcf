// Build of the loader page. `npm run build -- --outDir <dir>` writes the tree
// that the shell compiles in: index.html at the root, hashed bundles under
// static/, the public files, the asset manifest, the licence text and the
// source maps.
import { defineConfig } from 'vite';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { pageOutput } from './build/page-output.js';

const pageRoot = fileURLToPath(new URL('.', import.meta.url));
const fontsDir = process.env.ARDOVANE_FONTS_DIR || '/usr/share/fonts/truetype/manrope';

// Settings of the build; an unset variable takes the default, an empty one
// stays empty.
function setting(name, fallback) {
  const value = process.env[name];
  return JSON.stringify(value === undefined ? fallback : value);
}

export default defineConfig(({ command }) => ({
  root: pageRoot,
  base: '/',
  publicDir: 'public',
  define: {
    // The compiled-in page is always the production build of React, whatever
    // NODE_ENV the calling environment has.
    ...(command === 'build' ? { 'process.env.NODE_ENV': JSON.stringify('production') } : {}),
    __ARDOVANE_SERVER__: setting('ARDOVANE_SERVER', 'https://updates.ardovane.invalid'),
    __ARDOVANE_JAVA_LINUX64__: setting('ARDOVANE_JAVA_LINUX64', '/java/jre18.0.2+10-linux-amd64-full.zip'),
    __ARDOVANE_JAVA_LINUX32__: setting('ARDOVANE_JAVA_LINUX32', '/java/jre18.0.2+10-linux-i586-full.zip'),
  },
  resolve: {
    alias: { '@manrope': fontsDir },
  },
  esbuild: {
    jsx: 'automatic',
    legalComments: 'none',
  },
  plugins: [pageOutput()],
  build: {
    target: ['es2020', 'safari14'],
    cssTarget: ['safari14'],
    emptyOutDir: true,
    sourcemap: true,
    modulePreload: false,
    cssMinify: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rollupOptions: {
      input: { main: 'src/index.jsx' },
      output: {
        format: 'es',
        hashCharacters: 'hex',
        // Map sources are named from the page folder as if the tree sat there,
        // so that a build does not depend on where its output goes.
        sourcemapPathTransform: (source, mapPath) =>
          `../../${path.relative(pageRoot, path.resolve(path.dirname(mapPath), source)).split(path.sep).join('/')}`,
        entryFileNames: 'static/js/main.[hash:8].js',
        chunkFileNames: (chunk) => `static/js/${chunkNumber(chunk)}.[hash:8].chunk.js`,
        assetFileNames: (asset) =>
          (asset.names?.[0] ?? asset.name ?? '').endsWith('.css')
            ? 'static/css/main.[hash:8].css'
            : 'static/media/[name].[hash:20][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.{js,jsx}'],
    restoreMocks: true,
  },
}));

// A stable three-digit number for a split chunk, taken from the path of its
// first module relative to the page, so that the name does not move when
// unrelated code changes.
function chunkNumber(chunk) {
  const source = (chunk.facadeModuleId ?? chunk.moduleIds?.[0] ?? chunk.name)
    .replace(pageRoot, '');
  let hash = 2166136261;
  for (const character of source) {
    hash = Math.imul(hash ^ character.codePointAt(0), 16777619) >>> 0;
  }
  return hash % 1000;
}
