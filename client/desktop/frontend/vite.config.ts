import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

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

// The page is embedded in the desktop program and served from its own origin.
export default defineConfig(({ command, mode }) => ({
  base: './',
  plugins: [react()],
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
