#!/usr/bin/env bash
# Renders the application icon (icon.svg) into the PNG sizes the window and the Windows icon resource
# use. Needs ImageMagick with its SVG delegate (Debian: imagemagick librsvg2-bin). The PNGs are kept in
# the repository, so the build itself does not need either; so is windows/valdren.ico.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256; do
  # Render well above the target size, then scale down, so small sizes stay crisp.
  density=$(( 96 * size * 4 / 256 ))
  convert -background none -density "$density" icon.svg -resize "${size}x${size}" \
    -define png:exclude-chunks=date,time -strip "png32:icons/icon-${size}.png"
done

# The Windows icon resource (id 32512): every size as a PNG image inside one .ico (Debian: icoutils).
args=()
for size in 16 24 32 48 64 128 256; do args+=(--raw="icons/icon-${size}.png"); done
icotool -c -o windows/valdren.ico "${args[@]}"
