#!/usr/bin/env bash
# Draws the launcher logo (ui/velkaris-logo.png), the application picture
# (ui/image.png) and the packaging icons in icons/. Re-runnable: every output is
# overwritten, and no timestamps are written, so the same tools give the same bytes.
# Needs ImageMagick 6 (convert) and png2icns (Debian package icnsutils).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
ui=$root/ui
icons=$here

IM=${IM:-/usr/bin/convert}
[[ -x $IM ]] || IM=convert

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Keep text chunks (creation/modification dates) out of every PNG.
nometa=(-strip -define png:exclude-chunks=date,time)

# --- logo, 512x512 RGBA -----------------------------------------------------

# Rounded-square tile, dark green, lighter at the top.
"$IM" -size 512x512 xc:black -fill white \
  -draw 'roundrectangle 20,20 491,491 112,112' "$tmp/tile-mask.png"
"$IM" -size 512x512 gradient:'#1a4a3c'-'#061411' \
  "$tmp/tile-mask.png" -alpha off -compose CopyOpacity -composite \
  -compose Over -fill none -stroke 'rgba(255,255,255,0.10)' -strokewidth 3 \
  -draw 'roundrectangle 22,22 489,489 110,110' \
  "$tmp/tile.png"

# The mark: an amber film frame with sprocket holes and a play triangle. Holes and
# triangle are painted in the tile's green, not cut out, so the glow below stays hidden.
"$IM" -size 512x512 xc:black -fill white \
  -draw 'roundrectangle 106,140 406,372 40,40' "$tmp/mark-mask.png"
"$IM" -size 512x512 gradient:'#ffd98f'-'#e3a233' \
  "$tmp/mark-mask.png" -alpha off -compose CopyOpacity -composite \
  -compose Over -fill '#0f3128' \
  -draw 'roundrectangle 139,156 163,174 5,5' \
  -draw 'roundrectangle 181,156 205,174 5,5' \
  -draw 'roundrectangle 223,156 247,174 5,5' \
  -draw 'roundrectangle 265,156 289,174 5,5' \
  -draw 'roundrectangle 307,156 331,174 5,5' \
  -draw 'roundrectangle 349,156 373,174 5,5' \
  -draw 'roundrectangle 139,338 163,356 5,5' \
  -draw 'roundrectangle 181,338 205,356 5,5' \
  -draw 'roundrectangle 223,338 247,356 5,5' \
  -draw 'roundrectangle 265,338 289,356 5,5' \
  -draw 'roundrectangle 307,338 331,356 5,5' \
  -draw 'roundrectangle 349,338 373,356 5,5' \
  -stroke '#0f3128' -strokewidth 16 \
  -draw 'stroke-linejoin round polygon 230,216 230,296 298,256' \
  "$tmp/mark.png"

# Soft amber glow under the mark, then everything on the tile.
"$IM" "$tmp/tile.png" \
  \( "$tmp/mark.png" -background '#f0b94f' -shadow 45x16+0+6 \) \
  "$tmp/mark.png" \
  -background none -layers flatten \
  "${nometa[@]}" -define png:color-type=6 -depth 8 \
  "PNG32:$ui/velkaris-logo.png"

# --- application picture, 1254x1254 RGB --------------------------------------

"$IM" "$ui/velkaris-logo.png" -filter Lanczos -resize 780x780 "$tmp/logo-780.png"
"$IM" -size 1254x1254 radial-gradient:'#1a4536'-'#030b09' \
  \( "$tmp/logo-780.png" -background black -shadow 60x28+0+0 \) \
  -gravity center -geometry +0+24 -compose Over -composite \
  "$tmp/logo-780.png" -geometry +0+0 -composite \
  -alpha off "${nometa[@]}" -type TrueColor -define png:color-type=2 -depth 8 \
  "PNG24:$ui/image.png"

# --- packaging icons, RGBA -----------------------------------------------------

# The 512 px image only goes into the icns container.
for entry in 32x32:32 128x128:128 128x128@2x:256 icon-512:512; do
  name=${entry%%:*}
  size=${entry##*:}
  out=$icons/$name.png
  if [[ $name == icon-512 ]]; then out=$tmp/$name.png; fi
  "$IM" "$ui/velkaris-logo.png" -filter Lanczos -resize "${size}x${size}" \
    "${nometa[@]}" -define png:color-type=6 -depth 8 "PNG32:$out"
done

rm -f "$icons/icon.icns"
png2icns "$icons/icon.icns" \
  "$icons/32x32.png" "$icons/128x128.png" "$icons/128x128@2x.png" "$tmp/icon-512.png" >/dev/null
