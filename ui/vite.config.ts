import { fileURLToPath, URL } from 'node:url';
import vue from '@vitejs/plugin-vue';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';

// The shipped build (`vite build`) holds the launcher's page only. The end-to-end build
// (`--mode e2e`) and the development server also carry the fake core and the component gallery.
export default defineConfig(({ mode, command }) => {
  const testBuild = command === 'serve' || mode === 'e2e' || mode === 'test';
  const input: Record<string, string> = { index: 'index.html' };
  if (mode === 'e2e') input.gallery = 'gallery.html';
  return {
    plugins: [vue(), tailwindcss()],
    resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
    define: { __KESTRO_TEST_BUILD__: JSON.stringify(testBuild) },
    build: {
      outDir: mode === 'e2e' ? 'dist-e2e' : 'dist',
      emptyOutDir: true,
      target: 'es2022',
      rolldownOptions: { input },
    },
    test: {
      environment: 'jsdom',
      include: ['src/**/*.test.ts'],
      setupFiles: ['src/test/setup.ts'],
      restoreMocks: true,
      // Mounting the whole app in jsdom takes seconds on a busy two-core machine; the default 5 s
      // failed tests that were only slow. A hang still fails, with the test's name.
      testTimeout: 30_000,
    },
  };
});
