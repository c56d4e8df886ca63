/// <reference types="vite/client" />

// True only in the development server and the unit tests (see vite.config.ts).
declare const __KN_PREVIEW__: boolean;
