#!/usr/bin/env bash
# Draws the application icon (a presentation screen with a play mark on a
# rounded square) and writes every size the program and desktop entry use.
# The PNGs are committed; run this again only to change the artwork.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 1024x1024 xc:black -fill white \
  -draw "roundrectangle 64,64 959,959 200,200" "$work/mask.png"
convert -size 1024x1024 gradient:'#0e7f93'-'#062338' "$work/mask.png" \
  -alpha off -compose CopyOpacity -composite \
  -fill '#ffffff' -draw "roundrectangle 196,250 828,664 44,44" \
  -fill '#0a2a40' -draw "roundrectangle 236,290 788,624 22,22" \
  -fill '#ffffff' -draw "rectangle 490,664 534,756" \
  -fill '#ffffff' -draw "roundrectangle 352,744 672,792 24,24" \
  -fill '#f2582a' -stroke '#f2582a' -strokewidth 24 \
  -draw "stroke-linejoin round polygon 460,370 460,544 606,457" \
  "$work/master.png"

render() {  # size path
  mkdir -p "$(dirname "$2")"
  convert "$work/master.png" -filter Lanczos -resize "$1x$1" -strip \
    -define png:exclude-chunks=date,time "PNG32:$2"
}
render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
for s in 16 24 32 48 64 128 256; do
  render "$s" "hicolor/${s}x${s}/apps/io.ombri.vuro.png"
done
