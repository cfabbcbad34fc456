// The community emblem: a shield carrying a V, in the primary colour. It lives in the script as
// a data address so that it shows even before any file has loaded.
const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 128 128">
<path fill="none" stroke="#417ad3" stroke-width="7" stroke-linejoin="round" d="M64 6 114 24v38c0 30-21 50-50 60C35 112 14 92 14 62V24Z"/>
<path fill="#417ad3" d="M30 34h18l16 42 16-42h18L72 102H56Z"/>
<path fill="#417ad3" opacity=".45" d="M40 24h48l-5 8H45Z"/>
</svg>`

export const LOGO_URL = `data:image/svg+xml,${encodeURIComponent(svg)}`
