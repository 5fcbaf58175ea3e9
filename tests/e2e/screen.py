#!/usr/bin/env python3
"""Reads a binary PPM (P6, 8 bits) of the window on stdin and reports what sits in
a rectangle X0 Y0 X1 Y1 (end exclusive):

  screen.py boxes X0 Y0 X1 Y1   one line "x0 y0 x1 y1" per filled frame (buttons,
                                text fields), top-down then left-right
  screen.py ink X0 Y0 X1 Y1     "x0 y0 x1 y1" around the text pixels, or "none"

Under the dark style frames are blue over a near-black background and text is
near-white, so a pixel's colour says which it belongs to.
"""
import sys


def read_ppm(data):
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        sys.exit("screen.py: expected an 8-bit P6 image")
    return int(fields[1]), int(fields[2]), data[pos + 1:]


def is_frame(r, g, b):
    return b > r + 40


def is_ink(r, g, b):
    return min(r, g, b) > 128


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in ("boxes", "ink"):
        sys.exit(__doc__)
    width, height, pixels = read_ppm(sys.stdin.buffer.read())
    x0, y0, x1, y1 = (int(v) for v in sys.argv[2:])
    x1, y1 = min(x1, width), min(y1, height)

    def rgb(x, y):
        i = (y * width + x) * 3
        return pixels[i], pixels[i + 1], pixels[i + 2]

    if sys.argv[1] == "ink":
        points = [(x, y) for y in range(y0, y1) for x in range(x0, x1) if is_ink(*rgb(x, y))]
        if not points:
            print("none")
            return
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]
        print(min(xs), min(ys), max(xs) + 1, max(ys) + 1)
        return

    # Connected frame pixels; the text drawn on a frame is enclosed by it, so each
    # component's bounding box is the frame's.
    seen = set()
    boxes = []
    for y in range(y0, y1):
        for x in range(x0, x1):
            if (x, y) in seen or not is_frame(*rgb(x, y)):
                continue
            stack = [(x, y)]
            seen.add((x, y))
            bx0, by0, bx1, by1 = x, y, x, y
            while stack:
                cx, cy = stack.pop()
                bx0, by0, bx1, by1 = min(bx0, cx), min(by0, cy), max(bx1, cx), max(by1, cy)
                for nx, ny in ((cx + 1, cy), (cx - 1, cy), (cx, cy + 1), (cx, cy - 1)):
                    if x0 <= nx < x1 and y0 <= ny < y1 and (nx, ny) not in seen and is_frame(*rgb(nx, ny)):
                        seen.add((nx, ny))
                        stack.append((nx, ny))
            # Anti-aliased specks are not frames.
            if bx1 - bx0 >= 8 and by1 - by0 >= 8:
                boxes.append((by0, bx0, bx1 + 1, by1 + 1))
    for by0, bx0, bx1, by1 in sorted(boxes):
        print(bx0, by0, bx1, by1)


if __name__ == "__main__":
    main()
