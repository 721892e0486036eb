#!/usr/bin/python3
"""Draw the main window artwork of Marlune QV Upgrader.

Regenerate every picture in this directory with

    /usr/bin/python3 res/artwork/make_artwork.py

from the repository root (any working directory works; the output always
lands next to this script).  Needs Pillow (Debian: python3-pil) and the
DejaVu fonts (fonts-dejavu-core).

Output:
  background.png              650x450 RGB, painted behind the main window controls
  {start,open,exit}_{u,d,f,x}.png
                              79x25 RGB buttons: up, down (pressed), focused, disabled
  icon_{16,24,32,48}.png      RGBA application icon

The pictures are committed so that a build never needs Python.  The geometry
constants below must match the control positions of the main window: the
background keeps calm areas where the controls sit, and every button picture
carries the background pixels behind its rounded corners, so it blends in
even though it is opaque.
"""

import os
import sys

from PIL import Image, ImageDraw, ImageFilter, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
FONT_DIR = "/usr/share/fonts/truetype/dejavu"

W, H = 650, 450
SS = 4  # supersampling factor for shapes; text is drawn at 1:1 for crisp hinting

# Control rectangles (x, y, width, height) in client pixels.
BTN_OPEN = (550, 268, 79, 25)
BTN_START = (549, 365, 79, 25)
BTN_EXIT = (550, 415, 79, 25)
PATH_FIELD = (223, 270, 322, 21)
STATUS_LINE = (297, 305, 260, 17)
PROGRESS = (297, 326, 270, 10)
WEB_LINK = (374, 18, 245, 59)

VERSION = "v1.7.0"
TITLE = "Marlune QV Upgrader"

# Palette
TOP = (12, 26, 48)
BOTTOM = (44, 58, 74)
ACCENT = (38, 196, 170)
ACCENT_DARK = (20, 128, 112)
TEXT_HI = (244, 247, 250)
TEXT_MUTED = (160, 178, 198)
STATUS_BG = (0x61, 0x61, 0x61)


def font(size, bold=False, condensed=False):
    name = "DejaVuSans"
    if condensed:
        name += "Condensed"
    if bold:
        name += "-Bold"
    return ImageFont.truetype(os.path.join(FONT_DIR, name + ".ttf"), size)


def lerp(a, b, t):
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def with_alpha(rgb, a):
    return tuple(rgb) + (a,)


def layer(w, h, scale=SS):
    """A transparent drawing layer at `scale` times the final size."""
    img = Image.new("RGBA", (w * scale, h * scale), (0, 0, 0, 0))
    return img, ImageDraw.Draw(img)


def down(img, w, h):
    return img.resize((w, h), Image.LANCZOS)


def S(*v):
    """Scale coordinates to the supersampled grid."""
    if len(v) == 1 and isinstance(v[0], (tuple, list)):
        v = v[0]
    return [c * SS for c in v]


def vgradient(w, h, stops):
    """Vertical gradient through (t, rgb) stops, as an RGB image."""
    img = Image.new("RGB", (w, h))
    d = ImageDraw.Draw(img)
    for y in range(h):
        t = y / max(1, h - 1)
        for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
            if t0 <= t <= t1:
                d.line([(0, y), (w - 1, y)], fill=lerp(c0, c1, (t - t0) / max(1e-9, t1 - t0)))
                break
    return img


def text_centered(d, box, text, fnt, fill, dx=0, dy=0):
    x, y, w, h = box
    l, t, r, b = d.textbbox((0, 0), text, font=fnt)
    tx = x + (w - (r - l)) / 2 - l + dx
    ty = y + (h - (b - t)) / 2 - t + dy
    d.text((round(tx), round(ty)), text, font=fnt, fill=fill)


def spaced_text(d, xy, text, fnt, fill, spacing):
    """Draw text with extra tracking; returns the x after the last glyph."""
    x, y = xy
    for ch in text:
        d.text((x, y), ch, font=fnt, fill=fill)
        x += d.textlength(ch, font=fnt) + spacing
    return x - spacing


def spaced_width(d, text, fnt, spacing):
    return sum(d.textlength(ch, font=fnt) for ch in text) + spacing * (len(text) - 1)


# --------------------------------------------------------------------------
# Background
# --------------------------------------------------------------------------

