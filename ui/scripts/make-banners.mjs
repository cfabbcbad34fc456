// Draws the six default banner pictures (public/banner/1.webp to 6.webp) with ImageMagick.
// The scenes are generated from fixed seeds, so running this again gives the same pictures.
//   node scripts/make-banners.mjs            (needs ImageMagick's `convert` with WebP support)
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const W = 1280
const H = 720
const outDir = fileURLToPath(new URL('../public/banner/', import.meta.url))
const convert = fs.existsSync('/usr/bin/convert') ? '/usr/bin/convert' : 'convert'

function rng(seed) {
  let a = seed >>> 0
  return () => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

const poly = (pts) => `polygon ${pts.map(([x, y]) => `${Math.round(x)},${Math.round(y)}`).join(' ')}`
const rect = (x0, y0, x1, y1) => `rectangle ${Math.round(x0)},${Math.round(y0)} ${Math.round(x1)},${Math.round(y1)}`
const circle = (x, y, r) => `circle ${Math.round(x)},${Math.round(y)} ${Math.round(x + r)},${Math.round(y)}`

function ridge(rand, base, amp, step, jitter = 0.5) {
  const pts = [[0, H]]
  for (let x = 0; x <= W + step; x += step) pts.push([x, base - amp * (0.5 + jitter * (rand() - 0.5)) - amp * 0.5 * Math.sin(x / 170 + rand())])
  pts.push([W, H])
  return poly(pts)
}

function skyline(rand, { ground, minH, maxH, minW, maxW, body, windowColor, windowRate }) {
  const out = [`fill ${body}`]
  const windows = []
  for (let x = -20; x < W; ) {
    const w = minW + rand() * (maxW - minW)
    const h = minH + rand() * (maxH - minH)
    out.push(rect(x, ground - h, x + w, H))
    if (rand() < 0.25) out.push(rect(x + w * 0.4, ground - h - 30 * rand() - 8, x + w * 0.45, ground - h))
    for (let wy = ground - h + 10; wy < ground - 8; wy += 14) {
      for (let wx = x + 6; wx < x + w - 8; wx += 11) if (rand() < windowRate) windows.push(rect(wx, wy, wx + 5, wy + 7))
    }
    x += w + rand() * 6
  }
  if (windows.length) out.push(`fill ${windowColor}`, ...windows)
  return out
}

function palm(rand, x, ground, height, color) {
  const top = [x + height * 0.18, ground - height]
  const out = [`fill ${color}`, `stroke ${color}`, 'stroke-width 9', `path 'M ${x},${ground} Q ${x + height * 0.02},${ground - height * 0.6} ${top[0]},${top[1]}'`, 'stroke-width 1']
  for (let i = 0; i < 7; i++) {
    const a = -Math.PI + (i / 6) * Math.PI + (rand() - 0.5) * 0.3
    const len = height * (0.45 + rand() * 0.15)
    const ex = top[0] + Math.cos(a) * len
    const ey = top[1] + Math.sin(a) * len * 0.55 + len * 0.35
    const mx = top[0] + Math.cos(a) * len * 0.5
    const my = top[1] + Math.sin(a) * len * 0.5 - 12
    out.push(poly([top, [mx - 10, my - 6], [ex, ey], [mx + 8, my + 10]]))
  }
  return out
}

const scenes = [
  // 1: city at sunset
  (rand) => ({
    sky: ['#1d2b4f', '#e0824f'],
    draw: [
      'fill #f6b26b', circle(900, 330, 80),
      'fill #3a3350', ridge(rand, 520, 80, 60),
      ...skyline(rand, { ground: 600, minH: 60, maxH: 260, minW: 40, maxW: 110, body: '#221f33', windowColor: '#f3c77a', windowRate: 0.08 }),
      'fill #141418', rect(0, 600, W, H)
    ]
  }),
  // 2: city by night
  (rand) => ({
    sky: ['#070b18', '#26345c'],
    draw: [
      'fill #dfe6ff', ...Array.from({ length: 140 }, () => circle(rand() * W, rand() * 380, rand() * 1.6 + 0.4)),
      'fill #e9edf7', circle(260, 150, 46), 'fill #1a2443', circle(282, 138, 44),
      ...skyline(rand, { ground: 640, minH: 120, maxH: 420, minW: 50, maxW: 130, body: '#11162a', windowColor: '#ffd479', windowRate: 0.3 }),
      'fill #0b0d16', rect(0, 640, W, H)
    ]
  }),
  // 3: desert road
  (rand) => ({
    sky: ['#2f63b0', '#f1c27d'],
    draw: [
      'fill #fff1c9', circle(300, 300, 55),
      'fill #a65d3f', ridge(rand, 440, 140, 90, 0.8),
      'fill #7a412d', ridge(rand, 500, 90, 70, 0.7),
      'fill #c98f52', rect(0, 520, W, H),
      'fill #3a3a40', poly([[600, 520], [680, 520], [1040, H], [240, H]]),
      'fill #f1d36b', ...[0, 1, 2, 3, 4].map((i) => {
        const y0 = 530 + i * i * 9 + i * 12
        const y1 = y0 + 8 + i * 5
        const w0 = 2 + (y0 - 520) / 60
        const w1 = 2 + (y1 - 520) / 60
        return poly([[640 - w0, y0], [640 + w0, y0], [640 + w1, y1], [640 - w1, y1]])
      })
    ]
  }),
  // 4: beach at dusk
  (rand) => ({
    sky: ['#2b1f4e', '#e8708a'],
    draw: [
      'fill #ffb36b', circle(640, 470, 120),
      'fill #3d2d63', rect(0, 470, W, 560),
      'fill #7d4f86', ...Array.from({ length: 18 }, (_, i) => rect(560 + rand() * 40 - i * 4, 480 + i * 4, 720 - rand() * 40 + i * 4, 482 + i * 4)),
      'fill #e2b58a', poly([[0, 560], [W, 540], [W, H], [0, H]]),
      ...palm(rand, 180, 640, 330, '#1a1428'),
      ...palm(rand, 1080, 650, 280, '#1a1428'),
      ...palm(rand, 1180, 660, 360, '#1a1428')
    ]
  }),
  // 5: highway at night
  (rand) => ({
    sky: ['#05070f', '#1f2c4d'],
    draw: [
      'fill #1a2238', ridge(rand, 380, 60, 50),
      ...skyline(rand, { ground: 430, minH: 20, maxH: 110, minW: 30, maxW: 70, body: '#0e1220', windowColor: '#ffd479', windowRate: 0.15 }),
      'fill #101522', rect(0, 420, W, H),
      'fill #262b36', poly([[600, 420], [680, 420], [W, 640], [W, H], [0, H], [0, 640]]),
      'stroke-width 3',
      ...Array.from({ length: 26 }, (_, i) => {
        const t = (i >> 1) / 13
        const side = i % 2 ? 1 : -1
        const color = i % 2 ? '#ff4a4a' : '#fff3d6'
        const x0 = 640 + side * (8 + t * 24)
        const x1 = 640 + side * (120 + t * 520)
        return `stroke ${color} line ${Math.round(x0)},${424 + Math.round(t * 4)} ${Math.round(x1)},${Math.round(520 + t * 200)}`
      }),
      'stroke none'
    ]
  }),
  // 6: harbour bridge
  (rand) => ({
    sky: ['#10304a', '#6fb7c8'],
    draw: [
      'fill #2f5d73', ridge(rand, 440, 70, 80),
      'fill #173b52', rect(0, 480, W, H),
      'fill #5aa0b4', ...Array.from({ length: 40 }, () => {
        const x = rand() * W
        const y = 500 + rand() * 210
        return rect(x, y, x + 20 + rand() * 60, y + 2)
      }),
      'fill #0f1b26', rect(260, 200, 290, 520), rect(980, 200, 1010, 520), rect(0, 420, W, 438),
      'stroke #0f1b26', 'stroke-width 5', 'fill none',
      "path 'M 0,300 Q 140,440 275,205'", "path 'M 275,205 Q 640,470 995,205'", "path 'M 995,205 Q 1140,440 1280,300'",
      'stroke-width 2',
      ...Array.from({ length: 30 }, (_, i) => {
        const x = 290 + i * 23
        const t = (x - 275) / 720
        const y = 205 + (1 - (2 * t - 1) ** 2) * 132
        return `line ${x},${Math.round(y)} ${x},420`
      })
    ]
  })
]

fs.mkdirSync(outDir, { recursive: true })
scenes.forEach((scene, i) => {
  const { sky, draw } = scene(rng(1000 + i))
  const out = path.join(outDir, `${i + 1}.webp`)
  // The drawing goes in as one argument: Debian's ImageMagick policy refuses "@file" reads.
  execFileSync(convert, ['-size', `${W}x${H}`, `gradient:${sky[0]}-${sky[1]}`, '-draw', draw.join(' '), '-blur', '0x0.6', '-strip', '-quality', '60', '-define', 'webp:method=6', out])
  console.log(`${out}: ${fs.statSync(out).size} bytes`)
})
