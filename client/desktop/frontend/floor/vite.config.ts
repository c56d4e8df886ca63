import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { fixedNameBuild, reactOnPreact } from '../vite.config.ts';

// Built only with the benchmarks, into the build tree, as `assets/floor.js` and
// `assets/style.css`; the benchmark writes the document around them itself.
const build = fixedNameBuild('floor');
export default defineConfig({
  root: import.meta.dirname,
  base: './',
  plugins: [react()],
  resolve: reactOnPreact,
  build: {
    ...build,
    rollupOptions: { ...build.rollupOptions, input: `${import.meta.dirname}/main.tsx` },
  },
});
