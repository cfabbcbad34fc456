import { fileURLToPath, URL } from 'node:url'
import { defineConfig, loadEnv } from 'vite'
import vue from '@vitejs/plugin-vue'
import inlineIcons from './build/inlineIcons.js'
import { contentPolicy } from './build/contentPolicy.js'
import { purgeKit } from './build/purgeKit.js'
import prerenderShell from './build/prerenderShell.js'
import startAfterFirstFrame from './build/startAfterFirstFrame.js'

const srcDir = fileURLToPath(new URL('./src', import.meta.url))
const uiDir = fileURLToPath(new URL('.', import.meta.url))

// The kit's rules no template uses are left out of the build (build/purgeKit.js). The names below
// are never written whole in the sources: the server names a badge's colour, the chart library
// makes its elements' classes from a prefix, and the icons' SVG classes are written by the build
// (build/inlineIcons.js). VALDREN_FULL_KIT=1 keeps every
// rule, for the test that compares the two.
const kitPurge = () =>
  purgeKit({
    stylesheet: `${srcDir}/styles/main.scss`,
    content: [`${uiDir}/index.html`, `${srcDir}/**/*.vue`, `${srcDir}/**/*.js`],
    safelist: { standard: [/^bg-[a-z]+-lt$/, /^apexcharts/, /^fa-/, /^svg-inline--fa$/] }
  })

// The launcher embeds the build output as it is. The document loads the frame and the Home view;
// every other view is a chunk of its own, fetched from the launcher's own origin when its route
// opens, and the chart library and moment (only the statistics need them) are chunks of their own.
// The development and preview servers send the page's content policy as a header, as the launcher
// does, so what breaks under it shows while working on the page. The development server adds only
// its own live-reload socket.
function policyHeaders(mode, extra) {
  const env = loadEnv(mode, fileURLToPath(new URL('.', import.meta.url)), 'VITE_')
  const apiBase = process.env.VITE_API_BASE || env.VITE_API_BASE
  return apiBase ? { 'Content-Security-Policy': contentPolicy(apiBase, extra) } : {}
}

export default defineConfig(({ mode, command }) => ({
  base: '/',
  server: {
    headers: policyHeaders(mode, { 'connect-src': ['ws://localhost:*', 'ws://127.0.0.1:*'] })
  },
  preview: {
    headers: policyHeaders(mode)
  },
  plugins: [inlineIcons({ srcDir }), vue(), prerenderShell({ uiDir, srcDir }), startAfterFirstFrame()],
  resolve: {
    alias: { '@': srcDir }
  },
  css: {
    postcss: { plugins: command === 'build' && process.env.VALDREN_FULL_KIT !== '1' ? [kitPurge()] : [] },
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
    // A chunk fetched when its route opens names its own imports up front, so the engine fetches
    // them alongside it instead of one after the other. Both engines support module preloading
    // natively. (The document itself starts the entry late: build/startAfterFirstFrame.js.)
    modulePreload: { polyfill: false },
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
    // Fonts and pictures stay files of their own; the logo is a data address written in the code.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        codeSplitting: {
          // A group takes only its own modules; what they import (Vue) stays with the frame.
          includeDependenciesRecursively: false,
          groups: [
            { name: 'apexcharts', test: /node_modules[\\/](apexcharts|vue3-apexcharts)[\\/]/ },
            { name: 'moment', test: /node_modules[\\/]moment[\\/]/ }
          ]
        },
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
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
