import { describe, expect, it } from 'vitest';
import { fillOutline, flatten, strokeOutline } from './icon_outline';
import { ICON_STROKES, ICON_STROKE_WIDTH, ICON_UNITS, LOGO_STAR, type IconName } from './icon_shapes';

type Point = { x: number; y: number };

// The rings of an outline made by icon_outline.ts (moves, lines and closes only).
function rings(outline: string): Point[][] {
  return outline
    .split('Z')
    .filter((ring) => ring !== '')
    .map((ring) => {
      expect(ring.startsWith('M')).toBe(true);
      const numbers = ring.slice(1).trim().split(/\s+/).map(Number);
      const points: Point[] = [];
      for (let k = 0; k < numbers.length; k += 2) points.push({ x: numbers[k]!, y: numbers[k + 1]! });
      return points;
    });
}

// Whether `p` is inside the outline by the non-zero rule (the rule a clip path uses).
function inside(outline: Point[][], p: Point): boolean {
  let winding = 0;
  for (const ring of outline) {
    ring.forEach((a, k) => {
      const b = ring[(k + 1) % ring.length]!;
      const cross = (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
      if (a.y <= p.y && b.y > p.y && cross > 0) winding++;
      if (a.y > p.y && b.y <= p.y && cross < 0) winding--;
    });
  }
  return winding !== 0;
}

function distanceToSegment(p: Point, a: Point, b: Point): number {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const length = dx * dx + dy * dy;
  const t = length === 0 ? 0 : Math.max(0, Math.min(1, ((p.x - a.x) * dx + (p.y - a.y) * dy) / length));
  return Math.hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// The segments of the paths' polylines.
function segments(paths: string[]): [Point, Point][] {
  return paths.flatMap((d) =>
    flatten(d).flatMap(({ points, closed }) => {
      const count = Math.max(1, closed ? points.length : points.length - 1);
      return Array.from({ length: count }, (_, k): [Point, Point] => [points[k]!, points[(k + 1) % points.length]!]);
    }),
  );
}

function distanceTo(p: Point, lines: [Point, Point][]): number {
  let best = Infinity;
  for (const [a, b] of lines) best = Math.min(best, distanceToSegment(p, a, b));
  return best;
}

describe('flattening a path', () => {
  const near = (a: number, b: number) => Math.abs(a - b) < 1e-6;

  it.each([
    ['lines, relative and absolute, with implied line-tos', 'M9 5l7 7-7 7', [[9, 5], [16, 12], [9, 19]]],
    ['horizontal and vertical lines', 'M3 4H10v2h-4V3', [[3, 4], [10, 4], [10, 6], [6, 6], [6, 3]]],
    ['a zero-length line (a dot)', 'M12 7.5h.01', [[12, 7.5], [12.01, 7.5]]],
    ['several moves, implied line-tos after a move', 'M1 1 2 2M5 5L6 6', [[1, 1], [2, 2]]],
  ])('%s', (_, d, expected) => {
    const [first] = flatten(d);
    expect(first!.points.map((p) => [p.x, p.y])).toEqual(expected);
  });

  it.each([
    // [path, centre, radius]
    ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', { x: 12, y: 12 }, 9],
    ['M10.5 17.5a7 7 0 1 0 0-14 7 7 0 0 0 0 14z', { x: 10.5, y: 10.5 }, 7],
    ['M12 15.2a3.2 3.2 0 1 0 0-6.4 3.2 3.2 0 0 0 0 6.4z', { x: 12, y: 12 }, 3.2],
  ])('the circle %s stays on its circle and closes', (d, centre, radius) => {
    const lines = flatten(d);
    expect(lines).toHaveLength(1);
    const { points, closed } = lines[0]!;
    expect(closed).toBe(true);
    for (const p of points) expect(near(Math.hypot(p.x - centre.x, p.y - centre.y), radius)).toBe(true);
    // It goes all the way round: some point lies in every quarter.
    const quarters = new Set(points.map((p) => `${Math.sign(Math.round((p.x - centre.x) * 1e6))}${Math.sign(Math.round((p.y - centre.y) * 1e6))}`));
    for (const q of ['11', '1-1', '-11', '-1-1']) expect(quarters.has(q)).toBe(true);
  });

  it('takes the large arc the flags ask for, on the side the sweep asks for', () => {
    // The power icon's open circle: from (7.05, 6.05) to (16.95, 6.05) the long way, below.
    const points = flatten('M7.05 6.05a7 7 0 1 0 9.9 0')[0]!.points;
    const lowest = Math.max(...points.map((p) => p.y));
    expect(lowest).toBeGreaterThan(17.9); // the centre is at y 11, so the bottom is near 18
    expect(points.at(-1)).toEqual({ x: 16.95, y: 6.05 });
  });

  it('reflects the last control point for a smooth curve and ends every curve on its end point', () => {
    const points = flatten('M0 0C0 4 4 4 4 0S8 -4 8 0')[0]!.points;
    expect(points.at(-1)).toEqual({ x: 8, y: 0 });
    // The reflected curve is the first turned upside down and moved along: symmetric about (4, 0).
    const middle = points.findIndex((p) => p.x === 4 && p.y === 0);
    for (let k = 1; k < middle; k++) {
      const a = points[middle - k]!;
      const b = points[middle + k]!;
      expect(near(a.x + b.x, 8) && near(a.y + b.y, 0)).toBe(true);
    }
  });

  it('reflects a control point only into a curve of its own kind', () => {
    // After a quadratic curve, S starts from the current point: its first segment leaves (2, 0)
    // towards (2, 2), never towards the reflection (2, -2) of the quadratic's control point.
    const points = flatten('M0 0Q1 2 2 0S4 2 4 0')[0]!.points;
    const middle = points.findIndex((p) => p.x === 2 && p.y === 0);
    expect(points[middle + 1]!.y).toBeGreaterThan(0);
    // After a cubic, T starts from the current point too.
    const after = flatten('M0 0C0 2 2 2 2 0T4 0')[0]!.points;
    for (const p of after.filter((q) => q.x > 2)) expect(Math.abs(p.y)).toBeLessThan(1e-9);
  });

  it.each(['M', 'M1', 'L1 1', 'M1 1z2 2', 'M1 1 Q'])('refuses the malformed path %j', (d) => {
    expect(() => flatten(d)).toThrow(/malformed path/);
  });
});

describe('the outlines of the icons', () => {
  // Points of the grid no nearer the true edge of the stroke than this are compared; nearer ones
  // are left to the edge's rounding and antialiasing.
  const MARGIN = 0.04;
  const names = Object.keys(ICON_STROKES) as IconName[];

  it.each(names)('%s covers exactly what its stroke covers', (name) => {
    const outline = rings(strokeOutline(ICON_STROKES[name], ICON_STROKE_WIDTH));
    const lines = segments(ICON_STROKES[name]);
    const wrong: string[] = [];
    for (let y = 0; y <= ICON_UNITS; y += 0.1) {
      for (let x = 0; x <= ICON_UNITS; x += 0.1) {
        const p = { x, y };
        const edge = distanceTo(p, lines) - ICON_STROKE_WIDTH / 2;
        if (Math.abs(edge) < MARGIN) continue;
        if (inside(outline, p) !== edge < 0) wrong.push(`(${x.toFixed(1)}, ${y.toFixed(1)})`);
      }
    }
    expect(wrong).toEqual([]);
  });

  it('fills the logo star and nothing around it', () => {
    const outline = rings(fillOutline(LOGO_STAR));
    expect(inside(outline, { x: 20, y: 20 })).toBe(true);
    for (const tip of [{ x: 20, y: 9.6 }, { x: 30.4, y: 20 }, { x: 20, y: 30.4 }, { x: 9.6, y: 20 }]) {
      expect(inside(outline, tip)).toBe(true);
    }
    for (const outside of [{ x: 20, y: 9.3 }, { x: 14, y: 14 }, { x: 26, y: 26 }, { x: 2, y: 2 }]) {
      expect(inside(outline, outside)).toBe(false);
    }
  });
});
