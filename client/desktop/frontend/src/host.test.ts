import { readFileSync } from 'node:fs';
import { runInNewContext } from 'node:vm';
import { describe, expect, it } from 'vitest';
import { BRIDGE_METHOD, RUNTIME_PATH, STATE_EVENT, createShellHost, insideShell, selectHost, type ShellRuntime } from './host';
import { createPreviewHost } from './preview_host';
import { view } from './testing/sample';
import type { AppView, Command, Host } from './types';

const flush = () => new Promise<void>((r) => setTimeout(r, 0));

// Runs the page runtime script in a fresh global whose fetch answers as the window shell does:
// a runtime call with what `reply` gives for its body (a rejection is a refused call, answered
// 403 with its message), a wait for events with the list that `push` hands to the oldest waiting
// one, or with the status `fail` gives it.
function runtimeGlobal(reply: (body: string) => unknown, options: { top?: boolean } = {}) {
  const posted: string[] = [];
  const waiting: Array<(response: Response) => void> = [];
  const delays: number[] = [];
  const fetch = async (path: string, init?: { method?: string; body?: string }) => {
    if (path === '/kestrove/events') {
      expect(init?.method ?? 'GET').toBe('GET');
      return new Promise<Response>((resolve) => waiting.push(resolve));
    }
    expect(path).toBe('/kestrove/runtime');
    expect(init?.method).toBe('POST');
    posted.push(init!.body!);
    try {
      return new Response(String(await reply(init!.body!)), { status: 200 });
    } catch (error) {
      return new Response(`${(error as Error).message}\n`, { status: 403 });
    }
  };
  const g: Record<string, unknown> = {
    fetch,
    // The wait after a failed request, at once: the runtime's own timer is what is looked at.
    setTimeout: (run: () => void, ms: number) => {
      delays.push(ms);
      queueMicrotask(run);
    },
  };
  g.window = g;
  g.top = options.top === false ? {} : g;
  const source = readFileSync(new URL('../public/assets/runtime.js', import.meta.url), 'utf8');
  const load = async (path: string) => {
    expect(path).toBe(RUNTIME_PATH);
    runInNewContext(source, g);
  };
  const nextWait = async () => {
    for (let i = 0; i < 100 && waiting.length === 0; i++) await flush();
    expect(waiting.length).toBe(1);
    return waiting.shift()!;
  };
  const push = async (events: unknown[]) => {
    (await nextWait())(new Response(JSON.stringify(events), { status: 200 }));
    await flush();
  };
  const fail = async (status: number) => {
    (await nextWait())(new Response('', { status }));
    await flush();
  };
  return { g, posted, load, push, fail, waiting, delays };
}

describe('host selection', () => {
  const fn = () => undefined;
  it.each([
    ['nothing', {}, false],
    ['the shell runtime', { kestroveShell: {} }, true],
    ['WebView2 channel', { chrome: { webview: { postMessage: fn } } }, true],
    ['WebKit channel', { webkit: { messageHandlers: { external: { postMessage: fn } } } }, true],
    ['a WebKit channel that is not a function', { webkit: { messageHandlers: { external: { postMessage: 1 } } } }, false],
  ])('%s', (_, g, inside) => {
    expect(insideShell(g as never)).toBe(inside);
  });

  it('uses a host already placed as kestrove unchanged', () => {
    const host = { command: async () => ({ ok: true, state: view() }), subscribe: () => () => undefined } as Host;
    expect(selectHost({ kestrove: host, webkit: { messageHandlers: { external: { postMessage: fn } } } })).toBe(host);
  });

  it('uses the preview host outside the shell in tests and the development server', async () => {
    const host = selectHost({});
    const answer = await host.command({ type: 'state' });
    expect(answer.state.demo).toBe(true);
  });
});

