"""A busy desktop picture for the benchmarks that show one on the root window:
a photo-like wallpaper (gradients with grain), windows with title bars and
pages of real text, a photo inside a page and a dock of icons, drawn with
ImageMagick at any size (the layout of a 1920x1080 desktop scaled to it) and
kept in the temporary folder between runs. Also reads the screen back, so
that a benchmark can check a paste's pixels against what was on it."""

import os
import subprocess
import tempfile

WORDS = ("window capture history settings upload folder search picture text the of and screen display menu "
         "file open save edit view help monday 2048 notes report draft invoice total 17.5% kernel build").split()


def _text(x, y, size, lines, width_words, seed):
    argv = ["-pointsize", str(size)]
    for row in range(lines):
        line = " ".join(WORDS[(row * 7 + k * 3 + seed) % len(WORDS)] for k in range(width_words - (row * 5 + seed) % 6))
        argv += ["-annotate", f"+{x}+{y + row * int(size * 1.6)}", line]
    return argv


def picture(width, height):
    """The path of the busy desktop picture of this size, made once."""
    path = os.path.join(tempfile.gettempdir(), f"quarlox-busy-desktop-{width}x{height}-v1.png")
    if os.path.exists(path):
        return path
    s = width / 1920

    def px(v):
        return int(v * s)

    photo = os.path.join(tempfile.gettempdir(), f"quarlox-busy-photo-{width}x{height}.png")
    # A photo: a fractal, made small and scaled up with grain on it.
    subprocess.run(["convert", "-seed", "4", "-size", "320x200", "plasma:tomato-steelblue", "-resize",
                    f"{px(600)}x{px(380)}!", "-attenuate", "0.4", "+noise", "Gaussian", photo], check=True)
    argv = ["convert", "-size", f"{width}x{height}", "gradient:#24476b-#d89a5e",
            "(", "-size", f"{width}x{height}", "radial-gradient:#ffffff-#202020", ")",
            "-compose", "softlight", "-composite", "-attenuate", "0.5", "+noise", "Gaussian", "-compose", "over"]
    # Windows: a frame, a title bar in a gradient, a sidebar, a page of text.
    windows = [(60, 50, 1150, 760, 1), (700, 240, 1150, 720, 2), (1380, 90, 500, 520, 3)]
    for x, y, w, h, seed in windows:
        argv += ["-fill", "#fbfbfd", "-stroke", "#8a8a96", "-strokewidth", str(max(1, px(1))),
                 "-draw", f"rectangle {px(x)},{px(y)} {px(x + w)},{px(y + h)}", "-stroke", "none",
                 "(", "-size", f"{px(w)}x{px(30)}", "gradient:#e8e6ee-#c9c6d2", ")",
                 "-geometry", f"+{px(x)}+{px(y)}", "-composite",
                 "-fill", "#eeedf3", "-draw", f"rectangle {px(x)},{px(y + 30)} {px(x + 180)},{px(y + h)}",
                 "-font", "DejaVu-Sans", "-fill", "#202028"]
        argv += _text(px(x + 10), px(y + 21), px(14), 1, 6, seed)
        argv += _text(px(x + 12), px(y + 60), px(12), int((h - 70) / 20), 2, seed + 1)
        argv += ["-fill", "#1a1a1a"]
        argv += _text(px(x + 200), px(y + 64), px(13), int((h - 80) / 21), 12 if w > 900 else 5, seed + 2)
    argv += [photo, "-geometry", f"+{px(1220)}+{px(560)}", "-composite"]
    # A dock of icons along the bottom, each a gradient.
    for i in range(12):
        colours = [("#e24a4a", "#7a1010"), ("#3fa34d", "#0c4a1a"), ("#3b7dd8", "#0d2a66"), ("#e0a526", "#6b4300")][i % 4]
        argv += ["(", "-size", f"{px(48)}x{px(48)}", f"gradient:{colours[0]}-{colours[1]}", ")",
                 "-geometry", f"+{px(600 + i * 60)}+{px(1020)}", "-composite"]
    subprocess.run(argv + ["-depth", "8", "PNG24:" + path + ".part"], check=True)
    os.replace(path + ".part", path)
    os.unlink(photo)
    return path


def show(display, path):
    """Puts the picture on the root window of the display."""
    # Its exit status is 1 even when it worked; an 8K picture takes a while on a busy machine.
    display.run(["display", "-window", "root", path], timeout=300)


def screen_rgb(display, width, height):
    """The root window's pixels as R,G,B bytes, rows top to bottom."""
    out = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], env=display.env,
                         stdout=subprocess.PIPE, check=True).stdout
    if len(out) != width * height * 3:
        raise AssertionError(f"the screen read back as {len(out)} bytes, not {width}x{height}x3")
    return out


def decode_rgba(png):
    """A PNG's pixels as R,G,B,A bytes with its size, or None when it does not decode."""
    size = subprocess.run(["identify", "-format", "%w %h", "png:-"], input=png, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    if size.returncode != 0:
        return None
    w, h = (int(v) for v in size.stdout.split())
    out = subprocess.run(["convert", "png:-", "-depth", "8", "rgba:-"], input=png, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    if out.returncode != 0 or len(out.stdout) != w * h * 4:
        return None
    return w, h, out.stdout


def region_rgb(screen, width, x, y, w, h):
    """The R,G,B bytes of a rectangle of the screen."""
    return b"".join(screen[((y + r) * width + x) * 3:((y + r) * width + x + w) * 3] for r in range(h))


def matches(png, screen, width, rect):
    """Whether a PNG holds exactly the screen's rectangle (x, y, w, h), opaque."""
    got = decode_rgba(png)
    if not got:
        return False
    x, y, w, h = rect
    if got[:2] != (w, h):
        return False
    rgba = got[2]
    if rgba[3::4] != b"\xff" * (w * h):
        return False
    rgb = bytearray(w * h * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = rgba[0::4], rgba[1::4], rgba[2::4]
    return bytes(rgb) == region_rgb(screen, width, x, y, w, h)
