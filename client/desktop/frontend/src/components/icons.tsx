// The line icons and the logo, each a box of the current text colour (the logo's star: white)
// cut to its outline, which the build makes from the strokes in icon_shapes.ts.
import { ICON_OUTLINES, LOGO_STAR_OUTLINE } from 'virtual:icon-outlines';
import { ICON_UNITS, LOGO_COLOUR, LOGO_RADIUS, LOGO_UNITS, type IconName } from '../icon_shapes';

export type { IconName };

const NUMBER = /-?\d*\.?\d+/g;
// The clip paths made so far, by outline and then by size.
const clips = new Map<string, Map<number, string>>();

// The clip path drawing `outline`, made in `units`, in a box of `size` pixels.
function clipPath(outline: string, units: number, size: number): string {
  let sizes = clips.get(outline);
  if (sizes === undefined) {
    sizes = new Map();
    clips.set(outline, sizes);
  }
  let clip = sizes.get(size);
  if (clip === undefined) {
    const scale = size / units;
    clip = `path('${outline.replace(NUMBER, (n) => String(Number((Number(n) * scale).toFixed(2))))}')`;
    sizes.set(size, clip);
  }
  return clip;
}

export function Icon({ name, size = 20 }: { name: IconName | string; size?: number }) {
  const outline = Object.hasOwn(ICON_OUTLINES, name) ? ICON_OUTLINES[name as IconName] : ICON_OUTLINES.info;
  return <span className="icon" aria-hidden="true" style={{ width: size, height: size, clipPath: clipPath(outline, ICON_UNITS, size) }} />;
}

export function Logo({ size }: { size: number }) {
  return (
    <span
      className="logo"
      aria-hidden="true"
      style={{ width: size, height: size, borderRadius: (size * LOGO_RADIUS) / LOGO_UNITS, background: LOGO_COLOUR }}
    >
      <span style={{ clipPath: clipPath(LOGO_STAR_OUTLINE, LOGO_UNITS, size) }} />
    </span>
  );
}
