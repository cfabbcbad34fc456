// The page's Content-Security-Policy for the development and test servers, from the same file the
// window hosts build their header from, so the page is held to one rule wherever it runs.
import fs from 'node:fs'
import { fileURLToPath } from 'node:url'

export const policyFile = fileURLToPath(new URL('../../src/host/shell/content_policy.txt', import.meta.url))

// The origin of an http(s) base address; throws for anything else.
export function policyOrigin(base) {
  const url = new URL(base)
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username || url.password) {
    throw new Error(`${base} cannot be named in the page's content policy`)
  }
  return url.origin
}

// The header value for a page whose community API lives at `apiBase`. `extra` adds sources to
// directives ({ 'connect-src': ['ws://localhost:5173'] }), for a development server's own needs.
export function contentPolicy(apiBase, extra = {}) {
  const api = policyOrigin(apiBase)
  return fs
    .readFileSync(policyFile, 'utf8')
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line && !line.startsWith('#'))
    .map((line) => {
      const directive = line.split(/\s+/)[0]
      const sources = extra[directive] ?? []
      return [line.split('{api}').join(api), ...sources].join(' ')
    })
    .join('; ')
}
