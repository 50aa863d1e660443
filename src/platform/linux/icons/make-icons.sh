#!/usr/bin/env bash
# Regenerates the program's icons and the page logos from one drawing (needs ImageMagick).
# Run from this folder; the outputs are committed.
set -euo pipefail
ui_public="../../../../ui/public"
size=1254
# A rounded square in the accent gradient with a white ring.
convert -size ${size}x${size} gradient:'#5e8cff'-'#7a3cff' \
  \( -size ${size}x${size} xc:black -fill white -draw "roundrectangle 40,40 1214,1214 260,260" \) \
  -alpha off -compose CopyOpacity -composite \
  -fill none -stroke white -strokewidth 120 -draw "circle 627,627 627,297" \
  -depth 8 -strip PNG32:logo-master.png
cp logo-master.png "$ui_public/logo.png"
cp logo-master.png "$ui_public/app-icon.png"
convert logo-master.png -resize 96x96 -depth 8 -strip PNG32:"$ui_public/logo-small.png"
convert logo-master.png -resize 32x32 -depth 8 -strip PNG32:32x32.png
convert logo-master.png -resize 128x128 -depth 8 -strip PNG32:128x128.png
convert logo-master.png -resize 256x256 -depth 8 -strip PNG32:128x128@2x.png
# The window icon as raw RGBA (32 x 32 x 4 bytes), embedded at build time.
convert 32x32.png -depth 8 rgba:32x32.rgba
rm logo-master.png
