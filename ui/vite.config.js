import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import fontawesomeSubset from './build/fontawesome-subset.js'

const srcDir = fileURLToPath(new URL('./src', import.meta.url))

// The launcher embeds the build output as it is: one HTML document, one script module, one
// stylesheet, the fonts and the banner pictures. Nothing is split into lazily loaded chunks.
export default defineConfig({
  base: '/',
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
})
