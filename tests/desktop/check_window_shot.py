#!/usr/bin/env python3
"""Checks a screenshot (xwd format, 32 bits per pixel) of the launcher's main window at a first
start: a caption bar 32 pixels high along the top with four drawn caption buttons of 46 pixels
at its right end, and below it the sign-in page, a darkened panel on the left 4 parts of 10
beside the light form. Prints what it found; exits 1 with the reason when something is missing."""
import struct
import sys


def load(path):
    data = open(path, 'rb').read()
    header = struct.unpack('>25I', data[:100])
    size, width, height = header[0], header[4], header[5]
    bits_per_pixel, bytes_per_line, colours = header[11], header[12], header[19]
    if bits_per_pixel != 32:
        sys.exit(f'unexpected {bits_per_pixel} bits per pixel')
    pixels = data[size + colours * 12:]

    def at(x, y):
        b, g, r, _ = pixels[y * bytes_per_line + x * 4:y * bytes_per_line + x * 4 + 4]
        return r, g, b
    return width, height, at


def differs(p, q, by=40):
    return sum(abs(a - b) for a, b in zip(p, q)) > by


def luma(p):
    r, g, b = p
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def main(path):
    width, height, at = load(path)
    # The sign-in page: a darkened panel on the left, the light form on the right. The caption
    # bar is the strip right above the dark panel.
    left_x = width // 5
    content_top = next((y for y in range(height) if luma(at(left_x, y)) < 90), None)
    if content_top is None:
        sys.exit('no darkened left panel of the sign-in page in the window')
    bar_colour = at(width // 2, content_top - 8)
    bar_top = content_top - 8
    while bar_top > 0 and not differs(at(width // 2, bar_top - 1), bar_colour, 30):
        bar_top -= 1
    # The bar's bottom border line is part of its 32 pixels.
    bar_height = content_top - bar_top
    if not 31 <= bar_height <= 33:
        sys.exit(f'caption bar is {bar_height} pixels high, not 32')
    row = content_top + 60
    form_colour = at(width * 9 // 10, row)
    if luma(form_colour) < 200:
        sys.exit(f'the form side is not light: {form_colour}')
    content_right = max(x for x in range(width) if not differs(at(x, row), form_colour, 30))
    content_left = min(x for x in range(width) if luma(at(x, row)) < 90)
    panel_right = max(x for x in range(content_left, content_right) if luma(at(x, row)) < 90)
    share = (panel_right + 1 - content_left) / (content_right + 1 - content_left)
    if not 0.37 <= share <= 0.43:
        sys.exit(f'the darkened panel takes {share:.2f} of the width, not 4 parts of 10')
    # Four caption buttons at the right end: each one has a glyph of ink at its centre.
    glyphs = 0
    for k in range(4):
        cx = content_right - 46 * k - 23
        cy = bar_top + 16
        ink = sum(1 for dx in range(-6, 7) for dy in range(-6, 7) if differs(at(cx + dx, cy + dy), bar_colour, 90))
        glyphs += ink >= 4
    if glyphs != 4:
        sys.exit(f'{glyphs} of 4 caption buttons are drawn')
    print(f'caption bar {bar_height} px with 4 drawn buttons; sign-in page with its darkened panel ({share:.2f} of the width)')


if __name__ == '__main__':
    main(sys.argv[1])
