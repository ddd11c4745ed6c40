#!/usr/bin/env bash
# Remakes the images in assets/ with ImageMagick: the backdrop (698 x 965), the Play, Website and
# Exit buttons in normal, hover and pressed looks, and the 150 x 150 window icon.
set -euo pipefail
cd "$(dirname "$0")/../assets"
convert=$(command -v magick || command -v convert)
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

# A dark, atmospheric backdrop: a night-blue gradient, a soft glow, faint stars, and a light
# panel behind the status label, the bar and the line below it (385..681 x 640..717 in the
# window, 209..505 in the image) so black text reads well.
RANDOM=7
stars=""
for _ in $(seq 1 90); do stars+="point $((RANDOM % 698)),$((RANDOM % 600)) "; done
"$convert" -size 698x965 gradient:'#0b1a33'-'#02040a' \
  \( -size 698x965 radial-gradient:'#3a5f9a'-none -alpha set -channel A -evaluate multiply 0.55 +channel \) \
  -compose over -composite \
  \( -size 698x965 xc:none -fill '#ffffffaa' -draw "$stars" \) \
  -compose over -composite \
  -fill '#d8c89a' -font "$font" -pointsize 64 -gravity north -annotate +0+120 'QUORVANE' \
  -fill '#8fa6c8' -pointsize 20 -annotate +0+205 'Patcher' \
  -fill '#e9e4d6f0' -draw 'roundrectangle 201,632 513,724 10,10' \
  -gravity northwest -strip PNG32:background.png

# The buttons' images have the sizes the window's layout gives them (Play 167 x 89, Website
# 243 x 82, Exit 153 x 74, all at x = 747 in the window); what is drawn in each is one shape of
# the same size, 120 x 58, 2 points in from the left and placed from the top so that the three
# stand 18 points apart (window rows 326, 402 and 478) and end inside the backdrop (x < 874).
# button NAME LABEL WIDTH HEIGHT TOP: normal, hover (lighter, gold edge), pressed (darker, shifted).
button() {
  local name=$1 label=$2 width=$3 height=$4 top=$5 w=120 h=58 size=19
  shape() { # FILL STROKE STROKE_WIDTH TEXT_FILL TEXT_DX TEXT_DY FILE
    "$convert" -size "${w}x${h}" xc:none -fill "$1" -stroke "$2" -strokewidth "$3" \
      -draw "roundrectangle 1,1 $((w - 2)),$((h - 2)) 14,14" -stroke none -fill "$4" \
      -font "$font" -pointsize "$size" -gravity center -annotate "+$5+$6" "$label" \
      -gravity northwest -background none -extent "${width}x${height}-2-${top}" -strip "PNG32:$7"
  }
  shape '#2b4a7a' '#9fb7d9' 2 white 0 0 "${name}.png"
  shape '#3f6bb0' '#f2d27a' 3 '#fff6d8' 0 0 "${name}Hover.png"
  shape '#16294a' '#f2d27a' 3 '#c9d4e6' 1 2 "${name}Press.png"
}
button Play PLAY 167 89 15
button Website WEBSITE 243 82 12
button Exit EXIT 153 74 0

"$convert" -size 150x150 xc:none -fill '#2b4a7a' -stroke '#f2d27a' -strokewidth 6 \
  -draw 'circle 75,75 75,8' -stroke none -fill '#f2d27a' -font "$font" -pointsize 84 \
  -gravity center -annotate +0+4 'Q' -strip PNG32:icon.png

# The icon resource the Windows executable carries for itself.
"$convert" icon.png -define icon:auto-resize=64,48,32,16 icon.ico

cp /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf DejaVuSans.ttf
echo "assets written to $(pwd)"
