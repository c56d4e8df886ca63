// How the page finds its host: a host object already placed as the global `kestrove`, else the
// desktop program's window shell, else (development server and unit tests only) the preview
// host. A production page outside the desktop program gets the absent host, whose commands
// fail, so it never shows anything but the start-up failure.

import { createPreviewHost } from './preview_host';
import type { AppView, Command, CommandResult, Host } from './types';

// The event that carries every published application view.
export const STATE_EVENT = 'kestrove:state';
// The bound method of the desktop program's bridge, by the name the window shell registers.
export const BRIDGE_METHOD = 'kestrove.Bridge.Command';
// The window shell's page runtime, a script of its own beside the page's module.
export const RUNTIME_PATH = 'assets/runtime.js';

// What the window shell's page runtime (public/assets/runtime.js) puts on the page.
export interface ShellRuntime {
  call(methodName: string, args: unknown[]): Promise<unknown>;
  on(eventName: string, listener: (datum: unknown) => void): () => void;
}

interface PageGlobals {
  kestrove?: Host;
  kestroveShell?: ShellRuntime;
  chrome?: { webview?: { postMessage?: unknown } };
  webkit?: { messageHandlers?: { external?: { postMessage?: unknown } } };
}

export function insideShell(g: PageGlobals): boolean {
  return (
    g.kestroveShell !== undefined ||
    typeof g.chrome?.webview?.postMessage === 'function' ||
    typeof g.webkit?.messageHandlers?.external?.postMessage === 'function'
  );
}

// Loads a script of the page once; resolves when it has run.
export type ScriptLoader = (path: string) => Promise<void>;

export const loadScript: ScriptLoader = (path) =>
  new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = new URL(path, document.baseURI).href;
    script.crossOrigin = 'anonymous';
    script.onload = () => resolve();
    script.onerror = () => reject(new Error(`could not load ${path}`));
    document.head.appendChild(script);
  });

export function createShellHost(g: PageGlobals, load: ScriptLoader = loadScript): Host {
  const runtime: Promise<ShellRuntime> = (g.kestroveShell ? Promise.resolve() : load(RUNTIME_PATH)).then(() => {
    if (!g.kestroveShell) throw new Error('the window shell runtime is missing');
    return g.kestroveShell;
  });
  // A failed load surfaces through the commands; keep it from being reported as unhandled.
  runtime.catch(() => undefined);
  return {
    async command(command: Command): Promise<CommandResult> {
      const shell = await runtime;
      return (await shell.call(BRIDGE_METHOD, [command])) as CommandResult;
    },
    subscribe(listener: (view: AppView) => void): () => void {
      let cancelled = false;
      let off: (() => void) | null = null;
      runtime.then(
        (shell) => {
          if (!cancelled) off = shell.on(STATE_EVENT, (datum) => listener(datum as AppView));
        },
        () => undefined,
      );
      return () => {
        cancelled = true;
        off?.();
        off = null;
      };
    },
  };
}

export function createAbsentHost(): Host {
  return {
    command: () => Promise.reject(new Error('no host')),
    subscribe: () => () => undefined,
  };
}

export function selectHost(g: PageGlobals, now: () => number = Date.now): Host {
  if (g.kestrove !== undefined) return g.kestrove;
  if (insideShell(g)) return createShellHost(g);
  if (__KN_PREVIEW__) return createPreviewHost(now);
  return createAbsentHost();
}