def draw_logo_mark(img, cx, cy, r, s=SS):
    """The operator's mark: a planet circled by a tilted orbit with a satellite.

    The orbit is drawn in two halves, the far one behind the planet and the
    near one in front, so it reads as a ring and not as a line across a disc.
    """
    cx, cy, r = cx * s, cy * s, r * s
    size = int(r * 6)
    c = size / 2.0
    tilt = 22

    planet = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    disc = vgradient(int(2 * r), int(2 * r), [(0, (70, 224, 196)), (1, (16, 120, 110))]).convert("RGBA")
    dmask = Image.new("L", disc.size, 0)
    ImageDraw.Draw(dmask).ellipse([0, 0, disc.size[0] - 1, disc.size[1] - 1], fill=255)
    planet.paste(disc, (int(c - r), int(c - r)), dmask)

    ring = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    rd = ImageDraw.Draw(ring)
    rw, rh = r * 2.05, r * 0.62
    rd.ellipse([c - rw, c - rh, c + rw, c + rh], outline=with_alpha(TEXT_HI, 255), width=int(1.7 * s))
    # satellite riding on the near side of the orbit
    sx, sy = c + rw * 0.62, c + rh * 0.79
    rd.ellipse([sx - 2.6 * s, sy - 2.6 * s, sx + 2.6 * s, sy + 2.6 * s], fill=with_alpha(TEXT_HI, 255))
    ring = ring.rotate(tilt, resample=Image.BICUBIC)

    near = Image.new("L", (size, size), 0)
    ImageDraw.Draw(near).rectangle([0, c, size, size], fill=255)
    near = near.rotate(tilt, resample=Image.BICUBIC)
    far = Image.eval(near, lambda v: 255 - v)
    zero = Image.new("L", (size, size), 0)

    back = ring.copy()
    back.putalpha(Image.composite(ring.getchannel("A"), zero, far))
    front = ring.copy()
    front.putalpha(Image.composite(ring.getchannel("A"), zero, near))

    at = (int(cx - c), int(cy - c))
    img.alpha_composite(back, at)
    img.alpha_composite(planet, at)
    img.alpha_composite(front, at)


