#!/usr/bin/python3
"""Draws every picture of the launcher page: ui/art/*.png, ui/art/frame.jpg and ui/img/emblem.png.

Reproducible: all randomness comes from fixed seeds, so running it again gives the same pictures.
Everything is drawn at twice the page's design size; drawing code works in design pixels on a
context scaled by two. Needs Debian's python3-cairo, python3-numpy and python3-pil, and the page
font ui/fonts/Cinzel.ttf (tools/font/make_cinzel.sh) for the painted lettering.

    /usr/bin/python3 tools/art/make_art.py [--out DIR]
"""

import argparse
import math
import os

import cairo
import numpy as np
from PIL import Image, ImageFilter, ImageFont, ImageDraw

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
FONT = os.path.join(ROOT, "ui", "fonts", "Cinzel.ttf")
K = 2  # pixels per design pixel

# ----------------------------------------------------------------------------------------------
# Surfaces, numpy and noise


def new_surface(w, h):
    """A transparent surface of w x h design pixels and a context drawing in design pixels."""
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, int(round(w * K)), int(round(h * K)))
    ctx = cairo.Context(surface)
    ctx.scale(K, K)
    return surface, ctx


def to_array(surface):
    """Straight (not premultiplied) RGBA floats in [0, 1], shape (h, w, 4)."""
    surface.flush()
    h, w = surface.get_height(), surface.get_width()
    stride = surface.get_stride()
    raw = np.ndarray((h, stride // 4, 4), dtype=np.uint8, buffer=surface.get_data())[:, :w, :]
    bgra = raw.astype(np.float64) / 255.0
    alpha = bgra[..., 3:4]
    rgb = np.where(alpha > 0, bgra[..., 2::-1] / np.maximum(alpha, 1e-9), 0.0)
    return np.concatenate([np.clip(rgb, 0, 1), alpha], axis=2)


def from_array(rgba):
    h, w = rgba.shape[:2]
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, w, h)
    stride = surface.get_stride()
    raw = np.ndarray((h, stride // 4, 4), dtype=np.uint8, buffer=surface.get_data())
    rgba = np.clip(rgba, 0, 1)
    alpha = rgba[..., 3:4]
    premul = rgba[..., :3] * alpha
    raw[:, :w, 0] = np.round(premul[..., 2] * 255)
    raw[:, :w, 1] = np.round(premul[..., 1] * 255)
    raw[:, :w, 2] = np.round(premul[..., 0] * 255)
    raw[:, :w, 3] = np.round(alpha[..., 0] * 255)
    surface.mark_dirty()
    return surface


def noise(w, h, seed, scales=(4, 8, 16, 32, 64, 128), weights=None):
    """Fractal value noise in [0, 1] of w x h pixels, bicubic-smoothed grids of random values."""
    rng = np.random.default_rng(seed)
    weights = weights or [1.0 / (i + 1) for i in range(len(scales))]
    out = np.zeros((h, w))
    for cell, weight in zip(scales, weights):
        gw, gh = max(2, w // cell + 2), max(2, h // cell + 2)
        grid = rng.random((gh, gw)).astype(np.float32)
        img = Image.fromarray(grid, mode="F").resize((w, h), Image.BICUBIC)
        out += weight * np.asarray(img)
    out -= out.min()
    return out / max(out.max(), 1e-9)


def grit(surface, seed, amount=0.22, scales=(2, 4, 8, 16, 32)):
    """Multiplies the colours of a drawn surface by noise so flat fills read as worn material."""
    rgba = to_array(surface)
    h, w = rgba.shape[:2]
    n = noise(w, h, seed, scales)
    rgba[..., :3] *= (1 - amount / 2 + amount * n)[..., None]
    return from_array(rgba)


def save_png(surface, path, size):
    rgba = to_array(surface)
    assert rgba.shape[1] == size[0] and rgba.shape[0] == size[1], (path, rgba.shape, size)
    img = Image.fromarray(np.round(rgba * 255).astype(np.uint8), "RGBA")
    if np.all(rgba[..., 3] >= 0.999):
        img = img.convert("RGB")
    img.save(path, optimize=True)


def rgb(hexcode, alpha=1.0):
    hexcode = hexcode.lstrip("#")
    return tuple(int(hexcode[i : i + 2], 16) / 255 for i in (0, 2, 4)) + (alpha,)


# ----------------------------------------------------------------------------------------------
# Lettering through PIL with the page's own font


def lettering(text, size, weight=600, fill=(230, 190, 130, 255), shadow=True, spacing=0.0):
    """A cairo surface (in pixels) holding the text drawn in Cinzel at `size` design pixels."""
    font = ImageFont.truetype(FONT, int(size * K))
    try:
        font.set_variation_by_axes([weight])
    except Exception:  # an old FreeType without variation support draws the default weight
        pass
    pad = int(size * K)
    widths = [font.getlength(ch) for ch in text]
    total = sum(widths) + spacing * size * K * (len(text) - 1)
    w, h = int(total + 2 * pad), int(size * K * 1.6 + 2 * pad)
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    draw = ImageDraw.Draw(img)

    def put(image, colour, dx=0, dy=0):
        d = ImageDraw.Draw(image)
        x = pad + dx
        for ch, cw in zip(text, widths):
            d.text((x, pad + dy), ch, font=font, fill=colour)
            x += cw + spacing * size * K

    if shadow:
        shade = Image.new("RGBA", (w, h), (0, 0, 0, 0))
        put(shade, (0, 0, 0, 230), 0, int(K * 1.5))
        shade = shade.filter(ImageFilter.GaussianBlur(K * 1.5))
        img = Image.alpha_composite(img, shade)
    put(img, fill)
    bbox = img.getbbox()
    img = img.crop(bbox)
    arr = np.asarray(img).astype(np.float64) / 255
    return from_array(arr)


def paint_centered(ctx, surf, cx, cy):
    """Paints a pixel surface centred at (cx, cy) in design pixels on a context scaled by K."""
    ctx.save()
    ctx.scale(1 / K, 1 / K)
    ctx.set_source_surface(surf, cx * K - surf.get_width() / 2, cy * K - surf.get_height() / 2)
    ctx.paint()
    ctx.restore()


# ----------------------------------------------------------------------------------------------
# Shapes


def rounded(ctx, x, y, w, h, r):
    r = min(r, w / 2, h / 2)
    ctx.new_sub_path()
    ctx.arc(x + w - r, y + r, r, -math.pi / 2, 0)
    ctx.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
    ctx.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
    ctx.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
    ctx.close_path()


def chamfered(ctx, x, y, w, h, c):
    ctx.move_to(x + c, y)
    ctx.line_to(x + w - c, y)
    ctx.line_to(x + w, y + c)
    ctx.line_to(x + w, y + h - c)
    ctx.line_to(x + w - c, y + h)
    ctx.line_to(x + c, y + h)
    ctx.line_to(x, y + h - c)
    ctx.line_to(x, y + c)
    ctx.close_path()


def vgrad(y0, y1, stops):
    g = cairo.LinearGradient(0, y0, 0, y1)
    for offset, colour in stops:
        g.add_color_stop_rgba(offset, *colour)
    return g


def rivet(ctx, x, y, r=2.2):
    g = cairo.RadialGradient(x - r * 0.35, y - r * 0.35, r * 0.1, x, y, r)
    g.add_color_stop_rgba(0, *rgb("#e9c98f"))
    g.add_color_stop_rgba(0.45, *rgb("#8a6a3e"))
    g.add_color_stop_rgba(1, *rgb("#2a1d10"))
    ctx.arc(x, y, r, 0, 2 * math.pi)
    ctx.set_source(g)
    ctx.fill()


def metal_plate(ctx, x, y, w, h, c=6, tone="bronze", glow=0.0):
    """A bevelled plate: dark outer rim, bronze bevel, recessed dark face with a gilt line."""
    tones = {
        "bronze": ("#6e4f2c", "#3b2814", "#1c130b", "#2c1e12", "#4a3420"),
        "iron": ("#5a534b", "#2e2a26", "#141210", "#221e1b", "#3a342e"),
        "ember": ("#8a4a22", "#4a200d", "#1e0b04", "#3a160a", "#6a2c12"),
    }
    hi, mid, low, face0, face1 = tones[tone]
    chamfered(ctx, x, y, w, h, c)
    ctx.set_source_rgba(0, 0, 0, 0.85)
    ctx.fill()
    chamfered(ctx, x + 1, y + 1, w - 2, h - 2, c - 0.5)
    ctx.set_source(vgrad(y, y + h, [(0, rgb(hi)), (0.5, rgb(mid)), (1, rgb(low))]))
    ctx.fill()
    inset = 4
    chamfered(ctx, x + inset, y + inset, w - 2 * inset, h - 2 * inset, max(1, c - 2))
    ctx.set_source(vgrad(y, y + h, [(0, rgb(face1)), (1, rgb(face0))]))
    ctx.fill()
    if glow > 0:
        g = cairo.RadialGradient(x + w / 2, y + h / 2, 2, x + w / 2, y + h / 2, w / 2)
        g.add_color_stop_rgba(0, 1.0, 0.45, 0.15, 0.35 * glow)
        g.add_color_stop_rgba(1, 1.0, 0.35, 0.1, 0.0)
        chamfered(ctx, x + inset, y + inset, w - 2 * inset, h - 2 * inset, max(1, c - 2))
        ctx.set_source(g)
        ctx.fill()
    # gilt line inside the face and a light top edge on the bevel
    chamfered(ctx, x + inset + 2.5, y + inset + 2.5, w - 2 * inset - 5, h - 2 * inset - 5, max(1, c - 3))
    ctx.set_line_width(0.8)
    ctx.set_source_rgba(*rgb("#c9995a", 0.55 + 0.3 * glow))
    ctx.stroke()
    ctx.move_to(x + c, y + 1.5)
    ctx.line_to(x + w - c, y + 1.5)
    ctx.set_line_width(0.8)
    ctx.set_source_rgba(1, 0.9, 0.7, 0.35)
    ctx.stroke()


def recess(ctx, x, y, w, h, r=4, depth=1.0):
    """A dark well cut into stone, with an inner shadow at the top and a lit lower lip."""
    rounded(ctx, x, y, w, h, r)
    ctx.set_source(vgrad(y, y + h, [(0, (0.02, 0.015, 0.01, 0.95 * depth)), (1, (0.08, 0.06, 0.045, 0.9 * depth))]))
    ctx.fill()
    rounded(ctx, x, y, w, h, r)
    ctx.set_line_width(1.2)
    ctx.set_source(vgrad(y, y + h, [(0, (0, 0, 0, 0.9)), (0.6, (0.1, 0.08, 0.06, 0.6)), (1, (0.55, 0.42, 0.28, 0.6))]))
    ctx.stroke()


def iron_frame(ctx, x, y, w, h, width=6, r=3, rivets=True):
    """A band of dark iron around a rectangle, with rivets along it."""
    ctx.set_fill_rule(cairo.FILL_RULE_EVEN_ODD)
    rounded(ctx, x - width, y - width, w + 2 * width, h + 2 * width, r + width)
    rounded(ctx, x, y, w, h, r)
    ctx.set_source(vgrad(y - width, y + h + width, [(0, rgb("#4d463e")), (0.5, rgb("#2b2622")), (1, rgb("#1a1714"))]))
    ctx.fill()
    ctx.set_fill_rule(cairo.FILL_RULE_WINDING)
    rounded(ctx, x - width + 0.5, y - width + 0.5, w + 2 * width - 1, h + 2 * width - 1, r + width)
    ctx.set_source_rgba(0.75, 0.62, 0.45, 0.35)
    ctx.set_line_width(0.8)
    ctx.stroke()
    rounded(ctx, x - 0.5, y - 0.5, w + 1, h + 1, r)
    ctx.set_source_rgba(0, 0, 0, 0.8)
    ctx.set_line_width(1)
    ctx.stroke()
    if rivets:
        m = width / 2
        step = 38
        n = max(1, int(w // step))
        for i in range(n + 1):
            px = x + i * w / n
            rivet(ctx, px, y - m, min(2.2, width / 2.6))
            rivet(ctx, px, y + h + m, min(2.2, width / 2.6))
        n = max(1, int(h // step))
        for i in range(1, n):
            py = y + i * h / n
            rivet(ctx, x - m, py, min(2.2, width / 2.6))
            rivet(ctx, x + w + m, py, min(2.2, width / 2.6))


def glow(ctx, cx, cy, radius, colour, alpha):
    g = cairo.RadialGradient(cx, cy, 0, cx, cy, radius)
    g.add_color_stop_rgba(0, colour[0], colour[1], colour[2], alpha)
    g.add_color_stop_rgba(0.4, colour[0], colour[1], colour[2], alpha * 0.45)
    g.add_color_stop_rgba(1, colour[0], colour[1], colour[2], 0)
    ctx.arc(cx, cy, radius, 0, 2 * math.pi)
    ctx.set_source(g)
    ctx.fill()


# ----------------------------------------------------------------------------------------------
# The scene: a gate fortress under an ember sky (the frame's centre and the news pictures)


def scene(ctx, x, y, w, h, seed, kind="gate", focus=0.5, spread=1.0):
    rng = np.random.default_rng(seed)
    ctx.save()
    ctx.rectangle(x, y, w, h)
    ctx.clip()
    sky = vgrad(y, y + h, [(0, rgb("#07060a")), (0.35, rgb("#1d0f12")), (0.62, rgb("#5a1d0e")), (0.78, rgb("#a3441a")), (1, rgb("#2a0d06"))])
    ctx.rectangle(x, y, w, h)
    ctx.set_source(sky)
    ctx.fill()
    # moon behind haze
    mx, my = x + w * (0.3 if kind != "crypt" else 0.72), y + h * 0.26
    glow(ctx, mx, my, h * 0.34, (1.0, 0.55, 0.3), 0.35)
    ctx.arc(mx, my, h * 0.075, 0, 2 * math.pi)
    ctx.set_source(vgrad(my - h * 0.08, my + h * 0.08, [(0, rgb("#f6d9b0")), (1, rgb("#d98c55"))]))
    ctx.fill()
    # stars
    for _ in range(int(w * h / 900)):
        sx, sy = x + rng.random() * w, y + rng.random() * h * 0.45
        ctx.arc(sx, sy, 0.25 + rng.random() * 0.5, 0, 2 * math.pi)
        ctx.set_source_rgba(1, 0.9, 0.8, 0.25 + rng.random() * 0.5)
        ctx.fill()

    def ridge(base, amp, colour, rough, count):
        ctx.move_to(x, y + h)
        pts = rng.random(count + 1)
        for i in range(count + 1):
            px = x + w * i / count
            py = y + h * base - amp * h * (0.5 * pts[i] + 0.5 * math.sin(i * rough + seed))
            ctx.line_to(px, py)
        ctx.line_to(x + w, y + h)
        ctx.close_path()
        ctx.set_source_rgba(*colour)
        ctx.fill()

    ridge(0.62, 0.16, rgb("#2a1410"), 0.9, 18)
    ridge(0.72, 0.12, rgb("#1a0c0a"), 1.7, 26)

    if kind == "gate":
        # fortress: towers and a great gate with ember light
        base = y + h * 0.86
        cx = x + w * focus
        full_w = w
        w = w * spread
        dark = rgb("#0d0707")
        # a road climbing to the gate
        ctx.move_to(cx - w * 0.05, base)
        ctx.curve_to(cx - w * 0.1, base + h * 0.05, cx + w * 0.25, base + h * 0.08, cx + w * 0.15, y + h)
        ctx.line_to(cx - w * 0.35, y + h)
        ctx.curve_to(cx - w * 0.1, base + h * 0.08, cx - w * 0.2, base + h * 0.04, cx - w * 0.02, base)
        ctx.close_path()
        ctx.set_source(vgrad(base, y + h, [(0, (0.55, 0.25, 0.1, 0.55)), (1, (0.2, 0.08, 0.03, 0.5))]))
        ctx.fill()
        towers = [(-0.36, 0.10, 0.50), (-0.22, 0.08, 0.62), (-0.09, 0.11, 0.72), (0.09, 0.11, 0.72), (0.22, 0.08, 0.6), (0.36, 0.1, 0.47)]
        for off, tw, th in towers:
            tx, twp, thp = cx + off * w, tw * w, th * h * 0.85
            ctx.rectangle(tx - twp / 2, base - thp, twp, thp)
            ctx.set_source_rgba(*dark)
            ctx.fill()
            ctx.move_to(tx - twp * 0.62, base - thp)
            ctx.line_to(tx, base - thp - thp * 0.28)
            ctx.line_to(tx + twp * 0.62, base - thp)
            ctx.close_path()
            ctx.fill()
            for k in range(3):
                wy = base - thp * (0.35 + 0.18 * k)
                ctx.rectangle(tx - 0.6, wy, 1.2 + w * 0.004, 2 + h * 0.01)
                ctx.set_source_rgba(1, 0.6, 0.25, 0.55 + 0.3 * rng.random())
                ctx.fill()
                ctx.set_source_rgba(*dark)
        ctx.rectangle(cx - w * 0.42, base - h * 0.28, w * 0.84, h * 0.28)
        ctx.set_source_rgba(*dark)
        ctx.fill()
        # battlements
        step = w * 0.03
        bx = cx - w * 0.42
        while bx < cx + w * 0.42:
            ctx.rectangle(bx, base - h * 0.28 - h * 0.025, step * 0.55, h * 0.026)
            ctx.fill()
            bx += step
        # the gate
        gw, gh = w * 0.1, h * 0.2
        ctx.move_to(cx - gw / 2, base)
        ctx.line_to(cx - gw / 2, base - gh * 0.65)
        ctx.arc(cx, base - gh * 0.65, gw / 2, math.pi, 2 * math.pi)
        ctx.line_to(cx + gw / 2, base)
        ctx.close_path()
        g = vgrad(base - gh, base, [(0, rgb("#ffb25a")), (0.6, rgb("#e0591c")), (1, rgb("#6a1c06"))])
        ctx.set_source(g)
        ctx.fill()
        glow(ctx, cx, base - gh * 0.3, w * 0.22, (1.0, 0.45, 0.12), 0.45)
        # portcullis bars
        ctx.set_source_rgba(0.05, 0.02, 0.01, 0.85)
        ctx.set_line_width(max(0.6, w * 0.0035))
        for i in range(1, 6):
            px = cx - gw / 2 + gw * i / 6
            ctx.move_to(px, base - gh)
            ctx.line_to(px, base)
        ctx.stroke()
        w = full_w
    elif kind == "crypt":
        # a crypt door between columns, candles, a skull above the lintel
        base = y + h * 0.92
        cx = x + w * 0.42
        ctx.rectangle(x, y + h * 0.2, w, h)
        ctx.set_source_rgba(0.06, 0.045, 0.04, 0.9)
        ctx.fill()
        for off in (-0.3, 0.3):
            ctx.rectangle(cx + off * w - w * 0.05, y + h * 0.25, w * 0.1, base - y - h * 0.25)
            ctx.set_source(vgrad(y, base, [(0, rgb("#3b3430")), (1, rgb("#171311"))]))
            ctx.fill()
        ctx.rectangle(cx - w * 0.4, y + h * 0.2, w * 0.8, h * 0.08)
        ctx.set_source_rgba(*rgb("#2d2622"))
        ctx.fill()
        ctx.move_to(cx - w * 0.16, base)
        ctx.line_to(cx - w * 0.16, y + h * 0.52)
        ctx.arc(cx, y + h * 0.52, w * 0.16, math.pi, 2 * math.pi)
        ctx.line_to(cx + w * 0.16, base)
        ctx.close_path()
        ctx.set_source(vgrad(y + h * 0.4, base, [(0, rgb("#2a0f3a")), (1, rgb("#7a2a8a"))]))
        ctx.fill()
        glow(ctx, cx, y + h * 0.7, w * 0.25, (0.65, 0.3, 0.95), 0.5)
        # skull
        sx, sy, sr = cx, y + h * 0.16, w * 0.06
        ctx.arc(sx, sy, sr, 0, 2 * math.pi)
        ctx.set_source_rgba(*rgb("#d8cdb6"))
        ctx.fill()
        ctx.rectangle(sx - sr * 0.55, sy + sr * 0.6, sr * 1.1, sr * 0.6)
        ctx.fill()
        ctx.set_source_rgba(0.05, 0.03, 0.03, 1)
        for ex in (-0.4, 0.4):
            ctx.arc(sx + ex * sr, sy + sr * 0.1, sr * 0.28, 0, 2 * math.pi)
            ctx.fill()
        for cxx in (x + w * 0.08, x + w * 0.85):
            ctx.rectangle(cxx - 1.5, base - h * 0.16, 3, h * 0.16)
            ctx.set_source_rgba(*rgb("#d9c9a3"))
            ctx.fill()
            glow(ctx, cxx, base - h * 0.18, w * 0.09, (1.0, 0.7, 0.3), 0.8)
    elif kind == "duel":
        # two blades crossed before a burning banner
        cx, cy = x + w * 0.5, y + h * 0.55
        ctx.rectangle(cx - w * 0.16, y + h * 0.12, w * 0.32, h * 0.62)
        ctx.set_source(vgrad(y, y + h, [(0, rgb("#7a1a12")), (1, rgb("#2a0806"))]))
        ctx.fill()
        ctx.move_to(cx - w * 0.16, y + h * 0.74)
        ctx.line_to(cx, y + h * 0.64)
        ctx.line_to(cx + w * 0.16, y + h * 0.74)
        ctx.close_path()
        ctx.set_source_rgba(*rgb("#07060a"))
        ctx.fill()
        glow(ctx, cx, cy, w * 0.35, (1.0, 0.5, 0.15), 0.4)
        for sign in (-1, 1):
            ctx.save()
            ctx.translate(cx, cy)
            ctx.rotate(sign * 0.75)
            L = h * 0.42
            ctx.move_to(-w * 0.012, -L)
            ctx.line_to(0, -L - h * 0.05)
            ctx.line_to(w * 0.012, -L)
            ctx.line_to(w * 0.012, L * 0.5)
            ctx.line_to(-w * 0.012, L * 0.5)
            ctx.close_path()
            ctx.set_source(vgrad(-L, L, [(0, rgb("#f2efe6")), (1, rgb("#7c7d80"))]))
            ctx.fill()
            ctx.rectangle(-w * 0.06, L * 0.5, w * 0.12, h * 0.025)
            ctx.set_source_rgba(*rgb("#c79a52"))
            ctx.fill()
            ctx.rectangle(-w * 0.012, L * 0.5, w * 0.024, h * 0.12)
            ctx.set_source_rgba(*rgb("#3b2414"))
            ctx.fill()
            ctx.restore()
    # ember haze near the ground and fog
    fog = vgrad(y + h * 0.6, y + h, [(0, (0.9, 0.35, 0.1, 0.0)), (1, (0.9, 0.35, 0.1, 0.3))])
    ctx.rectangle(x, y, w, h)
    ctx.set_source(fog)
    ctx.fill()
    for _ in range(int(w * h / 2500) + 6):
        ex, ey = x + rng.random() * w, y + h * (0.4 + 0.6 * rng.random())
        ctx.arc(ex, ey, 0.3 + rng.random() * 0.9, 0, 2 * math.pi)
        ctx.set_source_rgba(1, 0.6 + 0.3 * rng.random(), 0.2, 0.5 + 0.5 * rng.random())
        ctx.fill()
    ctx.restore()


# ----------------------------------------------------------------------------------------------
# The emblem: a shield with a gate and a crown of flame


def emblem(ctx, cx, cy, s):
    """Draws the game's emblem, s design pixels high, centred at (cx, cy)."""
    ctx.save()
    ctx.translate(cx, cy)
    ctx.scale(s / 100, s / 100)
    glow(ctx, 0, 0, 55, (1.0, 0.45, 0.12), 0.35)

    def shield(inset):
        ctx.move_to(-38 + inset, -40 + inset)
        ctx.line_to(38 - inset, -40 + inset)
        ctx.curve_to(38 - inset, 5, 25 - inset * 0.6, 30 - inset * 0.5, 0, 46 - inset)
        ctx.curve_to(-25 + inset * 0.6, 30 - inset * 0.5, -38 + inset, 5, -38 + inset, -40 + inset)
        ctx.close_path()

    shield(0)
    ctx.set_source(vgrad(-40, 46, [(0, rgb("#d6a965")), (0.5, rgb("#8a5f30")), (1, rgb("#3d2712"))]))
    ctx.fill()
    shield(5)
    ctx.set_source(vgrad(-40, 46, [(0, rgb("#3a1610")), (1, rgb("#120605"))]))
    ctx.fill()
    # the gate
    ctx.move_to(-16, 30)
    ctx.line_to(-16, -4)
    ctx.arc(0, -4, 16, math.pi, 2 * math.pi)
    ctx.line_to(16, 30)
    ctx.close_path()
    ctx.set_source(vgrad(-20, 30, [(0, rgb("#ffc27a")), (0.5, rgb("#e35f1e")), (1, rgb("#6e1a06"))]))
    ctx.fill()
    ctx.set_source_rgba(0.1, 0.04, 0.02, 0.9)
    ctx.set_line_width(2.2)
    for px in (-8, 0, 8):
        ctx.move_to(px, -19 if px == 0 else -17)
        ctx.line_to(px, 30)
    ctx.move_to(-16, 8)
    ctx.line_to(16, 8)
    ctx.stroke()
    # flames above
    for i, (fx, fh) in enumerate(((-20, 16), (0, 24), (20, 16))):
        ctx.move_to(fx - 7, -28)
        ctx.curve_to(fx - 8, -34, fx - 2, -34 - fh * 0.5, fx, -28 - fh)
        ctx.curve_to(fx + 2, -34 - fh * 0.5, fx + 8, -34, fx + 7, -28)
        ctx.close_path()
        ctx.set_source(vgrad(-28 - fh, -28, [(0, rgb("#ffe6a0")), (0.5, rgb("#ff8a2a")), (1, rgb("#b2300c"))]))
        ctx.fill()
    shield(2.5)
    ctx.set_source_rgba(*rgb("#f2d29a", 0.7))
    ctx.set_line_width(1.2)
    ctx.stroke()
    ctx.restore()


# ----------------------------------------------------------------------------------------------
# The backdrop


def stone_backdrop(w, h, seed):
    """Dark stone blocks with mortar lines, as a numpy RGBA image of w x h pixels."""
    n = noise(w, h, seed, (4, 8, 16, 48, 128, 256))
    fine = noise(w, h, seed + 1, (2, 3, 6))
    base = np.array([0.13, 0.105, 0.085])
    img = base[None, None, :] * (0.55 + 0.75 * n[..., None]) * (0.85 + 0.3 * fine[..., None])
    # blocks
    bh = 96
    yy, xx = np.mgrid[0:h, 0:w]
    row = yy // bh
    bw = 192
    offset = (row % 2) * (bw // 2)
    mortar = ((yy % bh) < 3) | (((xx + offset) % bw) < 3)
    img[mortar] *= 0.45
    lip = ((yy % bh) >= 3) & ((yy % bh) < 6)
    img[lip] *= 1.25
    rgba = np.concatenate([np.clip(img, 0, 1), np.ones((h, w, 1))], axis=2)
    return rgba


def frame_picture(path):
    W, H = 1376, 768
    rgba = stone_backdrop(W * K, H * K, 11)
    surface = from_array(rgba)
    ctx = cairo.Context(surface)
    ctx.scale(K, K)

    # central scene under an arch, from the left column to the friends column
    sx, sy, sw, sh = 272, 56, 792, 552
    ctx.save()
    ctx.move_to(sx, sy + sh)
    ctx.line_to(sx, sy + 60)
    ctx.curve_to(sx, sy + 10, sx + 40, sy, sx + 90, sy)
    ctx.line_to(sx + sw - 90, sy)
    ctx.curve_to(sx + sw - 40, sy, sx + sw, sy + 10, sx + sw, sy + 60)
    ctx.line_to(sx + sw, sy + sh)
    ctx.close_path()
    ctx.clip()
    scene(ctx, sx, sy, sw, sh, 5, "gate", focus=0.26, spread=0.52)
    ctx.restore()
    ctx.move_to(sx, sy + sh)
    ctx.line_to(sx, sy + 60)
    ctx.curve_to(sx, sy + 10, sx + 40, sy, sx + 90, sy)
    ctx.line_to(sx + sw - 90, sy)
    ctx.curve_to(sx + sw - 40, sy, sx + sw, sy + 10, sx + sw, sy + 60)
    ctx.line_to(sx + sw, sy + sh)
    ctx.close_path()
    ctx.set_line_width(7)
    ctx.set_source(vgrad(sy, sy + sh, [(0, rgb("#4d463e")), (1, rgb("#1d1916"))]))
    ctx.stroke_preserve()
    ctx.set_line_width(1)
    ctx.set_source_rgba(0.8, 0.64, 0.42, 0.4)
    ctx.stroke()
    # inner shadow along the arch
    g = vgrad(sy + sh - 40, sy + sh, [(0, (0, 0, 0, 0)), (1, (0, 0, 0, 0.55))])
    ctx.rectangle(sx, sy + sh - 40, sw, 40)
    ctx.set_source(g)
    ctx.fill()

    # title bar
    ctx.rectangle(0, 0, W, 44)
    ctx.set_source(vgrad(0, 44, [(0, rgb("#1c1815")), (1, rgb("#0c0a09"))]))
    ctx.fill()
    ctx.rectangle(0, 43, W, 1.2)
    ctx.set_source_rgba(*rgb("#8c6a3f", 0.8))
    ctx.fill()
    ctx.rectangle(0, 44.2, W, 2)
    ctx.set_source_rgba(0, 0, 0, 0.6)
    ctx.fill()
    emblem(ctx, 28, 22, 30)
    paint_centered(ctx, lettering("MARROWGATE", 15, 700, (214, 178, 128, 255), spacing=0.18), 122, 22)

    # window-button glyphs
    for bx, by, bw, bh in ((1243, 6, 34, 31), (1288.5, 6, 34, 31)):
        rounded(ctx, bx + 1, by + 1, bw - 2, bh - 2, 3)
        ctx.set_source(vgrad(by, by + bh, [(0, rgb("#2e2823")), (1, rgb("#151210"))]))
        ctx.fill_preserve()
        ctx.set_source_rgba(*rgb("#7a5e3a", 0.8))
        ctx.set_line_width(0.8)
        ctx.stroke()
    ctx.set_source_rgba(*rgb("#d5b892"))
    ctx.set_line_width(1.6)
    ctx.move_to(1252, 25)
    ctx.line_to(1268, 25)
    ctx.stroke()
    ctx.rectangle(1298.5, 14.5, 14, 12)
    ctx.stroke()
    ctx.move_to(1298.5, 17.5)
    ctx.line_to(1312.5, 17.5)
    ctx.stroke()
    ccx, ccy = 1336 + 13.5, 7.5 + 13.5
    ctx.arc(ccx, ccy, 12.5, 0, 2 * math.pi)
    ctx.set_source(vgrad(ccy - 13, ccy + 13, [(0, rgb("#6a2a1a")), (1, rgb("#2a0d07"))]))
    ctx.fill_preserve()
    ctx.set_source_rgba(*rgb("#b08550", 0.9))
    ctx.set_line_width(1)
    ctx.stroke()
    ctx.set_source_rgba(*rgb("#f0d6b0"))
    ctx.set_line_width(1.7)
    for dx, dy in ((1, 1), (1, -1)):
        ctx.move_to(ccx - 5 * dx, ccy - 5 * dy)
        ctx.line_to(ccx + 5 * dx, ccy + 5 * dy)
    ctx.stroke()

    # left column: an iron-bound pillar with the emblem and the plate wells
    lx, ly, lw, lh = 30, 56, 234, 690
    rounded(ctx, lx, ly, lw, lh, 6)
    ctx.set_source(vgrad(ly, ly + lh, [(0, (0.06, 0.05, 0.045, 0.88)), (1, (0.03, 0.025, 0.02, 0.92))]))
    ctx.fill()
    iron_frame(ctx, lx, ly, lw, lh, 6, 6)
    glow(ctx, lx + lw / 2, 112, 90, (1.0, 0.45, 0.12), 0.25)
    emblem(ctx, lx + lw / 2, 100, 64)
    paint_centered(ctx, lettering("MARROWGATE", 17, 700, (226, 190, 132, 255), spacing=0.12), lx + lw / 2, 150)
    for top in (178, 251, 324, 396, 468):
        recess(ctx, 53, top - 3, 188, 67, 5)
    # ornament between the wells and the back plate
    ctx.set_source_rgba(*rgb("#8c6a3f", 0.7))
    ctx.set_line_width(1)
    ctx.move_to(70, 600)
    ctx.line_to(224, 600)
    ctx.stroke()
    ctx.move_to(147, 594)
    ctx.line_to(153, 600)
    ctx.line_to(147, 606)
    ctx.line_to(141, 600)
    ctx.close_path()
    ctx.fill()
    # back plate, painted: the page only lights it
    recess(ctx, 64, 670, 161, 44, 5)
    metal_plate(ctx, 68, 674, 153, 36, 5, "iron")
    for rx in (75, 214):
        rivet(ctx, rx, 692, 2)

    # parchment panel on a dark board
    px, py, pw, ph = 680, 110, 356, 436
    rounded(ctx, px - 14, py - 14, pw + 28, ph + 28, 6)
    ctx.set_source_rgba(0.04, 0.03, 0.025, 0.92)
    ctx.fill()
    iron_frame(ctx, px - 14, py - 14, pw + 28, ph + 28, 5, 6)
    parchment = parchment_picture(pw, ph, 21)
    ctx.save()
    ctx.scale(1 / K, 1 / K)
    ctx.set_source_surface(parchment, px * K, py * K)
    ctx.paint()
    ctx.restore()

    # friends column with its title plate
    fx, fy, fw, fh = 1078, 60, 245, 534
    rounded(ctx, fx, fy, fw, fh, 6)
    ctx.set_source(vgrad(fy, fy + fh, [(0, (0.07, 0.055, 0.045, 0.93)), (1, (0.035, 0.028, 0.022, 0.95))]))
    ctx.fill()
    iron_frame(ctx, fx, fy, fw, fh, 6, 6)
    metal_plate(ctx, 1113 - 10, 71 - 5, 179 + 20, 29 + 10, 7, "bronze")
    ctx.set_source_rgba(*rgb("#8c6a3f", 0.6))
    ctx.set_line_width(0.8)
    ctx.move_to(fx + 16, 122)
    ctx.line_to(fx + fw - 16, 122)
    ctx.stroke()
    rounded(ctx, fx + 6, 130, fw - 12, fh - 76, 4)
    ctx.set_source_rgba(0, 0, 0, 0.28)
    ctx.fill()

    # bottom band: the bar trough and the play surround
    bx0, by0, bw0, bh0 = 262, 616, 980, 128
    rounded(ctx, bx0, by0, bw0, bh0, 8)
    ctx.set_source(vgrad(by0, by0 + bh0, [(0, (0.09, 0.075, 0.06, 0.94)), (1, (0.04, 0.032, 0.026, 0.96))]))
    ctx.fill()
    iron_frame(ctx, bx0, by0, bw0, bh0, 6, 8)
    recess(ctx, 278, 660, 508, 31, 5)
    rounded(ctx, 282, 664, 500, 23, 3)
    ctx.set_source(vgrad(664, 687, [(0, rgb("#050302")), (1, rgb("#1a120c"))]))
    ctx.fill()
    for tick in range(1, 10):
        ctx.rectangle(282 + tick * 50 - 0.4, 666, 0.8, 19)
        ctx.set_source_rgba(0.55, 0.4, 0.25, 0.18)
        ctx.fill()
    # play surround: ornate bronze frame with ember light behind
    glow(ctx, 902 + 151.5, 635 + 46, 190, (1.0, 0.4, 0.1), 0.22)
    chamfered(ctx, 890, 625, 327, 112, 16)
    ctx.set_source(vgrad(625, 737, [(0, rgb("#7a5a32")), (0.5, rgb("#3d2a16")), (1, rgb("#1c130b"))]))
    ctx.fill()
    chamfered(ctx, 897, 630, 313, 102, 12)
    ctx.set_source_rgba(0.03, 0.02, 0.015, 1)
    ctx.fill()
    chamfered(ctx, 892.5, 627.5, 322, 107, 15)
    ctx.set_source_rgba(*rgb("#e0b070", 0.45))
    ctx.set_line_width(0.8)
    ctx.stroke()
    for rx, ry in ((896, 681), (1211, 681), (1053.5, 628.5), (1053.5, 733.5)):
        rivet(ctx, rx, ry, 2.4)

    # outer window border
    ctx.rectangle(1.5, 1.5, W - 3, H - 3)
    ctx.set_source_rgba(*rgb("#5a4630", 0.9))
    ctx.set_line_width(3)
    ctx.stroke()
    ctx.rectangle(0.5, 0.5, W - 1, H - 1)
    ctx.set_source_rgba(0, 0, 0, 1)
    ctx.set_line_width(1)
    ctx.stroke()
    # vignette
    v = cairo.RadialGradient(W / 2, H / 2, H * 0.45, W / 2, H / 2, W * 0.72)
    v.add_color_stop_rgba(0, 0, 0, 0, 0)
    v.add_color_stop_rgba(1, 0, 0, 0, 0.45)
    ctx.rectangle(0, 0, W, H)
    ctx.set_source(v)
    ctx.fill()

    rgba = to_array(surface)
    img = Image.fromarray(np.round(rgba[..., :3] * 255).astype(np.uint8), "RGB")
    assert img.size == (W * K, H * K)
    img.save(path, quality=90, optimize=True, progressive=False)


def parchment_picture(w, h, seed):
    """The blank parchment of w x h design pixels, returned as a pixel surface."""
    pw, ph = int(w * K), int(h * K)
    n = noise(pw, ph, seed, (3, 6, 12, 24, 64, 160))
    fine = noise(pw, ph, seed + 3, (2, 4))
    yy, xx = np.mgrid[0:ph, 0:pw]
    # distance to the edge, made ragged by noise, burns the rim
    edge = np.minimum(np.minimum(xx, pw - 1 - xx), np.minimum(yy, ph - 1 - yy)).astype(np.float64)
    ragged = edge - 10 * noise(pw, ph, seed + 5, (4, 8, 16))
    burn = np.clip(1 - ragged / 46, 0, 1) ** 1.6
    base = np.array([0.87, 0.78, 0.6])
    col = base[None, None, :] * (0.86 + 0.2 * n[..., None]) * (0.95 + 0.08 * fine[..., None])
    stain = np.clip((noise(pw, ph, seed + 9, (40, 90, 180)) - 0.55) * 2.4, 0, 1)
    tea = np.array([0.62, 0.45, 0.26])
    col = col * (1 - 0.35 * stain[..., None]) + tea[None, None, :] * (0.35 * stain[..., None])
    brown = np.array([0.33, 0.2, 0.09])
    col = col * (1 - burn[..., None]) + brown[None, None, :] * burn[..., None]
    alpha = np.clip(ragged / 3 + 0.6, 0, 1)
    return from_array(np.concatenate([col, alpha[..., None]], axis=2))


# ----------------------------------------------------------------------------------------------
# Plates, rules and small pictures


def nav_picture(path, state):
    if state == "active":
        surface, ctx = new_surface(219, 95)
        # the plate sits where the resting plate would be, inside its glow
        for i in range(6):
            rounded(ctx, 18 - 12 + i * 2, 19 - 12 + i * 2, 182 + 24 - i * 4, 61 + 24 - i * 4, 14)
            ctx.set_source_rgba(1.0, 0.42, 0.12, 0.05 + i * 0.02)
            ctx.fill()
        metal_plate(ctx, 18, 19, 182, 61, 8, "ember", glow=1.0)
        for rx in (26, 192):
            rivet(ctx, rx, 49.5, 2.2)
        surface = grit(surface, 31, 0.18)
        save_png(surface, path, (438, 190))
        return
    surface, ctx = new_surface(182, 61)
    metal_plate(ctx, 0, 0, 182, 61, 8, "bronze", glow=0.55 if state == "hover" else 0.0)
    if state == "hover":
        chamfered(ctx, 0.5, 0.5, 181, 60, 8)
        ctx.set_source_rgba(1, 0.7, 0.4, 0.5)
        ctx.set_line_width(1)
        ctx.stroke()
    for rx in (8, 174):
        rivet(ctx, rx, 30.5, 2.2)
    surface = grit(surface, 30, 0.2)
    save_png(surface, path, (364, 122))


def rule_picture(path, w, h, strong):
    surface, ctx = new_surface(w, h)
    cy = h / 2
    ink = rgb("#3a2410", 0.85)
    g = cairo.LinearGradient(0, 0, w, 0)
    g.add_color_stop_rgba(0, *ink[:3], 0)
    g.add_color_stop_rgba(0.2, *ink)
    g.add_color_stop_rgba(0.8, *ink)
    g.add_color_stop_rgba(1, *ink[:3], 0)
    ctx.set_source(g)
    ctx.set_line_width(1.1 if strong else 0.8)
    ctx.move_to(4, cy)
    ctx.line_to(w - 4, cy)
    ctx.stroke()
    if strong:
        ctx.move_to(20, cy + 2.5)
        ctx.line_to(w - 20, cy + 2.5)
        ctx.set_line_width(0.5)
        ctx.stroke()
    d = h * 0.42
    ctx.move_to(w / 2, cy - d)
    ctx.line_to(w / 2 + d * 1.6, cy)
    ctx.line_to(w / 2, cy + d)
    ctx.line_to(w / 2 - d * 1.6, cy)
    ctx.close_path()
    ctx.set_source_rgba(*ink)
    ctx.fill()
    ctx.arc(w / 2, cy, d * 0.35, 0, 2 * math.pi)
    ctx.set_source_rgba(*rgb("#a0431a", 0.9))
    ctx.fill()
    for sign in (-1, 1):
        ctx.arc(w / 2 + sign * d * 3.2, cy, d * 0.45, 0, 2 * math.pi)
        ctx.set_source_rgba(*ink)
        ctx.fill()
    save_png(surface, path, (int(w * K), int(h * K)))


def thumb_frame_picture(path):
    surface, ctx = new_surface(100, 90)
    ctx.set_fill_rule(cairo.FILL_RULE_EVEN_ODD)
    rounded(ctx, 0.5, 0.5, 99, 89, 4)
    ctx.rectangle(7, 7, 85, 75)
    ctx.set_source(vgrad(0, 90, [(0, rgb("#8a6a3e")), (0.5, rgb("#4a3420")), (1, rgb("#24180c"))]))
    ctx.fill()
    ctx.set_fill_rule(cairo.FILL_RULE_WINDING)
    rounded(ctx, 1, 1, 98, 88, 4)
    ctx.set_source_rgba(0.1, 0.06, 0.03, 0.9)
    ctx.set_line_width(1)
    ctx.stroke()
    ctx.rectangle(6.5, 6.5, 86, 76)
    ctx.set_source_rgba(0.05, 0.03, 0.02, 1)
    ctx.set_line_width(1)
    ctx.stroke()
    ctx.rectangle(3.5, 3.5, 93, 83)
    ctx.set_source_rgba(*rgb("#d9ad6a", 0.45))
    ctx.set_line_width(0.6)
    ctx.stroke()
    for rx, ry in ((3.5, 3.5), (96.5, 3.5), (3.5, 86.5), (96.5, 86.5)):
        rivet(ctx, rx, ry, 2)
    # inner shadow falling on the picture
    for i in range(4):
        ctx.rectangle(7 + i, 7 + i, 85 - 2 * i, 75 - 2 * i)
        ctx.set_source_rgba(0, 0, 0, 0.22 - i * 0.05)
        ctx.set_line_width(1)
        ctx.stroke()
    surface = grit(surface, 41, 0.25)
    save_png(surface, path, (200, 180))


def thumb_picture(path, kind, seed):
    surface, ctx = new_surface(85, 75)
    scene(ctx, 0, 0, 85, 75, seed, kind)
    surface = grit(surface, seed + 100, 0.12)
    save_png(surface, path, (170, 150))


def avatar_ring_picture(path):
    surface, ctx = new_surface(63, 63)
    c = 31.5
    ctx.set_fill_rule(cairo.FILL_RULE_EVEN_ODD)
    ctx.arc(c, c, 31, 0, 2 * math.pi)
    ctx.new_sub_path()
    ctx.arc(c, c, 23.3, 0, 2 * math.pi)
    g = cairo.LinearGradient(0, 0, 63, 63)
    g.add_color_stop_rgba(0, *rgb("#c7995a"))
    g.add_color_stop_rgba(0.5, *rgb("#5b3f22"))
    g.add_color_stop_rgba(1, *rgb("#24170b"))
    ctx.set_source(g)
    ctx.fill()
    ctx.set_fill_rule(cairo.FILL_RULE_WINDING)
    for r, a in ((30.5, 0.8), (24, 0.9)):
        ctx.arc(c, c, r, 0, 2 * math.pi)
        ctx.set_source_rgba(0.05, 0.03, 0.02, a)
        ctx.set_line_width(1)
        ctx.stroke()
    ctx.arc(c, c, 27.3, 0, 2 * math.pi)
    ctx.set_source_rgba(*rgb("#f0cc8a", 0.5))
    ctx.set_line_width(0.6)
    ctx.stroke()
    for k in range(8):
        a = k * math.pi / 4 + math.pi / 8
        rivet(ctx, c + 27.3 * math.cos(a), c + 27.3 * math.sin(a), 1.5)
    surface = grit(surface, 51, 0.2)
    save_png(surface, path, (126, 126))


def portrait_picture(path, hero):
    surface, ctx = new_surface(47, 47)
    c = 23.5
    palette = {
        "barbarian": ("#7a3a18", "#240c04"),
        "necromancer": ("#3d2a5a", "#0d0814"),
        "duelist": ("#2a4a5e", "#081218"),
        "pyromancer": ("#9a3a0e", "#2a0a02"),
    }
    top, bottom = palette[hero]
    g = cairo.RadialGradient(c, c * 0.8, 2, c, c, 34)
    g.add_color_stop_rgba(0, *rgb(top))
    g.add_color_stop_rgba(1, *rgb(bottom))
    ctx.rectangle(0, 0, 47, 47)
    ctx.set_source(g)
    ctx.fill()
    steel = vgrad(4, 44, [(0, rgb("#f1ece2")), (1, rgb("#8b8c90"))])
    gold = rgb("#d1a25a")
    if hero == "barbarian":
        # a two-headed axe
        ctx.rectangle(22, 7, 3, 36)
        ctx.set_source_rgba(*rgb("#5a3a1e"))
        ctx.fill()
        for sign in (-1, 1):
            ctx.move_to(23.5, 12)
            ctx.curve_to(23.5 + sign * 8, 9, 23.5 + sign * 16, 8, 23.5 + sign * 17, 6)
            ctx.curve_to(23.5 + sign * 19, 14, 23.5 + sign * 19, 22, 23.5 + sign * 17, 28)
            ctx.curve_to(23.5 + sign * 14, 25, 23.5 + sign * 8, 23, 23.5, 22)
            ctx.close_path()
            ctx.set_source(steel)
            ctx.fill()
        ctx.rectangle(21, 11, 5, 12)
        ctx.set_source_rgba(*gold)
        ctx.fill()
    elif hero == "necromancer":
        glow(ctx, c, 22, 20, (0.6, 0.3, 1.0), 0.6)
        ctx.arc(c, 20, 10, 0, 2 * math.pi)
        ctx.set_source_rgba(*rgb("#e5dcc7"))
        ctx.fill()
        ctx.rectangle(c - 6, 26, 12, 7)
        ctx.fill()
        ctx.set_source_rgba(*rgb("#1a0d24"))
        for ex in (-4, 4):
            ctx.arc(c + ex, 20, 2.8, 0, 2 * math.pi)
            ctx.fill()
        ctx.move_to(c, 23)
        ctx.line_to(c - 1.5, 26)
        ctx.line_to(c + 1.5, 26)
        ctx.close_path()
        ctx.fill()
        for tx in (-3.5, 0, 3.5):
            ctx.rectangle(c + tx - 0.6, 29, 1.2, 4)
            ctx.fill()
        ctx.set_source_rgba(0.75, 0.5, 1, 0.9)
        for ex in (-4, 4):
            ctx.arc(c + ex, 20, 0.9, 0, 2 * math.pi)
            ctx.fill()
    elif hero == "duelist":
        for sign in (-1, 1):
            ctx.save()
            ctx.translate(c, c)
            ctx.rotate(sign * 0.78)
            ctx.move_to(-1.3, -17)
            ctx.line_to(0, -20)
            ctx.line_to(1.3, -17)
            ctx.line_to(1.3, 9)
            ctx.line_to(-1.3, 9)
            ctx.close_path()
            ctx.set_source(steel)
            ctx.fill()
            ctx.rectangle(-6, 9, 12, 2)
            ctx.set_source_rgba(*gold)
            ctx.fill()
            ctx.rectangle(-1.2, 11, 2.4, 6)
            ctx.set_source_rgba(*rgb("#3b2414"))
            ctx.fill()
            ctx.arc(0, 18, 1.8, 0, 2 * math.pi)
            ctx.set_source_rgba(*gold)
            ctx.fill()
            ctx.restore()
    elif hero == "pyromancer":
        glow(ctx, c, 28, 22, (1.0, 0.5, 0.1), 0.7)
        for scale, colours in ((1.0, ("#ffd27a", "#ff7a1a", "#a8200a")), (0.55, ("#fff4c8", "#ffd06a", "#ff8a2a"))):
            ctx.move_to(c - 11 * scale, 38)
            ctx.curve_to(c - 16 * scale, 28, c - 6 * scale, 22, c - 4 * scale, 8 + (1 - scale) * 16)
            ctx.curve_to(c + 2 * scale, 18, c + 14 * scale, 20, c + 12 * scale, 38 - (1 - scale) * 2)
            ctx.close_path()
            ctx.set_source(vgrad(8, 38, [(0, rgb(colours[0])), (0.5, rgb(colours[1])), (1, rgb(colours[2]))]))
            ctx.fill()
    surface = grit(surface, sum(map(ord, hero)), 0.15)
    save_png(surface, path, (94, 94))


def emblem_picture(path):
    surface, ctx = new_surface(80, 80)
    g = cairo.RadialGradient(40, 36, 4, 40, 40, 56)
    g.add_color_stop_rgba(0, *rgb("#3a1a12"))
    g.add_color_stop_rgba(1, *rgb("#0b0706"))
    ctx.rectangle(0, 0, 80, 80)
    ctx.set_source(g)
    ctx.fill()
    emblem(ctx, 40, 42, 62)
    save_png(surface, path, (160, 160))


def bar_fill_picture(path):
    surface, ctx = new_surface(500, 23)
    g = cairo.LinearGradient(0, 0, 500, 0)
    g.add_color_stop_rgba(0, *rgb("#6a1806"))
    g.add_color_stop_rgba(0.5, *rgb("#c2420e"))
    g.add_color_stop_rgba(1, *rgb("#f28a2a"))
    rounded(ctx, 0, 0, 500, 23, 3)
    ctx.set_source(g)
    ctx.fill()
    # molten core and a bright upper edge
    ctx.rectangle(0, 6, 500, 9)
    ctx.set_source(vgrad(6, 15, [(0, (1, 0.85, 0.45, 0.0)), (0.5, (1, 0.85, 0.45, 0.45)), (1, (1, 0.85, 0.45, 0.0))]))
    ctx.fill()
    ctx.rectangle(0, 1, 500, 2)
    ctx.set_source_rgba(1, 0.9, 0.65, 0.45)
    ctx.fill()
    ctx.rectangle(0, 19, 500, 4)
    ctx.set_source_rgba(0.2, 0.03, 0, 0.45)
    ctx.fill()
    surface = grit(surface, 61, 0.4, (2, 4, 8, 16, 24))
    save_png(surface, path, (1000, 46))


def check_picture(path):
    surface, ctx = new_surface(26, 23)
    glow(ctx, 13, 12, 12, (0.5, 0.85, 0.35), 0.35)
    ctx.move_to(4, 12)
    ctx.line_to(10, 18.5)
    ctx.line_to(22.5, 4)
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.set_line_join(cairo.LINE_JOIN_ROUND)
    ctx.set_line_width(4.6)
    ctx.set_source_rgba(0.08, 0.05, 0.02, 0.9)
    ctx.stroke_preserve()
    ctx.set_line_width(2.8)
    ctx.set_source(vgrad(4, 19, [(0, rgb("#d9f0a0")), (1, rgb("#6fa83a"))]))
    ctx.stroke()
    save_png(surface, path, (52, 46))


def play_picture(path):
    surface, ctx = new_surface(303, 92)
    chamfered(ctx, 0.5, 0.5, 302, 91, 14)
    ctx.set_source_rgba(0, 0, 0, 0.9)
    ctx.fill()
    chamfered(ctx, 1.5, 1.5, 300, 89, 13)
    ctx.set_source(vgrad(0, 92, [(0, rgb("#d9a85e")), (0.45, rgb("#7d4f24")), (1, rgb("#2a170a"))]))
    ctx.fill()
    chamfered(ctx, 8, 7, 287, 78, 10)
    ctx.set_source(vgrad(7, 85, [(0, rgb("#8a2a0e")), (0.55, rgb("#4e1206")), (1, rgb("#220703"))]))
    ctx.fill()
    g = cairo.RadialGradient(151.5, 60, 5, 151.5, 52, 150)
    g.add_color_stop_rgba(0, 1, 0.55, 0.2, 0.55)
    g.add_color_stop_rgba(1, 1, 0.3, 0.1, 0)
    chamfered(ctx, 8, 7, 287, 78, 10)
    ctx.set_source(g)
    ctx.fill()
    # lettering field (942, 650, 227 x 67 on the stage)
    chamfered(ctx, 40, 15, 227, 67, 8)
    ctx.set_source_rgba(0, 0, 0, 0.18)
    ctx.fill()
    chamfered(ctx, 11.5, 10.5, 280, 71, 8)
    ctx.set_source_rgba(*rgb("#f0c070", 0.55))
    ctx.set_line_width(0.8)
    ctx.stroke()
    ctx.move_to(14, 2.3)
    ctx.line_to(289, 2.3)
    ctx.set_source_rgba(1, 0.93, 0.75, 0.6)
    ctx.set_line_width(0.8)
    ctx.stroke()
    # side ornaments: flame-tipped points
    for sign, x0 in ((1, 20), (-1, 283)):
        ctx.move_to(x0, 46)
        ctx.line_to(x0 + sign * 12, 38)
        ctx.line_to(x0 + sign * 8, 46)
        ctx.line_to(x0 + sign * 12, 54)
        ctx.close_path()
        ctx.set_source_rgba(*rgb("#e9b265", 0.9))
        ctx.fill()
        rivet(ctx, x0 - sign * 4, 20, 2.4)
        rivet(ctx, x0 - sign * 4, 72, 2.4)
    surface = grit(surface, 71, 0.22)
    save_png(surface, path, (606, 184))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(ROOT, "ui"), help="the page folder to write into")
    args = parser.parse_args()
    art = os.path.join(args.out, "art")
    img = os.path.join(args.out, "img")
    os.makedirs(art, exist_ok=True)
    os.makedirs(img, exist_ok=True)

    frame_picture(os.path.join(art, "frame.jpg"))
    nav_picture(os.path.join(art, "nav_normal.png"), "normal")
    nav_picture(os.path.join(art, "nav_hover.png"), "hover")
    nav_picture(os.path.join(art, "nav_active.png"), "active")
    rule_picture(os.path.join(art, "news_header_rule.png"), 230, 12, True)
    rule_picture(os.path.join(art, "news_divider.png"), 232, 11, False)
    thumb_frame_picture(os.path.join(art, "thumb_frame.png"))
    thumb_picture(os.path.join(art, "thumb_1.png"), "gate", 101)
    thumb_picture(os.path.join(art, "thumb_2.png"), "crypt", 202)
    thumb_picture(os.path.join(art, "thumb_3.png"), "duel", 303)
    avatar_ring_picture(os.path.join(art, "avatar_ring.png"))
    for hero in ("barbarian", "necromancer", "duelist", "pyromancer"):
        portrait_picture(os.path.join(art, f"portrait_{hero}.png"), hero)
    emblem_picture(os.path.join(img, "emblem.png"))
    bar_fill_picture(os.path.join(art, "bar_fill.png"))
    check_picture(os.path.join(art, "check.png"))
    play_picture(os.path.join(art, "play.png"))


if __name__ == "__main__":
    main()
