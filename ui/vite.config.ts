import { defineConfig } from 'vitest/config';

// The build is embedded in the program and served from its local origin: one HTML document,
// one script bundle, one style sheet and the three page modules, nothing fetched from elsewhere.
export default defineConfig({
  base: '/',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    target: 'es2022',
    // No preload helper or polyfill: the page modules are plain dynamic imports, and the page
    // keeps no inline script.
    modulePreload: false,
    cssCodeSplit: false,
    // The logo travels inside the bundle rather than as a seventh file.
    assetsInlineLimit: 16384,
    reportCompressedSize: false,
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
