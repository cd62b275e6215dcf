"""Reads a screenshot (as ImageMagick txt output on stdin) and checks the
splash: see-through corners, painted centre, the gold logo, white status
text, the loading animation. Arguments: window x, y on the screen."""
import re
import sys

x0, y0 = int(sys.argv[1]), int(sys.argv[2])
pixels = {}
for line in sys.stdin:
    match = re.match(r"(\d+),(\d+): \((\d+),(\d+),(\d+)", line)
    if match:
        x, y, r, g, b = map(int, match.groups())
        pixels[(x, y)] = (r, g, b)

def at(x, y):
    return pixels[(x0 + x, y0 + y)]

desktop = pixels[(5, 5)]
failures = []

def check(description, condition):
    print(("ok   - " if condition else "FAIL - ") + description)
    if not condition:
        failures.append(description)

for name, (x, y) in {"top left": (1, 1), "top right": (298, 1),
                     "bottom left": (1, 250), "bottom right": (298, 250)}.items():
    check(f"{name} corner shows the desktop {desktop}: {at(x, y)}", at(x, y) == desktop)
check(f"the centre is painted: {at(150, 126)}", at(150, 126) != desktop)
gold = [(x, y) for x in range(90, 210) for y in range(20, 100)
        if at(x, y)[0] > 150 and at(x, y)[2] < 90 and at(x, y)[0] - at(x, y)[2] > 80]
check(f"the gold logo is painted ({len(gold)} gold pixels)", len(gold) > 100)
white = [(x, y) for x in range(20, 280) for y in range(190, 216) if min(at(x, y)) >= 235]
check(f"white status text below the logo ({len(white)} white pixels)", len(white) > 40)
check("the status text is centred",
      bool(white) and abs((min(p[0] for p in white) + max(p[0] for p in white)) / 2 - 150) <= 6)
spinner = [(x, y) for x in range(140, 160) for y in range(212, 236) if max(at(x, y)) >= 120]
background_band = [(x, y) for x in range(60, 100) for y in range(212, 236) if max(at(x, y)) >= 120]
check(f"the loading animation sits near y 216 ({len(spinner)} bright pixels)",
      len(spinner) > 5 and min(p[1] for p in spinner) >= 214 and max(p[1] for p in spinner) <= 233)
check("nothing bright beside it", not background_band)
print(f"{len(failures)} failed")
sys.exit(1 if failures else 0)