def draw_handset(img):
    """Candy-bar satellite handset with a stubby antenna, slightly tilted."""
    pw, ph = 170, 250          # local canvas in 1:1 pixels
    lay, d = layer(pw, ph)

    def R(x0, y0, x1, y1):
        return [x0 * SS, y0 * SS, x1 * SS, y1 * SS]

    bx0, by0, bx1, by1 = 48, 62, 122, 236   # body
    graphite_hi = (70, 80, 92)
    graphite = (36, 41, 48)
    graphite_dk = (22, 25, 30)

    # antenna: a stubby rotating stub with a hinge collar
    d.rounded_rectangle(R(100, 14, 114, 66), radius=7 * SS, fill=with_alpha(graphite_dk, 255))
    d.rounded_rectangle(R(102, 16, 106, 62), radius=2 * SS, fill=with_alpha(graphite_hi, 160))
    d.rounded_rectangle(R(97, 52, 117, 66), radius=3 * SS, fill=with_alpha((52, 59, 68), 255))
    d.line(R(98, 56, 116, 56), fill=with_alpha(graphite_hi, 200), width=SS)

    # body: vertical graphite gradient clipped to a rounded rectangle
    body = vgradient((bx1 - bx0) * SS, (by1 - by0) * SS,
                     [(0, (58, 66, 77)), (0.5, graphite), (1, graphite_dk)]).convert("RGBA")
    mask = Image.new("L", body.size, 0)
    ImageDraw.Draw(mask).rounded_rectangle([0, 0, body.size[0] - 1, body.size[1] - 1],
                                           radius=14 * SS, fill=255)
    lay.paste(body, (bx0 * SS, by0 * SS), mask)
    d.rounded_rectangle(R(bx0, by0, bx1, by1), radius=14 * SS,
                        outline=with_alpha((104, 116, 130), 255), width=int(1.4 * SS))

    # earpiece
    d.rounded_rectangle(R(74, 70, 96, 74), radius=2 * SS, fill=with_alpha((14, 16, 20), 255))

    # screen bezel and display
    d.rounded_rectangle(R(55, 80, 115, 136), radius=5 * SS, fill=with_alpha((14, 17, 21), 255))
    scr = vgradient(52 * SS, 46 * SS, [(0, (46, 150, 176)), (1, (14, 70, 96))]).convert("RGBA")
    smask = Image.new("L", scr.size, 0)
    ImageDraw.Draw(smask).rounded_rectangle([0, 0, scr.size[0] - 1, scr.size[1] - 1],
                                            radius=3 * SS, fill=255)
    lay.paste(scr, (59 * SS, 84 * SS), smask)
    # display content: signal bars, a satellite glyph line and an upload bar
    for i in range(4):
        h = 3 + i * 2
        d.rectangle(R(63 + i * 4, 93 - h, 65 + i * 4, 93), fill=with_alpha((220, 245, 250), 230))
    d.rounded_rectangle(R(92, 88, 106, 93), radius=1 * SS, outline=with_alpha((220, 245, 250), 220), width=SS)
    d.rectangle(R(94, 90, 102, 91), fill=with_alpha((220, 245, 250), 220))
    d.rounded_rectangle(R(64, 117, 106, 122), radius=2 * SS, fill=with_alpha((8, 40, 56), 200))
    d.rounded_rectangle(R(64, 117, 90, 122), radius=2 * SS, fill=with_alpha(ACCENT, 255))
    d.line(R(64, 106, 98, 106), fill=with_alpha((220, 245, 250), 150), width=2 * SS)
    d.line(R(64, 111, 86, 111), fill=with_alpha((220, 245, 250), 110), width=2 * SS)
    # glass reflection
    refl, rdw = layer(52, 46)
    rdw.polygon(S(0, 0, 30, 0, 12, 46, 0, 46), fill=(255, 255, 255, 26))
    refl_mask = smask.copy()
    refl.putalpha(Image.composite(refl.getchannel("A"), Image.new("L", refl.size, 0), refl_mask))
    lay.alpha_composite(refl, (59 * SS, 84 * SS))

    # navigation cluster: soft keys either side of a round pad
    d.rounded_rectangle(R(56, 146, 72, 154), radius=3 * SS, fill=with_alpha((60, 68, 79), 255))
    d.rounded_rectangle(R(98, 146, 114, 154), radius=3 * SS, fill=with_alpha((60, 68, 79), 255))
    d.ellipse(R(76, 141, 94, 159), fill=with_alpha((60, 68, 79), 255),
              outline=with_alpha((96, 108, 122), 255), width=SS)
    d.ellipse(R(81, 146, 89, 154), fill=with_alpha(graphite_dk, 255))
    # call / end keys
    d.rounded_rectangle(R(56, 158, 72, 163), radius=2 * SS, fill=with_alpha(ACCENT_DARK, 255))
    d.rounded_rectangle(R(98, 158, 114, 163), radius=2 * SS, fill=with_alpha((150, 60, 60), 255))

    # 3 x 4 keypad
    for row in range(4):
        for col in range(3):
            x0 = 56 + col * 20
            y0 = 170 + row * 14
            d.rounded_rectangle(R(x0, y0, x0 + 16, y0 + 10), radius=3 * SS,
                                fill=with_alpha((58, 66, 77), 255),
                                outline=with_alpha((84, 95, 108), 255), width=SS)
            d.line(R(x0 + 6, y0 + 5, x0 + 10, y0 + 5), fill=with_alpha((170, 182, 196), 200), width=SS)

    # microphone slot
    d.rounded_rectangle(R(79, 229, 91, 231), radius=1 * SS, fill=with_alpha((14, 16, 20), 255))

    # signal waves leaving the antenna
    tip = (107 * SS, 14 * SS)
    for i, a in enumerate((200, 140, 85)):
        r = (10 + i * 9) * SS
        d.arc([tip[0] - r, tip[1] - r, tip[0] + r, tip[1] + r], 300, 355,
              fill=with_alpha(ACCENT, a), width=int(2.2 * SS))

    lay = lay.rotate(-9, resample=Image.BICUBIC, center=(85 * SS, 130 * SS))
    lay = down(lay, pw, ph)

    # a soft ground shadow under the handset
    shadow = Image.new("RGBA", (pw, ph), (0, 0, 0, 0))
    ImageDraw.Draw(shadow).ellipse([40, 226, 150, 244], fill=(0, 0, 0, 120))
    shadow = shadow.filter(ImageFilter.GaussianBlur(5))

    # a faint glow behind it lifts it off the dark backdrop
    glow = Image.new("RGBA", (pw, ph), (0, 0, 0, 0))
    ImageDraw.Draw(glow).ellipse([25, 50, 150, 230], fill=with_alpha(ACCENT, 34))
    glow = glow.filter(ImageFilter.GaussianBlur(22))

    ox, oy = 20, 192
    img.alpha_composite(glow, (ox, oy))
    img.alpha_composite(shadow, (ox, oy))
    img.alpha_composite(lay, (ox, oy))


