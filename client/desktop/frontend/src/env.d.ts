/// <reference types="vite/client" />

// True only in the development server and the unit tests (see vite.config.ts).
declare const __KN_PREVIEW__: boolean;

// The icons' outlines, made by the build from icon_shapes.ts (see vite.config.ts).
declare module 'virtual:icon-outlines' {
  export const ICON_OUTLINES: Record<import('./icon_shapes').IconName, string>;
  export const LOGO_STAR_OUTLINE: string;
}
