// The icons' outlines, made when the page is built: a stroked line icon becomes the filled shape
// its stroke covers, so the page draws every icon as a clip path over the text colour and the web
// view never starts its SVG engine (which alone costs it more than a megabyte).
//
// A path is flattened into polylines (arcs and curves cut into pieces shorter than `STEP`). A
// stroke with round ends and joins is then made of pieces that all wind the same way, so that the
// non-zero rule fills their union: for every run of the polyline between sharp corners the band
// between its two offset lines (for a closed smooth run, the ring between its two offset rings),
// and a disc at every end and sharp corner. Coordinates stay in the source's units.

const STEP = 0.2; // longest flattened piece, in source units
const DISC_SIDES = 16;
const TOLERANCE = 0.01; // how far a simplified outline may stray, in source units
const DECIMALS = 2;

type Point = { x: number; y: number };
export type Polyline = { points: Point[]; closed: boolean };
type Control = { kind: 'cubic' | 'quadratic'; at: Point } | null;

const TOKEN = /[MmLlHhVvCcSsQqTtAaZz]|[-+]?(?:\d*\.\d+|\d+\.?)(?:[eE][-+]?\d+)?/g;

// The polylines of an SVG path's data (every command of the path grammar).
export function flatten(d: string): Polyline[] {
  const tokens = d.match(TOKEN) ?? [];
  const lines: Polyline[] = [];
  let i = 0;
  let command = '';
  let current: Point = { x: 0, y: 0 };
  let start: Point = { x: 0, y: 0 };
  // The last curve's last control point, which S (after C or S) and T (after Q or T) reflect.
  let control: Control = null;
  let line: Polyline | null = null;
  const number = () => {
    const token = tokens[i++];
    if (token === undefined || !/^[-+.\d]/.test(token)) throw new Error(`malformed path: ${d}`);
    return Number(token);
  };
  const lineTo = (p: Point) => {
    if (line === null) {
      line = { points: [current], closed: false };
      lines.push(line);
    }
    line.points.push(p);
    current = p;
  };
  const curve = (at: (t: number) => Point, length: number) => {
    const pieces = Math.max(4, Math.ceil(length / STEP));
    for (let k = 1; k <= pieces; k++) lineTo(at(k / pieces));
  };
  if (tokens.length > 0 && !/^[Mm]$/.test(tokens[0]!)) throw new Error(`malformed path: ${d}`);
  while (i < tokens.length) {
    if (/^[A-Za-z]$/.test(tokens[i]!)) command = tokens[i++]!;
    else if (command === '' || /[Zz]/.test(command)) throw new Error(`malformed path: ${d}`);
    const relative = command === command.toLowerCase();
    const base = relative ? current : { x: 0, y: 0 };
    const point = () => {
      const x = number();
      return { x: base.x + x, y: base.y + number() };
    };
    const from = current;
    let nextControl: Control = null;
    const reflected = (kind: 'cubic' | 'quadratic'): Point =>
      control !== null && control.kind === kind ? { x: 2 * from.x - control.at.x, y: 2 * from.y - control.at.y } : from;
    const cubic = (c1: Point, c2: Point, to: Point) =>
      curve((t) => {
        const u = 1 - t;
        return {
          x: u * u * u * from.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * to.x,
          y: u * u * u * from.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * to.y,
        };
      }, distance(from, c1) + distance(c1, c2) + distance(c2, to));
    switch (command.toUpperCase()) {
      case 'M':
        current = start = point();
        line = null;
        command = relative ? 'l' : 'L'; // further pairs are lines
        break;
      case 'L':
        lineTo(point());
        break;
      case 'H':
        lineTo({ x: base.x + number(), y: current.y });
        break;
      case 'V':
        lineTo({ x: current.x, y: base.y + number() });
        break;
      case 'C':
      case 'S': {
        const c1 = command.toUpperCase() === 'C' ? point() : reflected('cubic');
        const c2 = point();
        cubic(c1, c2, point());
        nextControl = { kind: 'cubic', at: c2 };
        break;
      }
      case 'Q':
      case 'T': {
        // A quadratic curve is the cubic whose control points lie two thirds of the way to its own.
        const c = command.toUpperCase() === 'Q' ? point() : reflected('quadratic');
        const to = point();
        cubic(towards(from, c, 2 / 3), towards(to, c, 2 / 3), to);
        nextControl = { kind: 'quadratic', at: c };
        break;
      }
      case 'A': {
        const rx = Math.abs(number());
        const ry = Math.abs(number());
        const rotation = (number() * Math.PI) / 180;
        const large = number() !== 0;
        const sweep = number() !== 0;
        const to = point();
        arc(from, to, rx, ry, rotation, large, sweep, curve, lineTo);
        break;
      }
      case 'Z':
        if (line !== null && distance(current, start) > 1e-9) lineTo(start);
        if (line !== null) (line as Polyline).closed = true;
        current = start;
        line = null;
        break;
    }
    control = nextControl;
  }
  return lines;
}

