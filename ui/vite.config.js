import { fileURLToPath, URL } from 'node:url'
import { defineConfig, loadEnv } from 'vite'
import vue from '@vitejs/plugin-vue'
import fontawesomeSubset from './build/fontawesome-subset.js'
import { contentPolicy } from './build/contentPolicy.js'

const srcDir = fileURLToPath(new URL('./src', import.meta.url))

// The launcher embeds the build output as it is: one HTML document, one script module, one
// stylesheet, the fonts and the banner pictures. Nothing is split into lazily loaded chunks.
// The development and preview servers send the page's content policy as a header, as the launcher
// does, so what breaks under it shows while working on the page. The development server adds only
// its own live-reload socket.
function policyHeaders(mode, extra) {
  const env = loadEnv(mode, fileURLToPath(new URL('.', import.meta.url)), 'VITE_')
  const apiBase = process.env.VITE_API_BASE || env.VITE_API_BASE
  return apiBase ? { 'Content-Security-Policy': contentPolicy(apiBase, extra) } : {}
}

export default defineConfig(({ mode }) => ({
  base: '/',
  server: {
    headers: policyHeaders(mode, { 'connect-src': ['ws://localhost:*', 'ws://127.0.0.1:*'] })
  },
  preview: {
    headers: policyHeaders(mode)
  },
  plugins: [vue(), fontawesomeSubset({ srcDir })],
  resolve: {
    alias: { '@': srcDir }
  },
  css: {
    preprocessorOptions: {
      scss: {
        quietDeps: true,
        silenceDeprecations: ['import', 'global-builtin', 'color-functions', 'legacy-js-api', 'if-function']
      }
    }
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
    // Fonts and pictures stay files of their own; the logo is a data address written in the code.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]'
      }
    }
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
    restoreMocks: true
  }
}))
