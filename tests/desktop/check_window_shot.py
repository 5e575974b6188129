#!/usr/bin/env python3
"""Checks a screenshot (xwd format, 32 bits per pixel) of the launcher's main window: a caption
bar 32 pixels high along the top with four drawn caption buttons of 46 pixels at its right end,
and below it a sidebar column beside the black page content, with the application icon drawn
at its top. Prints what it found; exits 1 with the reason when something is missing."""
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


def black(p):
    return max(p) < 16


def differs(p, q, by=40):
    return sum(abs(a - b) for a, b in zip(p, q)) > by


def main(path):
    width, height, at = load(path)
    mid = width // 2
    # The page content is the black area; the caption bar is the strip right above it.
    content_top = next((y for y in range(height) if black(at(mid, y))), None)
    if content_top is None:
        sys.exit('no page content (black area) in the window')
    bar_colour = at(mid, content_top - 8)
    bar_top = content_top - 8
    while bar_top > 0 and not differs(at(mid, bar_top - 1), bar_colour, 30):
        bar_top -= 1
    # The bar's bottom border line is part of its 32 pixels.
    bar_height = content_top - bar_top
    if not 31 <= bar_height <= 33:
        sys.exit(f'caption bar is {bar_height} pixels high, not 32')
    row = content_top + 60
    content_right = max(x for x in range(width) if black(at(x, row)))
    content_left = min(x for x in range(width) if black(at(x, row)))
    # Four caption buttons at the right end: each one has a glyph of ink at its centre.
    glyphs = 0
    for k in range(4):
        cx = content_right - 46 * k - 23
        cy = bar_top + 16
        ink = sum(1 for dx in range(-6, 7) for dy in range(-6, 7) if differs(at(cx + dx, cy + dy), bar_colour, 90))
        glyphs += ink >= 4
    if glyphs != 4:
        sys.exit(f'{glyphs} of 4 caption buttons are drawn')
    # The sidebar: a column left of the content in a colour of its own.
    sidebar_colour = at(content_left - 4, row)
    sidebar_left = content_left - 1
    while sidebar_left > 0 and not differs(at(sidebar_left - 1, row), sidebar_colour, 30):
        sidebar_left -= 1
    sidebar_width = content_left - sidebar_left
    if black(sidebar_colour) or sidebar_width < 30:
        sys.exit(f'no sidebar left of the content (found {sidebar_width} pixels)')
    centre = (sidebar_left + content_left) // 2
    icon = sum(1 for y in range(content_top + 8, content_top + 50) for x in range(centre - 12, centre + 13)
               if differs(at(x, y), sidebar_colour, 60))
    if icon < 50:
        sys.exit('the application icon is not drawn at the top of the sidebar')
    print(f'caption bar {bar_height} px with 4 drawn buttons; sidebar {sidebar_width} px with its icon')


if __name__ == '__main__':
    main(sys.argv[1])