// An elliptical arc by its end points (SVG's implementation notes, F.6.5 and F.6.6).
function arc(
  from: Point,
  to: Point,
  rx: number,
  ry: number,
  rotation: number,
  large: boolean,
  sweep: boolean,
  curve: (at: (t: number) => Point, length: number) => void,
  lineTo: (p: Point) => void,
) {
  if (distance(from, to) < 1e-12) return;
  if (rx === 0 || ry === 0) {
    lineTo(to);
    return;
  }
  const cos = Math.cos(rotation);
  const sin = Math.sin(rotation);
  const dx = (from.x - to.x) / 2;
  const dy = (from.y - to.y) / 2;
  const x1 = cos * dx + sin * dy;
  const y1 = -sin * dx + cos * dy;
  const scale = Math.max(1, Math.sqrt((x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry)));
  rx *= scale;
  ry *= scale;
  const square = (rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1) / (rx * rx * y1 * y1 + ry * ry * x1 * x1);
  const factor = (large === sweep ? -1 : 1) * Math.sqrt(Math.max(0, square));
  const cx1 = (factor * rx * y1) / ry;
  const cy1 = (-factor * ry * x1) / rx;
  const cx = cos * cx1 - sin * cy1 + (from.x + to.x) / 2;
  const cy = sin * cx1 + cos * cy1 + (from.y + to.y) / 2;
  const u = { x: (x1 - cx1) / rx, y: (y1 - cy1) / ry };
  const theta = angleBetween({ x: 1, y: 0 }, u);
  let delta = angleBetween(u, { x: (-x1 - cx1) / rx, y: (-y1 - cy1) / ry });
  if (!sweep && delta > 0) delta -= 2 * Math.PI;
  if (sweep && delta < 0) delta += 2 * Math.PI;
  curve(
    (t) => {
      if (t === 1) return to;
      const a = theta + delta * t;
      const ex = rx * Math.cos(a);
      const ey = ry * Math.sin(a);
      return { x: cos * ex - sin * ey + cx, y: sin * ex + cos * ey + cy };
    },
    Math.abs(delta) * Math.max(rx, ry),
  );
}

// The signed angle that turns direction `u` into direction `v`.
function angleBetween(u: Point, v: Point): number {
  return Math.atan2(u.x * v.y - u.y * v.x, u.x * v.x + u.y * v.y);
}

function towards(a: Point, b: Point, share: number): Point {
  return { x: a.x + (b.x - a.x) * share, y: a.y + (b.y - a.y) * share };
}

function distance(a: Point, b: Point) {
  return Math.hypot(a.x - b.x, a.y - b.y);
}

type Ring = Point[];

function disc(c: Point, radius: number): Ring {
  const ring: Ring = [];
  for (let k = 0; k < DISC_SIDES; k++) {
    const a = (2 * Math.PI * k) / DISC_SIDES;
    ring.push({ x: c.x + radius * Math.cos(a), y: c.y + radius * Math.sin(a) });
  }
  return ring;
}

function area(ring: Ring): number {
  let sum = 0;
  ring.forEach((p, k) => {
    const q = ring[(k + 1) % ring.length]!;
    sum += p.x * q.y - q.x * p.y;
  });
  return sum / 2;
}

// `ring` wound the given way (positive: the way of increasing angle).
function wound(ring: Ring, sign: 1 | -1): Ring {
  return Math.sign(area(ring)) === sign ? ring : [...ring].reverse();
}

function direction(a: Point, b: Point): Point {
  const length = distance(a, b);
  return { x: (b.x - a.x) / length, y: (b.y - a.y) / length };
}

