import { readFileSync } from 'node:fs';
import { runInNewContext } from 'node:vm';
import { describe, expect, it } from 'vitest';
import { BRIDGE_METHOD, RUNTIME_PATH, STATE_EVENT, createShellHost, insideShell, selectHost, type ShellRuntime } from './host';
import { createPreviewHost } from './preview_host';
import { view } from './testing/sample';
import type { AppView, Command, Host } from './types';

const flush = () => new Promise<void>((r) => setTimeout(r, 0));

// Runs the page runtime script in a fresh global with a WebKit message channel that answers
// through `reply`.
function runtimeGlobal(reply: (message: string) => unknown) {
  const posted: string[] = [];
  const g: Record<string, unknown> = {
    webkit: { messageHandlers: { external: { postMessage: (m: string) => (posted.push(m), reply(m)) } } },
    setTimeout,
  };
  g.window = g;
  const source = readFileSync(new URL('../public/assets/runtime.js', import.meta.url), 'utf8');
  const load = async (path: string) => {
    expect(path).toBe(RUNTIME_PATH);
    runInNewContext(source, g);
  };
  return { g, posted, load };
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

  it('gives every call its own id and accepts a reply given as a value', async () => {
    const { g, posted, load } = runtimeGlobal(() => Promise.resolve({ ok: false, state: view(), error: 'CANCELLED' }));
    const host = createShellHost(g as never, load);
    const [a, b] = await Promise.all([host.command({ type: 'state' }), host.command({ type: 'sync' })]);
    expect(a.error).toBe('CANCELLED');
    expect(b.ok).toBe(false);
    const ids = posted.map((m) => JSON.parse(m).args['call-id']);
    expect(new Set(ids).size).toBe(2);
  });

  it('a refused call rejects the command', async () => {
    const { g, load } = runtimeGlobal(() => Promise.reject(new Error('refused')));
    const host = createShellHost(g as never, load);
    await expect(host.command({ type: 'state' })).rejects.toThrow('refused');
  });

  it('a runtime that cannot load rejects every command', async () => {
    const host = createShellHost({} as never, async () => {
      throw new Error('404');
    });
    await expect(host.command({ type: 'state' })).rejects.toThrow('404');
  });

  it('delivers state events until the subscription ends, also when cancelled before the load', async () => {
    const { g, load } = runtimeGlobal(() => '{}');
    const host = createShellHost(g as never, load);
    const seen: string[] = [];
    const early = host.subscribe(() => seen.push('early'));
    early(); // cancelled before the runtime has loaded
    const off = host.subscribe((v: AppView) => seen.push(v.brand));
    await flush();
    const shell = g.kestroveShell as ShellRuntime & { emit(name: string, datum: unknown): void };
    shell.emit(STATE_EVENT, view({ brand: 'one' }));
    shell.emit('other', view({ brand: 'other' }));
    off();
    shell.emit(STATE_EVENT, view({ brand: 'two' }));
    expect(seen).toEqual(['one']);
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
