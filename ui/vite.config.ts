import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// `vite build --mode release` (npm run build:release) leaves out what only tests use: the
// browser tests' handle and its chunk. Every other build carries it.
export default defineConfig(({ mode }) => ({
  plugins: [react()],
  define: { __QS_TEST_HANDLE__: JSON.stringify(mode !== 'release') },
  base: '/',
  // A development build loads the page from this server instead of the embedded assets.
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Every asset is its own file: images inlined as data: URLs would bypass the asset table.
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        codeSplitting: {
          groups: [
            { name: 'react-vendor', test: /node_modules[\\/](react|react-dom|scheduler)[\\/]/ },
            { name: 'fabric-vendor', test: /node_modules[\\/]fabric[\\/]/ },
            { name: 'icon-vendor', test: /node_modules[\\/]lucide-react[\\/]/ },
          ],
        },
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
  },
}));