// The points `radius` to each side of a smooth run, each offset along the bisector of the run's
// directions into and out of it (scaled so that the offset lines keep their distance).
function offsets(points: Point[], closed: boolean, radius: number): [Ring, Ring] {
  const left: Ring = [];
  const right: Ring = [];
  const n = points.length;
  points.forEach((p, k) => {
    const prev = k > 0 ? points[k - 1]! : closed ? points[n - 1]! : null;
    const next = k < n - 1 ? points[k + 1]! : closed ? points[0]! : null;
    const into = prev && direction(prev, p);
    const out = next && direction(p, next);
    let tx = (into?.x ?? 0) + (out?.x ?? 0);
    let ty = (into?.y ?? 0) + (out?.y ?? 0);
    const length = Math.hypot(tx, ty);
    tx /= length;
    ty /= length;
    const along = out ?? into!;
    const scale = radius / (tx * along.x + ty * along.y);
    left.push({ x: p.x - ty * scale, y: p.y + tx * scale });
    right.push({ x: p.x + ty * scale, y: p.y - tx * scale });
  });
  return [left, right];
}

const SHARP = (15 * Math.PI) / 180; // a turn past this is a corner with a round join

function turn(a: Point, b: Point, c: Point): number {
  return Math.abs(angleBetween(direction(a, b), direction(b, c)));
}

// The pieces of one polyline's stroke.
function strokePieces({ points: raw, closed }: Polyline, radius: number): Ring[] {
  const points = raw.filter((p, k) => k === 0 || distance(p, raw[k - 1]!) > 1e-9);
  if (closed && points.length > 1 && distance(points[0]!, points[points.length - 1]!) < 1e-9) points.pop();
  if (points.length === 1) return [disc(points[0]!, radius)];
  const n = points.length;
  // An open line's ends have no turn; a closed line's points all have neighbours.
  const sharp = (k: number) =>
    (closed || (k > 0 && k < n - 1)) && turn(points[(k + n - 1) % n]!, points[k]!, points[(k + 1) % n]!) > SHARP;
  const corners = points.map((_, k) => k).filter(sharp);
  if (closed && corners.length === 0) {
    const [left, right] = offsets(points, true, radius);
    const [outer, inner] = Math.abs(area(left)) > Math.abs(area(right)) ? [left, right] : [right, left];
    return [wound(outer, 1), wound(inner, -1)];
  }
  // Open runs from corner to corner (for a closed line, starting at a corner and wrapping).
  const breaks = closed ? corners : [0, ...corners, n - 1];
  const pieces: Ring[] = breaks.map((k) => disc(points[k]!, radius));
  const runs = closed ? breaks.length : breaks.length - 1;
  for (let r = 0; r < runs; r++) {
    const from = breaks[r]!;
    const to = breaks[(r + 1) % breaks.length]!;
    const run: Point[] = [];
    for (let k = from; ; k = (k + 1) % n) {
      run.push(points[k]!);
      if (k === to && run.length > 1) break;
    }
    const [left, right] = offsets(run, false, radius);
    pieces.push(wound([...left, ...right.reverse()], 1));
  }
  return pieces;
}

// The shape a stroke of `width` with round ends and joins covers along the paths, for the
// non-zero rule.
export function strokeOutline(paths: string[], width: number): string {
  return pathOf(paths.flatMap((d) => flatten(d).flatMap((line) => strokePieces(line, width / 2))));
}

// The shape a path fills, for the non-zero rule.
export function fillOutline(d: string): string {
  return pathOf(flatten(d).map(({ points }) => points));
}

function pathOf(rings: Ring[]): string {
  const text = (n: number) => String(Number(n.toFixed(DECIMALS)));
  return rings.map((ring) => 'M' + simplify(ring).map((p) => `${text(p.x)} ${text(p.y)}`).join(' ') + 'Z').join('');
}

// Drops the points that the line between the kept neighbours passes within `TOLERANCE` of,
// together with every point dropped since the last one kept.
function simplify(ring: Ring): Ring {
  const kept: Ring = [ring[0]!];
  let dropped: Ring = [];
  for (let k = 1; k < ring.length; k++) {
    const p = ring[k]!;
    const after = ring[(k + 1) % ring.length]!;
    const from = kept[kept.length - 1]!;
    if ([...dropped, p].every((q) => offLine(q, from, after) < TOLERANCE)) {
      dropped.push(p);
    } else {
      kept.push(p);
      dropped = [];
    }
  }
  return kept.length >= 3 ? kept : ring;
}

function offLine(p: Point, a: Point, b: Point): number {
  const length = distance(a, b);
  if (length === 0) return distance(p, a);
  return Math.abs((b.x - a.x) * (a.y - p.y) - (a.x - p.x) * (b.y - a.y)) / length;
}