describe('shell host over the page runtime', () => {
  it('calls the bound method with the command as its one argument', async () => {
    const { g, posted, load } = runtimeGlobal(() => JSON.stringify({ ok: true, state: view({ brand: 'Shell' }) }));
    const host = createShellHost(g as never, load);
    const answer = await host.command({ type: 'connect' });
    expect(answer.state.brand).toBe('Shell');
    const message = JSON.parse(posted[0]!);
    expect(message).toEqual({
      object: 0,
      method: 0,
      args: { 'call-id': expect.stringMatching(/^.{1,256}$/), methodName: BRIDGE_METHOD, args: [{ type: 'connect' }] },
    });
  });

  it('gives every call its own id', async () => {
    const { g, posted, load } = runtimeGlobal(() => JSON.stringify({ ok: false, state: view(), error: 'CANCELLED' }));
    const host = createShellHost(g as never, load);
    const [a, b] = await Promise.all([host.command({ type: 'state' }), host.command({ type: 'sync' })]);
    expect(a.error).toBe('CANCELLED');
    expect(b.ok).toBe(false);
    const ids = posted.map((m) => JSON.parse(m).args['call-id']);
    expect(new Set(ids).size).toBe(2);
  });

  it('a refused call rejects the command with the text of the answer', async () => {
    const { g, load } = runtimeGlobal(() => Promise.reject(new Error('Forbidden')));
    const host = createShellHost(g as never, load);
    await expect(host.command({ type: 'state' })).rejects.toThrow(/^Forbidden$/);
  });

  it('a runtime that cannot load rejects every command', async () => {
    const host = createShellHost({} as never, async () => {
      throw new Error('404');
    });
    await expect(host.command({ type: 'state' })).rejects.toThrow('404');
  });

  it('delivers state events until the subscription ends, also when cancelled before the load', async () => {
    const { g, load, push } = runtimeGlobal(() => '{}');
    const host = createShellHost(g as never, load);
    const seen: string[] = [];
    const early = host.subscribe(() => seen.push('early'));
    early(); // cancelled before the runtime has loaded
    const off = host.subscribe((v: AppView) => seen.push(v.brand));
    await flush();
    await push([
      { name: STATE_EVENT, datum: view({ brand: 'one' }) },
      { name: 'other', datum: view({ brand: 'other' }) },
    ]);
    off();
    await push([{ name: STATE_EVENT, datum: view({ brand: 'two' }) }]);
    expect(seen).toEqual(['one']);
  });

  it('always keeps one wait for events open, and after failed ones waits longer each time', async () => {
    const { g, load, push, fail, waiting, delays } = runtimeGlobal(() => '{}');
    const host = createShellHost(g as never, load);
    const seen: string[] = [];
    host.subscribe((v: AppView) => seen.push(v.brand));
    await push([{ name: STATE_EVENT, datum: view({ brand: 'one' }) }]);
    expect(waiting.length).toBe(1);
    await fail(503);
    await fail(500);
    await push([{ name: STATE_EVENT, datum: view({ brand: 'two' }) }]);
    await fail(503);
    expect(delays).toEqual([250, 500, 250]);
    await push([{ name: STATE_EVENT, datum: view({ brand: 'three' }) }]);
    expect(seen).toEqual(['one', 'two', 'three']);
    expect(waiting.length).toBe(1);
  });

  it('only the top document waits for events', async () => {
    const { g, load, waiting } = runtimeGlobal(() => '{}', { top: false });
    await load(RUNTIME_PATH);
    await flush();
    expect(waiting.length).toBe(0);
    expect(typeof (g.kestroveShell as ShellRuntime).call).toBe('function');
  });

  it('the runtime cannot be replaced once loaded', async () => {
    const { g, load } = runtimeGlobal(() => '{}');
    await load(RUNTIME_PATH);
    const before = g.kestroveShell;
    expect(() => runInNewContext('window.kestroveShell = {}', g)).not.toThrow();
    expect(g.kestroveShell).toBe(before);
  });
});

describe('preview host', () => {
  const loadedAt = Date.UTC(2026, 0, 1);
  const ask = (host: Host, command: Command) => host.command(command);

  it('starts with the sample account expiring 19 days after loading', async () => {
    const host = createPreviewHost(() => loadedAt);
    const { state } = await ask(host, { type: 'state' });
    expect(state).toMatchObject({ brand: 'Kestrove Network', environment: 'test', demo: true, loggedIn: true, connection: 'Disconnected' });
    expect(state.account).toMatchObject({ planName: '标准套餐（示例）', usedBytes: '31353261260', quotaBytes: '214748364800', status: '套餐可用' });
    expect(Date.parse(state.account!.expiresAt!) - loadedAt).toBe(19 * 86_400_000);
    expect(state.nodes.map((n) => [n.region, n.id])).toEqual([
      ['JP', '0'.repeat(64)],
      ['SG', '0'.repeat(63) + '1'],
      ['HK', '0'.repeat(63) + '2'],
      ['US', '0'.repeat(63) + '3'],
    ]);
    expect(state.nodes.every((n) => n.name.endsWith(' 01') && n.group === '示例节点')).toBe(true);
  });

  it.each([
    [{ type: 'connect' }, 'COMPONENTS_UNAVAILABLE'],
    [{ type: 'repair' }, 'COMPONENTS_UNAVAILABLE'],
    [{ type: 'probe-nodes', nodeIds: ['x'] }, 'COMPONENTS_UNAVAILABLE'],
    [{ type: 'open-link', link: 'renew' }, 'CONFIGURATION_REQUIRED'],
    [{ type: 'diagnostics' }, 'CONFIGURATION_REQUIRED'],
    [{ type: 'login', email: 'a@b.cd', password: 'p' }, 'CONFIGURATION_REQUIRED'],
    [{ type: 'download-update' }, 'CONFIGURATION_REQUIRED'],
    [{ type: 'install-update' }, 'CONFIGURATION_REQUIRED'],
    [{ type: 'check-update' }, null],
    [{ type: 'disconnect' }, null],
  ] as Array<[Command, string | null]>)('%j fails with %s', async (command, error) => {
    const host = createPreviewHost(() => loadedAt);
    const seen: AppView[] = [];
    host.subscribe((v) => seen.push(v));
    const answer = await ask(host, command);
    expect(answer.ok).toBe(error === null);
    expect(answer.error).toBe(error ?? undefined);
    expect(answer.state.error).toBe(error);
    expect(seen).toEqual([answer.state]);
  });

  it('keeps preferences, selects their node, and logs out', async () => {
    let now = loadedAt;
    const host = createPreviewHost(() => now);
    const { state } = await ask(host, { type: 'state' });
    now += 5000;
    const prefs = { ...state.preferences, nodeId: state.nodes[1]!.id, theme: 'dark' as const };
    const changed = await ask(host, { type: 'preferences', preferences: prefs });
    expect(changed.state).toMatchObject({ preferences: prefs, selectedNode: prefs.nodeId, now });
    const synced = await ask(host, { type: 'renewal-return' });
    expect(synced.state).toMatchObject({ lastSync: now, sync: 'Fresh' });
    const out = await ask(host, { type: 'logout' });
    expect(out.state).toMatchObject({ loggedIn: false, account: null, nodes: [] });
  });
});