def draw_orbits(img):
    """Faint orbit arcs behind the handset; kept out of the control column."""
    lay, d = layer(W, H)
    for (cx, cy, rx, ry, a) in ((105, 318, 92, 36, 46), (105, 318, 118, 52, 28)):
        d.ellipse(S(cx - rx, cy - ry, cx + rx, cy + ry), outline=(150, 200, 230, a), width=int(1.2 * SS))
    lay = down(lay, W, H)
    # the card covers the right-hand part anyway; clip the arcs to the left side
    clip = Image.new("L", (W, H), 0)
    ImageDraw.Draw(clip).rectangle([0, 190, 204, H], fill=255)
    lay.putalpha(Image.composite(lay.getchannel("A"), Image.new("L", (W, H), 0), clip))
    img.alpha_composite(lay)


def draw_stars(img):
    """A sparse, dim star field in the upper band, away from every control."""
    import random
    rnd = random.Random(7)
    lay, d = layer(W, H)
    for _ in range(55):
        x = rnd.uniform(225, 640)
        y = rnd.uniform(134, 226)
        r = rnd.choice((0.6, 0.7, 0.8, 1.0, 1.2))
        a = rnd.randint(50, 140)
        d.ellipse(S(x - r, y - r, x + r, y + r), fill=(210, 225, 245, a))
    img.alpha_composite(down(lay, W, H))


def make_background():
    base = vgradient(W, H, [(0, TOP), (0.55, (26, 42, 64)), (1, BOTTOM)]).convert("RGBA")

    # a broad diagonal sheen from the top left gives the flat gradient some depth
    sheen = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    ImageDraw.Draw(sheen).ellipse([-260, -300, 420, 260], fill=(60, 110, 170, 40))
    base.alpha_composite(sheen.filter(ImageFilter.GaussianBlur(80)))

    # earth-limb glow across the bottom edge
    limb, d = layer(W, H)
    d.ellipse(S(-300, 418, 950, 1300), outline=with_alpha(ACCENT, 90), width=2 * SS)
    limb = down(limb, W, H)
    limb_glow = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    ImageDraw.Draw(limb_glow).ellipse([-300, 418, 950, 1300], fill=(40, 120, 150, 60))
    base.alpha_composite(limb_glow.filter(ImageFilter.GaussianBlur(14)))
    base.alpha_composite(limb)

    draw_stars(base)
    draw_orbits(base)
    draw_handset(base)

    # header rule under the title
    lay, d = layer(W, H)
    d.rounded_rectangle(S(20, 113, 62, 115), radius=SS, fill=with_alpha(ACCENT, 255))

    # control card: groups the file field, status panel, OPEN and START
    card = (208, 236, 642, 402)
    shadow = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    ImageDraw.Draw(shadow).rounded_rectangle([card[0] + 2, card[1] + 5, card[2] + 2, card[3] + 6],
                                             radius=10, fill=(0, 0, 0, 110))
    base.alpha_composite(shadow.filter(ImageFilter.GaussianBlur(6)))
    d.rounded_rectangle(S(card), radius=10 * SS, fill=(20, 32, 50, 225),
                        outline=(92, 118, 148, 150), width=SS)
    # hairline highlight along the card's top edge
    d.line(S(card[0] + 12, card[1] + 1, card[2] - 12, card[1] + 1), fill=(150, 180, 210, 70), width=SS)

    # sunken frame around the path field
    x, y, w, h = PATH_FIELD
    d.rounded_rectangle(S(x - 2, y - 2, x + w + 1, y + h + 1), radius=3 * SS,
                        fill=(10, 16, 26, 255), outline=(98, 124, 154, 200), width=SS)

    # status panel, in the status line's own grey so that line sits flush in it
    px0, py0, px1, py1 = 290, 298, 575, 345
    d.rounded_rectangle(S(px0, py0, px1, py1), radius=6 * SS, fill=with_alpha(STATUS_BG, 255),
                        outline=(128, 128, 128, 255), width=SS)
    # progress bar trough
    x, y, w, h = PROGRESS
    d.rounded_rectangle(S(x - 1, y - 1, x + w, y + h), radius=2 * SS, fill=(72, 72, 72, 255))

    # wordmark mark
    draw_logo_mark(lay, WEB_LINK[0] + 24, WEB_LINK[1] + 28, 13)

    base.alpha_composite(down(lay, W, H))

    # ---- text, drawn at 1:1 for crisp glyphs ----
    d = ImageDraw.Draw(base)

    # wordmark
    wx, wy, ww, wh = WEB_LINK
    f_word = font(28, bold=True)
    f_tag = font(11)
    tx = wx + 58
    spaced_text(d, (tx, wy + 4), "MARLUNE", f_word, TEXT_HI, 3)
    spaced_text(d, (tx + 1, wy + 40), "Satellite Communications", f_tag, TEXT_MUTED, 0.6)

    # product title and version
    f_title = font(30, bold=True)
    d.text((20 + 1, 68 + 2), TITLE, font=f_title, fill=(0, 0, 0, 110))
    d.text((20, 68), TITLE, font=f_title, fill=TEXT_HI)
    f_ver = font(13, bold=True)
    d.text((70, 106), VERSION, font=f_ver, fill=ACCENT)
    d.text((70 + d.textlength(VERSION + "  ", font=f_ver), 106), "Firmware upgrade for QV handsets",
           font=font(12), fill=TEXT_MUTED)

    # field label
    d.text((PATH_FIELD[0], 250), "Firmware file", font=font(12, bold=True), fill=TEXT_MUTED)

    return base.convert("RGB")


