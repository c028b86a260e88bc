#!/usr/bin/env bash
# Draws the product's artwork with ImageMagick: the window and tray icon
# "usb.ico" (a USB trident on a blue tile, at 16, 32 and 48 pixels) and the
# busy animation "busy.gif" (eight dots chasing round, 32 pixels).
#   make_artwork.sh OUTPUT_FOLDER
set -euo pipefail
out="$1"
convert_cmd="$(command -v convert || true)"
[[ -n "$convert_cmd" ]] || { echo "error: ImageMagick's convert is not installed" >&2; exit 1; }
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# The trident on a 96-pixel canvas: a stem with a round foot and an arrow
# head, a left arm ending in a circle and a right arm ending in a square.
"$convert_cmd" -size 96x96 xc:none \
  -fill '#1f5fbf' -draw 'roundrectangle 2,2 93,93 18,18' \
  -stroke white -strokewidth 6 -fill none \
  -draw 'line 48,22 48,74' \
  -draw 'polyline 48,56 28,44 28,34' \
  -draw 'polyline 48,64 68,52 68,40' \
  -stroke none -fill white \
  -draw 'polygon 48,8 38,24 58,24' \
  -draw 'circle 48,80 48,88' \
  -draw 'circle 28,32 28,39' \
  -draw 'rectangle 62,32 74,42' \
  "$scratch/usb.png"
"$convert_cmd" "$scratch/usb.png" -define icon:auto-resize=48,32,16 "ico:$out/usb.ico.tmp"
mv "$out/usb.ico.tmp" "$out/usb.ico"

frames=()
for frame in 0 1 2 3 4 5 6 7; do
  draw=()
  for dot in 0 1 2 3 4 5 6 7; do
    # The dot `frame` is darkest; the ones behind it fade.
    age=$(((frame - dot + 8) % 8))
    shade=$((40 + age * 26))
    read -r x y < <(awk -v d="$dot" 'BEGIN { a = d * 3.14159265 / 4; printf "%d %d\n", 16 + 11 * sin(a), 16 - 11 * cos(a) }')
    draw+=(-fill "rgb($shade,$shade,$shade)" -draw "circle $x,$y $((x + 3)),$y")
  done
  "$convert_cmd" -size 32x32 xc:none "${draw[@]}" "$scratch/frame$frame.png"
  frames+=("$scratch/frame$frame.png")
done
"$convert_cmd" -delay 10 -loop 0 -dispose background "${frames[@]}" "gif:$out/busy.gif.tmp"
mv "$out/busy.gif.tmp" "$out/busy.gif"
