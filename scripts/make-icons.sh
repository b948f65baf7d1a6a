#!/bin/sh
# Renders backend/icons/icon.mvg into the PNG sizes of the hicolor theme, the 128-pixel
# icon at double resolution and a Windows icon file. Run after changing the drawing; the
# results are committed so the build needs no ImageMagick. icon.svg, the scalable icon,
# holds the same shapes written as SVG: change it alongside.
set -eu
icons="$(cd "$(dirname "$0")/../backend/icons" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
convert -size 1024x1024 -background none "mvg:$icons/icon.mvg" "PNG32:$work/master.png"
for size in 16 24 32 48 64 128 256 512; do
  convert "$work/master.png" -filter Lanczos -resize "${size}x${size}" -strip \
    "PNG32:$icons/${size}x${size}.png"
done
cp "$icons/256x256.png" "$icons/128x128@2x.png"
convert "$icons/16x16.png" "$icons/24x24.png" "$icons/32x32.png" "$icons/48x48.png" \
  "$icons/64x64.png" "$icons/256x256.png" "$icons/icon.ico"