# --------------------------------------------------------------------------
# Buttons
# --------------------------------------------------------------------------

STYLES = {
    # (top, bottom, border, text)
    "accent": ((52, 200, 172), (20, 132, 114), (12, 92, 80), (255, 255, 255)),
    "neutral": ((104, 122, 142), (62, 76, 94), (30, 40, 54), (244, 247, 250)),
}
FOCUS = (140, 220, 255)


def make_button(bg, rect, label, style, state):
    x, y, w, h = rect
    top, bottom, border, fg = STYLES[style]
    shift = 0
    if state == "d":
        top, bottom = lerp(bottom, (0, 0, 0), 0.25), lerp(top, (0, 0, 0), 0.35)
        shift = 1
    if state == "x":
        top, bottom, border, fg = (78, 84, 92), (66, 71, 78), (48, 52, 58), (150, 156, 164)

    # start from the background behind the button so the rounded corners blend
    out = bg.crop((x, y, x + w, y + h)).convert("RGBA")
    lay, d = layer(w, h)
    r = 4 * SS
    face = vgradient(w * SS, h * SS, [(0, top), (1, bottom)]).convert("RGBA")
    mask = Image.new("L", face.size, 0)
    ImageDraw.Draw(mask).rounded_rectangle([0, 0, w * SS - 1, h * SS - 1], radius=r, fill=255)
    lay.paste(face, (0, 0), mask)

    if state == "d":
        # inset: dark inner shadow along top and left edges
        d.rounded_rectangle([SS, SS, w * SS - SS, h * SS - SS], radius=r,
                            outline=(0, 0, 0, 90), width=2 * SS)
        d.line([2 * SS, 2 * SS, w * SS - 3 * SS, 2 * SS], fill=(0, 0, 0, 80), width=2 * SS)
    elif state in ("u", "f"):
        # top highlight reads as a raised face
        d.line([4 * SS, int(1.5 * SS), w * SS - 4 * SS, int(1.5 * SS)], fill=(255, 255, 255, 70), width=SS)

    d.rounded_rectangle([0, 0, w * SS - 1, h * SS - 1], radius=r, outline=with_alpha(border, 255),
                        width=SS)
    if state == "f":
        d.rounded_rectangle([0, 0, w * SS - 1, h * SS - 1], radius=r,
                            outline=with_alpha(FOCUS, 255), width=2 * SS)
        d.rounded_rectangle([2 * SS, 2 * SS, w * SS - 2 * SS - 1, h * SS - 2 * SS - 1],
                            radius=r - 2 * SS, outline=(255, 255, 255, 90), width=SS)

    out.alpha_composite(down(lay, w, h))
    d = ImageDraw.Draw(out)
    f = font(12, bold=True)
    if state != "x":
        text_centered(d, (0, 0, w, h), label, f, (0, 0, 0, 90), dx=shift, dy=shift + 1)
    text_centered(d, (0, 0, w, h), label, f, fg, dx=shift, dy=shift)
    return out.convert("RGB")


# --------------------------------------------------------------------------
# Icon
# --------------------------------------------------------------------------

