import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { ICON_STROKES, ICON_STROKE_WIDTH, LOGO_STAR } from './src/icon_shapes.ts';
import { fillOutline, strokeOutline } from './src/icon_outline.ts';

// A build whose output has fixed names (the embedding step and the benchmark list them), one
// script `assets/<entry>.js` and one style sheet, loading everything relative to index.html.
export function fixedNameBuild(entry: string) {
  return {
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: `assets/${entry}.js`,
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  } as const;
}

// The page's components are written against React's interface and run on Preact's compatible
// one: a fifth of React's script, and a web view that holds less of it.
export const reactOnPreact = {
  alias: [
    { find: /^react-dom\/client$/, replacement: 'preact/compat/client' },
    { find: /^react-dom$/, replacement: 'preact/compat' },
    { find: /^react\/jsx-runtime$/, replacement: 'preact/jsx-runtime' },
    { find: /^react\/jsx-dev-runtime$/, replacement: 'preact/jsx-dev-runtime' },
    { find: /^react$/, replacement: 'preact/compat' },
  ],
};

// The module `virtual:icon-outlines`: the outlines of the icons' strokes and of the logo's star,
// made at build time.
export function iconOutlines(): Plugin {
  const id = 'virtual:icon-outlines';
  return {
    name: 'icon-outlines',
    resolveId: (source) => (source === id ? `\0${id}` : null),
    load(loaded) {
      if (loaded !== `\0${id}`) return null;
      const icons = Object.fromEntries(
        Object.entries(ICON_STROKES).map(([name, paths]) => [name, strokeOutline(paths, ICON_STROKE_WIDTH)]),
      );
      return `export const ICON_OUTLINES = ${JSON.stringify(icons)};\nexport const LOGO_STAR_OUTLINE = ${JSON.stringify(fillOutline(LOGO_STAR))};\n`;
    },
  };
}

// The page is embedded in the desktop program and served from its own origin.
export default defineConfig(({ command, mode }) => ({
  base: './',
  plugins: [react(), iconOutlines()],
  resolve: reactOnPreact,
  define: {
    // The preview host shows a made-up account; only the development server and the unit tests
    // may ever select it. A production build drops it entirely.
    __KN_PREVIEW__: JSON.stringify(command === 'serve' || mode === 'test'),
  },
  build: { outDir: 'dist', ...fixedNameBuild('index') },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
}));
