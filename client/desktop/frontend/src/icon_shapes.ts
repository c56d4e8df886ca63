// The icons as drawn: line icons on a 24-unit grid, stroked in the current text colour with
// round ends and joins, and the logo on a 40-unit square. The page draws them from the outlines
// the build makes of these (icon_outline.ts).

export type IconName = 'power' | 'settings' | 'chevron' | 'back' | 'check' | 'close' | 'search' | 'sparkle' | 'info';

export const ICON_UNITS = 24;
export const ICON_STROKE_WIDTH = 1.8;

export const ICON_STROKES: Record<IconName, string[]> = {
  power: ['M12 3v8', 'M7.05 6.05a7 7 0 1 0 9.9 0'],
  settings: [
    'M12 15.2a3.2 3.2 0 1 0 0-6.4 3.2 3.2 0 0 0 0 6.4z',
    'M19.4 15a1.7 1.7 0 0 0 .34 1.87l.06.06a2 2 0 1 1-2.83 2.83l-.06-.06a1.7 1.7 0 0 0-1.87-.34 1.7 1.7 0 0 0-1.03 1.56V21a2 2 0 1 1-4 0v-.09a1.7 1.7 0 0 0-1.11-1.56 1.7 1.7 0 0 0-1.87.34l-.06.06a2 2 0 1 1-2.83-2.83l.06-.06a1.7 1.7 0 0 0 .34-1.87 1.7 1.7 0 0 0-1.56-1.03H3a2 2 0 1 1 0-4h.09a1.7 1.7 0 0 0 1.56-1.11 1.7 1.7 0 0 0-.34-1.87l-.06-.06a2 2 0 1 1 2.83-2.83l.06.06a1.7 1.7 0 0 0 1.87.34H9a1.7 1.7 0 0 0 1.03-1.56V3a2 2 0 1 1 4 0v.09a1.7 1.7 0 0 0 1.03 1.56 1.7 1.7 0 0 0 1.87-.34l.06-.06a2 2 0 1 1 2.83 2.83l-.06.06a1.7 1.7 0 0 0-.34 1.87V9c.26.6.84 1 1.5 1.03H21a2 2 0 1 1 0 4h-.09a1.7 1.7 0 0 0-1.51.97z',
  ],
  chevron: ['M9 5l7 7-7 7'],
  back: ['M15 5l-7 7 7 7'],
  check: ['M5 12.5l4.5 4.5L19 7.5'],
  close: ['M6 6l12 12', 'M18 6L6 18'],
  search: ['M10.5 17.5a7 7 0 1 0 0-14 7 7 0 0 0 0 14z', 'M15.5 15.5L21 21'],
  sparkle: ['M12 3c.6 4.6 2.4 6.4 7 7-4.6.6-6.4 2.4-7 7-.6-4.6-2.4-6.4-7-7 4.6-.6 6.4-2.4 7-7z'],
  info: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M12 11v5', 'M12 7.5h.01'],
};

export const LOGO_UNITS = 40;
export const LOGO_RADIUS = 12;
export const LOGO_COLOUR = '#6958df';
// The white four-pointed star, filled.
export const LOGO_STAR = 'M20 9.5c.9 6.9 3.6 9.6 10.5 10.5C23.6 20.9 20.9 23.6 20 30.5c-.9-6.9-3.6-9.6-10.5-10.5C16.4 19.1 19.1 16.4 20 9.5z';