def make_icon(size):
    """Handset with an upward arrow: firmware going into the phone.

    Geometry is laid out on a 16-unit grid and every straight edge is snapped
    to whole device pixels, so the small sizes stay sharp rather than blurred.
    """
    k = 16                      # supersampling for the diagonals and corners
    n = size * k
    u = size / 16.0
    img = Image.new("RGBA", (n, n), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)

    def px(v):                  # grid units -> whole device pixels -> canvas
        return int(round(v * u)) * k

    def box(x0, y0, x1, y1):
        return [px(x0), px(y0), px(x1) - 1, px(y1) - 1]

    o = max(1, round(size / 20)) / u          # outline width in grid units
    ink = (22, 27, 34, 255)
    shell = (86, 102, 124, 255)
    screen = (78, 200, 230, 255)
    keys = (190, 202, 216, 255)
    arrow_dark = (8, 84, 72, 255)
    arrow = (56, 220, 186, 255)

    # antenna and body
    d.rounded_rectangle(box(5.5, 0.5, 7.5, 5), radius=int(0.9 * u * k), fill=ink)
    d.rounded_rectangle(box(1, 4, 8.5, 16), radius=int(2 * u * k), fill=ink)
    d.rounded_rectangle(box(1 + o, 4 + o, 8.5 - o, 16 - o), radius=int((2 - o) * u * k), fill=shell)
    # screen
    sx0, sx1 = 1 + o + 1, 8.5 - o - 1
    d.rectangle(box(sx0, 4 + o + 1, sx1, 4 + o + 4.5), fill=screen)
    # keypad: a real grid once there is room, two bars below that
    if size >= 32:
        kw = (sx1 - sx0) / 3.0
        for row in range(3):
            for col in range(3):
                x0 = sx0 + col * kw
                y0 = 11 + row * 1.5
                d.rectangle([x0 * u * k + u * k * 0.2, y0 * u * k,
                             (x0 + kw) * u * k - u * k * 0.2, (y0 + 0.9) * u * k], fill=keys)
    else:
        d.rectangle(box(sx0, 11, sx1, 12), fill=keys)
        d.rectangle(box(sx0, 13, sx1, 14), fill=keys)

    # upward arrow: a dark rim with a bright fill, so it reads on light and dark panels
    ax0, ax1, top, base, bottom = 9.0, 16.0, 0.5, 7.5, 15.5
    cx = (ax0 + ax1) / 2
    half = 1.5 if size < 24 else 1.8          # half width of the shaft
    if size < 24:
        # no room for a rim at 16 px: one mid-tone fill reads on both light and dark
        d.polygon([(x * u * k, y * u * k) for x, y in ((ax0, base), (cx, top), (ax1, base))],
                  fill=(24, 178, 148, 255))
        d.rectangle([(cx - half) * u * k, (base - 0.5) * u * k, (cx + half) * u * k, bottom * u * k],
                    fill=(24, 178, 148, 255))
        return img.resize((size, size), Image.LANCZOS)
    P = lambda pts: [(x * u * k, y * u * k) for x, y in pts]
    d.polygon(P([(ax0, base), (cx, top), (ax1, base)]), fill=arrow_dark)
    d.rectangle([(cx - half) * u * k, (base - 0.5) * u * k, (cx + half) * u * k, bottom * u * k],
                fill=arrow_dark)
    i = o
    d.polygon(P([(ax0 + i * 2.2, base - i), (cx, top + i * 2.3), (ax1 - i * 2.2, base - i)]), fill=arrow)
    d.rectangle([(cx - half + i) * u * k, (base - i - 0.1) * u * k,
                 (cx + half - i) * u * k, (bottom - i) * u * k], fill=arrow)
    return img.resize((size, size), Image.LANCZOS)


# --------------------------------------------------------------------------

def main():
    out = HERE
    bg = make_background()
    bg.save(os.path.join(out, "background.png"), optimize=True)

    buttons = (("start", "START", BTN_START, "accent"),
               ("open", "OPEN", BTN_OPEN, "neutral"),
               ("exit", "EXIT", BTN_EXIT, "neutral"))
    for stem, label, rect, style in buttons:
        for state in "udfx":
            make_button(bg, rect, label, style, state).save(
                os.path.join(out, "%s_%s.png" % (stem, state)), optimize=True)

    for size in (16, 24, 32, 48):
        make_icon(size).save(os.path.join(out, "icon_%d.png" % size), optimize=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
